// What the host makes of the bytes a chip sends: SLIP frames, response packets and their
// status, and the stub's read-back stream with its acknowledgements and final digest.
#include <cstdlib>
#include <memory>

#include "brennix/families/esp32.hpp"
#include "brennix/families/stub_loaders.hpp"
#include "brennix/link/errors.hpp"
#include "fuzz_input.hpp"
#include "input_port.hpp"
#include "platform/output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::ScopedOutput quiet(platform::null_sink());
    fuzz::Input in(data, size);
    uint8_t mode = in.byte() % 4;
    uint32_t length = in.range(1, 3 * 0x1000 + 17);  // read-back length
    std::vector<uint8_t> chunks = in.bytes(8);

    platform::FakeClock clock;
    auto port = std::make_shared<fuzz::InputPort>(clock);
    brennix::ESP32ROM rom(platform::SerialPortPtr(port), brennix::ESP_ROM_BAUD, false, clock);
    brennix::ESP32StubLoader stub(rom);
    port->arrive(in.rest(), chunks);
    try {
        for (int i = 0; i < 16; ++i) {
            switch (mode) {
                case 0: rom.read_reg(0x3FF5A00C); break;
                case 1: stub.check_command("fuzz", brennix::ESPLoader::ESP_SPI_ATTACH, {}, 0); break;
                case 2: (void)stub.flash_md5sum(0, 0x1000); break;
                default: {
                    brennix::Bytes back = stub.read_flash(0, length);
                    if (back.size() != length) std::abort();  // success means every byte
                }
            }
        }
    } catch (const brennix::FatalError&) {
    } catch (const brennix::UnsupportedCommandError&) {
    }
    return 0;
}
