// The options record of the flash operations. The chip tool fills it from its command
// line; the flasher front end fills it as MockBrennixArgs.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/codec.hpp"

namespace brennix {

class ESPLoader;
class CompressionPipeline;

// Makes the zlib stream that a compressed write sends for an image.
using Compressor = std::function<platform::ByteBlock(std::span<const uint8_t>)>;

// One thing to write: a flash offset, a readable and seekable stream, a name for messages.
struct FlashEntry {
    uint32_t address = 0;
    std::shared_ptr<std::istream> stream;
    std::string name;
};

struct FlashArgs {
    std::vector<FlashEntry> addr_filename;
    std::string flash_size = "keep";  // a size name, "keep" or "detect"
    std::string flash_mode = "keep";  // "keep", "qio", "qout", "dio", "dout"
    std::string flash_freq = "keep";  // "keep", "40m", "26m", "20m", "80m"
    std::optional<bool> compress;     // absent: decided by no_compress and no_stub
    bool no_compress = false;
    bool no_stub = false;
    bool erase_all = false;
    bool encrypt = false;
    bool ignore_flash_encryption_efuse_setting = false;
    bool verify = false;
    // The read-back verification run after writing when `verify` is set (the chip tool's
    // verify_flash); set by whoever sets `verify`.
    std::function<void(ESPLoader&, FlashArgs&)> verify_operation;
    // Told of every block as its "Writing at" line is printed: the entry's address, the
    // blocks sent including this one, and the entry's block count (a window's progress bar).
    std::function<void(uint32_t address, uint32_t blocks_done, uint32_t blocks)> on_write_progress;
    // Told of every entry whose flash digest matched what was written: its address and the
    // MD5 of the bytes written there (hexadecimal, lower case).
    std::function<void(uint32_t address, const std::string& md5)> on_verified;

    // The upload's compressor, libdeflate at its strongest level when empty (tests slow it
    // down to see what the host does while it waits).
    Compressor compressor;

    // Images compressed ahead on a worker thread (start_compression); write_flash uses
    // them when they match what it sends.
    std::shared_ptr<CompressionPipeline> compression;

    // Region to erase (erase_region only).
    uint32_t address = 0;
    uint32_t size = 0;
};

}  // namespace brennix
