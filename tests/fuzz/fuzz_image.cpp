// The firmware image reader of every chip family.
#include <sstream>
#include <stdexcept>
#include <string>

#include "brennix/images/firmware_image.hpp"
#include "brennix/link/errors.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const CHIPS[] = {"esp8266", "esp32", "esp32s2", "esp32s3beta2", "esp32c3"};
    fuzz::Input in(data, size);
    const char* chip = CHIPS[in.byte() % 5];
    std::istringstream file(in.rest_text(), std::ios::binary);
    try {
        auto image = brennix::LoadFirmwareImage(chip, file);
        (void)image;
    } catch (const std::runtime_error&) {
        // A bad image is a FatalError, a file cut short a plain runtime_error; anything
        // else (out_of_range, length_error, bad_alloc) is a finding.
    }
    return 0;
}
