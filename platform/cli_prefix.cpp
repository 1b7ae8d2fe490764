/*
 * Completes abbreviated long options in its own copy of the arguments, from left to right, and
 * returns that copy.
 */
#include "platform/cli_prefix.hpp"

#include <algorithm>

namespace platform {

std::vector<std::string> expand_long_option_prefixes(std::vector<std::string> args,
                                                     const std::vector<std::string>& long_names) {
    for (auto& arg : args) {
        if (arg == "--") break;
        if (arg.size() <= 2 || arg.compare(0, 2, "--") != 0) continue;
        auto equals = arg.find('=');
        // For "--upl=9" the equals sign is at 5, so the name is the 3 characters "upl".
        std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        // An empty name, as in "--=9", would be a prefix of every option. The exact match comes
        // before the prefix search so that a name which also begins a longer one is not ambiguous.
        if (name.empty() || std::find(long_names.begin(), long_names.end(), name) != long_names.end()) continue;
        std::vector<std::string> matches;
        for (const auto& candidate : long_names) {
            if (candidate.compare(0, name.size(), name) == 0) matches.push_back(candidate);
        }
        if (matches.size() > 1) {
            std::string text = "ambiguous option: --" + name + " could match";
            for (size_t i = 0; i < matches.size(); ++i) text += (i ? ", --" : " --") + matches[i];
            throw AmbiguousOption(text);
        }
        if (matches.size() == 1) {
            arg = "--" + matches[0] + (equals == std::string::npos ? "" : arg.substr(equals));
        }
    }
    return args;
}

}  // namespace platform
