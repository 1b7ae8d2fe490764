// Characters that make text show as other text on a terminal or in a window: the C1
// controls (the 8-bit CSI 0x9B among them), the bidirectional overrides, embeddings,
// isolates and marks, the line and paragraph separators and the invisible format
// characters. Tests put each into a field that reaches the user and look for it there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvtest {

inline std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

inline const std::vector<char32_t>& hidden_code_points() {
    static const std::vector<char32_t> points = [] {
        std::vector<char32_t> p;
        for (char32_t c = 0x80; c <= 0x9F; ++c) p.push_back(c);  // C1 controls
        for (char32_t c : {0x061Cu, 0x200Eu, 0x200Fu, 0x202Au, 0x202Bu, 0x202Cu, 0x202Du, 0x202Eu,  // bidi
                           0x2066u, 0x2067u, 0x2068u, 0x2069u,                                      // isolates
                           0x2028u, 0x2029u,                                                        // separators
                           0x00ADu, 0x180Eu, 0x200Bu, 0x200Cu, 0x200Du, 0x2060u, 0x2061u, 0x2064u,  // invisible
                           0x206Au, 0x206Fu, 0xFEFFu, 0xFFF9u, 0xFFFBu, 0xE0001u, 0xE0041u, 0xE007Fu}) {
            p.push_back(c);
        }
        return p;
    }();
    return points;
}

// Each hidden character as UTF-8, then the raw C1 bytes 0x85 and 0x9B (no UTF-8 at all).
inline std::vector<std::string> hidden_characters() {
    std::vector<std::string> all;
    for (char32_t c : hidden_code_points()) all.push_back(utf8(c));
    all.push_back("\x85");
    all.push_back("\x9b");
    return all;
}

inline std::string hex_of(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        const char* digits = "0123456789abcdef";
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// The first hidden character in `text` (as its bytes), or "" when it holds none: a byte
// 0x80 to 0x9F outside a UTF-8 sequence, or any listed character.
inline std::string first_hidden(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) continue;
        size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (n == 1 || i + n > text.size()) return std::string(1, text[i]);
        std::string_view piece = text.substr(i, n);
        for (char32_t c : hidden_code_points()) {
            if (piece == utf8(c)) return std::string(piece);
        }
        i += n - 1;
    }
    return "";
}

}  // namespace qvtest
