// The family table: detection order, construction by family, family-class checks.
#include "brennix/families/registry.hpp"

#include "brennix/families/stub_loaders.hpp"

namespace brennix {
namespace {

// One instantiation per family gives all the constructors the same signature, so FAMILIES can
// store them as plain function pointers.
template <typename Rom>
std::unique_ptr<ESPLoader> make_rom(ESPLoader::PortArg port, unsigned baud, bool trace_enabled,
                                    platform::Clock& clock) {
    return std::make_unique<Rom>(std::move(port), baud, trace_enabled, clock);
}

// Order matters, as family_by_magic returns the first match. The constants are kept as function
// pointers, so they are fetched at lookup and not while the table is initialised.
const FamilyEntry FAMILIES[] = {
    {ChipFamily::ESP8266, &ESP8266ROM::class_constants, &make_rom<ESP8266ROM>},
    {ChipFamily::ESP32, &ESP32ROM::class_constants, &make_rom<ESP32ROM>},
    {ChipFamily::ESP32S2, &ESP32S2ROM::class_constants, &make_rom<ESP32S2ROM>},
    {ChipFamily::ESP32S3BETA2, &ESP32S3BETA2ROM::class_constants, &make_rom<ESP32S3BETA2ROM>},
    {ChipFamily::ESP32C3, &ESP32C3ROM::class_constants, &make_rom<ESP32C3ROM>},
};

}  // namespace

std::span<const FamilyEntry> rom_families() { return FAMILIES; }

// An unknown magic value gives nullptr, which the caller must test; family_entry throws instead,
// since a ChipFamily without a row is a programming error.
const FamilyEntry* family_by_magic(uint32_t magic) {
    for (const FamilyEntry& entry : FAMILIES) {
        if (entry.constants().answers_detect_magic(magic)) return &entry;
    }
    return nullptr;
}

const FamilyEntry& family_entry(ChipFamily family) {
    for (const FamilyEntry& entry : FAMILIES) {
        if (entry.family == family) return entry;
    }
    throw std::invalid_argument("no chip family entry for this family");
}

const LoaderConstants& family_constants(ChipFamily family) { return family_entry(family).constants(); }

bool is_esp32_class(const ESPLoader& loader) { return dynamic_cast<const ESP32ROM*>(&loader) != nullptr; }

// Stub loaders derive from their ROM classes, so an ESP32S2StubLoader gives true here as well.
// Code that means the ROM alone must also ask is_stub().
bool rom_flash_begin_has_encrypt_word(const ESPLoader& loader) {
    return dynamic_cast<const ESP32S2ROM*>(&loader) || dynamic_cast<const ESP32S3BETA2ROM*>(&loader) ||
           dynamic_cast<const ESP32C3ROM*>(&loader);
}

bool rom_answers_security_info(const ESPLoader& loader) {
    // The same three newer ROMs.
    return rom_flash_begin_has_encrypt_word(loader);
}

// ESP32S3BETA2ROM is left out here, so this test cannot share the three-family one above.
bool rom_encrypts_plain_flash_data(const ESPLoader& loader) {
    return dynamic_cast<const ESP32S2ROM*>(&loader) || dynamic_cast<const ESP32C3ROM*>(&loader);
}

}  // namespace brennix
