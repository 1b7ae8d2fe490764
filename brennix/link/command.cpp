// Command packets: request, response matching, status check, time limits, progress lines.
#include <fmt/printf.h>

#include <algorithm>

#include "brennix/link/esploader.hpp"
#include "brennix/link/wire.hpp"
#include "platform/output.hpp"

namespace brennix {
namespace {

constexpr int MAX_RESPONSE_FRAMES = 100;
constexpr size_t RESPONSE_HEADER_LENGTH = 8;

// Puts the port's read time limit back when a command ends, however it ends.
class ReadLimitGuard {
public:
    // saved_ is filled before the body changes the limit; an empty optional is kept and put back
    // just like a number.
    ReadLimitGuard(platform::SerialPort& port, double seconds) : port_(port), saved_(port.timeout()) {
        port_.set_timeout(seconds);
    }
    ~ReadLimitGuard() { port_.set_timeout(saved_); }
    ReadLimitGuard(const ReadLimitGuard&) = delete;
    ReadLimitGuard& operator=(const ReadLimitGuard&) = delete;

private:
    platform::SerialPort& port_;
    std::optional<double> saved_;
};

}  // namespace

// At 10 seconds per MB, 2,500,000 bytes come to 10 * 2.5 = 25 seconds; a result below
// DEFAULT_TIMEOUT is raised to it.
double timeout_per_mb(double seconds_per_mb, double size_bytes) {
    double result = seconds_per_mb * (size_bytes / 1e6);
    return result < DEFAULT_TIMEOUT ? DEFAULT_TIMEOUT : result;
}

void print_overwrite(std::string_view message, bool last_line) {
    if (platform::output_is_terminal()) {
        std::string text = "\r" + std::string(message);
        if (last_line) text += "\n";
        platform::write_text(text);
        platform::flush_output();
    } else {
        platform::write_line(message);
    }
}

// XORs the bytes into `state`, so passing an earlier result back in continues the sum over the
// next block; empty data returns `state` unchanged. From 0xEF, the bytes 0x01 and 0x02 give 0xEC.
uint8_t ESPLoader::checksum(std::span<const uint8_t> data, uint8_t state) {
    for (uint8_t b : data) state ^= b;
    return state;
}

// Sends one request, if `op` is given, and returns the first reply that fits it. Without `op`
// nothing is sent and the next well-formed reply is taken. The time limit bounds each read of the
// port, not the whole wait over up to 100 frames.
std::optional<Response> ESPLoader::command(std::optional<uint8_t> op, std::span<const uint8_t> data, uint32_t chk,
                                           bool wait_response, double timeout) {
    ReadLimitGuard limit(*_port, std::min(timeout, MAX_TIMEOUT));
    if (op) {
        if (data.size() > 0xFFFF) {
            throw FatalError(fmt::sprintf("Command 0x%02x body of %d bytes exceeds the 65535-byte packet limit", *op,
                                          data.size()));
        }
        trace("command op=0x%02x data len=%d wait_response=%d timeout=%.3f data=%s", *op, data.size(),
              wait_response ? 1 : 0, timeout, HexFormatter(data));
        // The length goes out low byte first: 300 bytes of data are sent as 0x2C 0x01. The
        // two-byte field is the reason for the size check above.
        Bytes packet{0x00, *op, static_cast<uint8_t>(data.size() & 0xFF), static_cast<uint8_t>(data.size() >> 8)};
        wire::put_u32(packet, chk);
        packet.insert(packet.end(), data.begin(), data.end());
        write(packet);
    }
    if (!wait_response) return std::nullopt;

    for (int frame_count = 0; frame_count < MAX_RESPONSE_FRAMES; ++frame_count) {
        Bytes frame = read();
        // Skipped frames count towards MAX_RESPONSE_FRAMES too, so a run of unrelated frames
        // cannot hold the loop forever.
        if (frame.size() < RESPONSE_HEADER_LENGTH || frame[0] != 0x01) continue;
        Response response{wire::get_u32(frame, 4), Bytes(frame.begin() + RESPONSE_HEADER_LENGTH, frame.end())};
        if (!op || frame[1] == *op) return response;
        const Bytes& body = response.body;
        // A refusal can carry a different op, so it is recognised by its status bytes. The flush
        // keeps leftover replies from being taken for the next command's answer.
        if (body.size() >= 2 && body[0] != 0 && body[1] == ROM_INVALID_RECV_MSG) {
            flush_input();
            throw UnsupportedCommandError(*this, *op);
        }
    }
    throw FatalError("Response doesn't match request");
}

CommandReply ESPLoader::check_command(std::string_view op_description, std::optional<uint8_t> op,
                                      std::span<const uint8_t> data, uint32_t chk, double timeout) {
    // command() returns an empty optional only when wait_response is false, so there is a value to
    // dereference here.
    Response response = *command(op, data, chk, true, timeout);
    const size_t status_length = constants().STATUS_BYTES_LENGTH;
    const Bytes& body = response.body;
    if (body.size() < status_length) {
        throw FatalError(fmt::sprintf("Failed to %s. Only got %d byte status response.", std::string(op_description),
                                      body.size()));
    }
    // The status sits at the end of the body: with a 2-byte status, a 6-byte body is 4 bytes of
    // data and then the status. A non-zero first status byte means failure.
    std::span<const uint8_t> status(body.end() - status_length, body.end());
    if (status[0] != 0) throw FatalError::WithResult("Failed to " + std::string(op_description), status);
    CommandReply reply{response.value, {}};
    if (body.size() > status_length) reply.data.assign(body.begin(), body.end() - status_length);
    return reply;
}

}  // namespace brennix
