// The settings of a virtual board as text: the options of "sim://CHIP?OPTIONS" URLs.
#pragma once

#include <optional>
#include <string>

#include "sim/board_config.hpp"

namespace sim {

struct BoardSetup {
    BoardConfig config;
    // Flash image file: read when the board is made, written back when its port closes.
    std::optional<std::string> flash_path;
};

// Parses "sim://CHIP" or "sim://CHIP?key=value&key=value". Fails with
// std::invalid_argument naming the unknown chip, the unknown option or the bad value.
BoardSetup parse_sim_url(const std::string& url);

// Applies one option ("flash", "flash_size", "mac", "flash_crypt_key", "flash_protect", "usb", "secure_download", "start",
// "boot_log", "pace", "flash_timing",
// or a fault: "drop", "corrupt", "ignore_syncs", "silent", "refuse", "corrupt_flash",
// "spi_busy", "unplug_after").
void apply_option(BoardSetup& setup, const std::string& key, const std::string& value);

// Loads the flash image file into the board's flash contents when it exists (a larger
// file than the flash is refused); a missing file leaves the flash erased.
class VirtualBoard;
void load_flash_file(VirtualBoard& board, const std::string& path);
// Writes the flash contents to `path` through a temporary file and a rename, so that an
// interrupted write leaves the old file whole. Fails with std::runtime_error.
void save_flash_file(const VirtualBoard& board, const std::string& path);

}  // namespace sim
