// The console's escape scanner, checked against the regular expression it stands for, and
// the colour codes and UTF-8 repair applied to what it finds.
#include <cstdlib>
#include <regex>
#include <string>

#include "gui/console_escapes.hpp"

namespace {

// The expression is slow and recursive: compare on short lines only.
constexpr size_t REGEX_LIMIT = 256;

void compare_with_regex(const std::string& line) {
    static const std::regex pattern(gui::COLOR_RE);
    size_t from = 0;
    for (int n = 0; n < 64 && from <= line.size(); ++n) {
        std::smatch m;
        bool found = std::regex_search(line.begin() + static_cast<long>(from), line.end(), m, pattern);
        auto mine = gui::find_escape(line, from);
        if (found != mine.has_value()) std::abort();
        if (!found) return;
        size_t begin = from + static_cast<size_t>(m.position(0));
        size_t end = begin + static_cast<size_t>(m.length(0));
        if (mine->begin != begin || mine->end != end) std::abort();
        if (mine->control != m[1].matched) std::abort();
        if (mine->control && mine->parameters != m[1].str()) std::abort();
        from = end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    if (line.size() <= REGEX_LIMIT) compare_with_regex(line);

    gui::ConsoleStyle style;
    size_t from = 0;
    while (auto match = gui::find_escape(line, from)) {
        if (match->begin < from || match->end <= match->begin || match->end > line.size()) std::abort();
        if (match->control) style.apply_parameters(match->parameters, match->final_char);
        from = match->end;
    }

    std::string clean = gui::sanitize_utf8(line);
    if (gui::sanitize_utf8(clean) != clean) std::abort();
    if (gui::utf8_length(clean) > clean.size()) std::abort();
    return 0;
}
