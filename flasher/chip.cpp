/*
 * Takes a board from an open port to a loader ready for flashing, and turns the library's
 * exceptions into the flasher's own errors on the way. The loader that detect_chip returns is
 * already connected, which the chip reads and the stub start rely on. Failures are sorted by kind:
 * no answer while connecting carries a diagnosis, other library errors become link failures, and a
 * serial error while connecting or starting the stub is reported as a disconnected board.
 */
#include "flasher/chip.hpp"

#include <algorithm>

#include "brennix/families/esp32.hpp"
#include "brennix/families/esp8266.hpp"
#include "brennix/families/registry.hpp"
#include "brennix/families/stub_loaders.hpp"
#include "brennix/flash/flash_util.hpp"

#include <fmt/format.h>
#include "brennix/link/connect_error.hpp"
#include "flasher/diagnosis.hpp"
#include "platform/output.hpp"
#include "platform/port_doctor.hpp"
#include "platform/serial.hpp"

namespace flasher {

using brennix::ESPLoader;
using brennix::FatalError;

namespace {

// The error itself carries the port and the bytes received, so the diagnosis needs no further
// access to the board.
std::vector<std::string> no_answer_diagnosis(const brennix::ConnectError& error) {
    return platform::diagnose_no_answer(error.port, error.received, machine_sources());
}

}  // namespace

std::unique_ptr<ESPLoader> detect_chip(const std::string& port, bool force_esp8266, bool force_esp32,
                                       platform::Clock& clock) {
    std::unique_ptr<ESPLoader> chip;
    // A forced family builds its loader directly, without detection, so a wrong choice is not
    // noticed here. Testing ESP32 first is what makes it win when both flags are set.
    if (force_esp32) {
        chip = std::make_unique<brennix::ESP32ROM>(port, brennix::ESP_ROM_BAUD, false, clock);
    } else if (force_esp8266) {
        chip = std::make_unique<brennix::ESP8266ROM>(port, brennix::ESP_ROM_BAUD, false, clock);
    } else {
        try {
            chip = ESPLoader::detect_chip(port, brennix::ESP_ROM_BAUD, "default_reset", false,
                                          brennix::DEFAULT_CONNECT_ATTEMPTS, clock);
        } catch (const brennix::ConnectError& error) {
            // ConnectError is handled ahead of FatalError because only this handler passes on the
            // port and received bytes; the general one keeps just the text.
            throw DiagnosedError(std::string("ESP Chip Auto-Detection failed: ") + error.what(),
                                 no_answer_diagnosis(error));
        } catch (const FatalError& error) {
            throw LinkFailure(std::string("ESP Chip Auto-Detection failed: ") + error.what());
        }
    }
    try {
        // Forced and detected loaders both pass through this connect, so the caller gets a
        // connected loader or an exception.
        chip->connect();
    } catch (const brennix::ConnectError& error) {
        throw DiagnosedError(std::string("Error connecting to ESP: ") + error.what(), no_answer_diagnosis(error));
    } catch (const FatalError& error) {
        throw LinkFailure(std::string("Error connecting to ESP: ") + error.what());
    } catch (const platform::SerialError& error) {
        throw BoardDisconnected("Error connecting to ESP: ", error.what());
    }
    return chip;
}

namespace {

// The separator goes in front of every byte but the first: 0x24, 0x0A, 0xC4 gives "24:0A:C4".
std::string format_mac(const brennix::MacAddress& mac) {
    std::string text;
    for (uint8_t byte : mac) {
        if (!text.empty()) text += ':';
        text += fmt::format("{:02X}", byte);
    }
    return text;
}

// Compares whole strings, so a feature whose text merely contains the name does not count.
bool has_feature(const std::vector<std::string>& features, std::string_view name) {
    return std::find(features.begin(), features.end(), name) != features.end();
}

const char* yes_no(bool flag) { return flag ? "YES" : "NO"; }

}  // namespace

// The family decides which alternative of ChipSummary comes back. A chip of neither family ends in
// an exception, after its MAC has been read.
ChipSummary read_chip_info(ESPLoader& chip) {
    std::string mac = format_mac(read_chip_property([&] { return chip.read_mac(); }));
    if (brennix::is_esp32_class(chip)) {
        ESP32ChipInfo info;
        info.family = "ESP32";
        info.mac = mac;
        info.model = read_chip_property([&] { return chip.get_chip_description(); });
        auto features = read_chip_property([&] { return chip.get_chip_features(); });
        // A feature that is not listed falls back to the lower value: one core here, and 80MHz
        // below when neither frequency is present.
        info.num_cores = has_feature(features, "Dual Core") ? 2 : 1;
        info.cpu_frequency = has_feature(features, "160MHz")   ? "160MHz"
                             : has_feature(features, "240MHz") ? "240MHz"
                                                               : "80MHz";
        info.has_bluetooth = has_feature(features, "BT");
        info.has_embedded_flash = has_feature(features, "Embedded Flash");
        info.has_factory_calibrated_adc = has_feature(features, "VRef calibration in efuse");
        return info;
    }
    if (dynamic_cast<brennix::ESP8266ROM*>(&chip) != nullptr) {
        ESP8266ChipInfo info;
        info.family = "ESP8266";
        info.mac = mac;
        info.model = read_chip_property([&] { return chip.get_chip_description(); });
        info.chip_id = read_chip_property([&] { return chip.chip_id(); });
        return info;
    }
    throw QuorvinflasherError(fmt::format("Unknown chip type {}", chip.chip_name()));
}

void print_chip_info(const ChipSummary& summary) {
    // The explicit return type gives both alternatives the common base type, which std::visit
    // requires, and avoids a copy. The reference points into summary.
    const ChipInfo& info = std::visit([](const auto& i) -> const ChipInfo& { return i; }, summary);
    say("");
    say("Chip Info:");
    say(" - Chip Family: {}", info.family);
    say(" - Chip Model: {}", info.model);
    if (const auto* esp32 = std::get_if<ESP32ChipInfo>(&summary)) {
        say(" - Number of Cores: {}", esp32->num_cores);
        say(" - Max CPU Frequency: {}", esp32->cpu_frequency);
        say(" - Has Bluetooth: {}", yes_no(esp32->has_bluetooth));
        say(" - Has Embedded Flash: {}", yes_no(esp32->has_embedded_flash));
        say(" - Has Factory-Calibrated ADC: {}", yes_no(esp32->has_factory_calibrated_adc));
    } else if (const auto* esp8266 = std::get_if<ESP8266ChipInfo>(&summary)) {
        // Padded with zeros to eight digits, so 0xA1B2C3 prints as 00A1B2C3.
        say(" - Chip ID: {:08X}", esp8266->chip_id);
    }
    say(" - MAC Address: {}", info.mac);
}

// The result is passed on as it is, so a caller has to test it for null and keep `chip` alive to
// go on with.
std::unique_ptr<ESPLoader> chip_run_stub(ESPLoader& chip) {
    try {
        return brennix::run_stub_or_rom(chip);
    } catch (const FatalError& error) {
        throw LinkFailure(std::string("Error putting ESP in stub flash mode: ") + error.what());
    } catch (const platform::SerialError& error) {
        throw BoardDisconnected("Error putting ESP in stub flash mode: ", error.what());
    }
}

std::string detect_flash_size(ESPLoader& stub) {
    uint32_t flash_id = read_chip_property([&] { return stub.flash_id(); });
    // Only the low 24 bits are tested. This has to come before the table lookup, where a missing
    // flash could otherwise pass as the 4MB fallback.
    if ((flash_id & 0xFFFFFF) == 0xFFFFFF || (flash_id & 0xFFFFFF) == 0) {
        throw NoFlashError(fmt::format("Error detecting the flash: flash ID 0x{:06x}: no flash on these pins. Nothing "
                                       "was written or erased.",
                                       flash_id & 0xFFFFFF));
    }
    // The size is looked up by the ID's third byte: 0x1640EF gives the key 0x16.
    auto found = brennix::DETECTED_FLASH_SIZES.find(flash_id >> 16);
    return found != brennix::DETECTED_FLASH_SIZES.end() ? found->second : "4MB";
}

}  // namespace flasher
