// Text from outside (a package, a catalog, a server) made safe to show on a terminal or in
// the window's console: control characters are written out, never obeyed.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` with every control character written out as text: line feed, carriage return and
// tab as "\n", "\r" and "\t", the other C0 controls and DEL as "\xNN" (ESC as "\x1b"), the
// C1 controls U+0080 to U+009F as "\u0080" to "\u009f", the characters that change how
// other text shows without showing themselves (direction overrides, embeddings, isolates
// and marks, line and paragraph separators, zero-width and other format characters, the
// byte order mark) as "\u202e" or "\U000e0001", and bytes that are not UTF-8 as "\xNN".
// Everything else, other languages' letters included, stays as it is.
// `keep` names control characters that stay as they are (for example "\n\t" for a
// description of several lines).
std::string visible_text(std::string_view text, std::string_view keep = {});

// True for the C1 controls, the line and paragraph separators and the format characters
// that visible_text writes out.
bool is_hidden_control(char32_t c);

// `url` with the password of its "user:password@" part replaced by "***"
// ("https://ann:secret@host/p" gives "https://ann:***@host/p"); other URLs as they are.
std::string url_without_password(std::string_view url);

// `url` as a message shows it: without its password, with control and direction characters
// written out, and cut after `max_length` characters with a note of its full length.
std::string shown_url(std::string_view url, size_t max_length = 200);

}  // namespace platform
