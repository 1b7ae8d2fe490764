// Loading the window module on demand.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "flasher/window_entry.hpp"

namespace flasher {
namespace {

// The directory of the running executable, with a trailing slash; "" when unknown.
std::string executable_directory() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    const std::string full(path, static_cast<size_t>(length));
    const size_t slash = full.rfind('/');
    return slash == std::string::npos ? "" : full.substr(0, slash + 1);
}

bool set(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

}  // namespace

bool display_named() { return set("DISPLAY") || set("WAYLAND_DISPLAY"); }

int run_window() {
    if (!display_named()) {
        std::fprintf(stderr, "%s\n", NO_DISPLAY_MESSAGE);
        return NO_DISPLAY_STATUS;
    }
    const std::string module = executable_directory() + WINDOW_MODULE_NAME;
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "The window is not available: %s\n", ::dlerror());
        return 1;
    }
    using Entry = int (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, WINDOW_MODULE_ENTRY));
    if (entry == nullptr) {
        std::fprintf(stderr, "The window is not available: %s has no entry %s\n", module.c_str(), WINDOW_MODULE_ENTRY);
        return 1;
    }
    return entry();  // the module stays loaded: the process ends with it
}

}  // namespace flasher
