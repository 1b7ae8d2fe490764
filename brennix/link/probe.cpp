/*
 * Turns one connection attempt into a result record instead of an exception. Opening, talking and
 * closing each have their own handlers, and the fields set on the way show how far it got: opened,
 * then answered, then chip.
 */
#include "brennix/link/probe.hpp"

#include <memory>

#include "brennix/families/registry.hpp"
#include "brennix/link/connect_error.hpp"
#include "brennix/link/esploader.hpp"
#include "platform/output.hpp"
#include "platform/serial_open_error.hpp"

namespace brennix {

platform::BootloaderProbe probe_bootloader(const std::string& port, platform::Clock& clock, int attempts) {
    platform::BootloaderProbe result;
    std::unique_ptr<ESPLoader> loader;
    try {
        loader = std::make_unique<ESPLoader>(port, ESP_ROM_BAUD, false, clock);
    } catch (const platform::SerialOpenError& e) {
        result.open_error = e.error;
        result.failure = e.what();
        return result;
    } catch (const platform::NetworkPortError& e) {
        result.failure = e.what();
        result.server_failure = e;
        return result;
    } catch (const std::exception& e) {
        result.failure = e.what();
        return result;
    }
    result.opened = true;
    try {
        // The guard lives until this try block ends, so it spans the connect, the register read
        // and the reset.
        platform::ScopedOutput quiet(platform::null_sink());
        loader->connect("default_reset", attempts, true);
        result.answered = true;
        // A magic value no family claims leaves chip unset while answered stays true.
        if (const FamilyEntry* family = family_by_magic(loader->read_reg(CHIP_DETECT_MAGIC_REG_ADDR)))
            result.chip = family->constants().CHIP_NAME;
        loader->hard_reset();
    } catch (const ConnectError& e) {
        result.failure = e.what();
        result.received = e.received;
    } catch (const std::exception& e) {
        // After an answer (a refused register read, a reset the port cannot carry) the
        // verdict stands.
        if (!result.answered) result.failure = e.what();
    }
    // Reached whether or not the chip answered; a failing close is swallowed so that it cannot
    // replace the verdict.
    try {
        loader->_port->close();
    } catch (const std::exception&) {
    }
    return result;
}

}  // namespace brennix
