/*
 * Starts the wxWidgets program: run_window_main registers an App and enters wxEntry, which calls
 * OnInit to show the main frame before the event loop runs.
 */
#include "gui/app.hpp"

#include <wx/init.h>
#include <wx/sysopt.h>

#include "gui/main_frame.hpp"

namespace gui {

bool App::OnInit() {
    wxSystemOptions::SetOption("mac.window-plain-transition", 1);
    SetAppName(WINDOW_TITLE);
    auto* frame = new MainFrame(nullptr, WINDOW_TITLE);
    frame->Show();
    return true;
}

int run_window_main() {
    wxApp::SetInstance(new App());
    int argc = 1;
    char name[] = "quorvinflasher";
    char* argv[] = {name, nullptr};
    return wxEntry(argc, argv);
}

}  // namespace gui
