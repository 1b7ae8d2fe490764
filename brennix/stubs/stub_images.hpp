// The flasher stub images carried in the program, one per chip family.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace brennix {

// A program to load into the chip's RAM: two segments and an entry point.
struct StubImage {
    std::vector<uint8_t> text;
    uint32_t text_start = 0;
    uint32_t entry = 0;
    std::vector<uint8_t> data;  // may be empty: then only `text` is loaded
    uint32_t data_start = 0;
    // End of the RAM the running stub uses from data_start on (its data, cleared data, state
    // and stack): a RAM download there is refused by the stub. 0: not known.
    uint32_t ram_end = 0;
};

enum class StubFamily { ESP8266, ESP32, ESP32S2, ESP32S3BETA2, ESP32C3 };

// The decoded stub image of `family`. Decoded once, on first use, from its stored form.
const StubImage& stub_image(StubFamily family);

}  // namespace brennix
