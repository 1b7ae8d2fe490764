// Escape finding, colour codes and text cleaning, without the toolkit.
#include <gtest/gtest.h>

#include <regex>

#include "gui/console_escapes.hpp"

namespace gui {
namespace {

// The hand-written search must find what a search with the pattern finds.
TEST(FindEscape, AgreesWithThePattern) {
    // The regular expression serves as the reference: it is built once from COLOR_RE, and every
    // result of the hand-written search is compared with what it finds in the same line.
    const std::regex pattern(COLOR_RE);
    // Besides whole sequences the lines hold unended ones, doubled ESC bytes, line ends inside a
    // sequence, bytes beyond ASCII and the empty string. A literal such as "a\x1b" "b\n" is split
    // because a hex escape swallows all hex digits after it, so "\x1bb" would be a single escape.
    const std::string lines[] = {
        "\x1b[31mred\x1b[0mplain\n",  "\x1b]0;title\x07text\n", "\x1b]0;t\x1b\\after", "a\x1b" "b\n",
        "\x1b[",                       "\x1b[12",                 "\x1b[12\n3m",         "\x1b[?25lx",
        "\x1b]never ends\n",           "\x1b]a\x1b[31m\x07z",     "\x1b\x1b[1m",         "\x1b[38;5;200m",
        "\x1b[\xc3\xa9m",              "plain",                   "",                    "\x1b]",
        "\x1b[1;32mgreen\x1b[K",       "\x1b]x\x1b\x1b\\y",       "x\x1b[\ry\x1b[m",     "\x1b[~",
    };
    for (const std::string& line : lines) {
        std::size_t from = 0;
        while (true) {
            std::smatch m;
            const bool found = std::regex_search(line.begin() + static_cast<long>(from), line.end(), m, pattern);
            const auto match = find_escape(line, from);
            // A disagreement ends the test here, before an empty result could be dereferenced
            // below.
            ASSERT_EQ(found, match.has_value()) << testing::PrintToString(line) << " from " << from;
            if (!found) break;
            // The regex search starts at `from`, so its position is relative to that. In the first
            // line the second sequence is found 3 characters after from = 5, which makes its begin
            // 8 and its end 12.
            const std::size_t begin = from + static_cast<std::size_t>(m.position(0));
            EXPECT_EQ(match->begin, begin) << testing::PrintToString(line);
            EXPECT_EQ(match->end, begin + static_cast<std::size_t>(m.length(0))) << testing::PrintToString(line);
            EXPECT_EQ(match->control, m[1].matched) << testing::PrintToString(line);
            if (m[1].matched) EXPECT_EQ(std::string(match->parameters), m[1].str());
            from = match->end;
        }
    }
}

// Lines that made a search per sequence go back over the same unended command again and
// again: the scanner's whole work stays within a small multiple of the line's length, and
// it finds what the searches find.
TEST(EscapeScanner, WorkStaysLinearOnRunsOfUnendedCommands) {
    // Appends whole pieces until at least `bytes` are reached, so the result may be a little
    // longer: 5-byte pieces for 524288 bytes need 104858 of them, which is the size / 5 + 1
    // expected below.
    auto repeat = [](const std::string& piece, std::size_t bytes) {
        std::string out;
        while (out.size() < bytes) out += piece;
        return out;
    };
    struct Case {
        const char* what;
        std::string line;
        std::size_t sequences;
    };
    const std::size_t size = 512 << 10;
    const Case cases[] = {
        {"run of ESC ]", repeat("\x1b]", size), 0},
        {"ESC ] between control sequences", repeat("\x1b]\x1b[m", size), size / 5 + 1},
        {"ESC ] with text", repeat("\x1b]ab", size), 0},
        {"run of ESC ] then an end", repeat("\x1b]", size) + "\x07", 1},
        {"commands that end", repeat("\x1b]t\x07", size), size / 4},
    };
    for (const Case& c : cases) {
        EscapeScanner scanner(c.line);
        std::size_t found = 0;
        while (scanner.next()) ++found;
        EXPECT_EQ(found, c.sequences) << c.what;
        // The bound counts characters looked at instead of time, so it holds on a slow machine
        // too: a line of 524288 bytes allows 1048578. Scanning to the line's end again for each
        // unended command would exceed it by far.
        EXPECT_LE(scanner.examined(), 2 * c.line.size() + 2) << c.what;
    }
}

// The scanner, line by line, agrees with a search per sequence.
TEST(EscapeScanner, AgreesWithRepeatedSearches) {
    const std::string lines[] = {
        "\x1b[31mred\x1b[0mplain\n", "\x1b]0;title\x07text\n", "\x1b]a\x1b[31m\x07z", "\x1b]x\x1b\x1b\\y",
        "\x1b]\x1b[m\x1b]\x1b[1m\x07", "x\x1b[\ry\x1b[m", "\x1b]\x1b]\x1b]\x07\x1b[2m", "\x1b[12\n3m\x1b]u\x1b\\",
    };
    for (const std::string& line : lines) {
        // The scanner keeps its place between calls, while find_escape is told where to begin.
        // Setting `from` to the end of the last sequence keeps the two in step.
        EscapeScanner scanner(line);
        std::size_t from = 0;
        while (true) {
            const auto expected = find_escape(line, from);
            const auto got = scanner.next();
            ASSERT_EQ(expected.has_value(), got.has_value()) << testing::PrintToString(line);
            if (!got) break;
            EXPECT_EQ(got->begin, expected->begin);
            EXPECT_EQ(got->end, expected->end);
            EXPECT_EQ(got->control, expected->control);
            from = got->end;
        }
    }
}

TEST(FindEscape, StaysLinearOnAnUnendedCommand) {
    // The line has 4194304 characters after the opening of a command that has no end. No time is
    // asserted; the size alone makes repeated scanning show as a test that hardly finishes.
    std::string line = "\x1b]" + std::string(4 << 20, 'x');
    EXPECT_FALSE(find_escape(line, 0));
}

TEST(ConsoleStyle, CodesApplyInOrder) {
    struct Case {
        const char* parameters;
        char final_char;
        ConsoleStyle expected;
    };
    const ConsoleStyle start{true, "red", "blue"};
    // Empty parameters reset the style just as "0" does, but an empty field between others changes
    // nothing. Fields that are no number, or too large for one, are passed over as well, and
    // "0;1;33" shows that the reset applies before the codes after it.
    const Case cases[] = {
        {"0", 'm', {}},
        {"", 'm', {}},
        {"22", 'm', {false, "red", "blue"}},
        {"1;32", 'm', {true, "green", "blue"}},
        {"39;49", 'm', {true, std::nullopt, std::nullopt}},
        {"35;47", 'm', {true, "magenta", "white"}},
        {"0;1;33", 'm', {true, "yellow", std::nullopt}},
        {"38;5;200", 'm', start},
        {"2", 'J', start},
        {"", 'K', start},
        {"?25", 'l', start},
        {"3a;x;;99999999999999999999", 'm', start},
        {"30", 'H', {true, "black", "blue"}},  // the final character does not matter
    };
    for (const auto& c : cases) {
        ConsoleStyle style = start;
        style.apply_parameters(c.parameters, c.final_char);
        EXPECT_EQ(style, c.expected) << c.parameters << c.final_char;
    }
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
    EXPECT_EQ(sanitize_utf8("h\xc3\xa9llo"), "h\xc3\xa9llo");
    EXPECT_EQ(sanitize_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(sanitize_utf8("\xc3"), "\xef\xbf\xbd");
    // The three bytes encode a surrogate, which UTF-8 does not allow, so three replacement
    // characters come out, one per byte. The truncated "\xc3" above gives one.
    EXPECT_EQ(sanitize_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
    EXPECT_EQ(sanitize_utf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
    // Seven bytes but six characters, as the accented letter takes two bytes; the line end counts.
    EXPECT_EQ(utf8_length("h\xc3\xa9llo\n"), 6u);
}

}  // namespace
}  // namespace gui
