// SLIP framing: encoding a frame, the incremental frame reader, and the trace hex rendering.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/serial.hpp"

namespace brennix {

using Bytes = std::vector<uint8_t>;

// Hex rendering for trace lines. Holds only a view; the text is made by str(), which
// callers invoke only when a trace line is really printed.
class HexFormatter {
public:
    explicit HexFormatter(std::span<const uint8_t> data) : data_(data) {}
    // Up to 16 bytes: lowercase hex pairs. Longer: rows of 16 bytes, each on its own line
    // ("\n    " + 8 bytes hex padded to 16 + " " + 8 bytes padded to 16 + " | " + text).
    std::string str() const;

private:
    std::span<const uint8_t> data_;
};

namespace detail {
// Trace arguments: HexFormatter is rendered here, i.e. only for a line really printed.
template <typename T>
const T& trace_arg(const T& value) { return value; }
inline std::string trace_arg(const HexFormatter& hex) { return hex.str(); }
}  // namespace detail

// Printable quoted form of bytes for messages: b'...' with printable ASCII as itself and
// other bytes as escapes (\xNN, \n, \r, \t).
std::string bytes_repr(std::span<const uint8_t> data);

// Receiver of trace lines (the loader that owns a reader).
class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual bool tracing() const = 0;
    // `text` is the formatted message without the "TRACE +x.xxx " prefix.
    virtual void trace_line(const std::string& text) = 0;
};

// The longest frame content either side ever sends: a packet header of 8 bytes and the
// most data its 16-bit length field can announce.
inline constexpr size_t MAX_FRAME_LENGTH = 8 + 0xFFFF;

// The bytes of one SLIP frame carrying `packet` (delimiters and escapes included).
Bytes slip_encode(std::span<const uint8_t> packet);

// Turns the incoming byte stream of a port into frames. Keeps its state and the rest of
// the last chunk between reads. A read waits under the port's standing read time limit,
// and that limit, measured on `clock`, also holds for the read as a whole, however many
// bytes keep arriving; only the bytes already waiting when it passes are still taken.
// A frame longer than MAX_FRAME_LENGTH is dropped as line noise.
class SlipReader {
public:
    SlipReader(platform::SerialPortPtr port, TraceSink* trace, platform::Clock& clock = platform::real_clock());

    // The next complete frame's content. Fails with FatalError on a timeout or bad byte;
    // afterwards the reader stands outside a frame with no kept chunk. Where the bad bytes are
    // a line of text (a crashed chip's panic line), the message quotes its last line.
    Bytes read_frame();

private:
    // Discarding: inside a frame that grew too long, until its end.
    enum class State { Outside, Inside, Escape, Discarding };

    [[noreturn]] void fail_invalid(uint8_t byte, bool escape);
    [[noreturn]] void fail_timeout();
    // The last whole line of printable text in `printed` and what follows it on the line, or
    // nothing when that is not text.
    std::string chip_text_line(Bytes printed);
    static std::string last_complete_line(std::span<const uint8_t> text);
    void append(uint8_t byte);
    template <typename... Args>
    void trace(const char* format, const Args&... args);

    platform::SerialPortPtr port_;
    TraceSink* trace_;
    platform::Clock* clock_;
    State state_ = State::Outside;
    Bytes partial_;
    Bytes chunk_;
    size_t chunk_pos_ = 0;
};

}  // namespace brennix
