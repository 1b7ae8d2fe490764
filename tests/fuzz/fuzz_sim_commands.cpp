// The virtual board's side of the protocol: any bytes from the host, to the ROM
// bootloader of each family or to the stub running on it.
#include <cstdlib>
#include <memory>

#include "brennix/families/esp32s2.hpp"
#include "brennix/link/esploader.hpp"
#include "fuzz_input.hpp"
#include "platform/output.hpp"
#include "sim/sim_port.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const sim::Chip CHIPS[] = {sim::Chip::ESP8266, sim::Chip::ESP32, sim::Chip::ESP32S2,
                                      sim::Chip::ESP32S3BETA2, sim::Chip::ESP32C3};
    platform::ScopedOutput quiet(platform::null_sink());
    fuzz::Input in(data, size);
    uint8_t setup = in.byte();
    std::vector<uint8_t> pieces = in.bytes(4);

    sim::BoardConfig config;
    config.chip = CHIPS[setup % 5];
    // A board of its own for each input, with the smallest flash: making a 1 MB flash (and
    // the pages it touches) cost three quarters of a run. Addresses past its end are refused
    // as on any chip.
    config.flash_size = sim::MIN_FLASH_SIZE;
    config.usb = config.chip == sim::Chip::ESP32S2 && (setup & 0x40);
    // The stub runs as the core built for the host (instrumented, so that coverage guides its
    // inputs) or, for one stub input in four, as the stub's own program on the CPU model, whose
    // start (the chip's whole RAM made anew) costs more than the rest of a run.
    config.stub_cpu = (setup & 0x30) == 0x30;
    auto board = std::make_shared<sim::VirtualBoard>(config);
    auto port = std::make_shared<sim::SimPort>(board);
    platform::FakeClock clock;
    // A clean board connects, and takes the stub, every time. The ESP32-S2's USB answer is
    // kept for the process's life: each input is a board of its own.
    brennix::ESP32S2ROM::_forget_usb_answer_for_testing();
    auto rom = brennix::ESPLoader::detect_chip(platform::SerialPortPtr(port), brennix::ESP_ROM_BAUD, "default_reset", false, 1, clock);
    std::unique_ptr<brennix::ESPLoader> stub;
    if (setup & 0x80) stub = rom->run_stub();

    std::vector<uint8_t> stream = in.rest();
    size_t pos = 0, i = 0;
    try {
        while (pos < stream.size()) {
            size_t n = pieces.empty() ? stream.size() : std::min<size_t>(stream.size() - pos, pieces[i++ % pieces.size()] + 1u);
            port->write(std::span(stream.data() + pos, n));
            pos += n;
            (void)port->read(port->in_waiting());
        }
    } catch (const platform::SerialError&) {
        // The host's bytes may reset the board into its application, which ends the line.
    }
    return 0;
}
