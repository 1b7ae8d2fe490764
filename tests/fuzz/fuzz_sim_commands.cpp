// The virtual board's side of the protocol: any bytes from the host, to the ROM
// bootloader of each family or to the stub running on it.
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "brennix/families/esp32s2.hpp"
#include "brennix/link/esploader.hpp"
#include "fuzz_input.hpp"
#include "platform/output.hpp"
#include "sim/sim_port.hpp"

// Built a second time with the stub on the CPU model (fuzz_sim_stub_cpu).
#ifndef QV_SIM_STUB_CPU
#define QV_SIM_STUB_CPU false
#endif

namespace {

// The stub started as the ROM's download would start it, without sending it: its segments
// placed in the board's RAM as the ROM's data commands leave them, and the run the ROM's end
// command asks for, taken after the next command the ROM answers. Sending the stub for every
// input cost more than half of a run; the download itself is fuzzed on the ROM's side.
void start_stub(sim::VirtualBoard& board, brennix::ESPLoader& rom, sim::SimPort& port) {
    const brennix::StubImage& stub = rom.stub_code();
    std::vector<sim::RamSegment> segments;
    for (const auto& [bytes, at] : {std::pair{&stub.text, stub.text_start}, std::pair{&stub.data, stub.data_start}}) {
        if (bytes->empty()) continue;
        board.bus().write_ram(at, *bytes);
        segments.push_back({at, static_cast<uint32_t>(bytes->size())});
    }
    board.request_run(stub.entry, std::move(segments));
    (void)rom.read_reg(brennix::CHIP_DETECT_MAGIC_REG_ADDR);
    (void)port.read(port.in_waiting());  // the greeting
    if (board.state() != sim::VirtualBoard::State::Stub) std::abort();
}

}  // namespace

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
    // The stub runs as the core built for the host, which coverage guides. Its own program on
    // the CPU model (whose start makes the chip's whole RAM anew and emulates the stub's start)
    // halved the rate here: it has a target of its own, sim_stub_cpu.
    config.stub_cpu = QV_SIM_STUB_CPU;
    if (QV_SIM_STUB_CPU) setup |= 0x80;
    auto board = std::make_shared<sim::VirtualBoard>(config);
    auto port = std::make_shared<sim::SimPort>(board);
    platform::FakeClock clock;
    // A clean board connects, and takes the stub, every time. The ESP32-S2's USB answer is
    // kept for the process's life: each input is a board of its own.
    brennix::ESP32S2ROM::_forget_usb_answer_for_testing();
    auto rom = brennix::ESPLoader::detect_chip(platform::SerialPortPtr(port), brennix::ESP_ROM_BAUD, "default_reset", false, 1, clock);
    if (setup & 0x80) start_stub(*board, *rom, *port);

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
