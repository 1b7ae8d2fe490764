// The chip tool as a program: parse, connect, prepare the chip, run one operation, reset.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "brennix/tool/command_line.hpp"
#include "platform/clock.hpp"
#include "platform/output.hpp"

namespace brennix::tool {

// What a run of the tool uses from its surroundings. Tests hand in a fake clock, their own
// environment and sinks; the program uses the process's.
struct ToolEnvironment {
    platform::Clock* clock = &platform::real_clock();
    EnvironmentLookup getenv = process_environment;
    // Standard output for the run; null: the current process-wide sink.
    std::shared_ptr<platform::OutputSink> output;
    // Usage errors and unexpected failures; null: the process's error stream.
    std::ostream* errors = nullptr;
};

// Parses `custom_commandline` (the arguments without the program name, never expanded)
// and runs the subcommand. Returns the exit status of a run that ends normally (0, or 1
// when no subcommand was given); usage errors end it with CommandLineExit, the library's
// failures with their own types.
int main(const std::vector<std::string>& custom_commandline, const ToolEnvironment& env = {});

// The program: expands @file arguments of `argv` (element 0 is the program name), runs
// `main` and turns every ending into an exit status: 0 success, 1 no subcommand or an
// unexpected failure (its message on the error stream), 2 a usage error or FatalError
// ("A fatal error occurred: ..." on standard output).
int _main(const std::vector<std::string>& argv, const ToolEnvironment& env = {});

}  // namespace brennix::tool
