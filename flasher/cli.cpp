/*
 * Turns an argument vector into a port diagnosis or a flashing run, and the way either ends into a
 * process exit status. command_line_main tries parse_diagnose_args first and starts the run with
 * the same argv only when that returns nothing. parse_args is the full parser, filling a
 * FlasherOptions and checking the options against each other. Both parsers expand shortened long
 * options and look for help before CLI11 sees the arguments, and both report mistakes by throwing
 * CommandLineExit. CLI11's own help is switched off, so help_text lays out the help strings
 * itself.
 */
#include "flasher/cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "flasher/diagnosis.hpp"
#include "flasher/errors.hpp"
#include "flasher/run.hpp"
#include "platform/cli_prefix.hpp"
#include "platform/output.hpp"
#include "platform/serial_open_error.hpp"
#include "platform/visible_text.hpp"

namespace flasher {
namespace {

const char* const PORT_HELP = "Select the USB/COM port for uploading.";
const char* const BAUD_HELP = "Baud rate to upload with (not for logging)";
const char* const NO_ERASE_HELP = "Do not erase flash before flashing";
const char* const SHOW_LOGS_HELP = "Only show logs";
const char* const PACKAGE_HELP = "The package (zip file or URL) which contains files to flash.";
const char* const DIAGNOSE_HELP =
    "Only diagnose the port (or every USB serial adapter) and its chip's bootloader; exit status 0 when a chip answered";
const char* const BACKUP_HELP =
    "Save the whole flash to FILE before anything is erased or written (FILE may be a directory: the file is then "
    "named after the board)";
const char* const RESTORE_HELP = "Write a whole-flash backup FILE back instead of a package";
const char* const TRUST_KEY_HELP =
    "Flash only a package whose minisign signature (PACKAGE.minisig) verifies under this publisher key: a public key "
    "file or the key's base64 line. May be given several times; the key files in /etc/quorvinflasher/trusted-keys/ "
    "and in the user's configuration are trusted as well.";

// The help gives -p a second row for its repeated form; CLI11 itself is only given PORT_HELP.
const char* const PORTS_HELP = "Given several times, flashes every port given at once.";
const char* const ALL_PORTS_HELP = "Flash every USB serial adapter present at once.";
const char* const WATCH_HELP =
    "Keep running and flash every board plugged in (every USB serial adapter, or the ports and patterns given).";
const char* const WATCH_GLOB_HELP = "With --watch: flash every path matching the pattern that appears.";
const char* const REPORT_HELP = "Append one JSON line per board to the file.";

// Both parsers pass these names to the prefix expansion before they look for any option. A
// shortened "--re", for one, fits both report and restore. A new long option belongs here as well
// as in parse_args.
const std::vector<std::string> LONG_OPTIONS = {"help",    "port",   "upload-baud-rate", "no-erase",   "show-logs",
                                               "diagnose", "backup", "restore",          "all-ports",  "watch",
                                               "watch-glob", "report",     "trust-key"};

// Builds the exception and leaves the throw to the caller, so the end of control is visible where
// the mistake is found. Status 2 makes command_line_main write the text to the error stream.
CommandLineExit usage_error(const std::string& message) {
    return CommandLineExit(2, fmt::format("{}\n{}: error: {}\n", usage_line(), program_name(), message));
}

// One option line of the help text: the names in a column, the help text beside them or,
// when the names are too wide, on the next line.
std::string help_row(const std::string& names, const std::string& help) {
    // Two spaces of indent and at least two before the help leave 20 characters for the names. "-p
    // PORT, --port PORT" is exactly 20, so its row of 22 is padded to 24; "--upload-baud-rate
    // UPLOAD_BAUD_RATE" is longer and sends its help to the next line.
    constexpr size_t column = 24;
    std::string row = "  " + names;
    if (row.size() + 2 <= column) return row + std::string(column - row.size(), ' ') + help + "\n";
    return row + "\n" + std::string(column, ' ') + help + "\n";
}

// A decimal integer, as written on the command line.
int parse_int_argument(const std::string& option, const std::string& text) {
    // A leading sign is not counted, so "+5" has one digit, while a lone "-" or an empty text has
    // none and is refused. The check is needed because std::stoi skips leading blanks and stops at
    // the first character it cannot use: it would read "115200x" as 115200.
    size_t digits = text.size() - (!text.empty() && (text[0] == '-' || text[0] == '+'));
    bool decimal = digits > 0 && std::all_of(text.end() - static_cast<long>(digits), text.end(),
                                             [](unsigned char c) { return std::isdigit(c); });
    try {
        // A number too large for int, such as "99999999999", makes std::stoi throw; the empty
        // handler then falls through to the same usage error as text that is no number.
        if (decimal) return std::stoi(text);
    } catch (const std::out_of_range&) {
    }
    throw usage_error(fmt::format("argument {}: invalid int value: '{}'", option, text));
}

// Flags take no value: "--no-erase=0" must not pass for "--no-erase" (or for its absence).
void refuse_flag_values(const std::vector<std::string>& args) {
    // The names below are the ones parse_args declares with add_flag, and a new flag has to join
    // them. The "=" in the prefix keeps "--watch-glob=X" from being caught as --watch. What
    // follows "--" is positional and is not looked at.
    for (const auto& arg : args) {
        if (arg == "--") return;
        for (const char* flag : {"--no-erase", "--show-logs", "--all-ports", "--watch"}) {
            std::string prefix = std::string(flag) + "=";
            if (arg.rfind(prefix, 0) == 0) {
                throw usage_error(fmt::format("argument {}: ignored explicit argument '{}'", flag, arg.substr(prefix.size())));
            }
        }
    }
}

// The options of a run with several boards, checked against each other.
void check_several_boards(const FlasherOptions& options) {
    // A single -p leaves more_ports empty and still means one board; a second -p makes it several.
    // --watch counts as several even with one port. --report does not, but it rules out logs,
    // backup and restore all the same.
    const bool several = !options.more_ports.empty() || options.all_ports || options.watch;
    if (several && options.show_logs) throw usage_error("argument --show-logs: not allowed with several boards");
    if (options.report && options.show_logs) throw usage_error("argument --show-logs: not allowed with --report");
    if (!options.watch_globs.empty() && !options.watch) throw usage_error("argument --watch-glob: needs --watch");
    if (options.all_ports && options.port) throw usage_error("argument --all-ports: not allowed with -p/--port");
    if (options.report && options.report->empty()) throw usage_error("argument --report: expected a file name");
    // A backup file and a restore image belong to one board.
    if ((several || options.report) && options.backup) throw usage_error("argument --backup: not allowed with several boards");
    if ((several || options.report) && options.restore) throw usage_error("argument --restore: not allowed with several boards");
}

// Scans the raw arguments, so help wins anywhere before "--", even beside options that would be
// rejected or where an option's value was expected.
bool asks_for_help(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg == "--") return false;
        if (arg == "-h" || arg == "--help") return true;
    }
    return false;
}

}  // namespace

std::optional<DiagnoseRequest> parse_diagnose_args(const std::vector<std::string>& argv) {
    // The min keeps an empty argv from being stepped past its end.
    std::vector<std::string> args(argv.begin() + std::min<size_t>(1, argv.size()), argv.end());
    try {
        args = platform::expand_long_option_prefixes(std::move(args), LONG_OPTIONS);
    } catch (const platform::AmbiguousOption& e) {
        throw usage_error(e.what());
    }
    // Help is left to parse_args, which answers it by throwing status 0 with the text.
    if (asks_for_help(args)) return std::nullopt;
    auto found = std::find_if(args.begin(), args.end(),
                              [](const std::string& arg) { return arg == "--diagnose" || arg.rfind("--diagnose=", 0) == 0; });
    // Behind a "--" the word is a positional argument and asks for no diagnosis.
    if (found == args.end() || std::find(args.begin(), found, "--") != found) return std::nullopt;
    DiagnoseRequest options;
    // An empty name, as a quoted but unset shell variable gives, is an error in both spellings; it
    // must not turn into a diagnosis of every adapter.
    const bool empty_port = *found == "--diagnose=" || (*found == "--diagnose" && found + 1 != args.end() &&
                                                        (found + 1)->empty());
    if (empty_port) throw usage_error("argument --diagnose: the port name is empty");
    // The search accepts only the bare option or the form with "=", so anything longer than
    // "--diagnose" carries a port: "--diagnose=COM3" yields "COM3". The name is copied before the
    // erase, which invalidates found.
    if (found->size() > std::string("--diagnose").size()) {
        options.port = found->substr(std::string("--diagnose=").size());
        args.erase(found);
    } else if (found + 1 != args.end() && !(found + 1)->empty() && (*(found + 1))[0] != '-') {
        options.port = *(found + 1);
        args.erase(found, found + 2);
    } else {
        // Nothing follows, or another option does, as in "--diagnose -p COM3". The port stays
        // unset here and may still come from -p below.
        args.erase(found);
    }
    std::string port;
    CLI::App app{"", program_name()};
    // This app knows -p/--port alone, so any other leftover, such as --no-erase or a package name,
    // ends as a usage error.
    app.set_help_flag();
    auto* port_option = app.add_option("-p,--port", port, PORT_HELP);
    // CLI11 consumes the vector from its back. Unreversed, "-p COM3" would be met as COM3 first
    // and then a -p without a value.
    std::reverse(args.begin(), args.end());
    try {
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        throw usage_error(std::string("argument --diagnose: ") + e.what());
    }
    if (port_option->count() > 0) {
        // Naming the same port both ways is accepted; two different names are not.
        if (options.port && *options.port != port) throw usage_error("argument --diagnose: two ports given");
        options.port = port;
    }
    return options;
}

std::string program_name() { return fmt::format("quorvinflasher {}", VERSION); }

// Every form of the command line: one board with a package, the restore of a backup (no
// package), several boards, the diagnosis and the window.
std::string usage_line() {
    const std::string name = program_name();
    // Seven spaces, the length of "usage: ", line the further forms up under the first.
    const std::string indent(7, ' ');
    return fmt::format("usage: {0} [-h] [-p PORT] [--upload-baud-rate UPLOAD_BAUD_RATE] [--no-erase] [--show-logs] "
                       "[--backup FILE] [--trust-key KEY] package\n"
                       "{1}{0} [-p PORT] [--upload-baud-rate UPLOAD_BAUD_RATE] --restore FILE\n"
                       "{1}{0} (-p PORT -p PORT ... | --all-ports | --watch [--watch-glob PATTERN]) [--report FILE] "
                       "[--upload-baud-rate UPLOAD_BAUD_RATE] [--no-erase] [--trust-key KEY] package\n"
                       "{1}{0} --diagnose [PORT]\n"
                       "{1}{0}",
                       name, indent);
}

std::string help_text() {
    return usage_line() + "\n\npositional arguments:\n" + help_row("package", PACKAGE_HELP) + "\noptions:\n" +
           help_row("-h, --help", "show this help message and exit") +
           help_row("-p PORT, --port PORT", PORT_HELP) +
           help_row("--upload-baud-rate UPLOAD_BAUD_RATE", BAUD_HELP) + help_row("--no-erase", NO_ERASE_HELP) +
           help_row("--show-logs", SHOW_LOGS_HELP) + help_row("--diagnose [PORT]", DIAGNOSE_HELP) +
           help_row("--backup FILE", BACKUP_HELP) + help_row("--restore FILE", RESTORE_HELP) + help_row("--trust-key KEY", TRUST_KEY_HELP) +
           "\nseveral boards:\n" + help_row("-p PORT -p PORT ...", PORTS_HELP) +
           help_row("--all-ports", ALL_PORTS_HELP) + help_row("--watch", WATCH_HELP) +
           help_row("--watch-glob PATTERN", WATCH_GLOB_HELP) + help_row("--report FILE", REPORT_HELP);
}

FlasherOptions parse_args(const std::vector<std::string>& argv) {
    std::vector<std::string> args(argv.begin() + std::min<size_t>(1, argv.size()), argv.end());
    try {
        args = platform::expand_long_option_prefixes(std::move(args), LONG_OPTIONS);
    } catch (const platform::AmbiguousOption& e) {
        throw usage_error(e.what());
    }
    // Comes before the other checks, so help is shown even when the remaining arguments would be
    // refused.
    if (asks_for_help(args)) throw CommandLineExit(0, help_text());
    // Has to precede app.parse, since CLI11 accepts a value attached to a flag.
    refuse_flag_values(args);

    FlasherOptions options;
    // Read as plain text and moved to the options later. The option counts then tell an absent
    // option from an empty value, and the baud rate gets the error wording of parse_int_argument.
    std::string package, baud, backup, restore;
    std::vector<std::string> ports;
    CLI::App app{"", program_name()};
    app.set_help_flag();
    // A vector option in CLI11 otherwise goes on taking the arguments behind it: in "-p COM3
    // fw.zip" the package would become a second port. With this, each -p takes one value;
    // --watch-glob and --trust-key need the same.
    auto* port_option = app.add_option("-p,--port", ports, PORT_HELP)->allow_extra_args(false);
    auto* baud_option = app.add_option("--upload-baud-rate", baud, BAUD_HELP);
    app.add_flag("--no-erase", options.no_erase, NO_ERASE_HELP);
    app.add_flag("--show-logs", options.show_logs, SHOW_LOGS_HELP);
    auto* backup_option = app.add_option("--backup", backup, BACKUP_HELP);
    auto* restore_option = app.add_option("--restore", restore, RESTORE_HELP);
    auto* package_option = app.add_option("package", package, PACKAGE_HELP);
    app.add_flag("--all-ports", options.all_ports, ALL_PORTS_HELP);
    app.add_flag("--watch", options.watch, WATCH_HELP);
    app.add_option("--watch-glob", options.watch_globs, WATCH_GLOB_HELP)->allow_extra_args(false);
    app.add_option("--report", options.report, REPORT_HELP);
    app.add_option("--trust-key", options.trust_key_arguments, TRUST_KEY_HELP)->allow_extra_args(false);
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
    // RequiredError derives from ParseError, so its handler has to stand first.
    try {
        app.parse(args);
    } catch (const CLI::RequiredError&) {
        throw usage_error("the following arguments are required: package");
    } catch (const CLI::ParseError& e) {
        throw usage_error(e.what());
    }
    // A restore writes its image instead of a package; any other run needs the package.
    if (restore_option->count() > 0 && package_option->count() > 0)
        throw usage_error("argument package: not allowed with argument --restore");
    if (restore_option->count() == 0 && package_option->count() == 0)
        throw usage_error("the following arguments are required: package");
    if (backup_option->count() > 0) options.backup = backup;
    if (restore_option->count() > 0) options.restore = restore;
    if (port_option->count() > 0) {
        // "-p A -p B" gives port A and more_ports {B}. The count above zero guarantees that
        // front() exists.
        options.port = ports.front();
        options.more_ports.assign(ports.begin() + 1, ports.end());
    }
    // Reads port, more_ports, backup and restore, so it must follow their assignment above.
    check_several_boards(options);
    if (baud_option->count() > 0) {
        options.upload_baud_rate = parse_int_argument("--upload-baud-rate", baud);
        // "0" and "-5" are valid integers and get this far. Without the option the default in
        // FlasherOptions stays.
        if (options.upload_baud_rate <= 0) {
            throw usage_error(fmt::format("argument --upload-baud-rate: invalid baud rate: '{}' (a rate is a positive "
                                          "number of bits a second)",
                                          baud));
        }
    }
    // Empty with --restore; run_flashing_sequence tests options.restore first and then does not
    // read the package.
    options.package = package;
    return options;
}

int command_line_main(const std::vector<std::string>& argv) {
    // The diagnosis is tried first because parse_args does not know --diagnose and would refuse
    // it. The handlers go from specific to general: CommandLineExit and QuorvinflasherError are
    // both std::exceptions and would otherwise end in the last one.
    try {
        // The lines written say everything; the status tells whether a chip answered.
        if (auto diagnose = parse_diagnose_args(argv)) return diagnose_ports(diagnose->port) ? 0 : 1;
        run_quorvinflasher(argv);
        return 0;
    } catch (const CommandLineExit& e) {
        // Messages may quote what came from outside (arguments, a package, a server): their
        // control and direction characters are written out, never obeyed.
        if (e.status == 0) {
            platform::write_text(e.what());
        } else {
            // Written with fputs, so a percent sign in a quoted argument is not taken for a
            // format.
            std::fputs(platform::visible_text(e.what(), "\n").c_str(), stderr);
        }
        return e.status;
    } catch (const QuorvinflasherError& e) {
        // An empty message prints nothing, not even a blank line. The text goes in as an argument
        // to "{}" so that braces in it are not parsed as a format.
        if (*e.what()) say("{}", platform::visible_text(e.what(), "\n"));
        for (const std::string& line : diagnosis_of(e)) say("{}", line);
        return 1;
    } catch (const std::exception& e) {
        // Lines already said are pushed out first, so the error appears after them.
        // PackageFormatError also ends here, as it is no QuorvinflasherError.
        platform::flush_output();
        std::fprintf(stderr, "%s: error: %s\n", program_name().c_str(), platform::visible_text(e.what(), "\n").c_str());
        // What follows the message: why the port would not open and how to fix it.
        for (const std::string& line : diagnosis_of(e)) std::fprintf(stderr, "%s\n", line.c_str());
        // A path that is no serial port: the command that lists the ports and tries each one.
        if (const auto* refused = dynamic_cast<const platform::SerialOpenError*>(&e); refused && refused->error == ENOTTY)
            std::fputs("   quorvinflasher --diagnose (without a port) tries every USB serial adapter it finds.\n", stderr);
        return 1;
    }
}

}  // namespace flasher
