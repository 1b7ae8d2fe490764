// Telling a package URL from a file path: any text, of any length, is decided without
// recursion; on short texts the decision is the one the URL pattern itself gives.
#include <cstdlib>
#include <regex>
#include <string>

#include "flasher/const.hpp"
#include "flasher/package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool url = flasher::is_url(text);
    // The regular expression engine recurses per character: it is asked only about texts
    // short enough for its stack.
    if (size <= 600) {
        static const std::regex pattern(flasher::HTTP_REGEX, std::regex::ECMAScript);
        if (url != std::regex_search(text, pattern, std::regex_constants::match_continuous)) std::abort();
    }
    return 0;
}
