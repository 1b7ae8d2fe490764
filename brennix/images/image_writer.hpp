// The chip tool's image conversions: an ELF executable to a firmware image
// (elf2image) and raw binary files with load addresses to an ESP8266 version 1
// image (make_image).
//
// Both fail with FatalError (brennix/link/errors.hpp) on bad input and never leave
// a half-written output file behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brennix {

// Options of elf2image, one field per command-line option.
struct Elf2ImageArgs {
    std::string input;   // the ELF file
    std::string output;  // empty: the image class's default name for `input`
    // "auto" (taken as esp8266), "esp8266", "esp32", "esp32s2", "esp32s3beta2", "esp32c3".
    std::string chip = "auto";
    std::string version = "1";  // ESP8266 only: "1" or "2"
    int min_rev = 0;            // ESP32 only: 0 to 3
    bool secure_pad = false;    // ESP32 only
    bool secure_pad_v2 = false;  // every ESP32-class family
    uint32_t elf_sha256_offset = 0;  // 0: no digest of the ELF file is inserted
    std::string flash_mode = "qio";
    std::string flash_freq = "40m";
    std::string flash_size = "1MB";
};

// Options of make_image: the files in `segfile` are loaded at the addresses in
// `segaddr`, pair by pair; `output` is the base name of the two files written.
struct MakeImageArgs {
    std::string output;
    std::vector<std::string> segfile;
    std::vector<uint32_t> segaddr;
    uint32_t entrypoint = 0;
};

void elf2image(const Elf2ImageArgs& args);
void make_image(const MakeImageArgs& args);

}  // namespace brennix
