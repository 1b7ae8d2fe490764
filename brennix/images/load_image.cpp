/*
 * Chooses the image class for a stream and constructs it there, leaving the parsing to that
 * class's constructor. The chip name decides for the ESP32 families; other names fall through to
 * the first byte of the data, which tells the two ESP8266 formats apart. load_image_of_class skips
 * both tests and goes by an exact class name. Choosing by the first byte needs a seekable stream,
 * because that byte is read and then given back.
 */
#include "brennix/images/firmware_image.hpp"
#include "brennix/link/errors.hpp"
#include "brennix/images/stream_io.hpp"

#include <fmt/printf.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

namespace brennix {

namespace {

std::string normalised_chip_name(std::string_view chip) {
    std::string name;
    for (char c : chip) {
        if (c != '-') name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

}  // namespace

std::unique_ptr<BaseFirmwareImage> LoadFirmwareImage(std::string_view chip, std::istream& load_file) {
    std::string name = normalised_chip_name(chip);
    if (name == "esp32") return std::make_unique<ESP32FirmwareImage>(load_file);
    if (name == "esp32s2") return std::make_unique<ESP32S2FirmwareImage>(load_file);
    // Only hyphens are dropped from the name, so the form with brackets needs its own test:
    // "ESP32-S3(beta2)" arrives here as "esp32s3(beta2)".
    if (name == "esp32s3beta2" || name == "esp32s3(beta2)") {
        return std::make_unique<ESP32S3BETA2FirmwareImage>(load_file);
    }
    if (name == "esp32c3") return std::make_unique<ESP32C3FirmwareImage>(load_file);

    // The image may begin partway into the stream, so the position to return to is noted rather
    // than taken as 0.
    uint64_t start = stream_position(load_file);
    Bytes magic = read_up_to(load_file, 1);
    if (magic.empty()) throw std::runtime_error("The image file is empty");
    // Without this step back the constructor would miss the magic byte and read its header one
    // byte late.
    seek_stream(load_file, start);
    if (magic[0] == ESP_IMAGE_MAGIC) return std::make_unique<ESP8266ROMFirmwareImage>(load_file);
    if (magic[0] == ESP8266V2FirmwareImage::IMAGE_V2_MAGIC) return std::make_unique<ESP8266V2FirmwareImage>(load_file);
    throw FatalError(fmt::sprintf("Invalid image magic number: %d", magic[0]));
}

std::unique_ptr<BaseFirmwareImage> load_image_of_class(std::string_view class_name, std::istream& load_file) {
    if (class_name == "ESP8266ROMFirmwareImage" || class_name == "ESPFirmwareImage") {
        return std::make_unique<ESP8266ROMFirmwareImage>(load_file);
    }
    if (class_name == "ESP8266V2FirmwareImage" || class_name == "OTAFirmwareImage") {
        return std::make_unique<ESP8266V2FirmwareImage>(load_file);
    }
    if (class_name == "ESP32FirmwareImage") return std::make_unique<ESP32FirmwareImage>(load_file);
    if (class_name == "ESP32S2FirmwareImage") return std::make_unique<ESP32S2FirmwareImage>(load_file);
    if (class_name == "ESP32S3BETA2FirmwareImage") return std::make_unique<ESP32S3BETA2FirmwareImage>(load_file);
    if (class_name == "ESP32C3FirmwareImage") return std::make_unique<ESP32C3FirmwareImage>(load_file);
    throw std::invalid_argument(fmt::format("Unknown firmware image type {}", class_name));
}

// The returned image outlives `file`, so the image constructors have to take all they need from
// the stream before they return.
std::unique_ptr<BaseFirmwareImage> LoadFirmwareImage(std::string_view chip, const std::string& filename) {
    std::ifstream file(filename, std::ios::binary);
    if (!file) throw std::runtime_error(fmt::sprintf("Cannot open image file %s", filename));
    return LoadFirmwareImage(chip, file);  // the file closes when it goes out of scope, on every path
}

}  // namespace brennix
