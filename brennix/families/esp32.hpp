// ESP32 family; the base of the newer ESP32-class families.
#pragma once

#include <array>

#include "brennix/link/esploader.hpp"

namespace brennix {

class ESP32ROM : public ESPLoader {
public:
    static constexpr uint32_t DR_REG_SYSCON_BASE = 0x3FF66000;
    static constexpr uint32_t APB_CTL_DATE_ADDR = DR_REG_SYSCON_BASE + 0x7C;
    static constexpr uint32_t RTC_CNTL_SDIO_CONF_REG = 0x3FF48074;
    static constexpr std::array<std::string_view, 3> OVERRIDE_VDDSDIO_CHOICES{"1.8V", "1.9V", "OFF"};

    explicit ESP32ROM(PortArg port = std::string(DEFAULT_PORT), unsigned baud = ESP_ROM_BAUD,
                      bool trace_enabled = false, platform::Clock& clock = platform::real_clock());
    static const LoaderConstants& class_constants();

    bool is_flash_encryption_key_valid() override;
    std::optional<uint32_t> get_flash_crypt_config() override;
    bool get_encrypted_download_disabled() override;
    bool knows_flash_encryption_efuses() const override;
    uint32_t efuse_flash_pins() override;
    virtual unsigned get_pkg_version();
    virtual unsigned get_chip_revision();
    std::string get_chip_description() override;
    std::vector<std::string> get_chip_features() override;
    // eFuse word n (EFUSE_RD_REG_BASE + 4 * n).
    uint32_t read_efuse(unsigned n);
    uint32_t chip_id() override;
    MacAddress read_mac() override;
    uint32_t get_erase_size(uint32_t offset, uint32_t size) override;
    void override_vddsdio(std::string_view new_voltage) override;
    Bytes read_flash_slow(uint32_t offset, uint32_t length, const ProgressFn& progress_fn) override;

protected:
    ESP32ROM(FromRomLoader tag, ESPLoader& rom_loader);
    // Six MAC bytes from two words at MAC_EFUSE_REG (the newer families).
    MacAddress read_mac_from_efuse_reg();
    // Key purposes in the ESP32-S2's read-word layout (also the ESP32-C3's), from
    // EFUSE_RD_REG_BASE; and whether they name a whole XTS-AES flash key.
    uint32_t efuse_key_purpose(int key_block);
    bool xts_flash_key_programmed();
};

}  // namespace brennix
