// Several images, each in sectors of its own, written one after another through the host
// protocol onto the stub over NOR flash; all of them checked at the end, so that writing
// one image can be seen damaging another. The flash is 64 KB and image lengths are drawn at
// every scale (most short, two full blocks still reachable): writing, digesting and reading
// back 256 KB for every input had held a run to under a hundred inputs a second.
#include <algorithm>

#include "stub_flash_check.hpp"

namespace {
constexpr uint32_t SMALL_FLASH = 0x10000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::ScopedOutput quiet(platform::null_sink());
    fuzz::Input in(data, size);
    fuzz::StubSession session(in, SMALL_FLASH);
    std::vector<fuzz::Image> images;
    uint32_t next_free = 0;  // first sector no earlier image uses
    int count = static_cast<int>(in.range(2, 5));
    for (int i = 0; i < count && next_free < SMALL_FLASH; ++i) {
        uint32_t gap = in.range(0, 3) * fuzz::SECTOR;
        uint32_t start = std::min(next_free + gap, SMALL_FLASH);
        uint32_t offset = std::min(start + in.range(0, fuzz::SECTOR - 1), SMALL_FLASH);
        uint32_t length = std::min(in.range(0, (2 * STUB_MAX_BLOCK) >> in.range(0, 8)), SMALL_FLASH - offset);
        images.push_back({offset, fuzz::image_bytes(in, length)});
        next_free = fuzz::sector_ceil(uint64_t{offset} + std::max<uint32_t>(length, 1));
    }
    // Written in any order: the input may shuffle them.
    for (size_t i = images.size(); i > 1; --i) std::swap(images[i - 1], images[in.range(0, static_cast<uint32_t>(i - 1))]);
    for (const fuzz::Image& image : images) {
        session.write(image, in.range(1, STUB_MAX_BLOCK), in.flag(), static_cast<int>(in.range(0, 9)));
    }
    session.check(images);
    // The stub's digest of a stretch across the whole flash matches the model's.
    session.check_digest(0, SMALL_FLASH);
    return 0;
}
