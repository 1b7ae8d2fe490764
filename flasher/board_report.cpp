// The record of every board: one JSON object a line, each on the disk as its board ends.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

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

BoardReport::BoardReport(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw QuorvinflasherError(
            fmt::format("Cannot write the report file '{}': {}. No board was touched.", path, std::strerror(errno)));
    }
}

BoardReport::~BoardReport() {
    if (fd_ >= 0) ::close(fd_);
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
        {"package", package.source},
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
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string BoardReport::append(const BoardState& board, const Package& package) {
    const std::string text = line(board, package) + "\n";
    std::lock_guard lock(mutex_);
    // One write of the whole line to a file opened for appending: lines never mix, and a
    // line either is there whole or, after a crash mid-write, is the file's last.
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            return fmt::format("WARNING: Could not write the report line of {} to '{}': {}", board.port, path_,
                               std::strerror(errno));
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd_) != 0) {
        return fmt::format("WARNING: Could not flush the report file '{}' to the disk: {}", path_, std::strerror(errno));
    }
    return "";
}

}  // namespace flasher
