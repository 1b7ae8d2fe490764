// Bootloader header patching: the flash mode and size/frequency bytes of the image
// written at the family's bootloader offset follow the options of the write.
#include "brennix/flash/flash_ops.hpp"
#include "brennix/images/firmware_image.hpp"
#include "brennix/link/esploader.hpp"
#include "platform/output.hpp"

#include <fmt/printf.h>

#include <array>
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

bool is_valid_bootloader_image(ESPLoader& esp, const std::vector<uint8_t>& image) {
    try {
        std::istringstream stream(std::string(image.begin(), image.end()), std::ios::binary);
        load_image_of_class(esp.constants().BOOTLOADER_IMAGE, stream)->verify();
        return true;
    } catch (const std::exception&) {
        return false;
    }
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
    if (!is_valid_bootloader_image(esp, image)) {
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
    }
    return image;
}

}  // namespace brennix
