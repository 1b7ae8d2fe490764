// The application object of the window.
#pragma once

#include <wx/app.h>

namespace gui {

class App : public wxApp {
public:
    bool OnInit() override;
};

// Creates the application, runs the event loop until the window closes, and returns its status.
int run_window_main();

}  // namespace gui
