// Bootloader header patching: the flash mode and size/frequency bytes of the image
// written at the family's bootloader offset follow the options of the write, and an appended
// SHA-256 digest follows the patched header (the checksum byte covers segment data only).
#include "brennix/flash/flash_ops.hpp"
#include "brennix/images/firmware_image.hpp"
#include "brennix/images/stream_io.hpp"
#include "brennix/link/esploader.hpp"
#include "platform/digest.hpp"
#include "platform/output.hpp"

#include <fmt/printf.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <sstream>
#include <utility>

namespace brennix {

namespace {

constexpr std::array<std::pair<std::string_view, uint8_t>, 4> FLASH_MODES{
    {{"qio", 0}, {"qout", 1}, {"dio", 2}, {"dout", 3}}};
constexpr std::array<std::pair<std::string_view, uint8_t>, 4> FLASH_FREQUENCIES{
    {{"40m", 0x0}, {"26m", 0x1}, {"20m", 0x2}, {"80m", 0xF}}};

template <size_t N>
uint8_t header_code(const std::array<std::pair<std::string_view, uint8_t>, N>& table, const std::string& name,
                    const char* what) {
    std::string accepted;
    for (const auto& [table_name, code] : table) {
        if (table_name == name) return code;
        accepted += (accepted.empty() ? "" : ", ") + std::string(table_name);
    }
    throw FatalError(fmt::sprintf("Flash %s '%s' is not supported. Supported values: %s", what, name, accepted));
}

// What loading the bytes as the family's bootloader image found out.
struct BootloaderCheck {
    bool valid = false;
    // Where an appended SHA-256 digest stands that matched the bytes before it, if any.
    std::optional<size_t> digest_offset;
};

BootloaderCheck check_bootloader_image(ESPLoader& esp, const std::vector<uint8_t>& image) {
    BootloaderCheck check;
    try {
        std::istringstream stream(std::string(image.begin(), image.end()), std::ios::binary);
        auto loaded = load_image_of_class(esp.constants().BOOTLOADER_IMAGE, stream);
        loaded->verify();
        check.valid = true;
        // The digest covers everything before it and starts where loading stopped (after the
        // checksum). One that did not match before the patch is left as it is: the image was
        // damaged already.
        const auto* esp32_image = dynamic_cast<const ESP32FirmwareImage*>(loaded.get());
        const auto digest_at = static_cast<size_t>(stream_position(stream));
        if (esp32_image && esp32_image->append_digest && esp32_image->stored_digest && esp32_image->calc_digest &&
            esp32_image->stored_digest->size() == BaseFirmwareImage::SHA256_DIGEST_LEN &&
            std::equal(esp32_image->calc_digest->begin(), esp32_image->calc_digest->end(),
                       esp32_image->stored_digest->begin()) &&
            digest_at + BaseFirmwareImage::SHA256_DIGEST_LEN <= image.size()) {
            check.digest_offset = digest_at;
        }
    } catch (const std::exception&) {
        check.valid = false;
    }
    return check;
}

// The header bytes are part of what the appended digest covers: a patched header needs a
// new digest, or whatever checks it (the second-stage boot, image_info) refuses the image.
void update_appended_digest(std::vector<uint8_t>& image, size_t digest_offset) {
    auto digest = platform::sha256(std::span<const uint8_t>(image.data(), digest_offset));
    std::copy(digest.begin(), digest.end(), image.begin() + static_cast<std::ptrdiff_t>(digest_offset));
    say_printf("Appended SHA-256 digest of the image updated for the new header");
}

}  // namespace

std::vector<uint8_t> _update_image_flash_params(ESPLoader& esp, uint32_t address, const FlashArgs& args,
                                                std::vector<uint8_t> image) {
    if (image.size() < 8) return image;
    const auto& bootloader_offset = esp.constants().BOOTLOADER_FLASH_OFFSET;
    if (!bootloader_offset || address != *bootloader_offset) return image;
    if (args.flash_size == "keep" && args.flash_mode == "keep" && args.flash_freq == "keep") return image;

    if (image[0] != ESP_IMAGE_MAGIC) {
        say_printf("Warning: Image file at 0x%x doesn't look like an image file, so not changing any flash settings.",
                   address);
        return image;
    }
    const BootloaderCheck check = check_bootloader_image(esp, image);
    if (!check.valid) {
        say_printf("Warning: Image file at 0x%x is not a valid %s image, so not changing any flash settings.", address,
                   esp.chip_name());
        return image;
    }

    uint8_t flash_mode = args.flash_mode == "keep" ? image[2] : header_code(FLASH_MODES, args.flash_mode, "mode");
    uint8_t flash_freq =
        args.flash_freq == "keep" ? image[3] & 0x0F : header_code(FLASH_FREQUENCIES, args.flash_freq, "frequency");
    uint8_t flash_size = args.flash_size == "keep" ? image[3] & 0xF0 : esp.parse_flash_size_arg(args.flash_size);

    auto size_freq = static_cast<uint8_t>(flash_size + flash_freq);
    if (flash_mode != image[2] || size_freq != image[3]) {
        say_printf("Flash params set to 0x%04x", flash_mode * 256 + size_freq);
        image[2] = flash_mode;
        image[3] = size_freq;
        if (check.digest_offset) update_appended_digest(image, *check.digest_offset);
    }
    return image;
}

}  // namespace brennix
