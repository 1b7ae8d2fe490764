/*
 * Finds the lines that explain a failure and runs the port checks, both with machine facts whose
 * sources can be replaced while the program runs.
 */
#include "flasher/diagnosis.hpp"

#include <mutex>

#include "brennix/link/probe.hpp"
#include "flasher/errors.hpp"
#include "platform/port_doctor.hpp"
#include "platform/port_doctor_network.hpp"
#include "platform/serial_open_error.hpp"

namespace flasher {
namespace {

std::mutex& sources_mutex() {
    static std::mutex m;
    return m;
}

std::optional<platform::MachineSources>& sources_override() {
    static std::optional<platform::MachineSources> sources;
    return sources;
}

}  // namespace

platform::MachineSources machine_sources() {
    std::lock_guard lock(sources_mutex());
    // Without an override a default MachineSources is returned. The result is a copy made under
    // the lock, so callers use it without holding the mutex.
    return sources_override().value_or(platform::MachineSources{});
}

void set_machine_sources(std::optional<platform::MachineSources> sources) {
    std::lock_guard lock(sources_mutex());
    sources_override() = std::move(sources);
}

std::vector<std::string> diagnosis_of(const std::exception& failure) {
    // The dynamic type decides: a DiagnosedError brings its lines along, while the two port errors
    // have theirs worked out here, after the failure.
    if (const auto* error = dynamic_cast<const DiagnosedError*>(&failure)) return error->diagnosis;
    if (const auto* error = dynamic_cast<const platform::SerialOpenError*>(&failure))
        return platform::diagnose_open_failure(error->device, error->error, machine_sources());
    if (const auto* error = dynamic_cast<const platform::NetworkPortError*>(&failure))
        return platform::diagnose_serial_server(*error);
    return {};
}

bool diagnose_ports(const std::optional<std::string>& port, platform::Clock& clock) {
    return platform::run_port_diagnosis(
        port, [&clock](const std::string& name) { return brennix::probe_bootloader(name, clock); }, machine_sources());
}

}  // namespace flasher
