// The chip tool's command line as data: every option and positional argument of the
// program and of each subcommand, with its help text and choices.
#pragma once

#include <string>
#include <vector>

namespace brennix::tool {

struct OptionSpec {
    enum class Kind {
        Flag,           // no value
        Value,          // one value; the last occurrence wins
        OptionalValue,  // a value that may be left out
        Append,         // one value per occurrence, all kept in order
    };
    std::vector<std::string> names;  // long name first: {"--chip", "-c"}
    std::string dest;                // field name: "chip"
    Kind kind = Kind::Value;
    std::string help;
    std::vector<std::string> choices;  // empty: any value
    std::string env;                   // environment variable giving the default, or empty
    std::string exclusive_group;       // at most one option of a group may be given

    // "--chip/-c", as usage errors name the option.
    std::string display() const;
    std::string metavar() const;
};

struct PositionalSpec {
    std::string dest;
    std::string help;
    bool pairs = false;  // one or more address/file pairs
    std::string metavar() const { return pairs ? "<address> <filename>" : dest; }
};

struct CommandSpec {
    std::string name;
    bool connects = true;
    std::string help;
    std::vector<PositionalSpec> positionals;
    std::vector<OptionSpec> options;
};

const std::vector<OptionSpec>& global_options();
const std::vector<CommandSpec>& commands();
const CommandSpec* find_command(const std::string& name);

}  // namespace brennix::tool
