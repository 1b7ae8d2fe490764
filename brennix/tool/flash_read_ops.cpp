// Reading flash back, verifying it against files, and the SPI flash status register.
#include <fmt/format.h>
#include <fmt/printf.h>

#include <optional>


#include "brennix/flash/flash_ops.hpp"
#include "brennix/flash/flash_util.hpp"
#include "brennix/link/errors.hpp"
#include "brennix/images/output_files.hpp"
#include "brennix/images/stream_io.hpp"
#include "brennix/link/esploader.hpp"
#include "brennix/tool/operations.hpp"
#include "platform/digest.hpp"
#include "platform/output.hpp"

namespace brennix::tool {
namespace {

// Pads to two hex digits per status byte; the inner braces take the width from the second
// argument. The value 0x2 with 2 bytes prints as 0x0002.
std::string status_hex(uint32_t value, int bytes) { return fmt::format("0x{:0{}x}", value, 2 * bytes); }

// The flash's size as its identification tells it; nothing when it cannot be told (secure
// download mode, a capacity code without a size).
std::optional<uint64_t> known_flash_size(ESPLoader& esp) {
    // Tested first so that no flash identification is requested in secure download mode.
    if (esp.secure_download_mode) return std::nullopt;
    // The capacity code is bits 16 to 23 of the ID: 0x1640ef gives 0x16.
    auto found = DETECTED_FLASH_SIZES.find((esp.flash_id() >> 16) & 0xFF);
    if (found == DETECTED_FLASH_SIZES.end()) return std::nullopt;
    return flash_size_bytes(found->second);
}

// Refuses a region that runs past the end of the flash, before the chip is asked for it.
void check_region(std::optional<uint64_t> flash_size, uint64_t address, uint64_t size) {
    // An unknown size lets every region pass, and a region may end exactly at the flash's end.
    // With 4MB (0x400000), 0x3ff000 plus 0x1000 passes and 0x3ff001 plus 0x1000 is refused. The
    // 64-bit parameters keep the sum of two 32-bit values from wrapping.
    if (!flash_size || address + size <= *flash_size) return;
    throw FatalError(fmt::sprintf(
        "The region 0x%x to 0x%x runs past the end of the flash, which holds %d bytes (%dMB, up to 0x%x)", address,
        address + size, *flash_size, *flash_size >> 20, *flash_size));
}

}  // namespace

// The whole region is read into memory before the output file is touched, so a read that throws
// does not reach write_output_file.
void read_flash(ESPLoader& esp, ToolArgs& args) {
    ProgressFn progress;
    if (!args.no_progress) {
        progress = [](size_t done, size_t total) {
            // A total of zero counts as 100 percent, which avoids dividing by zero. Backspaces
            // after the text let the next call overwrite it; the last call ends the line.
            std::string text = fmt::sprintf("%d (%d %%)", done, total == 0 ? 100 : done * 100 / total);
            platform::write_text(text + (done == total ? std::string("\n") : std::string(text.size(), '\b')));
            platform::flush_output();
        };
    }
    check_flash_answers(esp);  // the idle bus would read as a flash full of 0xFF
    check_region(known_flash_size(esp), args.address, args.size);
    double start = esp.clock().monotonic();
    Bytes data = esp.read_flash(args.address, args.size, progress);
    double seconds = esp.clock().monotonic() - start;
    // The rate is left out when the clock shows no elapsed time. 4096 bytes in 0.5 seconds give
    // 65.5 kbit/s.
    std::string rate = seconds > 0 ? fmt::sprintf(" (%.1f kbit/s)", data.size() * 8 / 1000.0 / seconds) : "";
    print_overwrite(fmt::sprintf("Read %d bytes at 0x%x in %.1f seconds%s...", data.size(), args.address, seconds, rate),
                    true);
    write_output_file(args.filename, data);
}

// Compares digests first and reads the flash back only on a mismatch with `diff` set. A mismatch
// does not stop the loop: the remaining entries are still checked and reported, and the error is
// thrown at the end.
void verify_flash_entries(ESPLoader& esp, FlashArgs& flash, bool diff) {
    bool differences = false;
    // The outer optional tells whether the chip was asked, the inner one whether it gave a size.
    // One plain optional would repeat the query for each entry when the size is unknown.
    std::optional<std::optional<uint64_t>> flash_size;  // asked once, when first needed
    for (FlashEntry& entry : flash.addr_filename) {
        // The stream may have been read before, as when this runs as the verify step of
        // write_flash, so reading starts from a rewind.
        seek_stream(*entry.stream, 0);
        Bytes image = pad_to(read_rest(*entry.stream), 4);
        seek_stream(*entry.stream, 0);
        // The expected data gets the flash settings from `flash` before the digest is taken, so
        // the comparison is with the adjusted image and not with the raw file.
        image = _update_image_flash_params(esp, entry.address, flash, std::move(image));
        // Taken after padding and adjustment: a 5-byte file is padded to 8 bytes, and the padding
        // is compared too.
        const auto length = static_cast<uint32_t>(image.size());
        if (!flash_size) flash_size = known_flash_size(esp);
        check_region(*flash_size, entry.address, length);
        say_printf("Verifying 0x%x (%d) bytes @ 0x%08x in flash against %s...", length, length, entry.address,
                   entry.name);
        std::string digest = esp.flash_md5sum(entry.address, length);
        if (digest == platform::to_hex(platform::md5(image))) {
            say_printf("-- verify OK (digest matched)");
            continue;
        }
        differences = true;
        if (!diff) {
            say_printf("-- verify FAILED (digest mismatch)");
            continue;
        }
        Bytes flash_data = esp.read_flash(entry.address, length);
        std::vector<uint32_t> offsets;
        // Stops at the shorter of the two, so a short read-back does not lead to an index past its
        // end.
        for (uint32_t i = 0; i < length && i < flash_data.size(); ++i) {
            if (flash_data[i] != image[i]) offsets.push_back(i);
        }
        if (offsets.empty()) {
            // The flash changed between the digest and the read-back; neither can be trusted.
            say_printf("-- verify FAILED: digest mismatch, but the data read back matches the file");
            continue;
        }
        say_printf("-- verify FAILED: %d differences, first @ 0x%08x", offsets.size(), entry.address + offsets[0]);
        for (uint32_t offset : offsets) {
            // The columns are the flash address, the byte in flash and the byte expected.
            say_printf("   %08x %02x %02x", entry.address + offset, flash_data[offset], image[offset]);
        }
    }
    if (differences) throw FatalError("Verify failed.");
}

void verify_flash(ESPLoader& esp, ToolArgs& args) { verify_flash_entries(esp, args.flash, args.diff == "yes"); }

void read_flash_status(ESPLoader& esp, ToolArgs& args) {
    say_printf("Status value: 0x%04x", esp.read_status(args.bytes));
}

void write_flash_status(ESPLoader& esp, ToolArgs& args) {
    const int n = args.bytes;
    // Keeps the low n bytes: with n = 2 the mask is 0xffff and 0x12345 becomes 0x2345. The shift
    // is done in 64 bits, so it stays defined even for n = 4.
    const uint32_t value = args.value & static_cast<uint32_t>((uint64_t{1} << (8 * n)) - 1);
    say_printf("Initial flash status: %s", status_hex(esp.read_status(n), n));
    say_printf("Setting flash status: %s", status_hex(value, n));
    esp.write_status(value, n, args.non_volatile);
    // Read again from the chip and not echoed, so the line shows which bits really took the new
    // value.
    say_printf("After flash status:   %s", status_hex(esp.read_status(n), n));
}

void write_flash(ESPLoader& esp, ToolArgs& args) {
    if (args.flash.verify) {
        // The hook travels to the library inside args.flash. It passes false for `diff`, so a
        // mismatch is reported without a list of bytes.
        args.flash.verify_operation = [](ESPLoader& loader, FlashArgs& flash) {
            verify_flash_entries(loader, flash, false);
        };
    }
    check_flash_answers(esp);
    clear_write_protection(esp);
    // The qualified name selects the library's function, as this wrapper has the same name.
    brennix::write_flash(esp, args.flash);
}

void erase_flash(ESPLoader& esp, ToolArgs& args) {
    check_flash_answers(esp);
    clear_write_protection(esp);
    brennix::erase_flash(esp, args.flash);
}

void erase_region(ESPLoader& esp, ToolArgs& args) {
    check_flash_answers(esp);
    // Uses the region in args.flash, while read_flash takes its own from args directly. The check
    // comes before the write protection is cleared, so a refused region leaves the protection as
    // it was.
    check_region(known_flash_size(esp), args.flash.address, args.flash.size);
    clear_write_protection(esp);
    brennix::erase_region(esp, args.flash);
}

}  // namespace brennix::tool
