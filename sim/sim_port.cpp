#include "sim/sim_port.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/clock.hpp"
#include "sim/sim_options.hpp"

namespace sim {

SimPort::SimPort(std::shared_ptr<VirtualBoard> board, unsigned baud, std::string name, CloseHook on_close)
    : board_(std::move(board)), baud_(baud), name_(std::move(name)), on_close_(std::move(on_close)) {}

SimPort::~SimPort() {
    try {
        close();
    } catch (const std::exception&) {
        // A destructor cannot report the failed write-back; close() reports it when called.
    }
}

void SimPort::check_open() const {
    if (!open_) throw platform::SerialError("port " + name_ + " is closed");
    if (board_->unplugged()) throw platform::SerialError("could not access port " + name_ + ": the device was unplugged");
}

// On a paced board a read waits, on the board's clock, for bytes to arrive or for its time
// limit to pass, as a real port does.
platform::Bytes SimPort::read(size_t size) {
    check_open();
    platform::Bytes got = board_->host_read(size, baud_);
    if (!board_->paced()) {
        // The chip works on while the host waits for its answer, as long as the read's time
        // limit lets it, counted on the chip's own clock (a read without a limit waits at most
        // UNLIMITED_READ_WORK of the chip's time: a program that never answers ends it).
        const double work_limit = board_->program_seconds() + timeout_.value_or(UNLIMITED_READ_WORK);
        while (got.empty() && size != 0 && board_->program_working() && board_->program_seconds() < work_limit)
            got = board_->host_read(size, baud_);
        return got;
    }
    if (!got.empty() || size == 0) return got;
    platform::Clock& clock = board_->clock();
    const double deadline = timeout_ ? clock.monotonic() + *timeout_ : END_OF_TIME;
    for (;;) {
        double now = clock.monotonic();
        if (now >= deadline) return got;
        double wake = std::min(board_->next_event(), deadline);
        if (wake == END_OF_TIME) return got;  // nothing will ever come: a hung read, cut short
        clock.sleep(std::min({std::max(wake - now, MIN_WAIT), BOARD_SLICE, deadline - now}));
        got = board_->host_read(size, baud_);
        if (!got.empty()) return got;
    }
}

size_t SimPort::in_waiting() {
    check_open();
    return board_->host_pending();
}

void SimPort::write(std::span<const uint8_t> data) {
    check_open();
    if (board_->disconnected()) throw platform::SerialError("device disconnected: the board closed the line");
    board_->host_write(data, baud_);
    if (!board_->paced()) return;
    // The driver takes what fits in its buffer; a write returns once the rest fits.
    platform::Clock& clock = board_->clock();
    double fits = board_->host_tx_free_at() - OS_WRITE_BUFFER * byte_time(baud_);
    for (double now = clock.monotonic(); fits > now; now = clock.monotonic()) {
        clock.sleep(std::min(fits - now, BOARD_SLICE));
        board_->advance();
    }
}

void SimPort::set_baudrate(unsigned baud) {
    check_open();
    if (baud == 0) throw platform::SerialConfigError("baud rate 0 is not possible");
    baud_ = baud;
}

void SimPort::reset_input_buffer() {
    check_open();
    board_->host_discard_input();
}

void SimPort::reset_output_buffer() { check_open(); }

void SimPort::set_dtr(bool state) {
    check_open();
    dtr_ = state;
    board_->set_dtr(state);
}

void SimPort::set_rts(bool state) {
    check_open();
    rts_ = state;
    board_->set_rts(state);
}

void SimPort::close() {
    if (!open_) return;
    open_ = false;
    if (on_close_) on_close_(*board_);
}

std::shared_ptr<SimPort> open_sim_port(const std::string& url, unsigned baud) {
    try {
        BoardSetup setup = parse_sim_url(url);
        auto board = std::make_shared<VirtualBoard>(setup.config);
        SimPort::CloseHook hook;
        if (setup.flash_path) {
            load_flash_file(*board, *setup.flash_path);
            hook = [path = *setup.flash_path](VirtualBoard& b) {
                try {
                    save_flash_file(b, path);
                } catch (const std::exception& e) {
                    throw platform::SerialError(e.what());
                }
            };
        }
        return std::make_shared<SimPort>(std::move(board), baud, url, std::move(hook));
    } catch (const std::exception& e) {
        throw platform::SerialError("could not open port " + url + ": " + e.what());
    }
}

void register_sim_scheme() {
    platform::register_serial_scheme(
        "sim", [](const std::string& url, unsigned baud) -> platform::SerialPortPtr { return open_sim_port(url, baud); });
}

}  // namespace sim
