// The families as data: the detection table and construction by family.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "brennix/link/esploader.hpp"

namespace brennix {

// Makes a ROM loader of one family (the family's constructor).
using RomLoaderFactory = std::unique_ptr<ESPLoader> (*)(ESPLoader::PortArg port, unsigned baud,
                                                        bool trace_enabled, platform::Clock& clock);

struct FamilyEntry {
    ChipFamily family;
    const LoaderConstants& (*constants)();
    RomLoaderFactory make_rom_loader;
};

// ESP8266, ESP32, ESP32-S2, ESP32-S3 beta 2, ESP32-C3: the detection order.
std::span<const FamilyEntry> rom_families();

// The family whose CHIP_DETECT_MAGIC_VALUE is `magic`, searched in table order.
const FamilyEntry* family_by_magic(uint32_t magic);
const FamilyEntry& family_entry(ChipFamily family);
// Class-level constants of a family's ROM type (for code without a loader object).
const LoaderConstants& family_constants(ChipFamily family);

// True when `loader` is an ESP32ROM or of a type derived from it.
bool is_esp32_class(const ESPLoader& loader);
// ROMs of ESP32-S2, ESP32-S3 beta 2 and ESP32-C3: flash-begin carries a fifth word.
bool rom_flash_begin_has_encrypt_word(const ESPLoader& loader);
// ROMs of ESP32-S2, ESP32-S3 beta 2 and ESP32-C3: they answer ESP_GET_SECURITY_INFO.
bool rom_answers_security_info(const ESPLoader& loader);
// ROMs of ESP32-S2 and ESP32-C3: encrypted blocks travel as plain flash data.
bool rom_encrypts_plain_flash_data(const ESPLoader& loader);

}  // namespace brennix
