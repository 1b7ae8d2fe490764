// Whole-chip and region erase, and flash size detection from the SPI flash identification.
#include "brennix/flash/flash_ops.hpp"
#include "brennix/link/esploader.hpp"
#include "platform/output.hpp"

#include <fmt/printf.h>

namespace brennix {

void erase_flash(ESPLoader& esp, const FlashArgs& /*args*/) {
    say_printf("Erasing flash (this may take a while)...");
    double start = esp.clock().monotonic();
    // This is the loader's own member function, not a recursive call.
    esp.erase_flash();
    say_printf("Chip erase completed successfully in %.1fs", esp.clock().monotonic() - start);
}

void erase_region(ESPLoader& esp, const FlashArgs& args) {
    say_printf("Erasing region (may be slow depending on size)...");
    double start = esp.clock().monotonic();
    esp.erase_region(args.address, args.size);
    say_printf("Erase completed successfully in %.1f seconds.", esp.clock().monotonic() - start);
}

// Has to run before write_flash when the size is "detect": check_fit passes every name but "keep"
// to flash_size_bytes, which throws on "detect".
void detect_flash_size(ESPLoader& esp, FlashArgs& args) {
    if (args.flash_size != "detect") return;
    if (esp.secure_download_mode) {
        throw FatalError(
            "Detecting flash size is not supported in secure download mode. Need to manually specify flash size.");
    }
    uint32_t flash_id = esp.flash_id();
    // Checked before the lookup, since an idle bus would otherwise pass for an unknown chip and be
    // given the 4MB default.
    if (flash_id_means_no_flash(flash_id)) {
        throw FatalError(
            fmt::sprintf("flash ID 0x%06x: no flash on these pins: check --spi-connection", flash_id & 0xFFFFFF));
    }
    // The capacity byte sits above the low 16 bits: an identification of 0x164020 gives 0x16,
    // which the table maps to "4MB".
    uint32_t size_id = flash_id >> 16;
    auto found = DETECTED_FLASH_SIZES.find(size_id);
    if (found != DETECTED_FLASH_SIZES.end()) {
        args.flash_size = found->second;
        say_printf("Auto-detected Flash size: %s", args.flash_size);
    } else {
        // An unlisted capacity is not an error. The write goes on with 4MB, so an image ending
        // beyond 4MB is then refused by check_fit.
        say_printf("Warning: Could not auto-detect Flash size (FlashID=0x%x, SizeID=0x%x), defaulting to 4MB",
                   flash_id, size_id);
        args.flash_size = "4MB";
    }
}

}  // namespace brennix
