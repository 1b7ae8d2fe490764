// ANSI escape sequences in console text: finding them and applying their colour codes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gui {

// The escape sequences removed from console text: a control sequence (ESC "[" parameters,
// ended by the first character from "@" to "~") or an operating system command (ESC "]"
// up to BEL or ESC "\"). As a regular expression in the ECMAScript dialect:
inline constexpr const char* COLOR_RE = "(?:\x1b)(?:\\[(.*?)[@-~]|\\].*?(?:\x07|\x1b\\\\))";

struct EscapeMatch {
    std::size_t begin = 0;  // the ESC
    std::size_t end = 0;    // one past the sequence's last character
    bool control = false;   // a control sequence (else an operating system command)
    std::string_view parameters;  // of a control sequence
    char final_char = 0;          // of a control sequence
};

// The sequences of one line, in order, as repeated searches with COLOR_RE find them.
// Written out by hand so that the work for the whole line stays linear in its length,
// whatever it holds: a run of unterminated ESC "]" is looked through once, not once
// for every ESC in it.
class EscapeScanner {
public:
    explicit EscapeScanner(std::string_view line, std::size_t from = 0) : line_(line), from_(from) {}
    // The next sequence after the previous one (or at or after `from`), if any.
    std::optional<EscapeMatch> next();
    // Characters examined so far while looking for the ends of sequences.
    std::size_t examined() const { return examined_; }

private:
    // A search for the first position at or after `from` where a sequence ends or fails;
    // remembers its last answer, which serves every later start before that position.
    struct StopSearch {
        std::size_t from = 0;
        std::size_t stop = 0;
        bool valid = false;
    };
    template <typename IsStop>
    std::size_t stop_at_or_after(StopSearch& search, std::size_t from, IsStop is_stop);

    std::string_view line_;
    std::size_t from_;
    std::size_t examined_ = 0;
    StopSearch control_;
    StopSearch os_command_;
};

// The first sequence at or after `from`, as a search with COLOR_RE finds it.
std::optional<EscapeMatch> find_escape(std::string_view line, std::size_t from);

// The text style that the colour codes change. An absent colour is the default.
struct ConsoleStyle {
    bool bold = false;
    std::optional<std::string> foreground;
    std::optional<std::string> background;

    bool operator==(const ConsoleStyle&) const = default;

    // Applies one select graphic rendition code.
    void apply(int code);
    // Applies the codes of a control sequence, in order. Parts that are not decimal numbers
    // have no effect; an empty parameter text of an "m" sequence is the code 0.
    void apply_parameters(std::string_view parameters, char final_char);
};

// The colour names of codes 30 to 37 and 40 to 47, in code order.
inline constexpr const char* COLOR_NAMES[8] = {"black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"};

// Valid UTF-8 for `text`: every byte that does not belong to a well-formed sequence becomes U+FFFD.
std::string sanitize_utf8(std::string_view text);
// The number of characters (code points) in UTF-8 `text`.
std::size_t utf8_length(std::string_view text);

}  // namespace gui
