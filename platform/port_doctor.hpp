// The connection doctor: why a serial port will not open or its chip will not answer, and
// what fixes it. Built from facts read on this machine (machine_facts.hpp) and from the
// bytes the port delivered; it only reads and suggests, it never changes anything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/machine_facts.hpp"
#include "platform/tcp_connect.hpp"

namespace platform {

// What came back from a board that did not answer the connection attempts.
enum class ReplyKind {
    nothing,             // not a byte
    application_text,    // printable text that is no bootloader's: the application runs
    other_baud_rate,     // bytes that are no text at this rate: something talks at another rate
    deaf_bootloader,     // the bootloader's "waiting for download" banner, but no answers
};

ReplyKind classify_reply(std::span<const uint8_t> received);

// The first bytes received, printable (other bytes as \xNN, line ends as line breaks of
// the rendering): at most two lines of at most `width` characters.
std::vector<std::string> printable_excerpt(std::span<const uint8_t> received, size_t width = 72);

// A name that denotes a local device (not "sim://..." or "socket://...").
bool is_local_device(const std::string& port);

// The diagnosis lines that follow the message of a failed run, likeliest cause first.
// After the port could not be opened (`error` is the operating system's error number).
std::vector<std::string> diagnose_open_failure(const std::string& device, int error, const MachineSources& sources);
// After no serial port was found for an automatic choice.
std::vector<std::string> diagnose_no_port(const MachineSources& sources);
// After the chip did not answer; `received` is what the port delivered meanwhile.
std::vector<std::string> diagnose_no_answer(const std::string& port, std::span<const uint8_t> received,
                                            const MachineSources& sources);

// After the link to a chip that had answered broke (a timeout, the port went away): the
// programs that have the port open as well and may have taken the chip's answers; none when
// no such program is seen.
std::vector<std::string> diagnose_link_failure(const std::string& port, const MachineSources& sources);

// Why `port` may not be usable, from what can be seen without opening it (it is missing,
// this user may not open it, other programs hold it); none when nothing is seen.
std::vector<std::string> diagnose_port_facts(const std::string& port, const MachineSources& sources);

// What one live attempt to reach a chip's bootloader found.
struct BootloaderProbe {
    bool opened = false;
    int open_error = 0;       // the operating system's error number when the port did not open
    std::string failure;      // the failure's message when it did not open or no chip answered
    bool answered = false;    // a chip answered in its bootloader
    std::string chip;         // its family, when it could be told
    std::vector<uint8_t> received;  // what the port delivered while connecting
    std::optional<NetworkPortError> server_failure;  // a serial server that could not be used
};
using ProbeFn = std::function<BootloaderProbe(const std::string& port)>;

// Every check for `port`, or for every USB serial adapter when absent, one line each,
// written to the process's output and ended by a verdict. True when a chip answered in
// its bootloader.
bool run_port_diagnosis(const std::optional<std::string>& port, const ProbeFn& probe, const MachineSources& sources);

}  // namespace platform
