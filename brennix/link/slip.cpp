#include "brennix/link/slip.hpp"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <utility>

#include "brennix/link/errors.hpp"

namespace brennix {
namespace {

constexpr uint8_t SLIP_END = 0xC0;
constexpr uint8_t SLIP_ESC = 0xDB;
constexpr uint8_t SLIP_ESC_END = 0xDC;
constexpr uint8_t SLIP_ESC_ESC = 0xDD;
// What the chip printed outside a frame: how long its line is waited for, how much text is
// read for it, and how much of the line a message shows.
constexpr double CHIP_LINE_WAIT = 0.1;
constexpr size_t MAX_CHIP_TEXT = 512;
constexpr size_t MAX_CHIP_LINE = 160;

std::string hex_run(std::span<const uint8_t> data) {
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) out += fmt::format("{:02x}", b);
    return out;
}

}  // namespace

std::string HexFormatter::str() const {
    if (data_.size() <= 16) return hex_run(data_);
    std::string out;
    for (size_t pos = 0; pos < data_.size(); pos += 16) {
        auto row = data_.subspan(pos, std::min<size_t>(16, data_.size() - pos));
        auto first = row.subspan(0, std::min<size_t>(8, row.size()));
        auto second = row.size() > 8 ? row.subspan(8) : std::span<const uint8_t>{};
        std::string text;
        for (uint8_t b : row) text += (b == ' ' || (b >= 0x21 && b <= 0x7E)) ? static_cast<char>(b) : '.';
        out += fmt::format("\n    {:<16} {:<16} | {}", hex_run(first), hex_run(second), text);
    }
    return out;
}

std::string bytes_repr(std::span<const uint8_t> data) {
    std::string out = "b'";
    for (uint8_t b : data) {
        switch (b) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b >= 0x20 && b < 0x7F) out += static_cast<char>(b);
                else out += fmt::format("\\x{:02x}", b);
        }
    }
    return out + "'";
}

Bytes slip_encode(std::span<const uint8_t> packet) {
    Bytes out;
    out.reserve(packet.size() + 2);
    out.push_back(SLIP_END);
    for (uint8_t b : packet) {
        if (b == SLIP_ESC) {
            out.push_back(SLIP_ESC);
            out.push_back(SLIP_ESC_ESC);
        } else if (b == SLIP_END) {
            out.push_back(SLIP_ESC);
            out.push_back(SLIP_ESC_END);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(SLIP_END);
    return out;
}

SlipReader::SlipReader(platform::SerialPortPtr port, TraceSink* trace, platform::Clock& clock)
    : port_(std::move(port)), trace_(trace), clock_(&clock) {}

template <typename... Args>
void SlipReader::trace(const char* format, const Args&... args) {
    if (trace_ && trace_->tracing()) trace_->trace_line(fmt::sprintf(format, detail::trace_arg(args)...));
}

void SlipReader::fail_invalid(uint8_t byte, bool escape) {
    trace("Read invalid data: %s", HexFormatter(chunk_));
    // The waiting input is discarded whether or not anyone traces it.
    Bytes rest = port_->read_waiting();
    trace("Remaining data in serial buffer: %s", HexFormatter(rest));
    // Text outside a frame is what the chip printed, from the offending byte on.
    Bytes printed;
    if (!escape) {
        printed.assign(chunk_.begin() + static_cast<std::ptrdiff_t>(chunk_pos_ - 1), chunk_.end());
        printed.insert(printed.end(), rest.begin(), rest.end());
    }
    state_ = State::Outside;
    partial_.clear();
    chunk_.clear();
    chunk_pos_ = 0;
    if (escape) throw FatalError(fmt::format("Invalid SLIP escape (0xdb, 0x{:02X})", byte));
    std::string line = chip_text_line(printed);
    if (!line.empty()) {
        throw FatalError(fmt::format("Invalid head of packet (0x{:02X}): the chip printed \"{}\"", byte, line));
    }
    throw FatalError(fmt::format("Invalid head of packet (0x{:02X})", byte));
}

// A chip that crashed prints its panic line and then nothing: the line the host meets
// instead of an answer is the one message that says what happened. Text still on its way
// is waited for briefly; bytes that are no text end the search at once.
std::string SlipReader::chip_text_line(Bytes printed) {
    auto is_text = [](uint8_t b) { return b == '\r' || b == '\n' || (b >= 0x20 && b < 0x7F); };
    const std::optional<double> saved = port_->timeout();
    port_->set_timeout(CHIP_LINE_WAIT);
    try {
        while (std::all_of(printed.begin(), printed.end(), is_text) && printed.size() < MAX_CHIP_TEXT &&
               last_complete_line(printed).empty()) {
            size_t waiting = port_->in_waiting();
            Bytes more = port_->read(waiting == 0 ? 1 : waiting);
            if (more.empty()) break;
            trace("Read %d bytes: %s", more.size(), HexFormatter(more));
            printed.insert(printed.end(), more.begin(), more.end());
        }
    } catch (...) {
        port_->set_timeout(saved);
        throw;
    }
    port_->set_timeout(saved);
    if (!std::all_of(printed.begin(), printed.end(), is_text)) return {};
    std::string line = last_complete_line(printed);
    if (line.size() > MAX_CHIP_LINE) line = line.substr(0, MAX_CHIP_LINE) + "...";
    return line;
}

std::string SlipReader::last_complete_line(std::span<const uint8_t> text) {
    std::string last, current;
    for (uint8_t b : text) {
        if (b != '\r' && b != '\n') {
            current += static_cast<char>(b);
            continue;
        }
        size_t first = current.find_first_not_of(' ');
        if (first != std::string::npos) last = current.substr(first, current.find_last_not_of(' ') + 1 - first);
        current.clear();
    }
    return last;
}

void SlipReader::fail_timeout() {
    const char* what = state_ == State::Outside ? "header" : "content";
    trace("Timed out waiting for packet %s", what);
    state_ = State::Outside;
    partial_.clear();
    chunk_.clear();
    chunk_pos_ = 0;
    throw FatalError(fmt::format("Timed out waiting for packet {}", what));
}

void SlipReader::append(uint8_t byte) {
    if (partial_.size() < MAX_FRAME_LENGTH) {
        partial_.push_back(byte);
        return;
    }
    trace("Dropped a frame longer than %d bytes", MAX_FRAME_LENGTH);
    partial_ = Bytes();
    state_ = State::Discarding;
}

Bytes SlipReader::read_frame() {
    // The port's limit bounds each port read; a peer that never stops sending would
    // otherwise keep this read going without end. Once the limit has passed, what is already
    // waiting is still taken, once: a frame that began just before the limit (on a loaded
    // host, the reader may run again only after it) has its rest there, and cutting it off
    // would leave the next read in the middle of it.
    const std::optional<double> limit = port_->timeout();
    const double deadline = limit ? clock_->monotonic() + *limit : 0.0;
    bool last_chunk_taken = false;
    for (;;) {
        if (chunk_pos_ >= chunk_.size()) {
            if (limit && clock_->monotonic() > deadline) {
                if (last_chunk_taken || port_->in_waiting() == 0) fail_timeout();
                last_chunk_taken = true;
            }
            size_t waiting = port_->in_waiting();
            Bytes got = port_->read(waiting == 0 ? 1 : waiting);
            if (got.empty()) fail_timeout();
            trace("Read %d bytes: %s", got.size(), HexFormatter(got));
            chunk_ = std::move(got);
            chunk_pos_ = 0;
        }
        while (chunk_pos_ < chunk_.size()) {
            uint8_t b = chunk_[chunk_pos_++];
            switch (state_) {
                case State::Outside:
                    if (b != SLIP_END) fail_invalid(b, false);
                    state_ = State::Inside;
                    partial_.clear();
                    break;
                case State::Escape:
                    if (b != SLIP_ESC_END && b != SLIP_ESC_ESC) fail_invalid(b, true);
                    state_ = State::Inside;
                    append(b == SLIP_ESC_END ? SLIP_END : SLIP_ESC);
                    break;
                case State::Inside:
                    if (b == SLIP_ESC) {
                        state_ = State::Escape;
                    } else if (b == SLIP_END) {
                        trace("Received full packet: %s", HexFormatter(partial_));
                        state_ = State::Outside;
                        return std::exchange(partial_, {});
                    } else {
                        append(b);
                    }
                    break;
                case State::Discarding:
                    if (b == SLIP_END) state_ = State::Outside;
                    break;
            }
        }
    }
}

}  // namespace brennix
