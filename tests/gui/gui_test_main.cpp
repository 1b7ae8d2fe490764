// Test entry for window tests: starts the toolkit on the display, or reports the tests
// skipped when there is none.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/debug.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {
constexpr int SKIPPED = 77;

// GLib's logging, found in the process at run time: the toolkit brings GLib along, and its
// headers are not needed for the one call.
using GLogFunc = void (*)(const char* domain, int level, const char* message, void* data);
using GLogSetHandler = unsigned (*)(const char* domain, int levels, GLogFunc handler, void* data);
constexpr int G_LOG_FLAG_RECURSION = 1 << 0;
constexpr int G_LOG_FLAG_FATAL = 1 << 1;
constexpr int G_LOG_LEVEL_CRITICAL = 1 << 3;

// A toolkit's critical warning (a failed precondition inside GTK, such as a widget given less
// room than it needs) fails the running test; it is printed as GLib would print it.
void fail_on_critical(const char* domain, int, const char* message, void*) {
    std::fprintf(stderr, "%s-CRITICAL **: %s\n", domain ? domain : "", message ? message : "");
    ADD_FAILURE() << (domain ? domain : "") << "-CRITICAL: " << (message ? message : "");
}

void fail_tests_on_toolkit_criticals() {
    auto set_handler = reinterpret_cast<GLogSetHandler>(::dlsym(RTLD_DEFAULT, "g_log_set_handler"));
    if (!set_handler) return;
    for (const char* domain : {"Gtk", "Gdk", "GLib", "GLib-GObject", "GLib-GIO", "Pango", "GdkPixbuf"})
        set_handler(domain, G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION, fail_on_critical, nullptr);
}
}  // namespace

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
    fail_tests_on_toolkit_criticals();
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
