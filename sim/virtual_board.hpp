// A virtual ESP chip on a serial line: reset circuit on DTR/RTS, ROM serial bootloader,
// flash, registers, RAM download, the flasher stub once uploaded, and the application's
// boot log after a reset into flash boot. Everything happens synchronously: bytes the
// host writes are processed at once and the answers queued on the line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board_config.hpp"
#include "sim/chip_traits.hpp"
#include "sim/flash_chip.hpp"
#include "sim/memory_bus.hpp"
#include "sim/serial_line.hpp"
#include "sim/slip.hpp"

namespace platform {
class Clock;
}

namespace sim {

class RomBootloader;
class StubRunner;
namespace cpu {
class Machine;
}

// One segment of a RAM download: where it was announced and how long it is.
struct RamSegment {
    uint32_t addr = 0;
    uint32_t size = 0;
};

// True when this build can run the flasher stub's core.
bool stub_core_available();

class VirtualBoard {
public:
    enum class State {
        Idle,        // running whatever it ran before; says nothing
        Reset,       // EN held low
        Rom,         // ROM serial bootloader
        Stub,        // the uploaded flasher stub
        UserCode,    // some other uploaded program; reports what it was given and goes quiet
        App,         // the application from flash: prints its boot log, then the line ends
    };

    static constexpr unsigned ROM_BAUD = 115200;
    static constexpr unsigned APP_LOG_BAUD = 921600;
    // On a paced board: how long the host's adapter may hold bytes before handing them over.
    static constexpr double HOST_LATENCY = 1e-3;

    explicit VirtualBoard(BoardConfig config = {});
    ~VirtualBoard();
    VirtualBoard(const VirtualBoard&) = delete;
    VirtualBoard& operator=(const VirtualBoard&) = delete;

    // --- The host's end of the wire.
    // Auto-reset circuit: EN is low while RTS is asserted, IO0 is low while DTR is asserted.
    void set_dtr(bool asserted);
    void set_rts(bool asserted);
    void host_write(std::span<const uint8_t> data, unsigned host_baud);
    // A `host_baud` of MATCHED_BAUD always matches the board (pseudo-terminals).
    // What the host's adapter, running at `host_baud`, receives. Fails with
    // platform::SerialError once the application has printed its log and the line is gone.
    Bytes host_read(size_t max, unsigned host_baud);
    size_t host_pending();
    void host_discard_input();
    bool disconnected() const;
    // The adapter was pulled out (the unplug_after fault): the port is gone for good.
    bool unplugged() const { return unplugged_; }

    // --- Time (a board with `pace` set). The board's events happen at times of `clock`
    // (the real clock unless a test hands in another); the host's calls above first bring
    // the board up to the clock's present.
    bool paced() const { return config_.pace; }
    // Before anything happens on the board: it does not move events already timed.
    void set_clock(platform::Clock& clock) { clock_ = &clock; }
    platform::Clock& clock() const { return *clock_; }
    // Lets the board do everything due by now.
    void advance();
    // When something next happens on the board that the host could see or that needs the
    // board's attention (END_OF_TIME: nothing until the host acts).
    double next_event() const;
    // When the host's adapter has sent everything written to it.
    double host_tx_free_at() const { return rx_.line().free_at(); }
    // The last moment the board was, or will be, busy: receiving, working or sending.
    double busy_until() const;
    // The firmware's time: where the running program (ROM or stub) has got to.
    double& board_time() { return board_time_; }
    // The chip's UART receiver (paced boards).
    UartReceiver& uart_rx() { return rx_; }
    // Received bytes lost to a full UART FIFO: the board's own receiver's and the CPU model's
    // since the running program started.
    size_t bytes_lost() const;
    bool run_requested() const { return pending_.kind != Pending::Kind::None; }

    // --- Inspection and set-up.
    State state() const { return state_; }
    unsigned baud() const { return baud_; }
    const BoardConfig& config() const { return config_; }
    const ChipTraits& traits() const { return traits_; }
    FlashChip& flash() { return flash_; }
    const FlashChip& flash() const { return flash_; }
    MemoryBus& bus() { return bus_; }
    Faults& faults() { return config_.faults; }
    // Boots as on EN rising: into the serial bootloader when IO0 is low, else the app; the
    // chip latches this boot mode.
    void boot(bool download_mode);
    // How many times the chip has booted, by mode (tests).
    int rom_boots() const { return rom_boots_; }
    int app_boots() const { return app_boots_; }
    // The CPU model running uploaded code, when one runs (tests).
    cpu::Machine* machine() { return machine_.get(); }
    // Instructions a CPU model runs at most per call from the host before it hands back.
    static constexpr uint64_t CPU_BUDGET = 50'000'000;
    // A program on the CPU model has work left that the last call's budget did not cover
    // (inflating a large block, say): its answer is still to come, on a board that is not
    // paced. The chip is not idle, and a host waiting for it is not silent.
    bool program_working() const { return machine_ && machine_working_; }
    // The CPU model's clock (board time): how long the chip has worked.
    double program_seconds() const;

    // --- Used by the firmware running on the board (ROM, stub).
    // Sends one SLIP-framed packet, subject to the response faults.
    void send_frame(std::span<const uint8_t> payload);
    // Sends bytes as produced by firmware that frames its own output.
    void send_uart(std::span<const uint8_t> bytes);
    // A crashed chip's last words: raw text on the UART, outside any frame.
    void print_panic(std::string_view text);
    // Switches the board's UART to `baud` from now on.
    void set_uart_baud(unsigned baud);
    // After the current command: jump to `entry` of uploaded code, or boot the app.
    void request_run(uint32_t entry, std::vector<RamSegment> segments);
    void request_app_boot();
    // After the current command: a watchdog resets the chip (see watchdog_reset).
    void request_watchdog_reset();
    // A watchdog reset: the ESP8266 boots again in the mode it latched when EN last rose
    // (a reset meant to start the application from download mode lands in the ROM loader
    // again); the other families look at their boot pins anew.
    void watchdog_reset();
    // The ROM's flash attach (its SPI_ATTACH command, or its attach routine called by a stub):
    // the controller drives the flash over the pins of `pin_word` from now on.
    void attach_flash(uint32_t pin_word);
    // True once an attach named the eFuse's pins (config().flash_pins). Before any attach
    // since the chip booted, or after one over other pins, the flash never answers: a ROM in
    // download mode reaches it only after the host's attach (ESP32 class) or flash-begin
    // (ESP8266).
    bool flash_reachable() const;
    // The pin word of the last attach since the chip booted, if any (tests).
    std::optional<uint32_t> attached_flash_pins() const { return attached_pins_; }
    // The 12-byte answer to ESP_GET_SECURITY_INFO: flags, encryption count, key purposes.
    Bytes security_info() const;
    // The flash encryption key the chip's controller encrypts with (all zero bits when none
    // was burnt).
    FlashKey flash_crypt_key() const { return config_.flash_crypt_key.value_or(FlashKey{}); }
    // The ROM's encrypting flash write: `plaintext` stored encrypted at `addr`. Both are whole
    // 32-byte units, as the routine demands; false (nothing written) otherwise.
    bool write_encrypted(uint32_t addr, std::span<const uint8_t> plaintext);
    // Consumes one refusal fault for `opcode`; returns the error code when it applies.
    std::optional<uint8_t> take_refusal(uint8_t opcode);

private:
    // Starts the ROM loader or the application without latching a boot mode.
    void start_firmware(bool download_mode);
    void host_receive(std::span<const uint8_t> data, unsigned host_baud);
    void rom_receive(std::span<const uint8_t> bytes);
    void stub_receive(std::span<const uint8_t> bytes);
    bool refused_by_fault(const Bytes& raw_frame);
    void apply_pending();
    void enter_program(uint32_t entry, const std::vector<RamSegment>& segments);
    bool is_stub_upload(uint32_t entry, const std::vector<RamSegment>& segments);
    void queue_output(Bytes bytes);
    void send_to_host(std::span<const uint8_t> bytes, unsigned baud, double at);
    bool runs_on_cpu() const;
    void run_machine();
    void emit_app_log();
    void emit_program_report();

    BoardConfig config_;
    const ChipTraits& traits_;
    FlashChip flash_;
    MemoryBus bus_;
    SerialLine line_;
    UartReceiver rx_;
    platform::Clock* clock_;
    double board_time_ = 0;
    SlipDecoder decoder_;
    SlipFrameSplitter in_splitter_;   // the host's frames for the stub, bytes as sent
    SlipFrameSplitter out_splitter_;  // the stub's output, for the response faults
    std::unique_ptr<RomBootloader> rom_;
    std::unique_ptr<StubRunner> stub_;
    std::unique_ptr<cpu::Machine> machine_;
    bool machine_behind_ = false;  // the machine stopped at the present, with more to do
    bool machine_working_ = false; // the machine's budget ran out before it waited for input
    State state_ = State::Idle;
    unsigned baud_ = ROM_BAUD;
    bool dtr_ = false;
    bool rts_ = false;
    bool app_log_pending_ = false;
    bool app_log_sent_ = false;
    double app_log_at_ = 0;  // when the application last printed its log
    static constexpr double APP_LOG_REPEAT = 1.0;
    std::string program_report_;  // what an uploaded program prints once it runs
    bool unplugged_ = false;
    int rom_boots_ = 0;
    bool latched_download_ = false;  // the boot mode of the last power-on or EN reset
    std::optional<uint32_t> attached_pins_;
    int app_boots_ = 0;
    struct Pending {
        enum class Kind { None, Run, AppBoot, WatchdogReset } kind = Kind::None;
        uint32_t entry = 0;
        std::vector<RamSegment> segments;
    } pending_;
};

}  // namespace sim
