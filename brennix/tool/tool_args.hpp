// The chip tool's options record and the readers of its argument values.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brennix/flash/flash_args.hpp"

namespace brennix::tool {

inline constexpr const char* VERSION = "3.0";

// A value the command line refuses. `argument` names the option or positional argument
// as usage errors show it ("--flash_size/-fs", "<address> <filename>"); it may be empty.
class UsageError : public std::runtime_error {
public:
    UsageError(std::string argument, const std::string& message)
        : std::runtime_error(message), argument(std::move(argument)) {}
    std::string argument;
};

// The parsed command line: the global options, the subcommand (`operation`) and the fields
// of that subcommand. Fields a subcommand does not have keep their defaults; the main flow
// asks the has_* switches whether the subcommand has them.
struct ToolArgs {
    // Global options.
    std::string chip = "auto";
    std::optional<std::string> port;
    int64_t baud = 115200;
    std::string before = "default_reset";
    std::string after = "hard_reset";
    bool no_stub = false;
    bool trace = false;
    std::optional<std::string> override_vddsdio;
    int connect_attempts = 7;

    std::optional<std::string> operation;

    // Subcommand fields.
    std::string filename;  // load_ram, dump_mem, image_info, read_flash
    uint32_t address = 0;  // dump_mem, read_mem, write_mem, read_flash (erase_region uses flash.address)
    uint32_t size = 0;     // dump_mem, read_flash
    uint32_t value = 0;    // write_mem, write_flash_status
    uint32_t mask = 0;     // write_mem
    bool no_progress = false;
    std::string diff = "no";      // verify_flash
    int bytes = 2;                // read_flash_status, write_flash_status
    bool non_volatile = false;    // write_flash_status
    bool has_spi_connection = false;
    std::optional<uint32_t> spi_connection;
    bool has_flash_size = false;  // write_flash, verify_flash (elf2image keeps its own)
    bool has_addr_filename = false;
    // write_flash, verify_flash and erase_region: the flash operations' record.
    FlashArgs flash;

    // make_image
    std::string output;
    std::vector<std::string> segfile;
    std::vector<uint32_t> segaddr;
    uint32_t entrypoint = 0;
    // elf2image (`output` as above; flash settings in flash.flash_*)
    std::string input;
    std::string version = "1";
    int min_rev = 0;
    bool secure_pad = false;
    bool secure_pad_v2 = false;
    std::optional<uint32_t> elf_sha256_offset;
};

// An integer whose prefix chooses its base: "0x" hexadecimal, "0o" octal, "0b" binary,
// else decimal (a sign may lead; a decimal number may not start with 0 unless it is 0).
// Fails with std::invalid_argument.
int64_t arg_auto_int(std::string_view text);

// The flash size names the tool knows, in the order messages list them.
std::vector<std::string> known_flash_sizes(bool allow_detect);
// A flash size argument: megabit names are translated (with the deprecation lines),
// unknown names refused with UsageError.
std::string flash_size_action(const std::string& value, bool allow_detect, const std::string& argument);
// "SPI", "HSPI" or five pin numbers CLK,Q,D,HD,CS packed into one word.
uint32_t spi_connection_action(const std::string& value, const std::string& argument);
// Address/file pairs: files opened for reading, checked for sectors shared between files.
std::vector<FlashEntry> addr_filename_pairs(const std::vector<std::string>& values, const std::string& argument);

}  // namespace brennix::tool
