// Test entry for window tests: starts the toolkit on the display, or reports the tests
// skipped when there is none.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/debug.h>

#include <cstdio>
#include <cstdlib>

namespace {
constexpr int SKIPPED = 77;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::printf("Skipping window tests: no display (run them under xvfb-run)\n");
        return SKIPPED;
    }
    // A toolkit assertion fails the running test instead of opening a dialog nobody answers.
    wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                          const wxString& msg) {
        ADD_FAILURE() << "toolkit assertion " << cond.utf8_string() << " in " << func.utf8_string() << " ("
                      << file.utf8_string() << ":" << line << "): " << msg.utf8_string();
    });
    wxApp::SetInstance(new wxApp());
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        std::printf("Skipping window tests: the toolkit cannot open the display\n");
        return SKIPPED;
    }
    const int status = RUN_ALL_TESTS();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return status;
}
