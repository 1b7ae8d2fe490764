// ESP32-C3 family.
#pragma once

#include "brennix/families/esp32.hpp"

namespace brennix {

class ESP32C3ROM : public ESP32ROM {
public:
    explicit ESP32C3ROM(PortArg port = std::string(DEFAULT_PORT), unsigned baud = ESP_ROM_BAUD,
                        bool trace_enabled = false, platform::Clock& clock = platform::real_clock());
    static const LoaderConstants& class_constants();

    unsigned get_pkg_version() override;
    std::string get_chip_description() override;
    std::vector<std::string> get_chip_features() override;
    unsigned get_crystal_freq() override;
    void override_vddsdio(std::string_view new_voltage) override;
    MacAddress read_mac() override;
    // The ESP32-S2's key-purpose layout at the C3's own eFuse controller; no crypt config.
    bool is_flash_encryption_key_valid() override;
    std::optional<uint32_t> get_flash_crypt_config() override;
    // The pins live in a layout not read here: 0.
    uint32_t efuse_flash_pins() override;

protected:
    ESP32C3ROM(FromRomLoader tag, ESPLoader& rom_loader);
};

}  // namespace brennix
