// Release packages: a ZIP archive with a "release.json" manifest and the images to write.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "flasher/errors.hpp"
#include "flasher/options.hpp"
#include "platform/http.hpp"
#include "platform/serial.hpp"
#include "platform/zip.hpp"

namespace flasher {

// One image to write: its flash offset, its whole content and its name in the manifest.
struct PackageEntry {
    uint32_t offset = 0;
    platform::Bytes image;
    std::string name;
};

// What the flashing run takes from a package.
struct ReleasePackage {
    std::vector<PackageEntry> addr_filename;  // in manifest order
    size_t firmware_index = 0;                // the application firmware among them
    std::string flash_mode;                   // "qio", "qout", "dio" or "dout"
    std::string flash_freq;                   // "40m", "26m", "20m" or "80m"
    std::string version;                      // the manifest's "version", as written in the version line

    const PackageEntry& firmware() const { return addr_filename.at(firmware_index); }
};

struct FirmwareInfo {
    std::string flash_mode;
    std::string flash_freq;
};

// True for a text that starts with an http(s) URL by HTTP_REGEX; never for a stream.
bool is_url(const PackageSource& source);
bool is_url(const std::string& text);

// The package's bytes as a stream at its start: a stream is rewound, a URL fetched whole,
// anything else opened as a file.
std::shared_ptr<std::istream> open_downloadable_binary(const PackageSource& source);
// Packages are a few megabytes; a stalled server is given up after 30 s without data.
inline const platform::HttpOptions PACKAGE_HTTP_OPTIONS{10.0, 30.0};
// Fetches `url` whole (the URL branch of open_downloadable_binary, for any URL). A body
// beyond `max_size` bytes is refused as soon as it gets there.
std::shared_ptr<std::istream> open_url_binary(const std::string& url,
                                              const platform::HttpOptions& http = PACKAGE_HTTP_OPTIONS,
                                              uint64_t max_size = MAX_PACKAGE_SIZE);

// The whole content of the package file at `path`, read into one buffer of its size.
platform::Bytes read_package_file(const std::string& path);
// The whole body at `url` (as open_url_binary, without the stream around it).
platform::Bytes fetch_package(const std::string& url, const platform::HttpOptions& http = PACKAGE_HTTP_OPTIONS,
                              uint64_t max_size = MAX_PACKAGE_SIZE);

// The failure for a package file or download beyond `max_size` bytes.
PackageFormatError package_too_large(uint64_t max_size);

// The whole content of member `name`.
platform::Bytes open_binary_from_zip(const platform::ZipArchive& archive, const std::string& name);

// The flash mode and frequency names from a firmware image's header. The stream is left at
// its start.
FirmwareInfo read_firmware_info(std::istream& image);
FirmwareInfo read_firmware_info(std::span<const uint8_t> image);

// Opens and reads a package, writing its file and version lines.
ReleasePackage read_release_package(const PackageSource& source);
// The same for a package's whole bytes (a file read or a download).
ReleasePackage read_release_package(platform::Bytes bytes);
// The same for a package already opened as a stream.
ReleasePackage read_release_package(std::istream& package);

}  // namespace flasher
