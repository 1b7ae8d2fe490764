/*
 * Patches the flash parameters into a copy of every entry first, so that the digests cover the
 * bytes that would be written, then walks each image piece by piece. The chip hashes its flash
 * range, the host hashes the same range of the image, and pieces that differ are gathered as
 * entries.
 */
#include "flasher/changed_pieces.hpp"

#include <algorithm>
#include <cctype>
#include <span>

#include "brennix/flash/flash_ops.hpp"
#include "brennix/link/errors.hpp"
#include "brennix/link/esploader.hpp"
#include "platform/digest.hpp"
#include "platform/output.hpp"

namespace flasher {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::vector<PackageEntry> changed_pieces(brennix::ESPLoader& esp, const brennix::FlashArgs& args,
                                         const std::vector<PackageEntry>& entries) {
    std::vector<PackageEntry> patched;
    for (const PackageEntry& entry : entries)
        patched.push_back({entry.offset, brennix::_update_image_flash_params(esp, entry.offset, args, entry.image),
                           entry.name});

    std::vector<PackageEntry> changed;
    for (const PackageEntry& entry : patched) {
        const platform::Bytes& image = entry.image;
        // Widened to 64 bits so that an image ending at the top of the 32-bit range does not wrap
        // to 0.
        const uint64_t end = uint64_t{entry.offset} + image.size();
        bool joining = false;  // the last piece of this image went into changed.back()
        for (uint64_t at = entry.offset; at < end;) {
            // An image at 0x1000 of 0x18000 bytes gives 0x1000..0xffff, then 0x10000..0x18fff.
            const uint64_t piece_end = std::min(end, (at / COMPARED_PIECE_SIZE + 1) * COMPARED_PIECE_SIZE);
            std::span<const uint8_t> piece(image.data() + (at - entry.offset), piece_end - at);
            std::string flash_md5;
            try {
                flash_md5 = esp.flash_md5sum(static_cast<uint32_t>(at), static_cast<uint32_t>(piece.size()));
            } catch (const brennix::NotImplementedInROMError&) {
                // Drops what was gathered so far and returns the full patched images.
                return patched;  // no digests from this chip: everything is written
            }
            if (lower(flash_md5) == platform::to_hex(platform::md5(piece))) {
                say("Skipping 0x{:08x}..0x{:08x}: unchanged", at, piece_end - 1);
                joining = false;
            } else if (joining) {
                // Pieces follow each other without a gap, so the entry's offset stays right.
                changed.back().image.insert(changed.back().image.end(), piece.begin(), piece.end());
            } else {
                changed.push_back({static_cast<uint32_t>(at), platform::Bytes(piece.begin(), piece.end()), entry.name});
                joining = true;
            }
            at = piece_end;
        }
    }
    return changed;
}

}  // namespace flasher
