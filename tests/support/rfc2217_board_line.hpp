// A virtual board's UART as the serial line behind the test RFC 2217 server: DTR, RTS and
// the baud rate that reach the server are handed on to the board, so the board stays
// silent until the reset sequence arrives and hears noise unless the baud change does.
#pragma once

#include <memory>

#include "sim/sim_port.hpp"
#include "tests/support/rfc2217_test_server.hpp"

namespace test_support {

class BoardLine : public ServedLine {
public:
    explicit BoardLine(std::shared_ptr<sim::SimPort> port) : port_(std::move(port)) { port_->set_timeout(0.0); }
    void write(std::span<const uint8_t> data) override { port_->write(data); }
    platform::Bytes read_available() override {
        size_t n = port_->in_waiting();
        return n ? port_->read(n) : platform::Bytes{};
    }
    void set_baudrate(uint32_t baud) override { port_->set_baudrate(baud); }
    void set_dtr(bool state) override { port_->set_dtr(state); }
    void set_rts(bool state) override { port_->set_rts(state); }
    void purge_receive() override { port_->reset_input_buffer(); }

private:
    std::shared_ptr<sim::SimPort> port_;
};

}  // namespace test_support
