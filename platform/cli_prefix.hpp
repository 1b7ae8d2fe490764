// Abbreviated long options on a command line: "--upl 921600" for "--upload-baud-rate 921600".
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// A prefix that fits more than one long option.
class AmbiguousOption : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Replaces every argument "--PREFIX" or "--PREFIX=VALUE" by the one long option in
// `long_names` (written without dashes) that starts with PREFIX. An exact name always wins;
// a prefix of several names fails with AmbiguousOption; unknown names and everything after
// a lone "--" are left as they are.
std::vector<std::string> expand_long_option_prefixes(std::vector<std::string> args,
                                                     const std::vector<std::string>& long_names);

}  // namespace platform
