#include "flasher/run.hpp"

#include "flasher/boards.hpp"
#include "flasher/cli.hpp"
#include "flasher/diagnosis.hpp"
#include "flasher/flash_sequence.hpp"
#include "flasher/helpers.hpp"
#include "flasher/log_monitor.hpp"
#include "flasher/trusted_keys.hpp"
#include "platform/port_doctor.hpp"
#include "platform/serial.hpp"

namespace flasher {
namespace {

// A link that broke after the chip had answered: a program that has the port open as well
// is the likeliest cause, and is named after the failure's message.
[[noreturn]] void throw_with_link_diagnosis(const std::string& port, const QuorvinflasherError& error) {
    std::vector<std::string> diagnosis = platform::diagnose_link_failure(port, machine_sources());
    if (diagnosis.empty()) throw;
    throw DiagnosedError(error.what(), std::move(diagnosis));
}

}  // namespace

void run_quorvinflasher(const std::vector<std::string>& argv, platform::Clock& clock) {
    FlasherOptions options = parse_args(argv);
    // Only a run that flashes a package looks at keys; one that cannot be read ends it
    // before anything else happens.
    if (!options.show_logs && !options.restore) {
        options.trusted_keys =
            std::make_shared<const TrustedKeys>(load_trusted_keys(options.trust_key_arguments, trusted_key_dirs()));
    }
    run_quorvinflasher_args(options, clock);
}

void run_quorvinflasher_settings(const FlasherSettings& settings, platform::Clock& clock) {
    FlasherOptions options;
    options.port = settings.port;
    options.upload_baud_rate = settings.upload_baud_rate.value_or(DEFAULT_UPLOAD_BAUD_RATE);
    options.no_erase = settings.no_erase.value_or(false);
    options.show_logs = settings.show_logs.value_or(false);
    options.package = settings.package;
    options.observer = settings.observer;
    options.backup = settings.backup;
    options.restore = settings.restore;
    options.trusted_keys = settings.trusted_keys;
    options.signature_url = settings.signature_url;
    run_quorvinflasher_args(options, clock);
}

void run_quorvinflasher_args(const FlasherOptions& options, platform::Clock& clock) {
    if (runs_several_boards(options)) {
        // The summary has named every board that did not pass.
        if (!run_boards(options, clock).all_ok()) throw QuorvinflasherError();
        return;
    }
    std::string port = select_port(options);
    if (options.show_logs) {
        if (options.observer) options.observer->phase(RunPhase::showing_logs);
        show_logs(platform::open_serial_port(port, LOG_BAUD_RATE, std::nullopt), clock);
        return;
    }
    try {
        run_flashing_sequence(port, options, clock);
    } catch (const LinkFailure& error) {
        throw_with_link_diagnosis(port, error);
    } catch (const BoardDisconnected& error) {
        throw_with_link_diagnosis(port, error);
    }
}

}  // namespace flasher
