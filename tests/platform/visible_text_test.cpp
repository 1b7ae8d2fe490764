// Outside text made safe to show: every control character written out, everything else kept.
#include <gtest/gtest.h>

#include "platform/visible_text.hpp"
#include "tests/support/hidden_text.hpp"

#include <fmt/format.h>

namespace {

TEST(VisibleText, WritesOutControlCharactersAndKeepsTheRest) {
    struct Case {
        std::string in;
        std::string keep;
        std::string out;
    };
    for (const Case& c : {
             Case{"2.1.0", "", "2.1.0"},
             Case{"1\n\x1b[32mDone!", "", "1\\n\\x1b[32mDone!"},
             Case{"a\rb\tc\x7f", "", "a\\rb\\tc\\x7f"},
             Case{std::string("nul\0end", 7), "", "nul\\x00end"},
             Case{"caf\xc3\xa9 \xe2\x9c\x93", "", "caf\xc3\xa9 \xe2\x9c\x93"},  // letters of other languages stay
             Case{"csi\xc2\x9b" "31m", "", "csi\\u009b31m"},                  // an 8-bit control, as UTF-8
             Case{"bad\xff\xc3", "", "bad\\xff\\xc3"},                         // no UTF-8 at all
             Case{"\xed\xa0\x80", "", "\\xed\\xa0\\x80"},                      // a surrogate
             Case{"two\nlines\tand\r", "\n\t", "two\nlines\tand\\r"},
             Case{"back\\slash", "", "back\\slash"},
         }) {
        EXPECT_EQ(platform::visible_text(c.in, c.keep), c.out) << c.in;
    }
}

// A name that shows as another: "File 2: <U+202E>nib.toob" would read "boot.bin".
TEST(VisibleText, DirectionAndFormatCharactersAreWrittenOut) {
    EXPECT_EQ(platform::visible_text("\xe2\x80\xaenib.toob"), "\\u202enib.toob");
    EXPECT_EQ(platform::visible_text("tag\xf3\xa0\x80\x81"), "tag\\U000e0001");
    EXPECT_EQ(platform::visible_text("\xef\xbb\xbf" "bom"), "\\ufeffbom");
    for (const std::string& hidden : qvtest::hidden_characters()) {
        SCOPED_TRACE(qvtest::hex_of(hidden));
        const std::string shown = platform::visible_text("a" + hidden + "b", "\n\t");
        EXPECT_EQ(qvtest::first_hidden(shown), "");
        EXPECT_TRUE(shown.starts_with("a\\")) << shown;
        EXPECT_TRUE(shown.ends_with("b")) << shown;
    }
    for (char32_t c : qvtest::hidden_code_points()) {
        EXPECT_EQ(platform::visible_text(qvtest::utf8(c)),
                  c > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<uint32_t>(c))
                             : fmt::format("\\u{:04x}", static_cast<uint32_t>(c)));
    }
    // Letters, signs and pictures of every kind stay, joined emoji sequences aside.
    for (const char* kept : {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7",
                             "\xe4\xb8\xad\xe6\x96\x87", "\xf0\x9f\x98\x80", "\xc2\xa0nbsp", "\xe2\x80\x94" "dash"}) {
        EXPECT_EQ(platform::visible_text(kept), kept);
    }
}

TEST(VisibleText, UrlsWithoutTheirPassword) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : {
             Case{"https://host/p.zip", "https://host/p.zip"},
             Case{"https://ann@host/p.zip", "https://ann@host/p.zip"},
             Case{"https://ann:secret@host/p.zip", "https://ann:***@host/p.zip"},
             Case{"https://:secret@host/p.zip", "https://:***@host/p.zip"},
             Case{"https://ann:@host/p.zip", "https://ann:@host/p.zip"},
             Case{"http://ann:s%40cr:et@host:8080/p.zip?x=a@b#c@d", "http://ann:***@host:8080/p.zip?x=a@b#c@d"},
             Case{"https://host/p@v1.zip", "https://host/p@v1.zip"},  // an @ in the path is no user
             Case{"https://host?u=a:b@c", "https://host?u=a:b@c"},
             Case{"/home/ann/p.zip", "/home/ann/p.zip"},
         }) {
        EXPECT_EQ(platform::url_without_password(c.in), c.out) << c.in;
        EXPECT_EQ(platform::shown_url(c.in), c.out) << c.in;
    }
    const std::string long_url = "https://ann:secret@host/" + std::string(131000, 'a');
    const std::string shown = platform::shown_url(long_url);
    EXPECT_EQ(shown, "https://ann:***@host/" + std::string(200 - 21, 'a') + "... (131024 characters)");
    EXPECT_EQ(platform::shown_url("https://host/\xe2\x80\xae"), "https://host/\\u202e");
}

}  // namespace
