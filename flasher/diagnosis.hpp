// The connection doctor in the installer: the lines that follow a failed run's message,
// and `--diagnose`.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "flasher/errors.hpp"
#include "platform/clock.hpp"
#include "platform/machine_facts.hpp"

namespace flasher {

// A failure of the run whose message is followed by a diagnosis: why it happened and how
// to fix it.
class DiagnosedError : public QuorvinflasherError {
public:
    DiagnosedError(const std::string& message, std::vector<std::string> diagnosis)
        : QuorvinflasherError(message), diagnosis(std::move(diagnosis)) {}
    std::vector<std::string> diagnosis;
};

// Where the machine's facts are read: the machine itself unless replaced (tests).
platform::MachineSources machine_sources();
void set_machine_sources(std::optional<platform::MachineSources> sources);

// The diagnosis that follows `failure`'s message (a port that would not open, a chip that
// did not answer, no port at all); empty for other failures.
std::vector<std::string> diagnosis_of(const std::exception& failure);

// Every check for `port` (or for every USB serial adapter), written to the output with a
// verdict. True when a chip answered in its bootloader.
bool diagnose_ports(const std::optional<std::string>& port, platform::Clock& clock = platform::real_clock());

}  // namespace flasher
