// The chip side of a flashing run: detection, the chip summary, stub start and flash size,
// each turning the bootloader library's failures into QuorvinflasherError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "brennix/link/errors.hpp"
#include "brennix/link/esploader.hpp"
#include "flasher/errors.hpp"
#include "flasher/helpers.hpp"
#include "platform/clock.hpp"

namespace flasher {

struct ChipInfo {
    std::string family;  // "ESP32" or "ESP8266"
    std::string model;
    std::string mac;     // "24:0A:C4:01:02:03"
};

struct ESP32ChipInfo : ChipInfo {
    int num_cores = 1;
    std::string cpu_frequency = "80MHz";
    bool has_bluetooth = false;
    bool has_embedded_flash = false;
    bool has_factory_calibrated_adc = false;
};

struct ESP8266ChipInfo : ChipInfo {
    uint32_t chip_id = 0;
};

using ChipSummary = std::variant<ESP32ChipInfo, ESP8266ChipInfo>;

// A connected ROM loader on `port`: the ESP32 or ESP8266 family when forced (ESP32 wins),
// otherwise the detected family.
std::unique_ptr<brennix::ESPLoader> detect_chip(const std::string& port, bool force_esp8266 = false,
                                                bool force_esp32 = false,
                                                platform::Clock& clock = platform::real_clock());

// Runs a chip read quietly; a library failure becomes "Reading chip details failed: {}".
template <typename F, typename... Args>
std::invoke_result_t<F, Args...> read_chip_property(F&& read, Args&&... args) {
    try {
        return prevent_print(std::forward<F>(read), std::forward<Args>(args)...);
    } catch (const brennix::FatalError& error) {
        throw LinkFailure(std::string("Reading chip details failed: ") + error.what());
    }
}

ChipSummary read_chip_info(brennix::ESPLoader& chip);
// The summary lines, from "Chip Info:" to the MAC address.
void print_chip_info(const ChipSummary& info);

// The stub-mode loader, or nothing when the run goes on with the ROM loader `chip` (the stub
// could not start; a warning says so).
std::unique_ptr<brennix::ESPLoader> chip_run_stub(brennix::ESPLoader& chip);

// The flash size name from the flash chip's identification ("4MB" when unknown). Fails with
// NoFlashError when the identification is all ones or all zeros: nothing answers on the pins.
std::string detect_flash_size(brennix::ESPLoader& stub);

}  // namespace flasher
