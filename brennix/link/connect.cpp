// Register access, the reset sequence, sync, connect with its family check, and detection.
#include <fmt/printf.h>

#include <algorithm>
#include <bit>

#include "brennix/families/registry.hpp"
#include "brennix/link/connect_error.hpp"
#include "brennix/link/esploader.hpp"
#include "brennix/link/wire.hpp"
#include "platform/forwarding_port.hpp"
#include "platform/output.hpp"

namespace brennix {
namespace {

constexpr int SYNC_TRIES_PER_ATTEMPT = 5;
constexpr int SURPLUS_SYNC_RESPONSES = 7;
constexpr double SYNC_RETRY_PAUSE = 0.05;

// The port while connecting: keeps the first bytes it delivers, and what an input flush
// discards (a boot banner, an application's log), and passes everything on unchanged.
class CapturingPort : public platform::ForwardingPort {
public:
    using ForwardingPort::ForwardingPort;

    platform::Bytes read(size_t size) override {
        platform::Bytes got = inner_->read(size);
        keep(got);
        return got;
    }
    void reset_input_buffer() override {
        // The waiting bytes are read out first, since the flush would discard them unseen.
        keep(inner_->read_waiting());
        inner_->reset_input_buffer();
    }
    const Bytes& kept() const { return kept_; }

private:
    void keep(const platform::Bytes& bytes) {
        // kept_ never grows past the limit, so the subtraction cannot wrap. With 10 bytes of room
        // left, a 64-byte read adds its first 10, and later reads add nothing.
        size_t take = std::min(bytes.size(), CONNECT_CAPTURE_LIMIT - kept_.size());
        kept_.insert(kept_.end(), bytes.begin(), bytes.begin() + static_cast<long>(take));
    }
    Bytes kept_;
};

// An exception_ptr cannot be inspected directly, so it is rethrown to reach its text. It must not
// be null; connect() calls this only with a failure in hand.
std::string message_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

// Uses command() rather than check_command() because the register value comes in the reply header;
// the body is looked at only for its status, whose first byte is 0 on success.
uint32_t ESPLoader::read_reg(uint32_t addr, double timeout) {
    Response response = *command(ESP_READ_REG, wire::words({addr}), 0, true, timeout);
    if (response.body.empty()) {
        throw FatalError(fmt::sprintf("Failed to read register address %08x. Only got 0 byte status response.", addr));
    }
    if (response.body[0] != 0) {
        throw FatalError::WithResult(fmt::sprintf("Failed to read register address %08x", addr), response.body);
    }
    return response.value;
}

CommandReply ESPLoader::write_reg(uint32_t addr, uint32_t value, uint32_t mask, uint32_t delay_us,
                                  uint32_t delay_after_us) {
    Bytes body = wire::words({addr, value, mask, delay_us});
    if (delay_after_us > 0) {
        // A harmless second write whose delay field holds the chip for delay_after_us.
        Bytes extra = wire::words({constants().UART_DATE_REG_ADDR, 0, 0, delay_after_us});
        body.insert(body.end(), extra.begin(), extra.end());
    }
    return check_command("write target memory", ESP_WRITE_REG, body);
}

// The position of the lowest set bit: 0xFF00 gives 8. A zero mask would give 32, too far to shift
// a 32-bit value, hence the check in update_reg().
unsigned ESPLoader::_mask_to_shift(uint32_t mask) { return static_cast<unsigned>(std::countr_zero(mask)); }

// Reads the register, replaces the bits under `mask` and writes it back. With 0x12345678 in the
// register, mask 0xFF00 and new_val 0xAB, the shift is 8 and 0x1234AB78 is written. Bits of
// new_val that do not fit the mask are dropped. The result is the value sent, not one read back.
uint32_t ESPLoader::update_reg(uint32_t addr, uint32_t mask, uint32_t new_val) {
    if (mask == 0) throw FatalError("update_reg needs a non-zero mask");
    unsigned shift = _mask_to_shift(mask);
    uint32_t value = read_reg(addr);
    value &= ~mask;
    value |= (new_val << shift) & mask;
    write_reg(addr, value);
    return value;
}

void ESPLoader::sync() {
    Bytes body{0x07, 0x07, 0x12, 0x20};
    body.insert(body.end(), 32, 0x55);
    command(ESP_SYNC, body, 0, true, SYNC_TIMEOUT);
    // The first reply was taken above; these calls use up the further answers, which would
    // otherwise wait in the input for later commands. A failure here fails the sync too.
    for (int i = 0; i < SURPLUS_SYNC_RESPONSES; ++i) command();
}

// IO0 has to be low when EN rises, because the chip samples it on leaving reset to choose the
// bootloader. The longer variant holds reset for 1.3 seconds instead of 0.1, and IO0 after it for
// 0.45 instead of 0.05.
void ESPLoader::reset_sequence(bool esp32r0_delay) {
    _setDTR(false);  // IO0 high
    _setRTS(true);   // EN low: chip in reset
    clock_->sleep(0.1);
    if (esp32r0_delay) clock_->sleep(1.2);
    _setDTR(true);   // IO0 low
    _setRTS(false);  // EN high: chip out of reset, into the bootloader
    if (esp32r0_delay) clock_->sleep(0.4);
    clock_->sleep(0.05);
    _setDTR(false);  // IO0 released
}

// Returns null on success, otherwise the failure of the last of five tries. "no_reset_no_sync"
// succeeds without touching the port, "no_reset" only syncs, and any other mode resets first. Only
// a FatalError leads to another try; other exceptions go straight to the caller.
std::exception_ptr ESPLoader::_connect_attempt(std::string_view mode, bool esp32r0_delay) {
    if (mode == "no_reset_no_sync") return nullptr;
    if (mode != "no_reset") reset_sequence(esp32r0_delay);
    std::exception_ptr last_failure;
    for (int i = 0; i < SYNC_TRIES_PER_ATTEMPT; ++i) {
        try {
            // Both buffers are emptied before each try, so that boot output or remains of the
            // previous try are not read as the sync reply.
            flush_input();
            _port->reset_output_buffer();
            sync();
            return nullptr;
        } catch (const FatalError&) {
            platform::write_text(esp32r0_delay ? "_" : ".");
            platform::flush_output();
            clock_->sleep(SYNC_RETRY_PAUSE);
            last_failure = std::current_exception();
        }
    }
    return last_failure;
}

// Alternates attempts with the short and the long reset delay until one succeeds. `attempts`
// counts rounds of two, so 7 allows up to 14 attempts and 70 sync tries; zero or less keeps going
// until success. `detecting` leaves out the family check, and _post_connect() with it.
void ESPLoader::connect(std::string_view mode, int attempts, bool detecting) {
    platform::write_text("Connecting...");
    platform::flush_output();
    // The attempts talk through a port that keeps what comes back, for the failure to carry.
    // The frame reader made on it may go on reading through it afterwards.
    auto capture = std::make_shared<CapturingPort>(_port);
    // Puts the real port back when an exception leaves connect(), so that the capturing port does
    // not stay in place.
    struct PortBack {
        platform::SerialPortPtr& port;
        platform::SerialPortPtr wire;
        ~PortBack() { port = wire; }
    } port_back{_port, _port};
    _port = capture;
    std::exception_ptr last_failure;
    try {
        for (int i = 0; attempts <= 0 || i < attempts; ++i) {
            last_failure = _connect_attempt(mode, false);
            if (!last_failure) break;
            last_failure = _connect_attempt(mode, true);
            if (!last_failure) break;
        }
    } catch (...) {
        platform::write_line("");
        throw;
    }
    // Done here as well as in the guard because the code below already uses _port: the error takes
    // its name from it.
    _port = port_back.wire;
    platform::write_line("");
    if (last_failure) {
        throw ConnectError(fmt::sprintf("Failed to connect to %s: %s", chip_name(), message_of(last_failure)),
                           _port->name(), capture->kept());
    }
    if (!detecting) check_family();
}

// Compares the chip's magic value with this loader's family. A value that belongs to another known
// family is an error, an unknown one only a warning. A chip that refuses the register read is
// taken to be in secure download mode, and _post_connect() runs in that case too.
void ESPLoader::check_family() {
    try {
        uint32_t magic = read_reg(CHIP_DETECT_MAGIC_REG_ADDR);
        if (!constants().answers_detect_magic(magic)) {
            if (const FamilyEntry* found = family_by_magic(magic)) {
                throw FatalError(fmt::sprintf("This chip is %s not %s. Wrong --chip argument?",
                                              found->constants().CHIP_NAME, chip_name()));
            }
            say_printf("WARNING: This chip doesn't appear to be a %s (chip magic value 0x%08x). "
                       "Probably it is unsupported by this version of brennix.",
                       chip_name(), magic);
        }
    } catch (const UnsupportedCommandError&) {
        secure_download_mode = true;
    }
    _post_connect();
}

std::unique_ptr<ESPLoader> ESPLoader::detect_chip(PortArg port, unsigned baud, std::string_view connect_mode,
                                                  bool trace_enabled, int connect_attempts, platform::Clock& clock) {
    ESPLoader detector(std::move(port), baud, trace_enabled, clock);
    detector.connect(connect_mode, connect_attempts, true);
    platform::write_text("Detecting chip type...");
    platform::flush_output();
    std::unique_ptr<ESPLoader> loader;
    try {
        uint32_t magic = detector.read_reg(CHIP_DETECT_MAGIC_REG_ADDR);
        const FamilyEntry* found = family_by_magic(magic);
        if (!found) {
            throw FatalError(
                fmt::sprintf("Unexpected CHIP magic value 0x%08x. Failed to autodetect chip type.", magic));
        }
        loader = found->make_rom_loader(detector._port, baud, trace_enabled, clock);
        // The new loader takes over a port that is already connected, so it needs no connect() of
        // its own. This step is called by hand because connecting with `detecting` set skipped it.
        loader->_post_connect();
        platform::write_text(fmt::sprintf(" %s", loader->chip_name()));
    } catch (const UnsupportedCommandError&) {
        // A refused read is fatal here, unlike in check_family(), since without the magic value
        // there is no family to choose.
        platform::write_line("");
        throw FatalError(
            "Unsupported Command Error received. Probably this means Secure Download Mode is enabled, "
            "autodetection will not work. Need to manually specify the chip.");
    } catch (...) {
        platform::write_line("");
        throw;
    }
    platform::write_line("");
    return loader;
}

}  // namespace brennix
