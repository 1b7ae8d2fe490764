#include "flasher/port_watch.hpp"

#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>

#include "flasher/helpers.hpp"

namespace flasher {
namespace {

// A mark of what stands at `path` now: the device node and, for a link, the link itself, or
// "" when no character device is there. A device plugged in again gets a new node; a link
// made again is a new link. (The node's own times change when it is set up after it
// appears, so they are left out.)
std::string mark_of(const std::string& path) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) return "";
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) return "";
    std::string mark = fmt::format("{}:{}", target.st_rdev, target.st_ino);
    if (S_ISLNK(link.st_mode)) mark += fmt::format(":{}:{}.{}", link.st_ino, link.st_ctim.tv_sec, link.st_ctim.tv_nsec);
    return mark;
}

}  // namespace

PortWatch::PortWatch(std::vector<std::string> ports, std::vector<std::string> globs)
    : ports_(std::move(ports)), globs_(std::move(globs)) {}

std::map<std::string, std::string> PortWatch::present() const {
    std::map<std::string, std::string> now;
    if (ports_.empty() && globs_.empty()) {
        for (const SerialPortEntry& entry : list_serial_ports()) {
            std::string mark = mark_of(entry.device);
            now[entry.device] = mark.empty() ? "present" : mark;
        }
        return now;
    }
    for (const std::string& port : ports_) {
        if (std::string mark = mark_of(port); !mark.empty()) now[port] = mark;
    }
    for (const std::string& pattern : globs_) {
        glob_t found{};
        if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc; ++i) {
                std::string path = found.gl_pathv[i];
                if (std::string mark = mark_of(path); !mark.empty()) now[path] = mark;
            }
        }
        ::globfree(&found);
    }
    return now;
}

std::vector<std::string> PortWatch::appeared() {
    std::map<std::string, std::string> now = present();
    std::vector<std::string> fresh;
    for (const auto& [port, mark] : now) {
        auto before = seen_.find(port);
        if (before == seen_.end() || before->second != mark) fresh.push_back(port);
    }
    seen_ = std::move(now);
    return fresh;
}

}  // namespace flasher
