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
    // Bytes from the host, on an instant board: handled at once, flash work included.
    void receive(std::span<const uint8_t> bytes);
    // On a paced board: runs the stub's main loop in board time on what the UART receives,
    // as far as the host's writes up to `now` decide it.
    void run(double now);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
