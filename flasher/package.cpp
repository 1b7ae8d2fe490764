// Reading a release package: manifest, images, version lines and the firmware header.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <nlohmann/json.hpp>

#include "flasher/const.hpp"
#include "flasher/errors.hpp"
#include "flasher/package.hpp"
#include "platform/json.hpp"
#include "platform/output.hpp"
#include "platform/visible_text.hpp"

namespace flasher {
namespace {

using nlohmann::json;

const char* const FLASH_MODES[] = {"qio", "qout", "dio", "dout"};

const char* flash_freq_name(uint8_t code) {
    switch (code) {
        case 0x0: return "40m";
        case 0x1: return "26m";
        case 0x2: return "20m";
        case 0xF: return "80m";
        default: return nullptr;
    }
}

// Hexadecimal digits with or without "0x", as a 32-bit flash offset.
uint32_t parse_offset(const json& value, const std::string& filename) {
    auto bad = [&] {
        return PackageFormatError(fmt::format("Invalid offset {} for '{}' in {}: expected hexadecimal text",
                                              platform::visible_text(value.dump()), filename, VARNIX_RELEASE_INFO));
    };
    if (!value.is_string()) throw bad();
    std::string text = value.get<std::string>();
    auto first = text.find_first_not_of(" \t");
    auto last = text.find_last_not_of(" \t");
    text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); })) {
        throw bad();
    }
    text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
    if (text.size() > 8) {
        throw PackageFormatError(fmt::format("Offset {} for '{}' lies beyond the 32-bit address range",
                                             platform::visible_text(value.dump()), filename));
    }
    return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
}

// The manifest value of `key`, JSON null counting as absent.
const json* field(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A version line's value, shown as text: the package's control characters are written out,
// so that a manifest cannot write lines or colours of its own.
std::string version_text(const json& manifest, const char* key) {
    const json* value = field(manifest, key);
    if (!value) return "";
    return platform::visible_text(value->is_string() ? value->get<std::string>() : value->dump());
}

bool is_firmware_name(const std::string& name) {
    std::string stem = name.substr(0, name.find('.'));
    std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::tolower(c); });
    return stem == FIRMWARE_STEM;
}

// Reads member `name` whole, unless it would take the package's images past their bound.
platform::Bytes read_member(const platform::ZipArchive& archive, const std::string& name, uint64_t& total) {
    uint64_t size = 0;
    try {
        size = archive.size(name);
    } catch (const platform::ZipError& e) {
        throw PackageFormatError(e.what());
    }
    if (size > MAX_IMAGE_SIZE) {
        throw PackageFormatError(fmt::format("'{}' in the package unpacks to {} bytes: no image can be larger than "
                                             "the largest flash, {} bytes",
                                             platform::visible_text(name), size, MAX_IMAGE_SIZE));
    }
    if (total + size > MAX_PACKAGE_IMAGES_SIZE) {
        throw PackageFormatError(fmt::format("The images of the package come to more than {} bytes: more than twice "
                                             "the largest flash",
                                             MAX_PACKAGE_IMAGES_SIZE));
    }
    total += size;
    return open_binary_from_zip(archive, name);
}

json read_manifest(const platform::ZipArchive& archive, uint64_t& total) {
    platform::Bytes raw = read_member(archive, VARNIX_RELEASE_INFO, total);
    json manifest;
    try {
        manifest = platform::parse_json(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    } catch (const std::exception& e) {
        throw PackageFormatError(fmt::format("{} is not valid JSON: {}", VARNIX_RELEASE_INFO, platform::visible_text(e.what())));
    }
    if (!manifest.is_object()) throw PackageFormatError(fmt::format("{} is not a JSON object", VARNIX_RELEASE_INFO));
    if (manifest.contains("files") && !manifest["files"].is_array()) {
        throw PackageFormatError(fmt::format("\"files\" in {} is not a list", VARNIX_RELEASE_INFO));
    }
    return manifest;
}

// Reads every entry of "files", writing one line per entry. Returns the firmware entry's index.
std::optional<size_t> read_entries(const platform::ZipArchive& archive, const json& manifest,
                                   std::vector<PackageEntry>& entries, uint64_t& total) {
    std::optional<size_t> firmware;
    if (!manifest.contains("files")) return firmware;
    for (const json& element : manifest["files"]) {
        if (!element.is_object()) {
            throw PackageFormatError(fmt::format("An entry of \"files\" in {} is not an object", VARNIX_RELEASE_INFO));
        }
        const json* filename = field(element, "filename");
        const json* offset = field(element, "offset");
        if (!filename || !offset) throw QuorvinflasherError("Invalid release info. Missing mandatory file attributes!");
        if (!filename->is_string()) {
            throw PackageFormatError(
                fmt::format("Invalid file name {} in {}", platform::visible_text(filename->dump()), VARNIX_RELEASE_INFO));
        }
        PackageEntry entry;
        const std::string member = filename->get<std::string>();
        // From here on the name is only shown (in this line and in every later message).
        entry.name = platform::visible_text(member);
        entry.image = read_member(archive, member, total);
        entry.offset = parse_offset(*offset, entry.name);
        entries.push_back(std::move(entry));
        if (is_firmware_name(entries.back().name)) firmware = entries.size() - 1;
        say("File {}: {}, Offset: 0x{:04X}", entries.size(), entries.back().name, entries.back().offset);
    }
    return firmware;
}

// The whole stream, up to the bound on a package's size.
platform::Bytes read_bounded(std::istream& in) {
    platform::Bytes bytes;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        if (bytes.size() + static_cast<uint64_t>(in.gcount()) > MAX_PACKAGE_SIZE) {
            throw package_too_large(MAX_PACKAGE_SIZE);
        }
        bytes.insert(bytes.end(), buffer, buffer + in.gcount());
    }
    return bytes;
}

// Every image is written after an erase of the sectors it covers, so two images that meet
// in one sector cannot both survive: the later erase wipes part of the earlier image.
void check_sectors_apart(const std::vector<PackageEntry>& entries) {
    struct Span {
        uint64_t first, last;  // sectors
        const PackageEntry* entry;
    };
    std::vector<Span> spans;
    for (const PackageEntry& e : entries) {
        if (e.image.empty()) continue;  // written as nothing
        uint64_t end = uint64_t{e.offset} + e.image.size();
        spans.push_back({e.offset / FLASH_SECTOR_SIZE, (end - 1) / FLASH_SECTOR_SIZE, &e});
    }
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
    for (size_t i = 1; i < spans.size(); ++i) {
        const Span& before = spans[i - 1];
        const Span& after = spans[i];
        if (after.first > before.last) continue;
        auto range = [](const PackageEntry& e) {
            return fmt::format("'{}' (0x{:X}-0x{:X})", e.name, e.offset, uint64_t{e.offset} + e.image.size());
        };
        throw PackageFormatError(fmt::format(
            "Images {} and {} share the flash sector at 0x{:X}: writing one would erase part of the other",
            range(*before.entry), range(*after.entry), after.first * FLASH_SECTOR_SIZE));
    }
}

}  // namespace

PackageFormatError package_too_large(uint64_t max_size) {
    return PackageFormatError(fmt::format("The package is larger than {} bytes: too large for a release package",
                                          max_size));
}

platform::Bytes open_binary_from_zip(const platform::ZipArchive& archive, const std::string& name) {
    try {
        return archive.read(name);
    } catch (const platform::ZipUnsupported& e) {
        throw PackageFormatError(e.what());  // not damaged: written in a way this reader does not take
    } catch (const platform::ZipError& e) {
        if (!archive.contains(name)) throw PackageFormatError(e.what());
        throw PackageFormatError(fmt::format("The package is damaged: {}", e.what()));
    }
}

FirmwareInfo read_firmware_info(std::span<const uint8_t> image) {
    if (image.size() < 4) {
        throw PackageFormatError(fmt::format("The firmware binary is too short to hold an image header ({} bytes)",
                                             image.size()));
    }
    if (image[0] != ESP_IMAGE_MAGIC) {
        throw QuorvinflasherError(fmt::format("The firmware binary is invalid (magic byte={:02X}, should be {:02X})",
                                              image[0], ESP_IMAGE_MAGIC));
    }
    uint8_t mode = image[2];
    uint8_t freq = image[3] & 0x0F;
    // Names for every code are needed before the chip is touched: the write needs a named mode.
    if (mode >= std::size(FLASH_MODES)) {
        throw QuorvinflasherError(fmt::format("The firmware binary has an unknown flash mode (code {:02X})", mode));
    }
    if (!flash_freq_name(freq)) {
        throw QuorvinflasherError(fmt::format("The firmware binary has an unknown flash frequency (code {:X})", freq));
    }
    return {FLASH_MODES[mode], flash_freq_name(freq)};
}

FirmwareInfo read_firmware_info(std::istream& image) {
    image.clear();
    image.seekg(0);
    char header[4] = {};
    image.read(header, sizeof header);
    size_t got = static_cast<size_t>(image.gcount());
    image.clear();
    image.seekg(0);
    return read_firmware_info(std::span(reinterpret_cast<const uint8_t*>(header), got));
}

// The archive's bytes go once its members are out.
ReleasePackage read_release_package(platform::Bytes bytes) {
    std::optional<platform::ZipArchive> archive;
    try {
        archive.emplace(std::move(bytes));
    } catch (const platform::ZipError& e) {
        throw PackageFormatError(e.what());
    }
    uint64_t total = 0;
    json manifest = read_manifest(*archive, total);

    ReleasePackage result;
    std::optional<size_t> firmware = read_entries(*archive, manifest, result.addr_filename, total);
    archive.reset();

    result.version = version_text(manifest, "version");
    say("Varnix Version: {}", result.version);
    say("Version Date: {}", version_text(manifest, "version_date"));
    say("Git Commit: {}", version_text(manifest, "git_commit"));
    if (!firmware) throw QuorvinflasherError("Invalid release info. Missing firmware file!");

    result.firmware_index = *firmware;
    FirmwareInfo info = read_firmware_info(result.firmware().image);
    result.flash_mode = info.flash_mode;
    result.flash_freq = info.flash_freq;
    check_sectors_apart(result.addr_filename);
    return result;
}

ReleasePackage read_release_package(std::istream& package) {
    package.clear();
    package.seekg(0);
    platform::Bytes bytes;
    package.seekg(0, std::ios::end);
    std::streamoff size = package.tellg();
    package.seekg(0);
    if (size > 0 && package.good()) {
        // One bulk read where the stream knows its size.
        if (static_cast<uint64_t>(size) > MAX_PACKAGE_SIZE) throw package_too_large(MAX_PACKAGE_SIZE);
        bytes.resize(static_cast<size_t>(size));
        package.read(reinterpret_cast<char*>(bytes.data()), size);
        bytes.resize(static_cast<size_t>(package.gcount()));
    }
    if (!package.good() || size <= 0) {
        package.clear();
        package.seekg(0);
        bytes = read_bounded(package);
    }
    return read_release_package(std::move(bytes));
}

ReleasePackage read_release_package(const PackageSource& source) {
    // A file or a download is read straight into the buffer the archive keeps: one copy of
    // the package in memory, gone once its images are out.
    if (const auto* text = std::get_if<std::string>(&source))
        return read_release_package(is_url(*text) ? fetch_package(*text) : read_package_file(*text));
    auto stream = open_downloadable_binary(source);
    return read_release_package(*stream);
}

}  // namespace flasher
