// The record of every board: one JSON object a line, each on the disk as its board ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "flasher/boards.hpp"
#include "flasher/errors.hpp"
#include "platform/serial.hpp"
#include "platform/visible_text.hpp"

namespace flasher {
namespace {

// "2026-12-16T01:02:03.123Z"
std::string iso_utc(double seconds) {
    double whole = std::floor(seconds);
    auto millis = static_cast<int>(std::lround((seconds - whole) * 1000.0));
    if (millis == 1000) {
        whole += 1;
        millis = 0;
    }
    std::time_t t = static_cast<std::time_t>(whole);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03}Z", text, millis);
}

// JSON text with every character that would make it show as other text (C1 controls,
// direction and format characters) written as a \u escape; the values stay the same.
// `json` is valid UTF-8, and these characters can only stand inside its strings.
std::string escape_hidden(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (size_t i = 0; i < json.size();) {
        const auto b = static_cast<unsigned char>(json[i]);
        const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (n == 1 || i + n > json.size()) {
            out += json[i++];
            continue;
        }
        const auto at = [&](size_t k) { return static_cast<unsigned char>(json[i + k]) & 0x3Fu; };
        char32_t c = n == 2 ? ((b & 0x1Fu) << 6) | at(1)
                   : n == 3 ? ((b & 0x0Fu) << 12) | (at(1) << 6) | at(2)
                            : ((b & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
        if (!platform::is_hidden_control(c)) {
            out.append(json, i, n);
        } else if (c > 0xFFFF) {
            c -= 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (c >> 10), 0xDC00 + (c & 0x3FF));
        } else {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
        }
        i += n;
    }
    return out;
}

nlohmann::json known(const std::string& text) { return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text); }

}  // namespace

bool same_port(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ea, eb;
    auto ca = std::filesystem::canonical(a, ea);
    auto cb = std::filesystem::canonical(b, eb);
    return !ea && !eb && ca == cb;
}

const char* result_name(BoardResult result) {
    switch (result) {
        case BoardResult::ok: return "ok";
        case BoardResult::failed: return "failed";
        case BoardResult::stopped: return "stopped";
        case BoardResult::running: break;
    }
    return "running";
}

std::string port_short_name(const std::string& port) {
    std::string path = port.substr(0, port.find('?'));
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? port : name;
}

AdapterIds adapter_ids(const std::string& port) {
    static const std::regex ids(R"(VID:PID=([0-9A-Fa-f]{4}):([0-9A-Fa-f]{4})(?:\s+SER=(\S+))?)");
    for (const platform::PortInfo& info : platform::enumerate_serial_ports()) {
        if (info.device.empty() || !same_port(info.device, port)) continue;
        std::smatch m;
        if (!std::regex_search(info.hwid, m, ids)) return {};
        return {m[3].str(), m[1].str(), m[2].str()};
    }
    return {};
}

BoardReport::BoardReport(const std::string& path, WriteFn write)
    : path_(path), write_(write ? std::move(write) : WriteFn(::write)) {
    auto refuse = [&](const std::string& reason) {
        return QuorvinflasherError(
            fmt::format("Cannot write the report file '{}': {}. No board was touched.", path, reason));
    };
    // Not blocking: a named pipe that nobody reads is refused instead of waited for.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd_ < 0 && errno == ENXIO) throw refuse("it is a named pipe that no program reads");
    if (fd_ < 0) throw refuse(std::strerror(errno));
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        const int error = errno;
        ::close(fd_);
        throw refuse(std::strerror(error));
    }
    regular_ = S_ISREG(info.st_mode);
    if (!regular_ || info.st_size == 0) return;

    // An earlier run may have ended in the middle of a line: cut the file back to its
    // last whole line, so that the next line does not join the fragment.
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader < 0) return;  // writable but not readable: left as it is
    const off_t end = info.st_size;
    off_t keep = 0;
    char chunk[4096];
    for (off_t at = end; at > 0 && keep == 0;) {
        const off_t from = std::max<off_t>(0, at - static_cast<off_t>(sizeof chunk));
        const ssize_t n = ::pread(reader, chunk, static_cast<size_t>(at - from), from);
        if (n != at - from) {  // unreadable: left as it is rather than cut blindly
            ::close(reader);
            return;
        }
        for (ssize_t i = n; i-- > 0;) {
            if (chunk[i] == '\n') {
                keep = from + i + 1;
                break;
            }
        }
        if (keep == end) break;  // ends with a whole line
        at = from;
    }
    ::close(reader);
    if (keep == end) return;
    if (::ftruncate(fd_, keep) != 0) {
        const int error = errno;
        ::close(fd_);
        throw refuse(std::strerror(error));
    }
    say("WARNING: The report file '{}' ended in an incomplete line ({} bytes); it was removed.", path_, end - keep);
}

BoardReport::~BoardReport() {
    if (fd_ >= 0) ::close(fd_);
}

int BoardReport::lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
}

std::string BoardReport::line(const BoardState& board, const Package& package) {
    nlohmann::json images = nlohmann::json::array();
    for (const auto& [offset, md5] : board.verified) images.push_back({{"offset", fmt::format("0x{:X}", offset)}, {"md5", md5}});
    nlohmann::json record = {
        {"port", board.port},
        {"serial_number", known(board.serial_number)},
        {"usb_vid", known(board.usb_vid)},
        {"usb_pid", known(board.usb_pid)},
        {"chip", known(board.chip)},
        {"mac", known(board.mac)},
        {"flash_size", known(board.flash_size)},
        {"package", platform::url_without_password(package.source)},
        {"package_sha256", package.sha256},
        {"varnix_version", package.version},
        {"images", images},
        {"result", result_name(board.result)},
        {"message", board.message},
        {"start", iso_utc(board.start)},
        {"end", iso_utc(board.end)},
        {"duration_s", std::round(board.duration * 1000.0) / 1000.0},
    };
    // Invalid UTF-8 (a chip's text, a path) is replaced rather than failing the record.
    return escape_hidden(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string BoardReport::append(const BoardState& board, const Package& package) {
    const std::string text = line(board, package) + "\n";
    std::lock_guard lock(mutex_);
    // One write of the whole line to a file opened for appending: lines of boards never mix.
    // A line that was not written whole is cut off again, so the file stays whole lines.
    const off_t before = regular_ ? ::lseek(fd_, 0, SEEK_END) : -1;
    auto lose = [&](const std::string& what, int error) {
        ++lost_;
        if (before >= 0) {
            while (::ftruncate(fd_, before) != 0 && errno == EINTR) {
            }
        }
        return fmt::format("WARNING: {} the report line of {} to '{}': {}. The report does not hold this board.", what,
                           board.port, path_, std::strerror(error));
    };
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = write_(fd_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lose("Could not write", errno);
        if (n == 0) return lose("Could not write", ENOSPC);
        written += static_cast<size_t>(n);
    }
    if (regular_ && ::fsync(fd_) != 0) return lose("Could not flush", errno);
    return "";
}

}  // namespace flasher
