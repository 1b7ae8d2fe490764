/*
 * Turns the argument list into one ToolArgs, driven by the option and positional tables behind
 * global_options() and commands(). parse_command_line() cuts the list at the subcommand name; each
 * half is normalised, run through CLI11 by parse_section() into a Collected, and converted to
 * typed fields by a Converter. Problems travel as UsageError until parse_command_line() adds the
 * usage text and rethrows them as CommandLineExit. The help and usage texts are built from the
 * same tables, so a table change shows up in both. expand_file_arguments() is a separate step that
 * parse_command_line() does not call: it has to run first, on the list that still includes the
 * program name.
 */
#include "brennix/tool/command_line.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "brennix/tool/command_spec.hpp"
#include "platform/cli_prefix.hpp"
#include "platform/output.hpp"

namespace brennix::tool {
namespace {

using Kind = OptionSpec::Kind;

// ---- Help and usage texts

std::string option_usage(const OptionSpec& o) {
    std::string metavar = o.metavar();
    // names[0] is the name shown in usage lines. An option with an optional value gets a second
    // pair of brackets, as in "[--name [VALUE]]".
    if (o.kind == Kind::Flag) return fmt::format("[{}]", o.names[0]);
    if (o.kind == Kind::OptionalValue) return fmt::format("[{} [{}]]", o.names[0], metavar);
    return fmt::format("[{} {}]", o.names[0], metavar);
}

std::string help_row(const std::string& names, const std::string& help) {
    // Help starts in column 24 with at least two blanks before it. "-h, --help" makes a row of 12
    // characters and gets 12 blanks; names longer than 20 characters push the help to a line of
    // its own, indented by 24.
    constexpr size_t column = 24;
    std::string row = "  " + names;
    if (help.empty()) return row + "\n";
    if (row.size() + 2 <= column) return row + std::string(column - row.size(), ' ') + help + "\n";
    return row + "\n" + std::string(column, ' ') + help + "\n";
}

std::string options_section(const std::vector<OptionSpec>& options) {
    // The -h row is written by hand because help is not in the option tables: asks_for_help()
    // handles it before the parser runs.
    std::string text = "\noptions:\n" + help_row("-h, --help", "show this help message and exit");
    for (const OptionSpec& o : options) {
        std::string metavar = o.metavar();
        std::string names = fmt::format("{}", fmt::join(o.names, ", "));
        if (o.kind == Kind::OptionalValue) names += " [" + metavar + "]";
        if (o.kind == Kind::Value || o.kind == Kind::Append) names += " " + metavar;
        text += help_row(names, o.help);
    }
    return text;
}

std::string usage_of(const CommandSpec* command) {
    std::vector<std::string> parts{"usage: brennix"};
    // A null command stands for the program as a whole: its usage lists the global options and
    // then the subcommand names.
    if (!command) {
        parts.push_back("[-h]");
        for (const OptionSpec& o : global_options()) parts.push_back(option_usage(o));
        // Doubled braces are fmt's escape for literal ones, so this gives the names as "{a,b,c}".
        parts.push_back(fmt::format("{{{}}}", fmt::join(subcommand_names(), ",")));
        parts.push_back("...");
    } else {
        parts.push_back(command->name);
        parts.push_back("[-h]");
        for (const OptionSpec& o : command->options) parts.push_back(option_usage(o));
        for (const PositionalSpec& p : command->positionals) {
            parts.push_back(p.pairs ? "<address> <filename> [<address> <filename> ...]" : p.dest);
        }
    }
    return fmt::format("{}\n", fmt::join(parts, " "));
}

CommandLineExit usage_error(const CommandSpec* command, const UsageError& error) {
    // The result is the usage line followed by, for example, "brennix: error: argument operation:
    // ..." and is meant to be thrown by the caller. An error without an argument name leaves out
    // the "argument" part.
    std::string prog = command ? "brennix " + command->name : "brennix";
    std::string argument = error.argument.empty() ? "" : "argument " + error.argument + ": ";
    return CommandLineExit(2, fmt::format("{}{}: error: {}{}\n", usage_of(command), prog, argument, error.what()));
}

// ---- Splitting the command line

bool is_option_token(const std::string& token) {
    // A lone "-" and an empty token count as values, while "--" counts as an option.
    if (token.size() < 2 || token[0] != '-') return false;
    // A negative number is a value, not an option.
    return !(std::isdigit(static_cast<unsigned char>(token[1])) || token[1] == '.');
}

const OptionSpec* find_option(const std::vector<OptionSpec>& options, const std::string& name) {
    // Matches whole names only, so prefixes must be expanded beforehand. The result points into
    // options, which has to outlive it; null means no match.
    for (const OptionSpec& o : options) {
        if (std::find(o.names.begin(), o.names.end(), name) != o.names.end()) return &o;
    }
    return nullptr;
}

// Long option prefixes expanded, two-letter single-dash names ("-ff") replaced by their
// long names, so that the parser sees only names it can take.
std::vector<std::string> normalise(std::vector<std::string> tokens, const std::vector<OptionSpec>& options) {
    std::vector<std::string> long_names;
    // Dropping two characters relies on the first name of each option being its long one, with the
    // leading "--".
    for (const OptionSpec& o : options) long_names.push_back(o.names[0].substr(2));
    tokens = platform::expand_long_option_prefixes(std::move(tokens), long_names);
    for (std::string& token : tokens) {
        // Everything after "--" is positional and must stay as typed.
        if (token == "--") break;
        // Only single-dash tokens of three or more characters are candidates. CLI11 would read
        // "-ff" as the option -f with the value "f", hence the replacement by the long name. A
        // token that equals no listed name is left for CLI11 to split.
        if (token.size() <= 2 || token[0] != '-' || token[1] == '-') continue;
        for (const OptionSpec& o : options) {
            if (std::find(o.names.begin() + 1, o.names.end(), token) != o.names.end() && token.size() > 2) {
                token = o.names[0];
            }
        }
    }
    return tokens;
}

bool asks_for_help(const std::vector<std::string>& tokens) {
    // Runs on the raw tokens before parsing, so a help request wins over missing or wrong
    // arguments in the same section.
    for (const std::string& token : tokens) {
        if (token == "--") return false;
        if (token == "-h" || token == "--help") return true;
    }
    return false;
}

// Index of the subcommand name among the global tokens, or tokens.size().
size_t find_subcommand(const std::vector<std::string>& tokens) {
    const auto& names = subcommand_names();
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        // The first token that is neither an option nor an option's value is taken as the
        // subcommand, known or not. parse_command_line() reports an unknown one as an invalid
        // choice.
        if (!is_option_token(token)) return i;
        // In "--name=value" the value is part of the token, so the next token does not belong to
        // it.
        if (token.find('=') != std::string::npos) continue;
        // The token is normalised on its own just to learn the option's kind; the list itself
        // stays unchanged. This can throw platform::AmbiguousOption.
        const OptionSpec* o = find_option(global_options(), normalise({token}, global_options())[0]);
        // A token that matches no table entry is stepped over here; judging it is left to
        // parse_section().
        if (!o) continue;
        bool attached = token.size() > 2 && token[1] != '-';  // "-b921600"
        if (o->kind == Kind::Value && !attached) {
            ++i;
        } else if (o->kind == Kind::OptionalValue && i + 1 < tokens.size() && !is_option_token(tokens[i + 1]) &&
                   std::find(names.begin(), names.end(), tokens[i + 1]) == names.end()) {
            // An optional value is skipped unless it is a subcommand name. After such an option
            // "elf2image" is still found as the subcommand, while a word that names no subcommand
            // is taken as the value.
            ++i;
        }
    }
    // An option lacking its value at the end moves i beyond the size, so the size is returned
    // instead of i. The caller uses the result as an iterator offset.
    return tokens.size();
}

// ---- Parsing one section

// What the parser collected: the values of each option and positional, by field name.
struct Collected {
    // Both members are keyed by dest, not by option name, so options sharing a dest would pool
    // their values.
    std::map<std::string, std::vector<std::string>> values;
    std::set<std::string> given;

    bool has(const std::string& dest) const { return given.count(dest) != 0; }
    const std::vector<std::string>& all(const std::string& dest) const {
        // A shared empty list lets the function return a reference even when nothing was collected
        // for dest.
        static const std::vector<std::string> none;
        auto found = values.find(dest);
        return found == values.end() ? none : found->second;
    }
};

std::string cli11_names(const OptionSpec& o) {
    std::vector<std::string> names;
    for (const std::string& name : o.names) {
        // CLI11 takes one-letter short names and "--" long names only. Names like "-ff" are left
        // out here, which works because normalise() has already replaced them in the tokens.
        if (name.size() == 2 || name.compare(0, 2, "--") == 0) names.push_back(name);
    }
    return fmt::format("{}", fmt::join(names, ","));
}

Collected parse_section(const std::vector<std::string>& tokens, const std::vector<OptionSpec>& options,
                        const std::vector<PositionalSpec>& positionals) {
    // The tables are declared to a fresh parser for each call. The CLI::Option pointers belong to
    // app and are valid only while it lives, so the results are copied into Collected before
    // returning.
    CLI::App app;
    // Called without arguments, this removes CLI11's own -h/--help, which would otherwise print
    // its own help text.
    app.set_help_flag();
    std::vector<std::pair<std::string, CLI::Option*>> registered;
    for (const OptionSpec& o : options) {
        CLI::Option* option = nullptr;
        switch (o.kind) {
            case Kind::Flag: option = app.add_flag(cli11_names(o)); break;
            case Kind::Value:
                // TakeAll lets an option be repeated where CLI11 would otherwise raise an error.
                // value_of() then picks the last value: 9600 followed by 115200 gives 115200.
                option = app.add_option(cli11_names(o))->expected(1)->multi_option_policy(
                    CLI::MultiOptionPolicy::TakeAll);
                break;
            case Kind::OptionalValue: option = app.add_option(cli11_names(o))->expected(0, 1); break;
            case Kind::Append:
                // Registered like Kind::Value; the difference comes later, when
                // Converter::option() reads the whole list instead of the last value.
                option = app.add_option(cli11_names(o))->expected(1)->multi_option_policy(
                    CLI::MultiOptionPolicy::TakeAll);
                break;
        }
        registered.emplace_back(o.dest, option);
    }
    std::vector<std::string> pair_values;  // bound, so that the parser takes every value
    for (const PositionalSpec& p : positionals) {
        // A name without dashes makes CLI11 treat the entry as a positional. Entries with pairs
        // take any number of values, the others exactly one.
        CLI::Option* option = p.pairs ? app.add_option(p.dest, pair_values) : app.add_option(p.dest)->expected(1);
        registered.emplace_back(p.dest, option);
    }
    for (const OptionSpec& o : options) {
        if (o.exclusive_group.empty()) continue;
        for (const OptionSpec& other : options) {
            // An option must not exclude itself, so it is recognised by its address. The two loops
            // visit each pair in both orders.
            if (&other == &o || other.exclusive_group != o.exclusive_group) continue;
            auto mine = std::find_if(registered.begin(), registered.end(), [&](auto& r) { return r.first == o.dest; });
            auto theirs =
                std::find_if(registered.begin(), registered.end(), [&](auto& r) { return r.first == other.dest; });
            mine->second->excludes(theirs->second);
        }
    }

    // CLI11's parse() for a vector takes the arguments from the back, so the first one has to
    // stand last.
    std::vector<std::string> reversed(tokens.rbegin(), tokens.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ExtrasError&) {
        // The specific handlers must come before the one for CLI::ParseError, which is the base
        // class of both and would catch them first.
        std::vector<std::string> extras = app.remaining();
        throw UsageError("", fmt::format("unrecognized arguments: {}", fmt::join(extras, " ")));
    } catch (const CLI::ExcludesError&) {
        // group follows the table order, not the typed order. If the table lists A before B, the
        // message is "argument B: not allowed with argument A" either way. With more than two
        // options in use no single pair can be named, so a general text is used.
        std::vector<std::string> group;
        for (const OptionSpec& o : options) {
            auto r = std::find_if(registered.begin(), registered.end(), [&](auto& p) { return p.first == o.dest; });
            if (!o.exclusive_group.empty() && r->second->count() > 0) group.push_back(o.display());
        }
        throw UsageError(group.size() == 2 ? group[1] : "",
                         group.size() == 2 ? "not allowed with argument " + group[0] : "options are mutually exclusive");
    } catch (const CLI::ParseError& e) {
        throw UsageError("", e.what());
    }

    Collected collected;
    for (auto& [dest, option] : registered) {
        // An option that was not used gets no entry at all, and that is what has() and all() rely
        // on.
        if (option->count() == 0) continue;
        collected.given.insert(dest);
        auto& values = collected.values[dest];
        for (const std::string& value : option->results()) values.push_back(value);
    }
    // Positionals are not marked as required in CLI11 but checked here, so that one message names
    // every missing one. Converter::positional() depends on this check.
    std::vector<std::string> missing;
    for (const PositionalSpec& p : positionals) {
        if (!collected.has(p.dest)) missing.push_back(p.metavar());
    }
    if (!missing.empty()) {
        throw UsageError("", fmt::format("the following arguments are required: {}", fmt::join(missing, ", ")));
    }
    return collected;
}

// ---- Converting the values

// An option's value from the command line, else from its environment variable.
struct Value {
    std::string text;
    std::string env_name;  // set when the value came from the environment
};

std::optional<Value> value_of(const Collected& c, const OptionSpec& o, const EnvironmentLookup& env) {
    // The command line comes first, and the last value given wins. The environment is asked only
    // when there is none, so a bad variable does no harm while its option is given.
    if (c.has(o.dest) && !c.all(o.dest).empty()) return Value{c.all(o.dest).back(), ""};
    if (!o.env.empty() && env) {
        // A variable that is set but empty still counts as a value, with empty text. An empty env
        // function switches the lookup off.
        if (auto text = env(o.env)) return Value{*text, o.env};
    }
    return std::nullopt;
}

UsageError value_error(const OptionSpec& o, const Value& v, const std::string& message) {
    // Names the variable instead of the option when the text came from there, since the user never
    // typed that option. The error is built here and thrown by the caller.
    if (!v.env_name.empty()) return UsageError("", fmt::format("environment variable {}: {}", v.env_name, message));
    return UsageError(o.display(), message);
}

std::string choice(const OptionSpec& o, const Value& v) {
    // The comparison is exact, including case, so any tidying of the text has to happen before the
    // call.
    if (std::find(o.choices.begin(), o.choices.end(), v.text) != o.choices.end()) return v.text;
    std::vector<std::string> quoted;
    for (const std::string& c : o.choices) quoted.push_back("'" + c + "'");
    throw value_error(o, v, fmt::format("invalid choice: '{}' (choose from {})", v.text, fmt::join(quoted, ", ")));
}

int64_t auto_int(const std::string& argument, const std::string& text, int64_t min, int64_t max) {
    int64_t value = 0;
    try {
        value = arg_auto_int(text);
    } catch (const std::invalid_argument& e) {
        // Turns the parse failure into a UsageError, which parse_command_line() can report
        // together with the argument's name.
        throw UsageError(argument, e.what());
    }
    // Both bounds are allowed values. For auto_u32() a text worth 4294967296 fails with "is out of
    // range (0 to 0xffffffff)".
    if (value < min || value > max) {
        throw UsageError(argument, fmt::format("{} is out of range ({} to {:#x})", text, min, max));
    }
    return value;
}

uint32_t auto_u32(const std::string& argument, const std::string& text) {
    // The range check has already limited the value to 32 bits, so the cast loses nothing.
    return static_cast<uint32_t>(auto_int(argument, text, 0, 0xFFFFFFFF));
}

// Moves collected texts into ToolArgs, choosing the field by the option's dest. A dest without a
// branch here is ignored without an error, so a new table entry needs a branch as well. It keeps
// references only, so the three constructor arguments must outlive it.
class Converter {
public:
    Converter(const Collected& collected, const EnvironmentLookup& env, ToolArgs& args)
        : c_(collected), env_(env), args_(args) {}

    void globals() {
        for (const OptionSpec& o : global_options()) {
            std::optional<Value> v = value_of(c_, o, env_);
            // The two flags follow their presence on the command line and are set before the check
            // for a value, so that an absent flag is stored as false.
            if (o.dest == "no_stub") args_.no_stub = c_.has(o.dest);
            if (o.dest == "trace") args_.trace = c_.has(o.dest);
            // Without a value the field keeps the default from ToolArgs.
            if (!v) continue;
            if (o.dest == "chip") {
                std::string name;
                for (char ch : v->text) {
                    // Dashes are dropped and letters lowered before the choice check, so
                    // "ESP32-S2" is compared as "esp32s2".
                    if (ch != '-') name += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                }
                args_.chip = choice(o, {name, v->env_name});
            } else if (o.dest == "port") {
                args_.port = v->text;
            } else if (o.dest == "baud") {
                try {
                    args_.baud = auto_int(o.display(), v->text, 1, 0xFFFFFFFF);
                } catch (const UsageError& e) {
                    // auto_int() does not know where the text came from, so its message is wrapped
                    // again to name the environment variable where that applies.
                    throw value_error(o, *v, e.what());
                }
            } else if (o.dest == "before") {
                args_.before = choice(o, *v);
            } else if (o.dest == "after") {
                args_.after = choice(o, *v);
            } else if (o.dest == "override_vddsdio") {
                // An empty text, as from a set but empty variable, leaves the field alone instead
                // of failing the choice check.
                if (!v->text.empty()) args_.override_vddsdio = choice(o, *v);
            } else if (o.dest == "connect_attempts") {
                args_.connect_attempts = decimal(o, *v);
            }
        }
    }

    void command(const CommandSpec& command) {
        args_.operation = command.name;
        // Positionals are converted before options, each in table order, which decides the error
        // reported when several values are bad.
        for (const PositionalSpec& p : command.positionals) positional(p);
        for (const OptionSpec& o : command.options) option(command, o);
    }

private:
    int decimal(const OptionSpec& o, const Value& v) {
        const std::string& t = v.text;
        // start skips one optional sign. A sign alone leaves no digits and is refused.
        size_t start = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
        bool digits = t.size() > start && t.find_first_not_of("0123456789", start) == std::string::npos;
        // Nine digits at most keep std::stoi inside a 32-bit int: 999999999 is below 2147483647.
        // "+7" and "-1" pass, "0x10" and any ten-digit number do not.
        if (digits && t.size() - start <= 9) return std::stoi(t);
        throw value_error(o, v, fmt::format("invalid int value: '{}'", t));
    }

    void positional(const PositionalSpec& p) {
        const std::vector<std::string>& values = c_.all(p.dest);
        // front() needs at least one value, which holds because parse_section() refuses a command
        // line with a missing positional.
        const std::string& text = values.front();
        if (p.dest == "addr_filename") {
            args_.has_addr_filename = true;
            args_.flash.addr_filename = addr_filename_pairs(values, p.metavar());
        } else if (p.dest == "filename") {
            args_.filename = text;
        } else if (p.dest == "address") {
            args_.address = auto_u32(p.dest, text);
            // Address and size are stored twice, in ToolArgs itself and in its flash part; the two
            // copies must stay equal.
            args_.flash.address = args_.address;
        } else if (p.dest == "size") {
            args_.size = auto_u32(p.dest, text);
            args_.flash.size = args_.size;
        } else if (p.dest == "value") {
            args_.value = auto_u32(p.dest, text);
        } else if (p.dest == "mask") {
            args_.mask = auto_u32(p.dest, text);
        } else if (p.dest == "output") {
            args_.output = text;
        } else if (p.dest == "input") {
            args_.input = text;
        }
    }

    void option(const CommandSpec& command, const OptionSpec& o) {
        const std::string& d = o.dest;
        bool given = c_.has(d);
        if (o.kind == Kind::Flag) {
            // Flags are assigned whether given or not, so an absent one becomes false. compress is
            // the exception: it is only ever switched on, and otherwise keeps the value it had.
            if (d == "erase_all") args_.flash.erase_all = given;
            if (d == "no_progress") args_.no_progress = given;
            if (d == "verify") args_.flash.verify = given;
            if (d == "encrypt") args_.flash.encrypt = given;
            if (d == "ignore_flash_encryption_efuse_setting") args_.flash.ignore_flash_encryption_efuse_setting = given;
            if (d == "compress" && given) args_.flash.compress = true;
            if (d == "no_compress") args_.flash.no_compress = given;
            if (d == "non_volatile") args_.non_volatile = given;
            if (d == "secure_pad") args_.secure_pad = given;
            if (d == "secure_pad_v2") args_.secure_pad_v2 = given;
            return;
        }
        // These two fields record that the subcommand has the option at all, not that the user
        // gave it, so they are set before any value is looked up.
        if (d == "spi_connection") args_.has_spi_connection = true;
        if (d == "flash_size" && command.name != "elf2image") args_.has_flash_size = true;
        if (o.kind == Kind::Append) {
            // Values are appended in the order typed. The branch returns before value_of(), so
            // these options take nothing from the environment.
            for (const std::string& text : c_.all(d)) {
                if (d == "segfile") args_.segfile.push_back(text);
                if (d == "segaddr") args_.segaddr.push_back(auto_u32(o.display(), text));
            }
            return;
        }
        bool image_variant = command.name == "elf2image";
        std::optional<Value> v = value_of(c_, o, env_);
        if (!v) {
            // These defaults depend on the subcommand and so cannot sit in ToolArgs: elf2image
            // gets concrete settings, the others "keep".
            if (d == "flash_freq") args_.flash.flash_freq = image_variant ? "40m" : "keep";
            if (d == "flash_mode") args_.flash.flash_mode = image_variant ? "qio" : "keep";
            if (d == "flash_size") args_.flash.flash_size = image_variant ? "1MB" : "keep";
            return;
        }
        if (d == "flash_freq") args_.flash.flash_freq = choice(o, *v);
        if (d == "flash_mode") args_.flash.flash_mode = choice(o, *v);
        if (d == "flash_size") {
            // A size from the environment is checked against the known list here, so that the
            // error can name the variable. One from the command line goes through
            // flash_size_action(), which gets the option's display name for its errors.
            if (!v->env_name.empty()) {
                std::vector<std::string> known = known_flash_sizes(!image_variant);
                if (std::find(known.begin(), known.end(), v->text) == known.end()) {
                    throw value_error(o, *v,
                                      fmt::sprintf("%s is not a known flash size. Known sizes: %s", v->text,
                                                   fmt::format("{}", fmt::join(known, ", "))));
                }
                args_.flash.flash_size = v->text;
            } else {
                args_.flash.flash_size = flash_size_action(v->text, !image_variant, o.display());
            }
        }
        if (d == "spi_connection") args_.spi_connection = spi_connection_action(v->text, o.display());
        if (d == "diff") args_.diff = choice(o, *v);
        // choice() runs first, so std::stoi sees only texts listed in the table; those entries
        // have to be numbers.
        if (d == "bytes") args_.bytes = std::stoi(choice(o, *v));
        if (d == "entrypoint") args_.entrypoint = auto_u32(o.display(), v->text);
        if (d == "output") args_.output = v->text;
        if (d == "version") args_.version = choice(o, *v);
        if (d == "min_rev") args_.min_rev = std::stoi(choice(o, *v));
        if (d == "elf_sha256_offset") args_.elf_sha256_offset = auto_u32(o.display(), v->text);
    }

    const Collected& c_;
    const EnvironmentLookup& env_;
    ToolArgs& args_;
};

}  // namespace

std::optional<std::string> process_environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // getenv gives null only for an unset variable, so one that is set but empty comes back as an
    // empty string. The copy keeps the result independent of later changes to the environment.
    if (!value) return std::nullopt;
    return std::string(value);
}

const std::vector<std::string>& subcommand_names() {
    // Built once from commands() and kept for the life of the program, so callers may hold on to
    // the reference.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const CommandSpec& command : commands()) list.push_back(command.name);
        return list;
    }();
    return names;
}

bool subcommand_connects(const std::string& name) {
    const CommandSpec* command = find_command(name);
    // A name that is not a subcommand gives false.
    return command && command->connects;
}

std::string help_text(const std::string& subcommand) {
    // A name that find_command() does not know falls through to the help of the whole program.
    if (const CommandSpec* command = find_command(subcommand)) {
        std::string text = usage_of(command) + "\n" + command->help + "\n";
        if (!command->positionals.empty()) {
            text += "\npositional arguments:\n";
            for (const PositionalSpec& p : command->positionals) text += help_row(p.metavar(), p.help);
        }
        return text + options_section(command->options);
    }
    std::string text = usage_of(nullptr) + "\n" + fmt::sprintf("brennix v%s - ESP8266 ROM Bootloader Utility", VERSION) +
                       "\n\npositional arguments:\n";
    text += help_row(fmt::format("{{{}}}", fmt::join(subcommand_names(), ",")),
                     "Run brennix {command} -h for additional help");
    for (const CommandSpec& command : commands()) text += help_row("  " + command.name, command.help);
    return text + options_section(global_options());
}

ToolArgs parse_command_line(const std::vector<std::string>& args, const EnvironmentLookup& env) {
    // Declared outside the try block so that the handlers know which usage to print: the program's
    // while it is null, the subcommand's once it has been recognised.
    const CommandSpec* command = nullptr;
    try {
        size_t split = find_subcommand(args);
        // With four arguments and split at 2, arguments 0 and 1 are global, 2 is the subcommand
        // name and 3 belongs to the subcommand. Global options therefore have to stand before the
        // name.
        std::vector<std::string> global_tokens(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(split));
        // The exit with status 0 is neither of the types caught below and so leaves the function
        // unchanged.
        if (asks_for_help(global_tokens)) throw CommandLineExit(0, help_text());
        global_tokens = normalise(std::move(global_tokens), global_options());
        Collected globals = parse_section(global_tokens, global_options(), {});

        ToolArgs parsed;
        // The global values are converted before the subcommand is looked up, so a bad global
        // value is reported ahead of an unknown subcommand.
        Converter(globals, env, parsed).globals();
        // No subcommand is not an error here: the caller gets the global fields alone, with
        // operation untouched.
        if (split == args.size()) return parsed;

        command = find_command(args[split]);
        if (!command) {
            std::vector<std::string> quoted;
            for (const std::string& name : subcommand_names()) quoted.push_back("'" + name + "'");
            throw UsageError("operation", fmt::format("invalid choice: '{}' (choose from {})", args[split],
                                                      fmt::join(quoted, ", ")));
        }
        std::vector<std::string> tokens(args.begin() + static_cast<std::ptrdiff_t>(split) + 1, args.end());
        if (asks_for_help(tokens)) throw CommandLineExit(0, help_text(command->name));
        tokens = normalise(std::move(tokens), command->options);
        Collected collected = parse_section(tokens, command->options, command->positionals);
        // This second Converter writes into the same parsed object, adding to the global fields
        // already there.
        Converter(collected, env, parsed).command(*command);
        return parsed;
    } catch (const platform::AmbiguousOption& e) {
        throw usage_error(command, UsageError("", e.what()));
    } catch (const UsageError& e) {
        throw usage_error(command, e);
    }
}

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted word from no word at all: a '' b gives three words, the middle one
    // empty. Neighbouring pieces join, so a'b'c gives abc.
    bool in_word = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            // A moved-from string has an unspecified content, so it is cleared before the next
            // word is built.
            word.clear();
            in_word = false;
        } else if (c == '\\') {
            // Outside quotes a backslash makes the next character literal, even a blank or a
            // quote.
            if (++i == line.size()) throw std::runtime_error("No escaped character");
            word += line[i];
            in_word = true;
        } else if (c == '\'') {
            // Nothing is special between single quotes, so the text up to the next one is copied
            // whole, backslashes included.
            size_t close = line.find('\'', i + 1);
            if (close == std::string::npos) throw std::runtime_error("No closing quotation");
            word += line.substr(i + 1, close - i - 1);
            i = close;
            in_word = true;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= line.size()) throw std::runtime_error("No closing quotation");
                if (line[i] == '"') break;
                // Between double quotes a backslash escapes only a double quote or another
                // backslash. Before any other character it stays in the word, so "a\n" keeps both
                // the backslash and the n.
                if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) ++i;
                word += line[i];
            }
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word has no blank after it to end it.
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::vector<std::string> expand_file_arguments(const std::vector<std::string>& argv) {
    std::vector<std::string> expanded;
    bool replaced = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // Element 0 is the program name and is copied even if it starts with "@".
        if (i == 0 || arg.empty() || arg[0] != '@') {
            expanded.push_back(arg);
            continue;
        }
        std::ifstream file(arg.substr(1));
        if (!file) throw std::runtime_error(fmt::format("Cannot read argument file '{}'", arg.substr(1)));
        for (std::string line; std::getline(file, line);) {
            // Each line is split by itself, so a quoted text cannot run over a line end. Words are
            // added as they are: one that starts with "@" is not expanded again.
            for (std::string& word : split_words(line)) expanded.push_back(std::move(word));
        }
        // getline stops in the same way at the end of the file and on a read error; bad() tells
        // the two apart.
        if (file.bad()) throw std::runtime_error(fmt::format("Cannot read argument file '{}'", arg.substr(1)));
        replaced = true;
    }
    if (replaced) {
        // Leaves out the program name. A replacement needs an argument after element 0, so
        // expanded has at least one element here.
        std::vector<std::string> shown(expanded.begin() + 1, expanded.end());
        say_printf("brennix %s", fmt::format("{}", fmt::join(shown, " ")));
    }
    return expanded;
}

}  // namespace brennix::tool
