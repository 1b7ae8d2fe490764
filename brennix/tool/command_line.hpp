// The chip tool's command line: global options, the twenty subcommands, help texts,
// environment defaults and the expansion of @file arguments.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brennix/tool/tool_args.hpp"

namespace brennix::tool {

// Looks up an environment variable; absent when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process's own environment.
std::optional<std::string> process_environment(const std::string& name);

// Parsing ended the program before anything ran: help (status 0, for standard output) or
// a usage error (status 2, for the error stream).
class CommandLineExit : public std::runtime_error {
public:
    CommandLineExit(int status, const std::string& text) : std::runtime_error(text), status(status) {}
    int status;
};

// The subcommands in the order the help lists them.
const std::vector<std::string>& subcommand_names();
// True for the subcommands that talk to a chip.
bool subcommand_connects(const std::string& name);

// The full help of the program, or of one subcommand.
std::string help_text(const std::string& subcommand = "");

// Parses the arguments (without the program name). Option defaults come from `env` where
// the variable is set; an environment value outside the option's choices is refused.
// Fails with CommandLineExit.
ToolArgs parse_command_line(const std::vector<std::string>& args, const EnvironmentLookup& env);

// Replaces every argument "@FILE" by the words of FILE (split line by line as a POSIX shell
// splits words; "#" is an ordinary character). `argv` includes the program name. Prints the
// expanded command line when something was replaced. Fails with std::runtime_error for an
// unreadable file or an unbalanced quote.
std::vector<std::string> expand_file_arguments(const std::vector<std::string>& argv);
// One line split into words as a POSIX shell would, without comments.
std::vector<std::string> split_words(const std::string& line);

}  // namespace brennix::tool
