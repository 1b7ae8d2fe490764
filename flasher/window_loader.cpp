// Loading the window module on demand.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// Where the module may be, in order: beside the executable (the build tree), then the
// installed layout's module directory, named relative to the executable's directory so that
// an unpacked or relocated tree works as well as /usr.
std::vector<std::string> module_candidates() {
    const std::string directory = executable_directory();
    std::vector<std::string> candidates{directory + WINDOW_MODULE_NAME};
#ifdef QV_INSTALLED_WINDOW_DIR
    candidates.push_back(directory + QV_INSTALLED_WINDOW_DIR + "/" + WINDOW_MODULE_NAME);
#endif
    return candidates;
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
    std::string module;
    for (const std::string& candidate : module_candidates()) {
        if (::access(candidate.c_str(), F_OK) == 0) {
            module = candidate;
            break;
        }
    }
    if (module.empty()) {
        std::string places;
        for (const std::string& candidate : module_candidates()) places += (places.empty() ? "" : " or ") + candidate;
        std::fprintf(stderr, "The window is not available: no %s\n", places.c_str());
        return 1;
    }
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
