// Outside text made safe to show: every control character written out, everything else kept.
#include <gtest/gtest.h>

#include "platform/visible_text.hpp"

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

}  // namespace
