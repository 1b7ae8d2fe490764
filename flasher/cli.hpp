// The command line: options, help and usage errors, and the exit statuses of a run.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "flasher/options.hpp"

namespace flasher {

// The command line ends the program without running: help (status 0, text for standard
// output) or a usage error (status 2, text for the error stream).
class CommandLineExit : public std::runtime_error {
public:
    CommandLineExit(int status, const std::string& text) : std::runtime_error(text), status(status) {}
    int status;
};

// "quorvinflasher 1.3.0"
std::string program_name();
std::string usage_line();
std::string help_text();

// Parses the argument vector (element 0, the program path, is skipped).
FlasherOptions parse_args(const std::vector<std::string>& argv);

// "--diagnose [PORT]" (also "--diagnose=PORT", or with -p PORT): only the port, or every USB
// serial adapter when none is named, is diagnosed; no package is wanted. Nothing when the
// arguments do not ask for it (or ask for help). Usage errors as parse_args.
struct DiagnoseRequest {
    std::optional<std::string> port;
};
std::optional<DiagnoseRequest> parse_diagnose_args(const std::vector<std::string>& argv);

// Runs the command line and turns its end into the process exit status: 0 when the run
// returns, 1 for QuorvinflasherError (its message on standard output), 0 for help, 2 for a
// usage error, 1 with a diagnostic on the error stream for any other failure.
int command_line_main(const std::vector<std::string>& argv);

}  // namespace flasher
