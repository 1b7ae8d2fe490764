#include "sim/virtual_board.hpp"

#include <algorithm>
#include <string_view>

#include "brennix/stubs/stub_images.hpp"
#include "platform/clock.hpp"
#include "platform/serial.hpp"
#include "sim/cpu/machine.hpp"
#include "sim/identity.hpp"
#include "sim/protocol.hpp"
#include "sim/ram_program.hpp"
#include "sim/rom_bootloader.hpp"
#include "sim/stub_runner.hpp"

namespace sim {
namespace {

constexpr const char* UNPLUGGED = "write failed: [Errno 5] Input/output error (the device was unplugged)";

BoardConfig checked(BoardConfig config) {
    validate(config);
    return config;
}

}  // namespace

VirtualBoard::VirtualBoard(BoardConfig config)
    : config_(checked(std::move(config))),
      traits_(chip_traits(config_.chip)),
      flash_(config_.flash_size),
      bus_(traits_, flash_),
      clock_(&platform::real_clock()) {
    flash_.set_timing(config_.flash_timing);
    flash_.set_clock(&board_time_);
    flash_.set_status(0, config_.flash_protect);
    install_identity(bus_, config_);
    if (config_.corrupt_flash_at) flash_.corrupt_next_program_at(*config_.corrupt_flash_at);
    bus_.spi().set_stuck_busy(config_.spi_busy);
    if (config_.start != BoardConfig::Start::Idle) boot(config_.start == BoardConfig::Start::Bootloader);
}

VirtualBoard::~VirtualBoard() = default;

// --- Reset circuit

void VirtualBoard::set_dtr(bool asserted) {
    advance();
    dtr_ = asserted;
}

void VirtualBoard::set_rts(bool asserted) {
    advance();
    bool was = rts_;
    rts_ = asserted;
    if (!config_.auto_reset) return;  // the lines go nowhere
    if (asserted && !was) {
        // EN low: whatever ran stops.
        state_ = State::Reset;
        rom_.reset();
        stub_.reset();
        machine_.reset();
        decoder_.reset();
        rx_.clear();
        app_log_pending_ = false;
    } else if (!asserted && was && state_ == State::Reset) {
        boot(dtr_);  // EN rises; IO0 is low while DTR is asserted
    }
}

void VirtualBoard::boot(bool download_mode) {
    latched_download_ = download_mode;
    start_firmware(download_mode);
}

void VirtualBoard::start_firmware(bool download_mode) {
    rom_.reset();
    stub_.reset();
    machine_.reset();
    decoder_.reset();
    in_splitter_ = SlipFrameSplitter{};
    out_splitter_ = SlipFrameSplitter{};
    baud_ = download_mode ? config_.rom_baud.value_or(ROM_BAUD) : ROM_BAUD;
    bus_.set_uart_baud(baud_);
    rx_.clear();
    if (paced()) board_time_ = std::max(board_time_, clock_->monotonic());
    app_log_pending_ = false;
    app_log_sent_ = false;
    attached_pins_.reset();
    bus_.spi().set_flash_connected(false);  // nothing drives the flash until the ROM attaches it
    if (config_.chip == Chip::ESP32S2) bus_.set(regs::ESP32S2_GPIO_STRAP_REG, download_mode ? 0x0 : 0x8);
    if (download_mode) {
        ++rom_boots_;
        state_ = State::Rom;
        rom_ = std::make_unique<RomBootloader>(*this);
        std::string_view text = traits_.rom_boot_message;
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        if (!config_.faults.silent) send_to_host(bytes, traits_.rom_boot_baud, board_time_);
    } else {
        ++app_boots_;
        state_ = State::App;
        app_log_pending_ = true;
    }
}

// --- The wire

void VirtualBoard::host_write(std::span<const uint8_t> data, unsigned host_baud) {
    if (unplugged_) throw platform::SerialError(UNPLUGGED);
    int64_t& left = config_.faults.unplug_after;
    if (left >= 0 && static_cast<uint64_t>(left) <= data.size()) {
        // The bytes before the plug came out still arrive.
        std::span<const uint8_t> arrived = data.first(static_cast<size_t>(left));
        bool cut = arrived.size() < data.size();
        left = -1;
        unplugged_ = true;
        host_receive(arrived, host_baud);
        if (cut) throw platform::SerialError(UNPLUGGED);
        return;
    }
    if (left >= 0) left -= static_cast<int64_t>(data.size());
    host_receive(data, host_baud);
}

void VirtualBoard::host_receive(std::span<const uint8_t> data, unsigned host_baud) {
    if (paced()) {
        // On the wire at the host adapter's rate; the board takes the bytes as they arrive.
        advance();
        if (state_ != State::Rom && state_ != State::Stub && !machine_) return;
        unsigned rate = host_baud == MATCHED_BAUD ? baud_ : host_baud;
        rx_.line().send(data, host_baud, clock_->monotonic(), byte_time(rate));
        advance();
        return;
    }
    if (state_ != State::Rom && state_ != State::Stub && !machine_) return;  // nobody listens
    bool matched = rates_match(host_baud, baud_);
    Bytes received = matched ? Bytes(data.begin(), data.end()) : SerialLine::garble(data, host_baud, baud_);
    if (state_ == State::Rom) return rom_receive(received);
    stub_receive(received);
}

void VirtualBoard::rom_receive(std::span<const uint8_t> bytes) {
    std::vector<Bytes> frames;
    decoder_.feed(bytes, frames);
    for (const Bytes& frame : frames) {
        if (state_ == State::Stub) {
            stub_receive(slip_encode(frame));
        } else if (state_ == State::Rom) {
            rom_->handle_frame(frame);
            apply_pending();
        }
    }
}

void VirtualBoard::stub_receive(std::span<const uint8_t> bytes) {
    std::vector<SlipFrameSplitter::Piece> pieces;
    in_splitter_.feed(bytes, pieces);
    for (const auto& piece : pieces) {
        if (state_ != State::Stub && !machine_) break;
        if (piece.is_frame && refused_by_fault(piece.bytes)) continue;
        if (machine_) {
            machine_->receive(piece.bytes);
            run_machine();
            continue;
        }
        stub_->receive(piece.bytes);
        apply_pending();
    }
}

size_t VirtualBoard::bytes_lost() const {
    return rx_.lost() + (machine_ ? static_cast<size_t>(machine_->uart().lost()) : 0);
}

bool VirtualBoard::runs_on_cpu() const {
    // An ESP32-S2 on its own USB port talks through the ROM's USB stack, which is not modelled.
    return config_.stub_cpu && !config_.usb && cpu::has_core(config_.chip);
}

// On a paced board the machine gets every byte on the line with its arrival time and runs
// up to the present, or further while nothing the host writes from now on could reach it.
void VirtualBoard::run_machine() {
    if (!machine_) return;
    if (!paced()) {
        const cpu::Machine::Outcome outcome = machine_->run(CPU_BUDGET);
        machine_working_ = outcome == cpu::Machine::Outcome::Busy;
        if (outcome == cpu::Machine::Outcome::Reset) watchdog_reset();
        return;
    }
    for (SerialLine::Run& run : rx_.line().take_all(baud_)) machine_->receive_at(run.bytes, run.first, run.per_byte);
    const double until = std::max(clock_->monotonic(), rx_.line().free_at());
    cpu::Machine::Outcome outcome;
    do {
        outcome = machine_->run(CPU_BUDGET, until);
    } while (outcome == cpu::Machine::Outcome::Busy);
    board_time_ = machine_->seconds();
    machine_behind_ = outcome == cpu::Machine::Outcome::Caught;
    if (outcome == cpu::Machine::Outcome::Reset) watchdog_reset();
}

double VirtualBoard::program_seconds() const { return machine_ ? machine_->seconds() : board_time_; }

// A refused command is answered here (two status bytes, as the stub does) and never
// reaches the stub.
bool VirtualBoard::refused_by_fault(const Bytes& raw_frame) {
    if (config_.faults.refusals.empty()) return false;
    std::vector<Bytes> frames;
    SlipDecoder decoder;
    decoder.feed(raw_frame, frames);
    if (frames.size() != 1 || frames[0].size() < 8 || frames[0][0] != 0x00) return false;
    auto error = take_refusal(frames[0][1]);
    if (!error) return false;
    Bytes status{1, *error};
    send_frame(build_response(frames[0][1], 0, status));
    return true;
}

void VirtualBoard::attach_flash(uint32_t pin_word) {
    attached_pins_ = pin_word;
    bus_.spi().set_flash_connected(flash_reachable());
}

bool VirtualBoard::flash_reachable() const { return attached_pins_ && *attached_pins_ == config_.flash_pins; }

Bytes VirtualBoard::security_info() const {
    Bytes data;
    put_le32(data, config_.secure_download ? 0x4u : 0u);  // flags: Secure Download Mode in bit 2
    data.push_back(config_.flash_crypt_key ? 1 : 0);     // flash encryption count: odd is on
    data.insert(data.end(), 7, 0);                       // key purposes
    return data;
}

bool VirtualBoard::write_encrypted(uint32_t addr, std::span<const uint8_t> plaintext) {
    constexpr uint32_t UNIT = 32;
    if (addr % UNIT != 0 || plaintext.size() % UNIT != 0 || !flash_.contains(addr, plaintext.size())) return false;
    flash_.program(addr, flash_encrypt(flash_crypt_key(), addr, plaintext));
    return true;
}

Bytes VirtualBoard::host_read(size_t max, unsigned host_baud) {
    if (unplugged_) throw platform::SerialError(UNPLUGGED);
    run_machine();
    advance();
    emit_app_log();
    emit_program_report();
    if (disconnected()) throw platform::SerialError("device disconnected: the board closed the line");
    return line_.take(max, host_baud, paced() ? clock_->monotonic() : END_OF_TIME);
}

size_t VirtualBoard::host_pending() {
    if (unplugged_) throw platform::SerialError(UNPLUGGED);
    run_machine();
    advance();
    emit_app_log();
    emit_program_report();
    if (disconnected()) throw platform::SerialError("device disconnected: the board closed the line");
    return line_.pending(paced() ? clock_->monotonic() : END_OF_TIME);
}

void VirtualBoard::host_discard_input() {
    advance();
    if (!paced()) return line_.clear();
    line_.take(line_.queued(), MATCHED_BAUD, clock_->monotonic());  // what is still on its way comes later
}

bool VirtualBoard::disconnected() const {
    // A board without the reset circuit is never reset into flashing: its application runs on.
    return config_.auto_reset && state_ == State::App && app_log_sent_ && line_.queued() == 0;
}

void VirtualBoard::advance() {
    if (!paced()) return;
    const double now = clock_->monotonic();
    for (;;) {
        if (state_ == State::Rom) {
            // The ROM handles each byte as it arrives.
            double at = rx_.line().next_arrival();
            if (at > now) return;
            board_time_ = std::max(board_time_, at);
            std::optional<uint8_t> b = rx_.read(board_time_, baud_);
            if (b) rom_receive(std::span<const uint8_t>(&*b, 1));
        } else if (machine_) {
            run_machine();
            return;
        } else if (state_ == State::Stub) {
            stub_->run(now);
            if (!run_requested()) return;
            apply_pending();
        } else {
            rx_.clear();  // nobody listens
            return;
        }
    }
}

double VirtualBoard::next_event() const {
    // The host's adapter hands over what has arrived when a frame ends or, like a USB
    // adapter's latency timer, a millisecond after the first byte.
    double t = std::min(line_.next_arrival() + HOST_LATENCY, line_.next_arrival_of(SLIP_END, 1));
    // Firmware answers when a frame ends: the host need not wake for every byte it sends.
    if (state_ == State::Rom || state_ == State::Stub) t = std::min(t, rx_.line().next_arrival_of(SLIP_END));
    if (machine_ && machine_behind_) t = std::min(t, board_time_);  // it goes on from there
    else if (state_ == State::Stub && board_time_ > clock_->monotonic()) t = std::min(t, board_time_);
    return t;
}

double VirtualBoard::busy_until() const {
    double t = std::max(line_.free_at(), rx_.line().free_at());
    return state_ == State::Stub || machine_ ? std::max(t, board_time_) : t;
}

void VirtualBoard::emit_app_log() {
    // An application that nothing resets keeps printing: its log again once the last one
    // has been read and a second has passed.
    if (state_ == State::App && !config_.auto_reset && app_log_sent_ && line_.queued() == 0 &&
        clock_->monotonic() - app_log_at_ >= APP_LOG_REPEAT)
        app_log_pending_ = true;
    if (state_ != State::App || !app_log_pending_) return;
    app_log_pending_ = false;
    app_log_at_ = clock_->monotonic();
    app_log_sent_ = true;
    std::string text;
    for (const std::string& l : config_.boot_log ? *config_.boot_log : default_boot_log()) text += l + "\r\n";
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    send_to_host(bytes, APP_LOG_BAUD, clock_->monotonic());
}

// An uploaded program speaks once the loader's last answer has been taken off the line.
void VirtualBoard::emit_program_report() {
    if (state_ != State::UserCode || program_report_.empty() || line_.pending() != 0) return;
    std::string text = std::move(program_report_);
    program_report_.clear();
    line_.send(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), baud_);
}

// --- Output of the firmware

// On a paced board the bytes leave from `at` on, one byte time apart; else they are there at once.
void VirtualBoard::send_to_host(std::span<const uint8_t> bytes, unsigned baud, double at) {
    if (paced()) line_.send(bytes, baud, at, byte_time(baud));
    else line_.send(bytes, baud);
}

void VirtualBoard::queue_output(Bytes bytes) {
    Faults& f = config_.faults;
    if (f.silent) return;
    if (f.drop_responses > 0) {
        --f.drop_responses;
        return;
    }
    if (f.corrupt_responses > 0) {
        --f.corrupt_responses;
        bytes = SerialLine::garble(bytes, baud_, baud_ + 1);
    }
    send_to_host(bytes, baud_, board_time_);
    if (!paced()) return;
    // The transmit FIFO holds 128 bytes: firmware that sends more waits for room.
    board_time_ = std::max(board_time_, line_.free_at() - UartReceiver::ESP_FIFO_SIZE * byte_time(baud_));
}

void VirtualBoard::send_frame(std::span<const uint8_t> payload) { queue_output(slip_encode(payload)); }

void VirtualBoard::send_uart(std::span<const uint8_t> bytes) {
    std::vector<SlipFrameSplitter::Piece> pieces;
    out_splitter_.feed(bytes, pieces);
    for (auto& piece : pieces) {
        if (piece.is_frame) {
            queue_output(std::move(piece.bytes));
        } else if (!config_.faults.silent) {
            send_to_host(piece.bytes, baud_, board_time_);
        }
    }
}

void VirtualBoard::print_panic(std::string_view text) {
    out_splitter_ = SlipFrameSplitter{};
    if (config_.faults.silent) return;
    std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    send_to_host(bytes, baud_, board_time_);
}

void VirtualBoard::set_uart_baud(unsigned baud) {
    // Bytes still leaving go out at the old rate.
    if (paced()) board_time_ = std::max(board_time_, line_.free_at());
    baud_ = baud;
    bus_.set_uart_baud(baud);
}

std::optional<uint8_t> VirtualBoard::take_refusal(uint8_t opcode) {
    auto& list = config_.faults.refusals;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->opcode != opcode) continue;
        uint8_t error = it->error;
        if (it->count > 0 && --it->count == 0) list.erase(it);
        return error;
    }
    return std::nullopt;
}

// --- Leaving the ROM

void VirtualBoard::request_run(uint32_t entry, std::vector<RamSegment> segments) {
    pending_ = {Pending::Kind::Run, entry, std::move(segments)};
}

void VirtualBoard::request_app_boot() { pending_ = {Pending::Kind::AppBoot, 0, {}}; }

void VirtualBoard::request_watchdog_reset() { pending_ = {Pending::Kind::WatchdogReset, 0, {}}; }

void VirtualBoard::watchdog_reset() { start_firmware(config_.chip == Chip::ESP8266 ? latched_download_ : dtr_); }

void VirtualBoard::apply_pending() {
    Pending p = std::move(pending_);
    pending_ = {};
    if (p.kind == Pending::Kind::AppBoot) start_firmware(false);  // a jump into the application
    if (p.kind == Pending::Kind::WatchdogReset) watchdog_reset();
    if (p.kind == Pending::Kind::Run) enter_program(p.entry, p.segments);
}

bool VirtualBoard::is_stub_upload(uint32_t entry, const std::vector<RamSegment>& segments) {
    auto holds = [&](uint32_t addr, const Bytes& bytes) {
        return std::any_of(segments.begin(), segments.end(), [&](const RamSegment& s) {
            return s.addr == addr && s.size == bytes.size() &&
                   bus_.read_ram(addr, static_cast<uint32_t>(bytes.size())) == bytes;
        });
    };
    try {
        const brennix::StubImage& image = brennix::stub_image(traits_.stub_family);
        return entry == image.entry && holds(image.text_start, image.text) &&
               (image.data.empty() || holds(image.data_start, image.data));
    } catch (const std::exception&) {
        // No image built in: any upload that starts inside what was loaded counts.
        return std::any_of(segments.begin(), segments.end(), [&](const RamSegment& s) {
            return entry >= s.addr && entry - s.addr < s.size;
        });
    }
}

void VirtualBoard::enter_program(uint32_t entry, const std::vector<RamSegment>& segments) {
    rom_.reset();
    decoder_.reset();
    in_splitter_ = SlipFrameSplitter{};
    if (config_.faults.stub_crash && !runs_on_cpu() && is_stub_upload(entry, segments)) {
        // As a stub that dies in its start-up code: a panic line, then nothing.
        stub_.reset();
        machine_.reset();
        state_ = State::UserCode;
        static constexpr std::string_view PANIC = "Guru Meditation Error: Core  0 panic'ed (IllegalInstruction)\r\n";
        print_panic(PANIC);
    } else if (runs_on_cpu()) {
        // The uploaded bytes themselves run, whatever they are.
        stub_.reset();
        state_ = is_stub_upload(entry, segments) ? State::Stub : State::UserCode;
        if (state_ == State::Stub && config_.faults.stub_crash) {
            // The stub's first instruction made illegal: the core itself faults at the entry.
            bus_.write_ram(entry, Bytes(4, 0));
            state_ = State::UserCode;
        }
        machine_ = std::make_unique<cpu::Machine>(*this, entry, segments);
        run_machine();
    } else if (stub_core_available() && is_stub_upload(entry, segments)) {
        state_ = State::Stub;
        stub_ = std::make_unique<StubRunner>(*this, segments);
        stub_->start();
    } else {
        stub_.reset();
        state_ = State::UserCode;
        program_report_ = ram_program_report(config_.chip, entry, segments);
    }
}

}  // namespace sim
