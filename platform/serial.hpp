// Serial ports: listing, opening by name or URL, and the port interface every link talks through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

using Bytes = std::vector<uint8_t>;

// Every failure of a serial port (cannot open, unplugged, closed, I/O error).
class SerialError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A write that did not complete within the port's write time limit.
class SerialWriteTimeout : public SerialError {
public:
    using SerialError::SerialError;
};

// The driver refused a setting (for example a baud rate) with an input/output failure.
class SerialConfigError : public SerialError {
public:
    using SerialError::SerialError;
};

// An open serial connection. One thread drives a port at a time.
// Time limits are in seconds; an absent limit means "wait without limit".
class SerialPort {
public:
    virtual ~SerialPort() = default;

    virtual std::string name() const = 0;

    // Reads up to `size` bytes, waiting at most the standing read time limit for them.
    // Returns fewer bytes (possibly none) when the limit passes. Fails with SerialError
    // when the port is gone.
    virtual Bytes read(size_t size) = 0;
    // Reads whatever is waiting, without waiting.
    Bytes read_waiting() { return read_now(in_waiting()); }
    // Bytes that can be read without waiting.
    virtual size_t in_waiting() = 0;
    // Reads the bytes up to and including the next line feed, under the read time limit.
    // Returns what arrived (without a line feed) when the limit passes.
    virtual Bytes read_line();

    // Writes all of `data` within the write time limit, or fails with SerialWriteTimeout.
    virtual void write(std::span<const uint8_t> data) = 0;

    virtual std::optional<double> timeout() const { return timeout_; }
    virtual void set_timeout(std::optional<double> seconds) { timeout_ = seconds; }
    virtual std::optional<double> write_timeout() const { return write_timeout_; }
    // Returns false when this kind of port has no write time limits.
    virtual bool set_write_timeout(std::optional<double> seconds) {
        write_timeout_ = seconds;
        return true;
    }

    virtual unsigned baudrate() const = 0;
    // Fails with SerialConfigError when the driver refuses the rate.
    virtual void set_baudrate(unsigned baud) = 0;

    virtual void reset_input_buffer() = 0;
    virtual void reset_output_buffer() = 0;

    // Modem lines. Ports that cannot carry them ignore the request.
    virtual void set_dtr(bool state) = 0;
    virtual void set_rts(bool state) = 0;
    virtual bool dtr() const = 0;
    virtual bool rts() const = 0;

    virtual void close() = 0;
    virtual bool is_open() const = 0;

protected:
    // Reads exactly what is available now (used by read_waiting).
    virtual Bytes read_now(size_t size);

    std::optional<double> timeout_;
    std::optional<double> write_timeout_;
};

using SerialPortPtr = std::shared_ptr<SerialPort>;

// Opens a port by device name or URL: a device path, "socket://HOST:PORT",
// "rfc2217://HOST:PORT[?OPTIONS]" (serial_rfc2217.hpp), or a scheme
// registered with register_serial_scheme (for example "sim://"). 8N1, no flow control.
SerialPortPtr open_serial_port(const std::string& name, unsigned baud,
                               std::optional<double> timeout = std::nullopt);

// While a guard lives, every port that `open_serial_port` opens on the guard's thread is
// handed to `wrap`, and the port it returns is used instead (the window wraps its worker's
// ports so that a stop request ends their waits). Guards nest.
class ScopedPortWrapper {
public:
    using Wrap = std::function<SerialPortPtr(SerialPortPtr)>;
    explicit ScopedPortWrapper(Wrap wrap);
    ~ScopedPortWrapper();
    ScopedPortWrapper(const ScopedPortWrapper&) = delete;
    ScopedPortWrapper& operator=(const ScopedPortWrapper&) = delete;

private:
    Wrap previous_;
};

using SerialPortFactory =
    std::function<SerialPortPtr(const std::string& url, unsigned baud)>;
// Makes `open_serial_port` hand names starting with "SCHEME://" to `factory`.
void register_serial_scheme(const std::string& scheme, SerialPortFactory factory);

struct PortInfo {
    std::string device;
    std::string description;
    // "USB VID:PID=10C4:EA60 SER=0001 LOCATION=1-1.2" for USB adapters; no "VID:PID" otherwise.
    std::string hwid;
};

// Every serial port the system knows. Replaceable in tests.
using PortEnumerator = std::function<std::vector<PortInfo>()>;
std::vector<PortInfo> enumerate_serial_ports();
void set_port_enumerator(PortEnumerator enumerator);  // empty function restores the system's

}  // namespace platform
