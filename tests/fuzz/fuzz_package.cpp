// The release package reader: ZIP archive, manifest, images and the firmware header.
#include <memory>
#include <sstream>
#include <string>

#include "flasher/errors.hpp"
#include "flasher/package.hpp"
#include "platform/output.hpp"
#include "platform/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::ScopedOutput quiet(platform::null_sink());
    std::istringstream package(std::string(reinterpret_cast<const char*>(data), size), std::ios::binary);
    // Every other failure (a library's own exception, bad_alloc) is a finding.
    try {
        flasher::ReleasePackage result = flasher::read_release_package(package);
        (void)result.firmware();
    } catch (const flasher::QuorvinflasherError&) {
    } catch (const flasher::PackageFormatError&) {
    } catch (const platform::ZipError&) {
    }
    return 0;
}
