// The console sink on a real text control.
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/textctrl.h>

#include <set>
#include <sstream>
#include <thread>

#include "gui/console_colors.hpp"
#include "gui/redirect_text.hpp"
#include "gui_test_support.hpp"

namespace gui {
namespace {

using gui_test::run_pending;

// What one character looks like on screen. Two colours and a weight are all the colour tests
// compare; font face and size are checked separately in EveryRunKeepsTheConsoleFont.
struct Look {
    wxColour foreground;
    wxColour background;
    bool bold;
};

// Gives each test its own visible frame, text control and sink, so positions count from 0 in an
// empty control. Tests write through the sink and then look only at what the control holds.
class RedirectTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        frame = new wxFrame(nullptr, wxID_ANY, "console");
        control = new wxTextCtrl(frame, wxID_ANY, "", wxDefaultPosition, wxSize(600, 400),
                                 wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL | wxTE_RICH2);
        control->SetFont(wxFont(10, wxFONTFAMILY_TELETYPE, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
        // These colours are what a reset has to return to, so they must stay equal to `plain`
        // below, and they are set before the sink is given the control.
        control->SetBackgroundColour(*wxBLACK);
        control->SetDefaultStyle(wxTextAttr(*wxWHITE));
        frame->Show();
        sink = std::make_shared<RedirectText>(control);
    }
    void TearDown() override {
        // Detaching comes first because the sink was handed the control, which goes away with the
        // frame. DetachedSinkDropsText has already detached by now, so a second call must be
        // harmless.
        sink->detach();
        frame->Destroy();
        // Destroying a top-level window is deferred by wxWidgets, so pending work is run here
        // rather than left for the next test.
        run_pending();
    }

    // Runs pending work before reading, so text still queued for the control counts. Call it
    // before any style check, since style_at does not do this itself.
    std::string shown() {
        run_pending();
        return control->GetValue().utf8_string();
    }
    // Positions count characters of the displayed text, newlines included and escape sequences
    // excluded.
    Look style_at(long position) {
        wxTextAttr attr;
        EXPECT_TRUE(control->GetStyle(position, attr));
        return {attr.GetTextColour(), attr.GetBackgroundColour(), attr.GetFontWeight() == wxFONTWEIGHT_BOLD};
    }
    // Checks the half-open range [from, to) one character at a time, so a failure names the exact
    // position where a run starts or ends wrongly.
    void expect_style(long from, long to, const Look& expected, const char* what) {
        for (long p = from; p < to; ++p) {
            Look run = style_at(p);
            EXPECT_EQ(run.foreground, expected.foreground) << what << " at " << p;
            EXPECT_EQ(run.background, expected.background) << what << " at " << p;
            EXPECT_EQ(run.bold, expected.bold) << what << " at " << p;
        }
    }

    wxFrame* frame = nullptr;
    wxTextCtrl* control = nullptr;
    std::shared_ptr<RedirectText> sink;
    const Look plain{*wxWHITE, *wxBLACK, false};
};

TEST_F(RedirectTextTest, NothingShowsBeforeALineEnd) {
    // The result counts characters, not bytes: the é takes two bytes, so six bytes give 5.
    EXPECT_EQ(sink->write_console("h\xc3\xa9llo"), 5u);
    EXPECT_EQ(shown(), "");
    EXPECT_EQ(sink->write_console(" world\n"), 7u);
    EXPECT_EQ(shown(), "h\xc3\xa9llo world\n");
    EXPECT_TRUE(sink->writable());
    EXPECT_FALSE(sink->isatty());
    EXPECT_FALSE(sink->is_terminal());
}

TEST_F(RedirectTextTest, ColourCodesStyleTheRuns) {
    sink->write_device("\x1b[31mred\x1b[0mplain\n");
    ASSERT_EQ(shown(), "redplain\n");
    expect_style(0, 3, {*wxRED, *wxBLACK, false}, "red");
    expect_style(3, 9, plain, "plain");
}

TEST_F(RedirectTextTest, StyleLastsFromLineToLine) {
    sink->write_device("\x1b[1;32mfirst\n");
    sink->write_device("second\n");
    // 22 ends bold and 39 restores the default foreground, which together must equal `plain`
    // without a full reset. "first\n" and "second\n" take 6 + 7 positions, so "third" starts at
    // 13.
    sink->write_device("\x1b[22;39mthird\n");
    ASSERT_EQ(shown(), "first\nsecond\nthird\n");
    expect_style(0, 13, {*wxGREEN, *wxBLACK, true}, "bold green");
    expect_style(13, 18, plain, "after 22;39");
}

TEST_F(RedirectTextTest, BackgroundsAndMagenta) {
    // 49 restores only the background, so Y stays magenta on black; 39 then restores the
    // foreground for Z.
    sink->write_device("\x1b[44;35mX\x1b[49mY\x1b[39mZ\n");
    ASSERT_EQ(shown(), "XYZ\n");
    expect_style(0, 1, {wxColour(255, 0, 255), *wxBLUE, false}, "X");
    expect_style(1, 2, {wxColour(255, 0, 255), *wxBLACK, false}, "Y");
    expect_style(2, 3, plain, "Z");
}

TEST_F(RedirectTextTest, UnknownCodesChangeNothing) {
    // The parameters of 38;5;200 must be skipped as a whole, and the cursor and clear-screen
    // sequences must leave both the text and the red alone.
    sink->write_device("\x1b[31m\x1b[38;5;200mA\x1b[?25l\x1b[2JB\n");
    ASSERT_EQ(shown(), "AB\n");
    expect_style(0, 2, {*wxRED, *wxBLACK, false}, "still red");
}

TEST_F(RedirectTextTest, OperatingSystemCommandsVanish) {
    // Covers both terminators, BEL and ESC backslash. The second sequence ends right before the
    // newline, which must survive.
    sink->write_device("\x1b[33m\x1b]0;title\x07text\x1b]2;t\x1b\\\n");
    ASSERT_EQ(shown(), "text\n");
    expect_style(0, 4, {*wxYELLOW, *wxBLACK, false}, "yellow");
}

TEST_F(RedirectTextTest, LoneEscapeIsShown) {
    // The literal is split because b is a hex digit and would otherwise be read as part of \x1b.
    sink->write_device("a\x1b" "b\n");
    EXPECT_EQ(shown(), "a\x1b" "b\n");
}

TEST_F(RedirectTextTest, CarriageReturnReplacesTheUnfinishedLine) {
    // A carriage return with more text behind it in the same write is dropped and x stays. Below,
    // a write ending in one shows its line at once, and the next write replaces that line.
    sink->write_device("x\ry\n");
    EXPECT_EQ(shown(), "xy\n");
    control->Clear();
    sink->write_device("done\nprogress 10%\r");
    sink->write_device("progress 20%\r");
    EXPECT_EQ(shown(), "done\nprogress 20%");
    sink->write_device("\n");
    EXPECT_EQ(shown(), "done\nprogress 20%\n");
}

TEST_F(RedirectTextTest, InvalidUtf8IsShownAsReplacementCharacters) {
    sink->write_device("bad \xff byte\n");
    EXPECT_EQ(shown(), "bad \xef\xbf\xbd byte\n");
}

TEST_F(RedirectTextTest, UnfinishedLinesOfTwoThreadsDoNotMix) {
    std::mutex m;
    std::condition_variable cv;
    // Only moves forward, and waiters test for >=, so a thread that arrives after the notification
    // still gets through.
    int stage = 0;
    auto wait_stage = [&](int s) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return stage >= s; });
    };
    auto set_stage = [&](int s) {
        std::lock_guard lock(m);
        stage = s;
        cv.notify_all();
    };
    std::thread a([&] {
        sink->write_device("A begins ");
        set_stage(1);
        wait_stage(2);
        sink->write_device("and ends\n");
    });
    wait_stage(1);
    std::thread b([&] { sink->write_device("\x1b[36mB whole\x1b[0m\n"); });
    // B's line is complete before A may go on, so it must come out first while A's fragment is
    // held back. This thread runs no events during the join, so a write that waited for the GUI
    // would hang here.
    b.join();
    set_stage(2);
    a.join();
    ASSERT_EQ(shown(), "B whole\nA begins and ends\n");
    expect_style(0, 7, {*wxCYAN, *wxBLACK, false}, "B");
}

TEST_F(RedirectTextTest, ConcurrentWritersKeepTheirLinesWhole) {
    constexpr int THREADS = 4, LINES = 150;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([this, t] {
            for (int i = 0; i < LINES; ++i) {
                // Each line is sent in three pieces to give the other writers a chance to cut in
                // between them.
                sink->write_device("writer " + std::to_string(t));
                sink->write_device(" line ");
                sink->write_device(std::to_string(i) + "\n");
            }
        });
    }
    for (auto& w : writers) w.join();
    std::istringstream text(shown());
    std::set<std::string> seen;
    std::string line;
    while (std::getline(text, line)) {
        EXPECT_TRUE(line.starts_with("writer ")) << line;
        // A failed insert means a repeated line. With the size check and the lookups below, this
        // proves that exactly the 4 * 150 = 600 expected lines arrived, in whatever order.
        EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(THREADS * LINES));
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < LINES; ++i)
            EXPECT_TRUE(seen.count("writer " + std::to_string(t) + " line " + std::to_string(i)));
}

TEST_F(RedirectTextTest, DetachedSinkDropsText) {
    sink->write_device("before\n");
    // No events have run yet, so "before" may still be pending; it must appear even though the
    // sink is detached by the time shown() is called.
    sink->detach();
    sink->write_device("after\n");
    EXPECT_EQ(shown(), "before\n");
}

// Only the board's serial output is rendered; what the process writes (server reason
// phrases, catalog strings, file names) shows its escape bytes instead of obeying them.
TEST_F(RedirectTextTest, OnlyDeviceTextIsRendered) {
    // Sends the platform output functions to this sink until the test body ends, which is before
    // TearDown detaches it.
    platform::ScopedOutput guard(sink);
    const struct {
        const char* written;
        const char* shown;
    } literal[] = {
        {"HTTP error: 404 Not Found\x1b[30;40m", "HTTP error: 404 Not Found\\x1b[30;40m\n"},
        {"title\x1b]0;pwned\x07 bell", "title\\x1b]0;pwned\\x07 bell\n"},
        {"tab\tkept, del \x7f shown", "tab\tkept, del \\x7f shown\n"},
    };
    for (const auto& c : literal) {
        control->Clear();
        platform::write_line(c.written);
        EXPECT_EQ(shown(), c.shown) << c.written;
        // Checks the colours too: had the 30;40 in the first row been obeyed, later text would be
        // black on black.
        expect_style(0, control->GetLastPosition(), plain, c.written);
    }
    control->Clear();
    platform::write_device_line("\x1b[31mboard\x1b[0m");
    platform::write_line("after");
    ASSERT_EQ(shown(), "board\nafter\n");
    expect_style(0, 5, {*wxRED, *wxBLACK, false}, "the board's red");
    // "board\n" fills positions 0 to 5, so "after" starts at 6.
    expect_style(6, 11, plain, "process text");
}

TEST_F(RedirectTextTest, EveryRunKeepsTheConsoleFont) {
    sink->write_device("\x1b[1;33mbold\x1b[0m plain\n");
    ASSERT_EQ(shown(), "bold plain\n");
    // 0 lies in the bold run, 5 and 9 are the first and last letters of "plain". Both runs must
    // keep the fixed-width 10 point font from SetUp, as a style change could bring in another.
    for (long p : {0L, 5L, 9L}) {
        wxTextAttr attr;
        ASSERT_TRUE(control->GetStyle(p, attr));
        EXPECT_TRUE(attr.GetFont().IsFixedWidth()) << "at " << p;
        EXPECT_EQ(attr.GetFont().GetPointSize(), 10) << "at " << p;
    }
}

TEST_F(RedirectTextTest, InstalledAsProcessOutput) {
    platform::ScopedOutput guard(sink);
    say("Downloading {}", "https://h.example/x");
    EXPECT_EQ(shown(), "Downloading https://h.example/x\n");
}

}  // namespace
}  // namespace gui
