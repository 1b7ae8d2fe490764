// ESP32-S2 family: key-purpose eFuses and the chip's own USB port.
#pragma once

#include "brennix/families/esp32.hpp"

namespace brennix {

class ESP32S2ROM : public ESP32ROM {
public:
    static constexpr uint32_t EFUSE_PURPOSE_KEY0_REG = 0x3F41A034;
    static constexpr unsigned EFUSE_PURPOSE_KEY0_SHIFT = 24;
    static constexpr uint32_t EFUSE_PURPOSE_KEY1_REG = 0x3F41A034;
    static constexpr unsigned EFUSE_PURPOSE_KEY1_SHIFT = 28;
    static constexpr uint32_t EFUSE_PURPOSE_KEY2_REG = 0x3F41A038;
    static constexpr unsigned EFUSE_PURPOSE_KEY2_SHIFT = 0;
    static constexpr uint32_t EFUSE_PURPOSE_KEY3_REG = 0x3F41A038;
    static constexpr unsigned EFUSE_PURPOSE_KEY3_SHIFT = 4;
    static constexpr uint32_t EFUSE_PURPOSE_KEY4_REG = 0x3F41A038;
    static constexpr unsigned EFUSE_PURPOSE_KEY4_SHIFT = 8;
    static constexpr uint32_t EFUSE_PURPOSE_KEY5_REG = 0x3F41A038;
    static constexpr unsigned EFUSE_PURPOSE_KEY5_SHIFT = 12;
    static constexpr uint32_t PURPOSE_VAL_XTS_AES256_KEY_1 = 2;
    static constexpr uint32_t PURPOSE_VAL_XTS_AES256_KEY_2 = 3;
    static constexpr uint32_t PURPOSE_VAL_XTS_AES128_KEY = 4;
    static constexpr uint32_t UARTDEV_BUF_NO = 0x3FFFFD14;
    static constexpr uint32_t UARTDEV_BUF_NO_USB = 2;
    static constexpr uint32_t USB_RAM_BLOCK = 0x800;
    static constexpr uint32_t GPIO_STRAP_REG = 0x3F404038;
    static constexpr uint32_t GPIO_STRAP_SPI_BOOT_MASK = 0x8;
    static constexpr uint32_t RTC_CNTL_OPTION1_REG = 0x3F408128;
    static constexpr uint32_t RTC_CNTL_FORCE_DOWNLOAD_BOOT_MASK = 0x1;

    explicit ESP32S2ROM(PortArg port = std::string(DEFAULT_PORT), unsigned baud = ESP_ROM_BAUD,
                        bool trace_enabled = false, platform::Clock& clock = platform::real_clock());
    static const LoaderConstants& class_constants();

    unsigned get_pkg_version() override;
    std::string get_chip_description() override;
    std::vector<std::string> get_chip_features() override;
    unsigned get_crystal_freq() override;
    void override_vddsdio(std::string_view new_voltage) override;
    MacAddress read_mac() override;
    std::optional<uint32_t> get_flash_crypt_config() override;
    uint32_t get_key_block_purpose(int key_block);
    bool is_flash_encryption_key_valid() override;
    // The pins live in a layout not read here: 0.
    uint32_t efuse_flash_pins() override;
    // Whether the chip talks over its own USB port. Answered once per process.
    bool uses_usb();
    void _post_connect() override;
    // Ends the program (status 1) when a reset over USB cannot leave download mode.
    void _check_if_can_reset();
    void hard_reset() override;

    // Forgets the process-wide USB answer. Only for tests.
    static void _forget_usb_answer_for_testing();

protected:
    ESP32S2ROM(FromRomLoader tag, ESPLoader& rom_loader);
};

}  // namespace brennix
