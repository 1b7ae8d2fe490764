// The chip link: one ESPLoader object carries one conversation with one chip's ROM
// bootloader (or, as a stub-mode loader, with the flasher stub) over one serial port.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <fmt/printf.h>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "brennix/link/constants.hpp"
#include "brennix/link/errors.hpp"
#include "brennix/link/slip.hpp"
#include "platform/clock.hpp"
#include "platform/serial.hpp"

namespace brennix {

// Size-scaled time limit: seconds_per_mb per 1,000,000 bytes, never below DEFAULT_TIMEOUT.
double timeout_per_mb(double seconds_per_mb, double size_bytes);

// Progress line: overwrites itself on a terminal, one line per call elsewhere.
void print_overwrite(std::string_view message, bool last_line = false);

// A response packet: the value word and the body (reply data followed by status bytes).
struct Response {
    uint32_t value = 0;
    Bytes body;
};

// The result of check_command: `data` is the reply without its status bytes, non-empty
// exactly when the body held more than the status; `value` is the response's value word.
struct CommandReply {
    uint32_t value = 0;
    Bytes data;
};

// get_security_info's reply.
struct SecurityInfo {
    uint32_t flags = 0;
    uint8_t flash_crypt_cnt = 0;
    std::array<uint8_t, 7> key_purposes{};
};

using MacAddress = std::array<uint8_t, 6>;
// Called with (bytes done so far, total).
using ProgressFn = std::function<void(size_t done, size_t total)>;

class ESPLoader : public TraceSink {
public:
    // A port name to open, or a port already open.
    using PortArg = std::variant<std::string, platform::SerialPortPtr>;

    // Opcodes.
    static constexpr uint8_t ESP_FLASH_BEGIN = 0x02;
    static constexpr uint8_t ESP_FLASH_DATA = 0x03;
    static constexpr uint8_t ESP_FLASH_END = 0x04;
    static constexpr uint8_t ESP_MEM_BEGIN = 0x05;
    static constexpr uint8_t ESP_MEM_END = 0x06;
    static constexpr uint8_t ESP_MEM_DATA = 0x07;
    static constexpr uint8_t ESP_SYNC = 0x08;
    static constexpr uint8_t ESP_WRITE_REG = 0x09;
    static constexpr uint8_t ESP_READ_REG = 0x0A;
    static constexpr uint8_t ESP_SPI_SET_PARAMS = 0x0B;
    static constexpr uint8_t ESP_SPI_ATTACH = 0x0D;
    static constexpr uint8_t ESP_READ_FLASH_SLOW = 0x0E;
    static constexpr uint8_t ESP_CHANGE_BAUDRATE = 0x0F;
    static constexpr uint8_t ESP_FLASH_DEFL_BEGIN = 0x10;
    static constexpr uint8_t ESP_FLASH_DEFL_DATA = 0x11;
    static constexpr uint8_t ESP_FLASH_DEFL_END = 0x12;
    static constexpr uint8_t ESP_SPI_FLASH_MD5 = 0x13;
    static constexpr uint8_t ESP_GET_SECURITY_INFO = 0x14;
    static constexpr uint8_t ESP_ERASE_FLASH = 0xD0;
    static constexpr uint8_t ESP_ERASE_REGION = 0xD1;
    static constexpr uint8_t ESP_READ_FLASH = 0xD2;
    static constexpr uint8_t ESP_RUN_USER_CODE = 0xD3;
    static constexpr uint8_t ESP_FLASH_ENCRYPT_DATA = 0xD4;

    static constexpr uint8_t ROM_INVALID_RECV_MSG = 5;
    static constexpr uint8_t ESP_CHECKSUM_MAGIC = 0xEF;

    // SPI flash command bytes.
    static constexpr uint8_t SPIFLASH_RDID = 0x9F;
    static constexpr uint8_t SPIFLASH_RDSR = 0x05;
    static constexpr uint8_t SPIFLASH_RDSR2 = 0x35;
    static constexpr uint8_t SPIFLASH_RDSR3 = 0x15;
    static constexpr uint8_t SPIFLASH_WRSR = 0x01;
    static constexpr uint8_t SPIFLASH_WRSR2 = 0x31;
    static constexpr uint8_t SPIFLASH_WRSR3 = 0x11;
    static constexpr uint8_t SPIFLASH_WEVSR = 0x50;
    static constexpr uint8_t SPIFLASH_WREN = 0x06;
    static constexpr uint8_t SPIFLASH_WRDI = 0x04;

    // SPI controller bits.
    static constexpr uint32_t SPI_CMD_USR = 1u << 18;
    static constexpr uint32_t SPI_USR_COMMAND = 1u << 31;
    static constexpr uint32_t SPI_USR_MISO = 1u << 28;
    static constexpr uint32_t SPI_USR_MOSI = 1u << 27;
    static constexpr unsigned SPI_MISO_BITLEN_S = 8;
    static constexpr unsigned SPI_MOSI_BITLEN_S = 17;
    static constexpr unsigned SPI_USR2_COMMAND_LEN_SHIFT = 28;

    // Read-back stream.
    static constexpr uint32_t READ_FLASH_MAX_IN_FLIGHT = 64;
    // Bound on each read outside a command (stub greeting, read-back frames), seconds.
    static constexpr double STANDALONE_READ_TIMEOUT = DEFAULT_TIMEOUT;

    // Opens (or adopts) `port`, sets its baud rate and write time limit. Sends nothing.
    // `clock` serves every wait of this loader (and of the stub-mode loader made from it).
    explicit ESPLoader(PortArg port = std::string(DEFAULT_PORT), unsigned baud = ESP_ROM_BAUD,
                       bool trace_enabled = false, platform::Clock& clock = platform::real_clock());
    ~ESPLoader() override;
    ESPLoader(const ESPLoader&) = delete;
    ESPLoader& operator=(const ESPLoader&) = delete;

    // The constants of this type (class level) and of this object (most derived type).
    static const LoaderConstants& class_constants();
    const LoaderConstants& constants() const { return *constants_; }
    std::string_view chip_name() const { return constants_->CHIP_NAME; }
    bool is_stub() const { return constants_->IS_STUB; }
    // The family's stub image (STUB_CODE); fails when the family has none.
    const StubImage& stub_code() const;

    // Per-object block sizes, initialised from the constants; a family may lower them.
    uint32_t ESP_RAM_BLOCK;
    uint32_t FLASH_WRITE_SIZE;

    // The open port, shared along the conversation; the link never closes it.
    platform::SerialPortPtr _port;
    bool secure_download_mode = false;

    platform::Clock& clock() const { return *clock_; }

    // ---- Serial transport and framing ----
    void _set_port_baudrate(unsigned baud);
    void write(std::span<const uint8_t> packet);
    Bytes read();
    static std::unique_ptr<SlipReader> slip_reader(platform::SerialPortPtr port, TraceSink* trace,
                                                   platform::Clock& clock = platform::real_clock());
    void flush_input();
    void _setDTR(bool state);
    void _setRTS(bool state);

    // Trace line "TRACE +%.3f " + message; formats nothing when tracing is off.
    // HexFormatter arguments are rendered only when the line is printed.
    template <typename... Args>
    void trace(const char* message, const Args&... args) {
        if (!_trace_enabled) return;
        trace_line(fmt::sprintf(message, detail::trace_arg(args)...));
    }
    bool tracing() const override { return _trace_enabled; }
    void trace_line(const std::string& text) override;

    // ---- Command packets ----
    static uint8_t checksum(std::span<const uint8_t> data, uint8_t state = ESP_CHECKSUM_MAGIC);
    // Sends a request (unless `op` is absent) and returns the matching response; returns
    // nothing when `wait_response` is false.
    std::optional<Response> command(std::optional<uint8_t> op = std::nullopt,
                                    std::span<const uint8_t> data = {}, uint32_t chk = 0,
                                    bool wait_response = true, double timeout = DEFAULT_TIMEOUT);
    // `command`, then the status check ("Failed to %s").
    CommandReply check_command(std::string_view op_description, std::optional<uint8_t> op,
                               std::span<const uint8_t> data = {}, uint32_t chk = 0,
                               double timeout = DEFAULT_TIMEOUT);

    // Guards: refuse `operation` with NotImplementedInROMError unless `condition` holds.
    using Condition = bool (*)(const ESPLoader&);
    void check_supported_function(std::string_view operation, Condition condition) const;
    static bool stub_function_only(const ESPLoader& loader);
    static bool stub_and_esp32_function_only(const ESPLoader& loader);

    // ---- Registers, reset, sync, connect, detection ----
    uint32_t read_reg(uint32_t addr, double timeout = DEFAULT_TIMEOUT);
    CommandReply write_reg(uint32_t addr, uint32_t value, uint32_t mask = 0xFFFFFFFF,
                           uint32_t delay_us = 0, uint32_t delay_after_us = 0);
    uint32_t update_reg(uint32_t addr, uint32_t mask, uint32_t new_val);
    static unsigned _mask_to_shift(uint32_t mask);
    void sync();
    // One reset and up to five sync tries; returns the last failure, or null on success.
    std::exception_ptr _connect_attempt(std::string_view mode = "default_reset", bool esp32r0_delay = false);
    void connect(std::string_view mode = "default_reset", int attempts = DEFAULT_CONNECT_ATTEMPTS,
                 bool detecting = false);
    // Connects with a base loader, reads the detection word and returns a connected ROM
    // loader of the matching family on the same port.
    static std::unique_ptr<ESPLoader> detect_chip(PortArg port = std::string(DEFAULT_PORT),
                                                  unsigned baud = ESP_ROM_BAUD,
                                                  std::string_view connect_mode = "default_reset",
                                                  bool trace_enabled = false,
                                                  int connect_attempts = DEFAULT_CONNECT_ATTEMPTS,
                                                  platform::Clock& clock = platform::real_clock());
    virtual void _post_connect();

    // ---- RAM download and stub start ----
    CommandReply mem_begin(uint32_t size, uint32_t blocks, uint32_t blocksize, uint32_t offset);
    CommandReply mem_block(std::span<const uint8_t> data, uint32_t seq);
    void mem_finish(uint32_t entrypoint = 0);
    // Uploads the family's stub (or `stub`), waits for "OHAI" and returns the stub-mode loader.
    std::unique_ptr<ESPLoader> run_stub();
    std::unique_ptr<ESPLoader> run_stub(const StubImage& stub);

    // ---- Flash, baud-rate and reset commands ----
    uint32_t flash_begin(uint32_t size, uint32_t offset, bool begin_rom_encrypted = false);
    void flash_block(std::span<const uint8_t> data, uint32_t seq, double timeout = DEFAULT_TIMEOUT);
    void flash_encrypt_block(std::span<const uint8_t> data, uint32_t seq, double timeout = DEFAULT_TIMEOUT);
    void flash_finish(bool reboot = false);
    uint32_t flash_defl_begin(uint32_t size, uint32_t compsize, uint32_t offset);
    void flash_defl_block(std::span<const uint8_t> data, uint32_t seq, double timeout = DEFAULT_TIMEOUT);
    void flash_defl_finish(bool reboot = false);
    // 32 lowercase hex digits.
    std::string flash_md5sum(uint32_t addr, uint32_t size);
    void erase_flash();
    void erase_region(uint32_t offset, uint32_t size);
    Bytes read_flash(uint32_t offset, uint32_t length, const ProgressFn& progress_fn = {});
    virtual Bytes read_flash_slow(uint32_t offset, uint32_t length, const ProgressFn& progress_fn);
    virtual void flash_spi_attach(uint32_t hspi_arg);
    virtual void flash_set_parameters(uint32_t size);
    void change_baud(unsigned baud);
    SecurityInfo get_security_info();
    virtual unsigned get_crystal_freq();
    virtual void hard_reset();
    void soft_reset(bool stay_in_bootloader);
    void run(bool reboot = false);

    // ---- SPI flash user commands ----
    uint32_t run_spiflash_command(uint8_t spiflash_command, std::span<const uint8_t> data = {},
                                  unsigned read_bits = 0);
    uint32_t flash_id();
    uint32_t read_status(int num_bytes = 2);
    void write_status(uint32_t new_status, int num_bytes = 2, bool set_non_volatile = false);

    // ---- Family operations (every family supplies these; the base refuses) ----
    virtual std::string get_chip_description();
    virtual std::vector<std::string> get_chip_features();
    virtual MacAddress read_mac();
    virtual uint32_t chip_id();
    virtual uint32_t get_erase_size(uint32_t offset, uint32_t size);
    virtual void override_vddsdio(std::string_view new_voltage);
    // Flash-encryption queries of the ESP32-class families; others refuse with
    // NotSupportedError. An absent crypt config means "nothing to check".
    virtual bool is_flash_encryption_key_valid();
    virtual std::optional<uint32_t> get_flash_crypt_config();
    virtual bool get_encrypted_download_disabled();
    // False where the family's eFuse layout is not known: then the three queries above read
    // nothing and refuse, and no flash-encryption check can be made.
    virtual bool knows_flash_encryption_efuses() const;
    // The flash pin word burnt into eFuse, packed as the attach command takes it (0: the
    // default pins), read where the family's eFuse layout names the pins; elsewhere 0.
    virtual uint32_t efuse_flash_pins();

    // Flash size name to this family's header size code.
    uint8_t parse_flash_size_arg(std::string_view arg) const;

protected:
    // Stub-mode construction: takes over the ROM loader's port, trace switch and
    // secure_download_mode, then flushes input. The general constructor is not run.
    struct FromRomLoader {};
    ESPLoader(FromRomLoader, ESPLoader& rom_loader);

    // Points this object at its most derived type's constants and resets the block sizes.
    void adopt_constants(const LoaderConstants& constants);

    // The fifth flash-begin word of the newer families' ROMs.
    bool sends_encrypted_begin_word() const;

    // The stub actually resident (set by run_stub on the loader it returns).
    std::shared_ptr<const StubImage> resident_stub_;

    std::unique_ptr<SlipReader> _slip_reader;
    bool _trace_enabled = false;
    // The flash size last told to the chip (flash_set_parameters): what a chip erase covers.
    std::optional<uint32_t> _flash_size;
    std::optional<double> _last_trace;

private:
    void reset_sequence(bool esp32r0_delay);
    void check_family();
    Bytes read_flash_stream(uint32_t offset, uint32_t length, const ProgressFn& progress_fn);
    Bytes read_with_standing_limit(double seconds);
    void upload_segment(std::span<const uint8_t> segment, uint32_t start);

    const LoaderConstants* constants_;
    platform::Clock* clock_;
};

// Stub-mode loaders construct their ROM side from another loader; the factory helper.
template <typename StubType>
std::unique_ptr<ESPLoader> make_stub_loader(ESPLoader& rom_loader) {
    return std::make_unique<StubType>(rom_loader);
}

}  // namespace brennix
