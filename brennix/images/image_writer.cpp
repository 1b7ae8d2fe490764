/*
 * Builds a firmware image from an ELF file, or from raw binaries with load addresses, and saves
 * it. For an ELF file the chip name is normalised first, because image_for compares it with
 * lower-case names without hyphens, and the class it picks then supplies the flash size table.
 * Flash option names become numeric codes through small tables, and a name missing from its table
 * ends in a FatalError that lists the known ones. Options are checked while the image is being
 * filled, so a bad one stops the run before save.
 */
#include "brennix/images/image_writer.hpp"
#include "brennix/images/elf_file.hpp"
#include "brennix/images/firmware_image.hpp"
#include "brennix/link/errors.hpp"
#include "platform/output.hpp"

#include <fmt/printf.h>

#include <cctype>
#include <fstream>
#include <memory>

namespace brennix {

namespace {

struct NamedCode {
    std::string_view name;
    uint8_t code;
};

constexpr NamedCode FLASH_MODES[] = {{"qio", 0}, {"qout", 1}, {"dio", 2}, {"dout", 3}};
// Each code fits in the low four bits, 0 to 0xF, since elf2image adds it to the flash size code in
// a single byte.
constexpr NamedCode FLASH_FREQUENCIES[] = {{"40m", 0}, {"26m", 1}, {"20m", 2}, {"80m", 0xF}};

template <typename Table>
std::string joined_names(const Table& table) {
    std::string names;
    for (const auto& entry : table) names += (names.empty() ? "" : ", ") + std::string(entry.name);
    return names;
}

template <typename Table>
uint8_t code_of(const Table& table, const std::string& name, const char* what) {
    for (const auto& entry : table) {
        if (entry.name == name) return entry.code;
    }
    throw FatalError(fmt::sprintf("Unknown %s '%s'. Known values: %s", what, name, joined_names(table)));
}

uint8_t flash_size_code(const LoaderConstants& family, const std::string& size) {
    for (const FlashSizeCode& entry : family.FLASH_SIZES) {
        if (entry.name == size) return entry.code;
    }
    throw FatalError(fmt::sprintf("Flash size '%s' is not supported by %s images. Supported sizes: %s", size,
                                  std::string(family.CHIP_NAME), joined_names(family.FLASH_SIZES)));
}

// "ESP32-S2" becomes "esp32s2". The cast to unsigned char is needed because tolower is undefined
// for negative char values.
std::string normalised_chip(const std::string& chip) {
    std::string name;
    for (char c : chip) {
        if (c != '-') name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

// An empty image of the class for the chip and version the options ask for.
std::unique_ptr<BaseFirmwareImage> image_for(const Elf2ImageArgs& args, const std::string& chip) {
    if (chip == "esp8266") {
        if (args.version == "1") return std::make_unique<ESP8266ROMFirmwareImage>();
        if (args.version == "2") return std::make_unique<ESP8266V2FirmwareImage>();
        throw FatalError(fmt::sprintf("Unknown image version '%s'. Known versions: 1, 2", args.version));
    }

    std::unique_ptr<ESP32FirmwareImage> image;
    if (chip == "esp32") {
        image = std::make_unique<ESP32FirmwareImage>();
        // Set before the secure_pad_v2 test below, so "1" wins when both options are given.
        if (args.secure_pad) image->secure_pad = "1";
        // The range is checked on the int, since the cast below would turn 256 into 0.
        if (args.min_rev < 0 || args.min_rev > 3) {
            throw FatalError(fmt::sprintf("Minimum chip revision %d is out of range (0 to 3)", args.min_rev));
        }
        image->min_rev = static_cast<uint8_t>(args.min_rev);
    } else if (chip == "esp32s2") {
        image = std::make_unique<ESP32S2FirmwareImage>();
    } else if (chip == "esp32s3beta2") {
        image = std::make_unique<ESP32S3BETA2FirmwareImage>();
    } else if (chip == "esp32c3") {
        image = std::make_unique<ESP32C3FirmwareImage>();
    } else {
        throw FatalError(fmt::sprintf(
            "Unknown chip type '%s'. Known types: esp8266, esp32, esp32s2, esp32s3beta2, esp32c3", args.chip));
    }
    if (args.secure_pad_v2 && !image->secure_pad) image->secure_pad = "2";
    return image;
}

std::vector<uint8_t> read_whole_file(const std::string& filename) {
    std::ifstream file(filename, std::ios::binary);
    if (!file) throw FatalError(fmt::sprintf("Cannot open segment file %s", filename));
    Bytes data = read_rest(file);
    // Reading to the end normally leaves the stream's eof and fail bits set, so only bad() marks a
    // real read error.
    if (file.bad()) throw FatalError(fmt::sprintf("Cannot read segment file %s", filename));
    return data;
}

}  // namespace

void elf2image(const Elf2ImageArgs& args) {
    ELFFile e(args.input);
    std::string chip = normalised_chip(args.chip);
    if (chip == "auto") {
        say_printf("Creating image for ESP8266...");
        chip = "esp8266";
    }
    std::unique_ptr<BaseFirmwareImage> image = image_for(args, chip);

    image->entrypoint = e.entrypoint;
    image->segments.assign(e.sections.begin(), e.sections.end());
    image->flash_mode = code_of(FLASH_MODES, args.flash_mode, "flash mode");
    // Size and frequency share one byte: a size code of 0x20 with "80m" would give 0x2F.
    image->flash_size_freq = static_cast<uint8_t>(flash_size_code(image->rom_loader(), args.flash_size) +
                                                  code_of(FLASH_FREQUENCIES, args.flash_freq, "flash frequency"));
    if (args.elf_sha256_offset != 0) {
        image->elf_sha256 = e.sha256();
        image->elf_sha256_offset = args.elf_sha256_offset;
    }
    // If verify throws, save is not reached and no output is written.
    image->verify();

    std::string output = args.output.empty() ? image->default_output_name(args.input) : args.output;
    image->save(output);
}

void make_image(const MakeImageArgs& args) {
    if (args.segfile.empty()) throw FatalError("No segments specified");
    // Files and addresses are paired by index below, so equal lengths keep segaddr[i] in range.
    if (args.segfile.size() != args.segaddr.size()) {
        throw FatalError("Number of specified files does not match number of specified addresses");
    }
    ESP8266ROMFirmwareImage image;
    for (size_t i = 0; i < args.segfile.size(); ++i) {
        image.segments.emplace_back(args.segaddr[i], read_whole_file(args.segfile[i]));
    }
    image.entrypoint = args.entrypoint;
    image.save(args.output);
}

}  // namespace brennix
