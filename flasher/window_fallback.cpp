// Used only when the executable is built without the window.
#include <cstdio>

#include "flasher/window_entry.hpp"

namespace flasher {

__attribute__((weak)) int run_window() {
    std::fputs("The window is not available in this build.\n", stderr);
    return 1;
}

}  // namespace flasher
