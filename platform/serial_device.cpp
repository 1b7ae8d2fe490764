// Local serial devices. libserialport opens and configures the devices it knows (USB
// adapters, built-in UARTs); devices it cannot describe, such as pseudo-terminals, are
// opened and configured through termios. Reading and writing go through the descriptor.
#include <fcntl.h>
#include <libserialport.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd_port.hpp"
#include "platform/port_check.hpp"
#include "platform/serial_backends.hpp"
#include "platform/serial_open_error.hpp"

namespace platform {
namespace {

using detail::FdPort;

// The device and the error number travel as fields of SerialOpenError as well as in the text, so a
// caller can branch on EACCES or EBUSY without parsing the message. On Linux, error 13 gives
// "could not open port /dev/ttyUSB0: [Errno 13] Permission denied".
[[noreturn]] void fail_open(const std::string& device, int error) {
    throw SerialOpenError("could not open port " + device + ": [Errno " + std::to_string(error) + "] " +
                      std::strerror(error), device, error);
}

void set_nonblocking(int fd) {
    // The flag is added to those already set, because F_SETFL replaces the whole set. When the
    // flags cannot be read, the descriptor stays as it was.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Turns a refused baud rate into the failure kind that callers can tell apart.
[[noreturn]] void fail_baud(const std::string& device, unsigned baud, int error) {
    std::string text = "could not set baud rate " + std::to_string(baud) + " on " + device + ": " +
                       std::strerror(error);
    // EIO is how a driver reports that it will not run at this setting, so it alone becomes
    // SerialConfigError. Other errors stay plain SerialError, which a caller trying several rates
    // can treat as a broken port.
    if (error == EIO) throw SerialConfigError(text);
    throw SerialError(text);
}

// `queue` picks what is dropped: TCIFLUSH discards bytes received but not yet read, TCOFLUSH bytes
// written but not yet transmitted.
void flush_queue(int fd, int queue, const std::string& device) {
    if (::tcflush(fd, queue) < 0) {
        throw SerialError("could not discard buffered data on " + device + ": " + std::strerror(errno));
    }
}

// A device opened and configured by libserialport.
class LibSerialPort : public FdPort {
public:
    // Takes ownership of `port` from the first line, even when construction fails. The destructor
    // does not run for an object whose constructor threw, so each failing path here has to free
    // the port itself.
    LibSerialPort(sp_port* port, const std::string& device, unsigned baud) : FdPort(device, baud), port_(port) {
        terminal_ = true;
        if (sp_open(port_, SP_MODE_READ_WRITE) != SP_OK) {
            // The error code is read before sp_free_port, since a later library or system call may
            // overwrite it.
            int error = sp_last_error_code();
            sp_free_port(port_);
            fail_open(device, error);
        }
        try {
            configure(baud);
            if (sp_get_port_handle(port_, &fd_) != SP_OK) throw SerialError("no descriptor for " + device);
            set_nonblocking(fd_);
            // Matches what configure() has just asked of the driver, so the recorded line states
            // are right from the start.
            dtr_ = rts_ = true;
        } catch (...) {
            sp_close(port_);
            sp_free_port(port_);
            throw;
        }
    }
    ~LibSerialPort() override { LibSerialPort::close(); }

    void set_baudrate(unsigned baud) override {
        fd();
        if (sp_set_baudrate(port_, static_cast<int>(baud)) != SP_OK) fail_baud(name_, baud, sp_last_error_code());
        // Reached only once the driver has accepted the rate; a refused one leaves the earlier
        // value in baud_.
        baud_ = baud;
    }
    void reset_input_buffer() override { flush_queue(fd(), TCIFLUSH, name_); }
    void reset_output_buffer() override { flush_queue(fd(), TCOFLUSH, name_); }
    void set_dtr(bool state) override {
        fd();
        if (sp_set_dtr(port_, state ? SP_DTR_ON : SP_DTR_OFF) != SP_OK) fail("could not set DTR", sp_last_error_code());
        dtr_ = state;
    }
    void set_rts(bool state) override {
        fd();
        if (sp_set_rts(port_, state ? SP_RTS_ON : SP_RTS_OFF) != SP_OK) fail("could not set RTS", sp_last_error_code());
        rts_ = state;
    }
    // Can be called repeatedly: port_ is cleared on the first call, so an explicit close followed
    // by the destructor frees the port once. The descriptor belongs to libserialport and is closed
    // by sp_close, so here it is only forgotten.
    void close() override {
        if (port_) {
            sp_close(port_);
            sp_free_port(port_);
            port_ = nullptr;
        }
        fd_ = -1;
    }

private:
    // Collects the whole 8N1 setup in one configuration object and applies it with a single
    // sp_set_config. A failure of that call is reported through fail_baud, whichever setting
    // caused it.
    void configure(unsigned baud) {
        sp_port_config* config = nullptr;
        if (sp_new_config(&config) != SP_OK) throw SerialError("out of memory");
        sp_set_config_baudrate(config, static_cast<int>(baud));
        sp_set_config_bits(config, 8);
        sp_set_config_parity(config, SP_PARITY_NONE);
        sp_set_config_stopbits(config, 1);
        sp_set_config_flowcontrol(config, SP_FLOWCONTROL_NONE);
        sp_set_config_dtr(config, SP_DTR_ON);
        sp_set_config_rts(config, SP_RTS_ON);
        sp_return rc = sp_set_config(port_, config);
        // Saved before sp_free_config, which has to run on both the good and the failing path.
        int error = sp_last_error_code();
        sp_free_config(config);
        if (rc != SP_OK) fail_baud(name_, baud, error);
    }

    sp_port* port_;
};

// B0 doubles as "no constant for this rate", for example for 74880. It must not reach cfsetspeed,
// because on a terminal speed zero means hang up; set_baudrate tests for it first.
speed_t speed_constant(unsigned baud) {
    switch (baud) {
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 576000: return B576000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1152000: return B1152000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        default: return B0;
    }
}

// A device libserialport cannot describe (a pseudo-terminal), configured through termios.
// Modem lines the device cannot carry are ignored.
class TermiosPort : public FdPort {
public:
    TermiosPort(const std::string& device, unsigned baud) : FdPort(device, baud) {
        terminal_ = true;
        // O_NOCTTY keeps the device from becoming the controlling terminal of the process,
        // O_NONBLOCK keeps the open from waiting for a carrier, and O_CLOEXEC keeps child programs
        // from inheriting the descriptor.
        fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) fail_open(device, errno);
        termios t{};
        if (::tcgetattr(fd_, &t) < 0) {
            // errno is copied before closing, which may change it. ENOTTY gets its own text
            // because it means the path is no terminal at all, whereas the system's wording would
            // not tell the user so.
            int error = errno;
            FdPort::close();
            if (error == ENOTTY) throw SerialOpenError(not_a_terminal(device), device, error);
            fail_open(device, error);
        }
        ::cfmakeraw(&t);
        // CLOCAL makes the terminal ignore the carrier line and CREAD turns the receiver on. The
        // next lines clear the second stop bit, parity and both kinds of flow control; with
        // XON/XOFF left on, the bytes 0x11 and 0x13 in binary data would be taken as control
        // characters.
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        // With both at zero, a read returns at once with whatever is there, so waiting is left to
        // the code above the descriptor.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        if (::tcsetattr(fd_, TCSANOW, &t) < 0) {
            int error = errno;
            FdPort::close();
            fail_open(device, error);
        }
        try {
            set_baudrate(baud);
        } catch (...) {
            FdPort::close();
            throw;
        }
        set_dtr(true);
        set_rts(true);
    }
    ~TermiosPort() override { FdPort::close(); }

    void set_baudrate(unsigned baud) override {
        speed_t speed = speed_constant(baud);
        if (speed != B0) {
            termios t{};
            // The current settings are read back and only the speed is changed, which preserves
            // the raw mode set up by the constructor.
            if (::tcgetattr(fd(), &t) < 0 || ::cfsetspeed(&t, speed) < 0 || ::tcsetattr(fd(), TCSANOW, &t) < 0) {
                fail_baud(name_, baud, errno);
            }
        }
        // Rates without a termios constant are only recorded: the devices that land here
        // (pseudo-terminals) have no line rate.
        baud_ = baud;
    }
    void reset_input_buffer() override { flush_queue(fd(), TCIFLUSH, name_); }
    void reset_output_buffer() override { flush_queue(fd(), TCOFLUSH, name_); }
    // The requested state is recorded before the ioctl, so dtr_ follows the request even on a
    // device without modem lines.
    void set_dtr(bool state) override { dtr_ = state, set_line(TIOCM_DTR, state); }
    void set_rts(bool state) override { rts_ = state, set_line(TIOCM_RTS, state); }

private:
    void set_line(int bit, bool state) {
        // TIOCMBIS and TIOCMBIC touch only the given bit, so changing DTR leaves RTS alone. ENOTTY
        // and EINVAL are how a device without modem lines answers, and count as success.
        if (::ioctl(fd(), state ? TIOCMBIS : TIOCMBIC, &bit) < 0 && errno != ENOTTY && errno != EINVAL) {
            fail("could not set modem line", errno);
        }
    }
};

}  // namespace

SerialPortPtr open_device_port(const std::string& device, unsigned baud) {
    // A file, a pipe or a device of another kind is never opened as a port: opening may block
    // (a pipe) or act (a watchdog), and what fails afterwards ("Inappropriate ioctl") says
    // nothing of the mistake.
    if (auto why = not_a_serial_port(device)) throw SerialOpenError(*why, device, ENOTTY);
    sp_port* port = nullptr;
    // An empty name skips the libserialport lookup and fails in the TermiosPort constructor
    // instead. On success the looked-up port passes to LibSerialPort, which frees it.
    if (!device.empty() && sp_get_port_by_name(device.c_str(), &port) == SP_OK) {
        return std::make_shared<LibSerialPort>(port, device, baud);
    }
    return std::make_shared<TermiosPort>(device, baud);
}

}  // namespace platform
