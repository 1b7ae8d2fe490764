// Runs a stub build under QEMU with its UART on a pseudo-terminal, and talks to it.
// Every wait is bounded; the emulator is killed when the object goes.
#pragma once

#include <string>
#include <vector>

#include "slip_codec.hpp"

namespace stubtest {

class QemuStub {
public:
    // Starts `argv` (a QEMU command line without its serial and monitor options) paused,
    // opens the pseudo-terminal it reports, then lets the machine run.
    explicit QemuStub(std::vector<std::string> argv);
    ~QemuStub();
    QemuStub(const QemuStub&) = delete;
    QemuStub& operator=(const QemuStub&) = delete;

    void write(const Bytes& bytes);
    // The next frame, or an exception after `timeout_ms` without one.
    Bytes read_frame(int timeout_ms = 10000);
    Response command(uint8_t op, const Bytes& body, uint32_t chk = 0, int timeout_ms = 10000);

private:
    std::string read_output_until(const std::string& marker, int timeout_ms);

    int pid_ = -1;
    int to_qemu_ = -1;    // QEMU's standard input: its monitor
    int from_qemu_ = -1;  // QEMU's standard output and error
    int pty_ = -1;
    SlipDecoder decoder_;
    std::vector<Bytes> frames_;
};

}  // namespace stubtest
