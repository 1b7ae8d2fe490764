// A serial port with a virtual board on the other end, for tests and for "sim://" URLs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/serial.hpp"
#include "sim/virtual_board.hpp"

namespace sim {

// Synchronous: what the host writes is processed at once and the answer queued; a read
// with nothing queued returns at once with nothing (a time-out), so tests never wait.
// On a paced board (option pace=1) the port behaves like a real one instead: a read waits
// on the board's clock for bytes or its time limit, and a write waits while more than the
// driver's buffer is still to be sent.
class SimPort : public platform::SerialPort {
public:
    static constexpr double OS_WRITE_BUFFER = 4096;  // bytes
    static constexpr double MIN_WAIT = 20e-6;        // seconds
    static constexpr double UNLIMITED_READ_WORK = 60;  // seconds of the chip's work
    // A waiting port lets the board keep up with the wire at least this often (seconds),
    // so that its work is spread over the time the bytes take, as on a chip.
    static constexpr double BOARD_SLICE = 2e-3;
    using CloseHook = std::function<void(VirtualBoard&)>;

    explicit SimPort(std::shared_ptr<VirtualBoard> board, unsigned baud = VirtualBoard::ROM_BAUD,
                     std::string name = "sim://", CloseHook on_close = {});
    ~SimPort() override;

    std::string name() const override { return name_; }
    platform::Bytes read(size_t size) override;
    size_t in_waiting() override;
    void write(std::span<const uint8_t> data) override;
    unsigned baudrate() const override { return baud_; }
    void set_baudrate(unsigned baud) override;
    void reset_input_buffer() override;
    void reset_output_buffer() override;
    void set_dtr(bool state) override;
    void set_rts(bool state) override;
    bool dtr() const override { return dtr_; }
    bool rts() const override { return rts_; }
    void close() override;
    bool is_open() const override { return open_; }

    VirtualBoard& board() { return *board_; }
    std::shared_ptr<VirtualBoard> board_ptr() { return board_; }

private:
    void check_open() const;

    std::shared_ptr<VirtualBoard> board_;
    unsigned baud_;
    std::string name_;
    CloseHook on_close_;
    bool open_ = true;
    bool dtr_ = false;
    bool rts_ = false;
};

// Builds the board and port for a "sim://CHIP?OPTIONS" URL. Fails with
// platform::SerialError for an unknown chip or option, a bad value or an unreadable file.
std::shared_ptr<SimPort> open_sim_port(const std::string& url, unsigned baud);

// Makes platform::open_serial_port hand "sim://" names to open_sim_port.
void register_sim_scheme();

}  // namespace sim
