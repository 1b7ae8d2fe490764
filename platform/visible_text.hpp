// Text from outside (a package, a catalog, a server) made safe to show on a terminal or in
// the window's console: control characters are written out, never obeyed.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` with every control character written out as text: line feed, carriage return and
// tab as "\n", "\r" and "\t", the other C0 controls and DEL as "\xNN" (ESC as "\x1b"), the
// C1 controls U+0080 to U+009F as "\u0080" to "\u009f", and bytes that are not UTF-8 as
// "\xNN". Everything else, other languages' letters included, stays as it is.
// `keep` names control characters that stay as they are (for example "\n\t" for a
// description of several lines).
std::string visible_text(std::string_view text, std::string_view keep = {});

}  // namespace platform
