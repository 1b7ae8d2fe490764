// Construction, serial transport, trace output, constants and the base family defaults.
#include "brennix/link/esploader.hpp"

#include <fmt/format.h>

#include "brennix/families/registry.hpp"
#include "platform/output.hpp"

namespace brennix {

// The record is built on the first call and lives until the program ends, so a loader may keep a
// bare pointer to it.
const LoaderConstants& ESPLoader::class_constants() {
    static const LoaderConstants constants;
    return constants;
}

// While this constructor runs, the object is still a plain ESPLoader, so it starts on the base
// record. A derived type has to call adopt_constants for its own values to take effect.
ESPLoader::ESPLoader(PortArg port, unsigned baud, bool trace_enabled, platform::Clock& clock)
    : ESP_RAM_BLOCK(class_constants().ESP_RAM_BLOCK),
      FLASH_WRITE_SIZE(class_constants().FLASH_WRITE_SIZE),
      constants_(&class_constants()),
      clock_(&clock) {
    secure_download_mode = false;
    if (auto* name = std::get_if<std::string>(&port)) {
        _port = platform::open_serial_port(*name, baud, std::nullopt);
    } else {
        // An adopted port stays shared with whoever passed it in. A null pointer is refused here
        // because the lines below dereference it.
        _port = std::get<platform::SerialPortPtr>(port);
        if (!_port) throw std::invalid_argument("ESPLoader needs a serial port");
    }
    _slip_reader = slip_reader(_port, this, *clock_);
    // Set for both kinds of port, since an adopted one may be running at another rate.
    _set_port_baudrate(baud);
    _trace_enabled = trace_enabled;
    // Port kinds without write time limits answer false and stay without one.
    _port->set_write_timeout(DEFAULT_SERIAL_WRITE_TIMEOUT);
}

// Shares the ROM loader's port and clock and leaves the baud rate as it is, so the conversation
// goes on at the current speed. The last told flash size and the trace time are not carried over.
ESPLoader::ESPLoader(FromRomLoader, ESPLoader& rom_loader)
    : ESP_RAM_BLOCK(class_constants().ESP_RAM_BLOCK),
      FLASH_WRITE_SIZE(class_constants().FLASH_WRITE_SIZE),
      constants_(&class_constants()),
      clock_(rom_loader.clock_) {
    secure_download_mode = rom_loader.secure_download_mode;
    _port = rom_loader._port;
    _trace_enabled = rom_loader._trace_enabled;
    // This also creates the object's _slip_reader, which is null until now; read() depends on it.
    flush_input();
}

ESPLoader::~ESPLoader() = default;

// Only the address is kept, so the record must outlive the loader. Both block sizes are
// overwritten, so a family that lowers them must do so after this call.
void ESPLoader::adopt_constants(const LoaderConstants& constants) {
    constants_ = &constants;
    ESP_RAM_BLOCK = constants.ESP_RAM_BLOCK;
    FLASH_WRITE_SIZE = constants.FLASH_WRITE_SIZE;
}

// A stub recorded as resident wins over the family's image, so the answer matches what runs on the
// chip even when run_stub was given another one.
const StubImage& ESPLoader::stub_code() const {
    if (resident_stub_) return *resident_stub_;
    if (!constants_->STUB_CODE) {
        throw FatalError(fmt::format("{} has no flasher stub", constants_->CHIP_NAME));
    }
    try {
        return stub_image(*constants_->STUB_CODE);
    } catch (const FatalError&) {
        // This handler must come first: FatalError is itself a std::exception, and the one below
        // would wrap its message a second time.
        throw;
    } catch (const std::exception& e) {
        throw FatalError(fmt::format("No flasher stub for {}: {}", constants_->CHIP_NAME, e.what()));
    }
}

// ---- Serial transport ----

void ESPLoader::_set_port_baudrate(unsigned baud) {
    try {
        _port->set_baudrate(baud);
    } catch (const platform::SerialConfigError&) {
        throw FatalError(fmt::sprintf("Failed to set baud rate %d. The driver may not support this rate.", baud));
    }
}

void ESPLoader::write(std::span<const uint8_t> packet) {
    // The trace shows the packet after framing, so the length it prints is that of the encoded
    // frame, not of `packet`.
    Bytes frame = slip_encode(packet);
    trace("Write %d bytes: %s", frame.size(), HexFormatter(frame));
    _port->write(frame);
}

Bytes ESPLoader::read() { return _slip_reader->read_frame(); }

std::unique_ptr<SlipReader> ESPLoader::slip_reader(platform::SerialPortPtr port, TraceSink* trace,
                                                   platform::Clock& clock) {
    return std::make_unique<SlipReader>(std::move(port), trace, clock);
}

void ESPLoader::flush_input() {
    // Replacing the reader as well drops what the old one still held of an unfinished frame, which
    // would otherwise run into the next answer.
    _port->reset_input_buffer();
    _slip_reader = slip_reader(_port, this, *clock_);
}

void ESPLoader::_setDTR(bool state) { _port->set_dtr(state); }

void ESPLoader::_setRTS(bool state) {
    _port->set_rts(state);
    // Some drivers only apply RTS together with a DTR write: repeat DTR unchanged.
    _port->set_dtr(_port->dtr());
}

void ESPLoader::trace_line(const std::string& text) {
    double now = clock_->wall_time();
    // The first line shows +0.000, later ones the time since this loader's previous trace line.
    double delta = _last_trace ? now - *_last_trace : 0.0;
    _last_trace = now;
    // The text is appended after formatting, so a percent sign in it is not taken for a format
    // specifier.
    platform::write_line(fmt::sprintf("TRACE +%.3f ", delta) + text);
}

// Reads one frame under a temporary port time limit. The old limit is put back on success and on
// failure alike, because the port is shared and later reads would otherwise inherit this one.
Bytes ESPLoader::read_with_standing_limit(double seconds) {
    auto saved = _port->timeout();
    _port->set_timeout(seconds);
    try {
        Bytes frame = read();
        _port->set_timeout(saved);
        return frame;
    } catch (...) {
        _port->set_timeout(saved);
        throw;
    }
}

// ---- Guards ----

void ESPLoader::check_supported_function(std::string_view operation, Condition condition) const {
    if (!condition(*this)) throw NotImplementedInROMError(*this, operation);
}

bool ESPLoader::stub_function_only(const ESPLoader& loader) { return loader.is_stub(); }

bool ESPLoader::stub_and_esp32_function_only(const ESPLoader& loader) {
    return loader.is_stub() || is_esp32_class(loader);
}

// ---- Family defaults: the base loader belongs to no family ----

void ESPLoader::_post_connect() {}

std::string ESPLoader::get_chip_description() { throw NotSupportedError(*this, "get_chip_description"); }
std::vector<std::string> ESPLoader::get_chip_features() { throw NotSupportedError(*this, "get_chip_features"); }
MacAddress ESPLoader::read_mac() { throw NotSupportedError(*this, "read_mac"); }
uint32_t ESPLoader::chip_id() { throw NotSupportedError(*this, "chip_id"); }
uint32_t ESPLoader::get_erase_size(uint32_t, uint32_t) { throw NotSupportedError(*this, "get_erase_size"); }
void ESPLoader::override_vddsdio(std::string_view) { throw NotSupportedError(*this, "override_vddsdio"); }
bool ESPLoader::is_flash_encryption_key_valid() {
    throw NotSupportedError(*this, "is_flash_encryption_key_valid");
}
std::optional<uint32_t> ESPLoader::get_flash_crypt_config() {
    throw NotSupportedError(*this, "get_flash_crypt_config");
}
bool ESPLoader::get_encrypted_download_disabled() {
    throw NotSupportedError(*this, "get_encrypted_download_disabled");
}
bool ESPLoader::knows_flash_encryption_efuses() const { return false; }
uint32_t ESPLoader::efuse_flash_pins() { return 0; }

uint8_t ESPLoader::parse_flash_size_arg(std::string_view arg) const {
    std::string names;
    // Names must match exactly, case included. The list of names gathered on the way serves only
    // the error message, which is reached once no entry has matched.
    for (const auto& entry : constants_->FLASH_SIZES) {
        if (entry.name == arg) return entry.code;
        if (!names.empty()) names += ", ";
        names += entry.name;
    }
    throw FatalError(fmt::sprintf("Flash size '%s' is not supported by this chip type. Supported sizes: %s",
                                  std::string(arg), names));
}

// A stub never gets the extra word, even where the family's ROM takes it. Both begin commands ask
// here, so their packets keep the same layout.
bool ESPLoader::sends_encrypted_begin_word() const {
    return !is_stub() && rom_flash_begin_has_encrypt_word(*this);
}

}  // namespace brennix
