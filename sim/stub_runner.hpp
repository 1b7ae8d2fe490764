// The flasher stub running on the virtual board: the stub's portable core, built for the
// host, with its hardware layer implemented over the board's UART, flash and registers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sim {

class VirtualBoard;
struct RamSegment;

class StubRunner {
public:
    // Largest flash data block the stub takes.
    static constexpr uint32_t MAX_BLOCK = 0x4000;
    static constexpr uint32_t USB_MAX_BLOCK = 0x800;

    // `resident`: the RAM the stub occupies; downloads over it are refused.
    StubRunner(VirtualBoard& board, std::vector<RamSegment> resident);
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
