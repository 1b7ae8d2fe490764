// The installer's constants: version, catalog location, package file names, URL pattern.
#pragma once

#include <cstdint>

namespace flasher {

inline constexpr const char* VERSION = "1.3.0";

// The catalog server; the platform list sits at "/firmware/platforms.json" under it.
inline constexpr const char* VARNIX_BASE_URL = "https://varnix.io";
inline constexpr const char* VARNIX_PLATFORMS_URL = "https://varnix.io/firmware/platforms.json";

// The manifest member of a release package.
inline constexpr const char* VARNIX_RELEASE_INFO = "release.json";
// A manifest entry whose name, up to its first dot and in lower case, is this is the
// application firmware.
inline constexpr const char* FIRMWARE_STEM = "firmware";

// Tells a URL from a file path (ECMAScript dialect, matched at the start of the text).
inline constexpr const char* HTTP_REGEX =
    R"(https?://(www\.)?[-a-zA-Z0-9@:%._+~#=]{2,256}\.[a-z]{2,6}\b([-a-zA-Z0-9@:%_+.~#?&/=]*))";

// First byte of every firmware image.
inline constexpr uint8_t ESP_IMAGE_MAGIC = 0xE9;

// Bounds on what a package may hold, checked before anything is allocated for it. No chip
// this installer writes has more than 16 MB of flash, so no image can be larger; all images
// of one package together may come to twice that; a package file or download beyond the
// last bound is not a release package.
inline constexpr uint64_t MAX_IMAGE_SIZE = 16u << 20;
inline constexpr uint64_t MAX_PACKAGE_IMAGES_SIZE = 2 * MAX_IMAGE_SIZE;
inline constexpr uint64_t MAX_PACKAGE_SIZE = 64u << 20;

// Flash is erased in sectors of this size: two images in one sector cannot both be written.
inline constexpr uint32_t FLASH_SECTOR_SIZE = 0x1000;

inline constexpr int DEFAULT_UPLOAD_BAUD_RATE = 460800;
inline constexpr int ROM_BAUD_RATE = 115200;
// The board's serial log runs at this rate.
inline constexpr int LOG_BAUD_RATE = 921600;

}  // namespace flasher
