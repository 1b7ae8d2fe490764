// A serial port driven through a POSIX file descriptor: the shared reading and writing
// of the device and socket ports.
#pragma once

#include <string>

#include "platform/serial.hpp"

namespace platform::detail {

class FdPort : public SerialPort {
public:
    FdPort(std::string name, unsigned baud) : name_(std::move(name)), baud_(baud) {}

    std::string name() const override { return name_; }
    Bytes read(size_t size) override;
    size_t in_waiting() override;
    void write(std::span<const uint8_t> data) override;
    unsigned baudrate() const override { return baud_; }
    bool dtr() const override { return dtr_; }
    bool rts() const override { return rts_; }
    bool is_open() const override { return fd_ >= 0; }
    void close() override;

protected:
    // Fails with SerialError unless the port is open.
    int fd() const;
    [[noreturn]] void fail(const std::string& what, int error) const;

    // One write system call; sockets override it so that a closed peer cannot raise SIGPIPE.
    virtual long write_some(const uint8_t* data, size_t size);

    std::string name_;
    unsigned baud_;
    int fd_ = -1;
    bool dtr_ = false;
    bool rts_ = false;
    // A terminal device, which other programs may read as well (not a socket).
    bool terminal_ = false;

private:
    // Reads what one system call gives; 0 when nothing is there (yet, or any longer: another
    // program reading the same terminal took it). EOF raises when the device `hung_up`.
    size_t read_some(uint8_t* out, size_t size, bool hung_up);
    // Wake-ups in a row, within one read, for readable bytes that were gone again before the
    // device counts as gone (a device that reports bytes it never gives).
    static constexpr int MAX_TAKEN_BY_OTHERS = 10000;
};

// Milliseconds to pass to poll() until `deadline` (a monotonic time), never negative.
int poll_ms_until(double deadline);
double monotonic_now();

}  // namespace platform::detail
