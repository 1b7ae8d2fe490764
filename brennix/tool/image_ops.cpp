// Operations on image files: the header dump, the conversions and the version.
#include <fmt/format.h>
#include <fmt/printf.h>

#include "brennix/images/firmware_image.hpp"
#include "brennix/images/image_writer.hpp"
#include "brennix/tool/operations.hpp"
#include "platform/digest.hpp"
#include "platform/output.hpp"


namespace brennix::tool {

// Reads the file in the format of args.chip and needs no connection. A wrong checksum or hash is
// only reported in the output; it does not make the operation fail.
void image_info(ToolArgs& args) {
    std::unique_ptr<BaseFirmwareImage> image = LoadFirmwareImage(args.chip, args.filename);
    say_printf("Image version: %d", image->version);
    // Zero stands for an entry point that was not set.
    if (image->entrypoint != 0) {
        say_printf("Entry point: %08x", image->entrypoint);
    } else {
        say_printf("Entry point not set");
    }
    say_printf("%d segments", image->segments.size());
    say_printf("");
    const auto& memory_map = image->rom_loader().MEMORY_MAP;
    int number = 1;
    for (const ImageSegment& segment : image->segments) {
        std::vector<std::string_view> names;
        for (const MemoryRegion& region : memory_map) {
            // The region's end is exclusive, and only the segment's start address is looked up.
            // Regions may overlap, so several names can be listed; without a match the brackets
            // stay empty.
            if (region.start <= segment.addr && segment.addr < region.end) names.push_back(region.name);
        }
        say_printf("Segment %d: %s [%s]", number++, segment.to_string(), fmt::format("{}", fmt::join(names, ", ")));
    }
    uint8_t calculated = image->calculate_checksum();
    say_printf("Checksum: %02x (%s)", image->checksum,
               image->checksum == calculated ? std::string("valid") : fmt::sprintf("invalid - calculated %02x", calculated));
    // The cast gives null for images that are not of the ESP32 kind, and these get no hash line,
    // nor do ESP32 images without an appended digest.
    if (auto* esp32_image = dynamic_cast<ESP32FirmwareImage*>(image.get()); esp32_image && esp32_image->append_digest) {
        std::string calc = esp32_image->calc_digest ? platform::to_hex(*esp32_image->calc_digest) : "";
        // Both digests must be present before they are dereferenced; if either is missing the
        // result is "invalid". The four-iterator std::equal compares lengths as well as contents.
        bool valid = esp32_image->calc_digest && esp32_image->stored_digest &&
                     std::equal(esp32_image->stored_digest->begin(), esp32_image->stored_digest->end(),
                                esp32_image->calc_digest->begin(), esp32_image->calc_digest->end());
        say_printf("Validation Hash: %s", fmt::sprintf("%s (%s)", calc, valid ? "valid" : "invalid"));
    }
}

void version(ToolArgs& /*args*/) { say_printf("%s", VERSION); }

// Copies the command-line fields into the library's own record, so a new elf2image option has to
// be added here too before it has an effect.
void elf2image(ToolArgs& args) {
    Elf2ImageArgs e;
    e.input = args.input;
    e.output = args.output;
    e.chip = args.chip;
    e.version = args.version;
    e.min_rev = args.min_rev;
    e.secure_pad = args.secure_pad;
    e.secure_pad_v2 = args.secure_pad_v2;
    // An omitted offset is handed on as 0.
    e.elf_sha256_offset = args.elf_sha256_offset.value_or(0);
    e.flash_mode = args.flash.flash_mode;
    e.flash_freq = args.flash.flash_freq;
    e.flash_size = args.flash.flash_size;
    brennix::elf2image(e);
}

// The file and address lists are copied in command-line order, which preserves their matching by
// position.
void make_image(ToolArgs& args) {
    MakeImageArgs m;
    m.output = args.output;
    m.segfile = args.segfile;
    m.segaddr = args.segaddr;
    m.entrypoint = args.entrypoint;
    brennix::make_image(m);
}

}  // namespace brennix::tool
