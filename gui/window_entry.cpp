// The real window entry of the installer (replaces the executable's weak default).
#include "flasher/window_entry.hpp"

#include <cstdio>
#include <cstdlib>

#include "gui/app.hpp"
#include "platform/output.hpp"

namespace flasher {

int run_window() {
    const int status = gui::run_window_main();
    // Workers (a log monitor, fetches) may still run; like daemon threads they end with the
    // process, without running exit-time cleanup underneath them.
    platform::flush_output();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace flasher
