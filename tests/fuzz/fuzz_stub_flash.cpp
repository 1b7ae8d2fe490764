// One image written through the host protocol onto the stub over NOR flash: the image,
// offset, block size and compression come from the input. The flash is 64 KB, room for
// the longest image (three full blocks and a bit), so that setting up and checking the
// flash costs little next to the writing.
#include "stub_flash_check.hpp"

namespace {
constexpr uint32_t SMALL_FLASH = 0x10000;
constexpr uint32_t MAX_LENGTH = 3 * STUB_MAX_BLOCK + 100;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::ScopedOutput quiet(platform::null_sink());
    fuzz::Input in(data, size);
    fuzz::StubSession session(in, SMALL_FLASH);
    bool compress = in.flag();
    int level = static_cast<int>(in.range(0, 9));
    uint32_t block_size = in.range(1, STUB_MAX_BLOCK);
    // Lengths spread over every scale (up to MAX_LENGTH >> 0..8), so that most runs are short
    // and block and sector edges still come up at every size.
    uint32_t length = in.range(0, MAX_LENGTH >> in.range(0, 8));
    uint32_t offset = in.range(0, SMALL_FLASH - length);
    fuzz::Image image{offset, fuzz::image_bytes(in, length)};
    session.write(image, block_size, compress, level);
    session.check({image});
    // The stub's digest of a stretch the input names, up to the whole flash.
    if (in.flag()) {
        uint32_t from = in.range(0, SMALL_FLASH);
        session.check_digest(from, in.range(0, SMALL_FLASH - from));
    }
    return 0;
}
