// One image written through the host protocol onto the stub over NOR flash: the image,
// offset, block size and compression come from the input.
#include "stub_flash_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::ScopedOutput quiet(platform::null_sink());
    fuzz::Input in(data, size);
    fuzz::StubSession session(in);
    bool compress = in.flag();
    int level = static_cast<int>(in.range(0, 9));
    uint32_t block_size = in.range(1, STUB_MAX_BLOCK);
    uint32_t length = in.range(0, 3 * STUB_MAX_BLOCK + 100);
    uint32_t offset = in.range(0, fuzz::FLASH_SIZE - length);
    fuzz::Image image{offset, fuzz::image_bytes(in, length)};
    session.write(image, block_size, compress, level);
    session.check({image});
    return 0;
}
