// A port that hands every call to another one: a base for ports that watch or change what
// passes (counting bytes, spotting requests) and leave the rest to the port they wrap.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/serial.hpp"

namespace platform {

class ForwardingPort : public SerialPort {
public:
    explicit ForwardingPort(SerialPortPtr inner) : inner_(std::move(inner)) {}

    std::string name() const override { return inner_->name(); }
    Bytes read(size_t size) override { return inner_->read(size); }
    size_t in_waiting() override { return inner_->in_waiting(); }
    void write(std::span<const uint8_t> data) override { inner_->write(data); }
    std::optional<double> timeout() const override { return inner_->timeout(); }
    void set_timeout(std::optional<double> seconds) override { inner_->set_timeout(seconds); }
    unsigned baudrate() const override { return inner_->baudrate(); }
    void set_baudrate(unsigned baud) override { inner_->set_baudrate(baud); }
    void reset_input_buffer() override { inner_->reset_input_buffer(); }
    void reset_output_buffer() override { inner_->reset_output_buffer(); }
    void set_dtr(bool state) override { inner_->set_dtr(state); }
    void set_rts(bool state) override { inner_->set_rts(state); }
    bool dtr() const override { return inner_->dtr(); }
    bool rts() const override { return inner_->rts(); }
    void close() override { inner_->close(); }
    bool is_open() const override { return inner_->is_open(); }

protected:
    SerialPortPtr inner_;
};

}  // namespace platform
