#include "platform/visible_text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace platform {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
size_t utf8_length(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// The code point of the well-formed sequence of `length` bytes at the start of `text`.
char32_t code_point(std::string_view text, size_t length) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    if (length == 2) return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    if (length == 3) return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
}

}  // namespace

bool is_hidden_control(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    // The C1 controls, the line and paragraph separators and the format characters
    // (Unicode general category Cf): the bidirectional embeddings, overrides, isolates and
    // marks, the zero-width characters, the byte order mark and the invisible tags.
    static constexpr Range ranges[] = {
        {0x0080, 0x009F}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
        {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x180E, 0x180E}, {0x200B, 0x200F},
        {0x2028, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
        {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    for (const Range& r : ranges) {
        if (c >= r.first && c <= r.last) return true;
    }
    return false;
}

std::string visible_text(std::string_view text, std::string_view keep) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(c);
            ++i;
        } else if (b < 0x80) {
            if (keep.find(c) != std::string_view::npos) {
                out.push_back(c);
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                out += fmt::format("\\x{:02x}", b);
            }
            ++i;
        } else if (size_t n = utf8_length(text.substr(i))) {
            const char32_t c = code_point(text.substr(i), n);
            if (is_hidden_control(c)) {
                // A terminal may take U+0080 to U+009F for CSI and the other C1 controls; the
                // direction and format characters make text show as other text.
                out += c > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<uint32_t>(c))
                                  : fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
            } else {
                out.append(text.substr(i, n));
            }
            i += n;
        } else {
            out += fmt::format("\\x{:02x}", b);
            ++i;
        }
    }
    return out;
}

std::string url_without_password(std::string_view url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const size_t authority = scheme_end + 3;
    const size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
    const size_t at = url.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < authority) return std::string(url);
    const size_t colon = url.substr(0, at).find(':', authority);
    if (colon == std::string_view::npos || colon + 1 == at) return std::string(url);
    std::string out(url.substr(0, colon + 1));
    out += "***";
    out += url.substr(at);
    return out;
}

std::string shown_url(std::string_view url, size_t max_length) {
    const std::string plain = url_without_password(url);
    if (plain.size() <= max_length) return visible_text(plain);
    size_t cut = max_length;
    while (cut > 0 && (static_cast<unsigned char>(plain[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    return visible_text(std::string_view(plain).substr(0, cut)) + fmt::format("... ({} characters)", url.size());
}

}  // namespace platform
