#pragma once
// The bootloader as the installer writes it: its header's flash settings (bytes 2 and 3) are
// the run's, and an appended SHA-256 digest is made anew for the new header.
#include "platform/digest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace test_support {

// Success when `written` is `image` with at most its header's flash settings changed and, when
// the last 32 bytes differ, those holding the SHA-256 of everything before them.
inline ::testing::AssertionResult is_written_bootloader(std::string_view written, std::string_view image) {
    if (written.size() != image.size())
        return ::testing::AssertionFailure() << written.size() << " bytes written for an image of " << image.size();
    if (written.substr(0, 2) != image.substr(0, 2)) return ::testing::AssertionFailure() << "the header's first bytes differ";
    if (image.size() < 36 + 4) {
        if (written.substr(4) == image.substr(4)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the image differs after its header";
    }
    const size_t body = image.size() - 32;
    if (written.substr(4, body - 4) != image.substr(4, body - 4))
        return ::testing::AssertionFailure() << "the image differs between its header and its last 32 bytes";
    if (written.substr(body) == image.substr(body)) return ::testing::AssertionSuccess();
    const auto digest = platform::sha256(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(written.data()), body));
    if (written.substr(body) == std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the last 32 bytes are neither the image's nor the SHA-256 of the written bytes";
}

}  // namespace test_support
