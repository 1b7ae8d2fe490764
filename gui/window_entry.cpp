// The window module's entry, loaded and called by the installer when it opens the window.
#include <dlfcn.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "flasher/window_entry.hpp"
#include "gui/app.hpp"
#include "platform/output.hpp"

namespace {

// Whether the toolkit can reach the display. Asked of the toolkit's display layer, which is
// loaded with the module, before the toolkit's initialisation (which aborts the process
// when the display cannot be opened). Only the display layer is started here: the toolkit
// itself is started once, by the window library, which first tells it to leave the locale
// alone (telling it that after a start makes it warn).
bool display_reachable() {
    void* gdk = ::dlopen("libgdk-3.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (gdk == nullptr) return true;  // another toolkit port: let it try
    using InitCheck = int (*)(int*, char***);
    auto init_check = reinterpret_cast<InitCheck>(::dlsym(gdk, "gdk_init_check"));
    int argc = 0;
    char** argv = nullptr;
    const bool reachable = init_check == nullptr || init_check(&argc, &argv) != 0;
    ::dlclose(gdk);
    return reachable;
}

// The locale the environment names, as the toolkit would set it; the plain UTF-8 locale when
// the C library does not have that one (instead of the toolkit's warning about it).
void use_environment_locale() {
    if (std::setlocale(LC_ALL, "") == nullptr) std::setlocale(LC_ALL, "C.UTF-8");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int quorvinflasher_window_main() {
    use_environment_locale();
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
