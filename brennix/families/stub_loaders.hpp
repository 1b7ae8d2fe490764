// Stub-mode loaders: one per family, made from that family's ROM loader once the stub runs.
#pragma once

#include "brennix/families/esp32.hpp"
#include "brennix/families/esp32c3.hpp"
#include "brennix/families/esp32s2.hpp"
#include "brennix/families/esp32s3beta2.hpp"
#include "brennix/families/esp8266.hpp"

namespace brennix {

// Each constructor takes over `rom_loader`'s port, trace switch and secure_download_mode
// and flushes the input; it opens nothing and sets no baud rate.

class ESP8266StubLoader : public ESP8266ROM {
public:
    explicit ESP8266StubLoader(ESPLoader& rom_loader);
    static const LoaderConstants& class_constants();
    // No ROM erase workaround.
    uint32_t get_erase_size(uint32_t offset, uint32_t size) override;
};

class ESP32StubLoader : public ESP32ROM {
public:
    explicit ESP32StubLoader(ESPLoader& rom_loader);
    static const LoaderConstants& class_constants();
};

class ESP32S2StubLoader : public ESP32S2ROM {
public:
    // Over USB also lowers ESP_RAM_BLOCK and FLASH_WRITE_SIZE to USB_RAM_BLOCK.
    explicit ESP32S2StubLoader(ESPLoader& rom_loader);
    static const LoaderConstants& class_constants();
};

class ESP32S3BETA2StubLoader : public ESP32S3BETA2ROM {
public:
    explicit ESP32S3BETA2StubLoader(ESPLoader& rom_loader);
    static const LoaderConstants& class_constants();
};

class ESP32C3StubLoader : public ESP32C3ROM {
public:
    explicit ESP32C3StubLoader(ESPLoader& rom_loader);
    static const LoaderConstants& class_constants();
};

}  // namespace brennix

namespace brennix {

// Starts the family's flasher stub on the connected ROM loader `rom`. Returns the stub-mode
// loader, or nothing when the conversation is to go on with `rom` itself:
// - an ESP32-S2 on its own USB port (the stub talks on UART0 only): one warning, no upload;
// - a stub that does not greet in time, or answers something else: one warning, then the
//   chip is reset into its bootloader again and synchronised (see `return_to_rom`).
// Failures of the port itself, and of the reset and sync, propagate.
std::unique_ptr<ESPLoader> run_stub_or_rom(ESPLoader& rom);

// After the stub failed (`what_happened`, for the warning line): resets the chip into its
// ROM bootloader at the ROM's baud rate and synchronises, so `rom` can carry on.
void return_to_rom(ESPLoader& rom, const std::string& what_happened);

// A ROM in download mode reaches the flash only once attached: attaches it over the pins
// that the chip's eFuse names where the family's layout shows them (else the default pins),
// printing which. Secure Download Mode hides the eFuses: the default pins then.
void attach_flash_for_rom(ESPLoader& rom);

}  // namespace brennix
