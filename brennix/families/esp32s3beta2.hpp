// ESP32-S3 beta 2 family.
#pragma once

#include "brennix/families/esp32.hpp"

namespace brennix {

class ESP32S3BETA2ROM : public ESP32ROM {
public:
    explicit ESP32S3BETA2ROM(PortArg port = std::string(DEFAULT_PORT), unsigned baud = ESP_ROM_BAUD,
                             bool trace_enabled = false, platform::Clock& clock = platform::real_clock());
    static const LoaderConstants& class_constants();

    std::string get_chip_description() override;
    std::vector<std::string> get_chip_features() override;
    unsigned get_crystal_freq() override;
    void override_vddsdio(std::string_view new_voltage) override;
    MacAddress read_mac() override;
    // Its eFuse layout is not known: nothing is read for the encryption checks or the pins.
    bool knows_flash_encryption_efuses() const override;
    bool is_flash_encryption_key_valid() override;
    std::optional<uint32_t> get_flash_crypt_config() override;
    bool get_encrypted_download_disabled() override;
    uint32_t efuse_flash_pins() override;

protected:
    ESP32S3BETA2ROM(FromRomLoader tag, ESPLoader& rom_loader);
};

}  // namespace brennix
