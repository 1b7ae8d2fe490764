/*
 * Finds escape sequences in a line of console text, applies colour codes to a style and repairs or
 * counts UTF-8. EscapeScanner walks a line and returns each match as views into it, so the line
 * must outlive the matches; the parameters of a match are in the form that
 * ConsoleStyle::apply_parameters() splits into codes. The style keeps its state between calls, so
 * codes build on earlier ones until a reset.
 */
#include "gui/console_escapes.hpp"

#include <charconv>

namespace gui {
namespace {

constexpr char ESC = '\x1b';
constexpr char BEL = '\x07';

// Line terminators, which "." in the pattern does not match.
bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// The whole text must be a number that fits an int; "1x", "+1" and an overflowing value give
// nothing.
std::optional<int> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t sequence_length(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) length = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        // The narrower second-byte ranges reject overlong forms (after E0 and F0), surrogates
        // (after ED) and values above U+10FFFF (after F4).
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
    }
    return length;
}

}  // namespace

// Returns the line's length when nothing stops the search, and that answer is remembered too. Each
// kind of sequence needs its own StopSearch, because an answer holds for one stop condition only.
template <typename IsStop>
std::size_t EscapeScanner::stop_at_or_after(StopSearch& search, std::size_t from, IsStop is_stop) {
    // Nothing stops between the last search's start and its answer, so that answer holds
    // for any later start up to it.
    if (search.valid && search.from <= from && from <= search.stop) return search.stop;
    std::size_t i = from;
    while (i < line_.size() && !is_stop(i)) ++i;
    examined_ += i - from + (i < line_.size());
    search = {from, i, true};
    return i;
}

std::optional<EscapeMatch> EscapeScanner::next() {
    // An ESC that starts no complete sequence is passed over and the search resumes one character
    // later. In ESC "[31m" at position 0 the stop is at 4, giving parameters "31", final character
    // "m" and end 5.
    for (std::size_t at = line_.find(ESC, from_); at != std::string_view::npos; at = line_.find(ESC, at + 1)) {
        if (at + 1 >= line_.size()) break;
        if (line_[at + 1] == '[') {
            // ESC "[": ends at the first character from "@" to "~", unless a line end comes first.
            std::size_t i = stop_at_or_after(control_, at + 2, [&](std::size_t k) {
                return (line_[k] >= '@' && line_[k] <= '~') || is_line_end(line_[k]);
            });
            if (i < line_.size() && !is_line_end(line_[i])) {
                from_ = i + 1;
                return EscapeMatch{at, i + 1, true, line_.substr(at + 2, i - at - 2), line_[i]};
            }
        } else if (line_[at + 1] == ']') {
            // ESC "]": ends at BEL or ESC "\", unless a line end comes first.
            std::size_t i = stop_at_or_after(os_command_, at + 2, [&](std::size_t k) {
                return line_[k] == BEL || is_line_end(line_[k]) ||
                       (line_[k] == ESC && k + 1 < line_.size() && line_[k + 1] == '\\');
            });
            if (i < line_.size() && !is_line_end(line_[i])) {
                // BEL is one character, ESC "\" two.
                from_ = i + (line_[i] == BEL ? 1 : 2);
                return EscapeMatch{at, from_, false, {}, 0};
            }
        }
    }
    // Later calls then find nothing without searching the line again.
    from_ = line_.size();
    return std::nullopt;
}

std::optional<EscapeMatch> find_escape(std::string_view line, std::size_t from) {
    return EscapeScanner(line, from).next();
}

void ConsoleStyle::apply(int code) {
    if (code == 0) {
        bold = false;
        foreground.reset();
        background.reset();
    } else if (code == 1) {
        bold = true;
    } else if (code == 22) {
        bold = false;
    } else if (code >= 30 && code <= 37) {
        // Code 33 picks entry 3, yellow. Codes not listed in this chain leave the style as it is.
        foreground = COLOR_NAMES[code - 30];
    } else if (code == 39) {
        foreground.reset();
    } else if (code >= 40 && code <= 47) {
        background = COLOR_NAMES[code - 40];
    } else if (code == 49) {
        background.reset();
    }
}

void ConsoleStyle::apply_parameters(std::string_view parameters, char final_char) {
    if (parameters.empty() && final_char == 'm') {
        apply(0);
        return;
    }
    while (true) {
        const auto semicolon = parameters.find(';');
        // "1;31" sets bold and then red; in "1;;31" the empty middle part is skipped and does not
        // reset the style.
        if (auto code = decimal(parameters.substr(0, semicolon))) apply(*code);
        if (semicolon == std::string_view::npos) break;
        parameters.remove_prefix(semicolon + 1);
    }
}

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t n = sequence_length(text);
        if (n == 0) {
            // Replaces one byte at a time, so a truncated E2 82 becomes two replacement
            // characters.
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    // Counts the bytes that are not continuation bytes: C3 A9 counts as one. Malformed input
    // should go through sanitize_utf8() first.
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

}  // namespace gui
