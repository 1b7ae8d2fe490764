// Memory words, RAM programs and running the application in flash.
#include <fmt/printf.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "brennix/flash/flash_util.hpp"
#include "brennix/images/firmware_image.hpp"
#include "brennix/link/esploader.hpp"
#include "brennix/tool/operations.hpp"
#include "platform/output.hpp"

namespace brennix::tool {

void load_ram(ESPLoader& esp, ToolArgs& args) {
    // The image is loaded before the first transfer, so a file that cannot be loaded fails before
    // RAM is written. The format follows the connected chip and not args.chip.
    std::unique_ptr<BaseFirmwareImage> image = LoadFirmwareImage(esp.chip_name(), args.filename);
    say_printf("RAM boot...");
    const uint32_t block_size = esp.ESP_RAM_BLOCK;
    for (const ImageSegment& segment : image->segments) {
        const auto size = static_cast<uint32_t>(segment.data.size());
        platform::write_text(fmt::sprintf("Downloading %d bytes at %08x... ", size, segment.addr));
        platform::flush_output();
        // Announces the block count rounded up. A segment of 0x2000 bytes with blocks of 0x1800
        // needs two: one full block and one of 0x800.
        esp.mem_begin(size, static_cast<uint32_t>(div_roundup(size, block_size)), block_size, segment.addr);
        // Block numbers start again at 0 for each segment, matching the mem_begin sent for it.
        uint32_t seq = 0;
        for (size_t offset = 0; offset < segment.data.size(); offset += block_size, ++seq) {
            size_t length = std::min<size_t>(block_size, segment.data.size() - offset);
            esp.mem_block(std::span<const uint8_t>(segment.data).subspan(offset, length), seq);
        }
        say_printf("done!");
    }
    say_printf("All segments done, executing at %08x", image->entrypoint);
    // Must follow the last segment, as this is the step that hands over the entry point.
    esp.mem_finish(image->entrypoint);
}

// Creates or empties the output file before reading the chip, then copies one 32-bit register read
// at a time.
void dump_mem(ESPLoader& esp, ToolArgs& args) {
    std::ofstream file(args.filename, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error(fmt::format("Cannot create {}: {}", args.filename, std::strerror(errno)));
    uint64_t written = 0;
    // Whole words only: a size of 10 is rounded down to 8, giving two reads at offsets 0 and 4.
    for (uint64_t i = 0; i * 4 < (args.size / 4) * 4; ++i) {
        uint32_t word = esp.read_reg(static_cast<uint32_t>(args.address + i * 4));
        // Split by shifts, low byte first, so the file's layout does not depend on the host's byte
        // order.
        const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                  static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
        file.write(reinterpret_cast<const char*>(bytes), 4);
        // Flushing each word brings a write error to light at once and keeps the words already
        // read in the file if a later read throws.
        file.flush();
        if (!file) throw std::runtime_error(fmt::format("Cannot write {}", args.filename));
        written += 4;
        // Progress is printed after every 256 words.
        if (written % 1024 == 0) {
            print_overwrite(fmt::sprintf("%d bytes read... (%d %%)", written, written * 100 / args.size));
        }
        platform::flush_output();
    }
    print_overwrite(fmt::sprintf("Read %d bytes", written), true);
    say_printf("Done!");
}

void read_mem(ESPLoader& esp, ToolArgs& args) {
    say_printf("0x%08x = 0x%08x", args.address, esp.read_reg(args.address));
}

void write_mem(ESPLoader& esp, ToolArgs& args) {
    esp.write_reg(args.address, args.value, args.mask, 0);
    // Echoes the arguments; the register is not read back.
    say_printf("Wrote %08x, mask %08x to %08x", args.value, args.mask, args.address);
}

void run(ESPLoader& esp, ToolArgs& /*args*/) { esp.run(); }

}  // namespace brennix::tool
