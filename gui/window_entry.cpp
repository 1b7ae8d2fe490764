// The window module's entry, loaded and called by the installer when it opens the window.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "flasher/window_entry.hpp"
#include "gui/app.hpp"
#include "platform/output.hpp"

namespace {

// Whether the toolkit can reach the display. Asked of the toolkit's own library, which is
// loaded with the module, before the toolkit's initialisation (which aborts the process
// when the display cannot be opened).
bool display_reachable() {
    void* gtk = ::dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (gtk == nullptr) return true;  // another toolkit port: let it try
    using InitCheck = int (*)(int*, char***);
    auto init_check = reinterpret_cast<InitCheck>(::dlsym(gtk, "gtk_init_check"));
    int argc = 0;
    char** argv = nullptr;
    const bool reachable = init_check == nullptr || init_check(&argc, &argv) != 0;
    ::dlclose(gtk);
    return reachable;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int quorvinflasher_window_main() {
    if (!display_reachable()) {
        std::fprintf(stderr, "%s\n", flasher::NO_DISPLAY_MESSAGE);
        return flasher::NO_DISPLAY_STATUS;
    }
    const int status = gui::run_window_main();
    // Workers (a log monitor, fetches) may still run; like daemon threads they end with the
    // process, without running exit-time cleanup underneath them.
    platform::flush_output();
    std::fflush(nullptr);
    std::_Exit(status);
}
