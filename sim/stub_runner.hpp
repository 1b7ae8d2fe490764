// The flasher stub running on the virtual board: the stub's portable core, built for the
// host, with its hardware layer implemented over the board's UART, flash and registers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace sim {

class VirtualBoard;

class StubRunner {
public:
    // Largest flash data block the stub takes.
    static constexpr uint32_t MAX_BLOCK = 0x4000;
    static constexpr uint32_t USB_MAX_BLOCK = 0x800;

    explicit StubRunner(VirtualBoard& board);
    ~StubRunner();
    StubRunner(const StubRunner&) = delete;
    StubRunner& operator=(const StubRunner&) = delete;

    // Sends the greeting "OHAI".
    void start();
    // Bytes from the host.
    void receive(std::span<const uint8_t> bytes);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
