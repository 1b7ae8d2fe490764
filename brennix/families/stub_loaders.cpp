// Stub-mode loaders: the family's constants with the stub's block size and status length.
#include "brennix/families/stub_loaders.hpp"

#include "platform/output.hpp"

namespace brennix {
namespace {

constexpr uint32_t STUB_FLASH_WRITE_SIZE = 0x4000;

// Starts from a full copy, so every field not set here keeps the ROM's value, and a change to a
// family's ROM constants reaches its stub too.
LoaderConstants stub_constants(const LoaderConstants& rom, std::string_view class_name) {
    LoaderConstants k = rom;
    k.CLASS_NAME = class_name;
    k.IS_STUB = true;
    k.STATUS_BYTES_LENGTH = 2;
    k.FLASH_WRITE_SIZE = STUB_FLASH_WRITE_SIZE;
    return k;
}

}  // namespace

const LoaderConstants& ESP8266StubLoader::class_constants() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const LoaderConstants constants = stub_constants(ESP8266ROM::class_constants(), "ESP8266StubLoader");
    return constants;
}

ESP8266StubLoader::ESP8266StubLoader(ESPLoader& rom_loader) : ESP8266ROM(FromRomLoader{}, rom_loader) {
    // The base constructor has already run for the ROM class, so the stub's constants have to be
    // adopted here, in the body.
    adopt_constants(class_constants());
}

// The offset plays no part: a request for 0x5000 bytes gives 0x5000 wherever it starts.
uint32_t ESP8266StubLoader::get_erase_size(uint32_t, uint32_t size) { return size; }

const LoaderConstants& ESP32StubLoader::class_constants() {
    static const LoaderConstants constants = stub_constants(ESP32ROM::class_constants(), "ESP32StubLoader");
    return constants;
}

ESP32StubLoader::ESP32StubLoader(ESPLoader& rom_loader) : ESP32ROM(FromRomLoader{}, rom_loader) {
    adopt_constants(class_constants());
}

const LoaderConstants& ESP32S2StubLoader::class_constants() {
    static const LoaderConstants constants = stub_constants(ESP32S2ROM::class_constants(), "ESP32S2StubLoader");
    return constants;
}

ESP32S2StubLoader::ESP32S2StubLoader(ESPLoader& rom_loader) : ESP32S2ROM(FromRomLoader{}, rom_loader) {
    adopt_constants(class_constants());
    // The loader passed in is asked about USB when it is an ESP32-S2 ROM loader; for another type
    // the new object answers for itself.
    auto* s2_rom = dynamic_cast<ESP32S2ROM*>(&rom_loader);
    if (s2_rom ? s2_rom->uses_usb() : uses_usb()) {
        // Set after adopt_constants, so that the stub's general 0x4000 block size does not replace
        // the smaller USB one.
        ESP_RAM_BLOCK = USB_RAM_BLOCK;
        FLASH_WRITE_SIZE = USB_RAM_BLOCK;
    }
}

const LoaderConstants& ESP32S3BETA2StubLoader::class_constants() {
    static const LoaderConstants constants =
        stub_constants(ESP32S3BETA2ROM::class_constants(), "ESP32S3BETA2StubLoader");
    return constants;
}

ESP32S3BETA2StubLoader::ESP32S3BETA2StubLoader(ESPLoader& rom_loader)
    : ESP32S3BETA2ROM(FromRomLoader{}, rom_loader) {
    adopt_constants(class_constants());
}

const LoaderConstants& ESP32C3StubLoader::class_constants() {
    static const LoaderConstants constants = stub_constants(ESP32C3ROM::class_constants(), "ESP32C3StubLoader");
    return constants;
}

ESP32C3StubLoader::ESP32C3StubLoader(ESPLoader& rom_loader) : ESP32C3ROM(FromRomLoader{}, rom_loader) {
    adopt_constants(class_constants());
}

}  // namespace brennix

namespace brennix {

std::unique_ptr<ESPLoader> run_stub_or_rom(ESPLoader& rom) {
    // Tested before run_stub, so nothing has been sent to the chip and `rom` can carry on without
    // a reset.
    if (auto* s2 = dynamic_cast<ESP32S2ROM*>(&rom); s2 != nullptr && s2->uses_usb()) {
        say_printf("WARNING: The flasher stub cannot talk over the ESP32-S2's own USB port; "
                   "staying with the ROM bootloader (slower).");
        return nullptr;
    }
    // Only FatalError counts as a stub that did not start; other exception types pass through. An
    // error thrown by return_to_rom inside the handler also leaves this function, because the same
    // try block does not catch it.
    try {
        return rom.run_stub();
    } catch (const FatalError& error) {
        return_to_rom(rom, std::string("The flasher stub did not start (") + error.what() + ")");
        return nullptr;
    }
}

void return_to_rom(ESPLoader& rom, const std::string& what_happened) {
    say_printf("WARNING: %s; resetting the chip and going on with the ROM bootloader (slower).",
               what_happened);
    // The baud rate comes first, because after the reset the bootloader talks at ESP_ROM_BAUD. The
    // flush then drops bytes left over from the failed stub, which connect could otherwise take
    // for an answer.
    rom._set_port_baudrate(ESP_ROM_BAUD);
    rom.flush_input();
    rom.connect();
}

void attach_flash_for_rom(ESPLoader& rom) {
    // Secure Download Mode is tested first, so the eFuses are not read there. Zero stands for the
    // default pins, both in the message and in the attach call.
    const uint32_t pins = rom.secure_download_mode ? 0 : rom.efuse_flash_pins();
    if (pins == 0) {
        say_printf("Enabling default SPI flash mode...");
    } else {
        say_printf("Enabling SPI flash mode on the pins set in eFuse (0x%08x)...", pins);
    }
    rom.flash_spi_attach(pins);
}

}  // namespace brennix
