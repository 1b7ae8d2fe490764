// ESP8266 / ESP8285 family.
#pragma once

#include "brennix/link/esploader.hpp"

namespace brennix {

class ESP8266ROM : public ESPLoader {
public:
    static constexpr uint32_t ESP_OTP_MAC0 = 0x3FF00050;
    static constexpr uint32_t ESP_OTP_MAC1 = 0x3FF00054;
    static constexpr uint32_t ESP_OTP_MAC2 = 0x3FF00058;
    static constexpr uint32_t ESP_OTP_MAC3 = 0x3FF0005C;

    explicit ESP8266ROM(PortArg port = std::string(DEFAULT_PORT), unsigned baud = ESP_ROM_BAUD,
                        bool trace_enabled = false, platform::Clock& clock = platform::real_clock());
    // Static, so the family table can hold its address and ESP8266StubLoader can build on the
    // values without a loader object.
    static const LoaderConstants& class_constants();

    // The 128-bit eFuse value as (bits 127..64, bits 63..0).
    struct Efuses {
        uint64_t high = 0;
        uint64_t low = 0;
        // Numbers the bits across both words: bit(80) reads bit 16 of high, bit(5) reads bit 5 of
        // low. n must stay below 128, because shifting a 64-bit value by 64 or more is undefined.
        bool bit(unsigned n) const { return ((n >= 64 ? high >> (n - 64) : low >> n) & 1) != 0; }
    };
    Efuses get_efuses();
    std::string get_chip_description() override;
    std::vector<std::string> get_chip_features() override;
    void flash_spi_attach(uint32_t hspi_arg) override;
    void flash_set_parameters(uint32_t size) override;
    uint32_t chip_id() override;
    MacAddress read_mac() override;
    uint32_t get_erase_size(uint32_t offset, uint32_t size) override;
    void override_vddsdio(std::string_view new_voltage) override;

protected:
    // Protected because it is for stub-mode subclasses, which start from a connected loader
    // instead of a port.
    ESP8266ROM(FromRomLoader tag, ESPLoader& rom_loader);
};

}  // namespace brennix
