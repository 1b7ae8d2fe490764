// Reading flash back: the stub's streamed read with acknowledgements and a final digest.
#include <fmt/printf.h>

#include "brennix/link/esploader.hpp"
#include "brennix/link/wire.hpp"
#include "platform/digest.hpp"

namespace brennix {

Bytes ESPLoader::read_flash(uint32_t offset, uint32_t length, const ProgressFn& progress_fn) {
    if (!is_stub()) return read_flash_slow(offset, length, progress_fn);
    return read_flash_stream(offset, length, progress_fn);
}

Bytes ESPLoader::read_flash_stream(uint32_t offset, uint32_t length, const ProgressFn& progress_fn) {
    check_command("read flash", ESP_READ_FLASH,
                  wire::words({offset, length, FLASH_SECTOR_SIZE, READ_FLASH_MAX_IN_FLIGHT}));
    Bytes data;
    while (data.size() < length) {
        Bytes packet = read_with_standing_limit(STANDALONE_READ_TIMEOUT);
        data.insert(data.end(), packet.begin(), packet.end());
        // Only the packet that completes the read may be short; a short one earlier means bytes
        // were lost.
        if (data.size() < length && packet.size() < FLASH_SECTOR_SIZE) {
            throw FatalError(fmt::sprintf("Corrupt data, expected 0x%x bytes but received 0x%x bytes",
                                          FLASH_SECTOR_SIZE, packet.size()));
        }
        // Acknowledges the running total, not the packet: after two packets of 0x1000 bytes it
        // sends 0x2000.
        write(wire::words({static_cast<uint32_t>(data.size())}));
        if (progress_fn && (data.size() % 1024 == 0 || data.size() == length)) progress_fn(data.size(), length);
    }
    // Gives a zero-length read its one progress call, as the loop never runs for it.
    if (progress_fn) progress_fn(data.size(), length);
    // The loop also ends when the last packet overshoots, so the surplus is caught here, before
    // the digest is awaited.
    if (data.size() > length) throw FatalError("Read more than expected");

    Bytes digest = read_with_standing_limit(STANDALONE_READ_TIMEOUT);
    // The digest comes as 16 raw MD5 bytes in its own frame and has to match the whole of the data
    // before any is returned.
    if (digest.size() != 16) throw FatalError(fmt::sprintf("Expected digest, got: %s", platform::to_hex(digest, true)));
    std::string expected = platform::to_hex(digest, true);
    std::string computed = platform::to_hex(platform::md5(data), true);
    if (expected != computed) {
        throw FatalError(fmt::sprintf("Digest mismatch: expected %s, got %s", expected, computed));
    }
    return data;
}

}  // namespace brennix
