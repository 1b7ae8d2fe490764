#include "flasher/flash_sequence.hpp"

#include <cctype>
#include <sstream>

#include "brennix/flash/flash_ops.hpp"
#include "flasher/chip.hpp"
#include "flasher/errors.hpp"
#include "flasher/log_monitor.hpp"
#include "flasher/package.hpp"
#include "platform/output.hpp"

namespace flasher {

MockBrennixArgs::MockBrennixArgs(const std::string& size, const std::vector<PackageEntry>& entries,
                                 const std::string& mode, const std::string& freq) {
    compress = true;
    no_compress = false;
    flash_size = size;
    for (const PackageEntry& entry : entries) {
        addr_filename.push_back({entry.offset,
                                 std::make_shared<std::istringstream>(
                                     std::string(entry.image.begin(), entry.image.end()), std::ios::binary),
                                 entry.name});
    }
    flash_mode = mode;
    flash_freq = freq;
    no_stub = false;
    verify = false;
    erase_all = false;
    encrypt = false;
}

namespace {

// Runs one library step; its failure becomes QuorvinflasherError with the step's message.
template <typename F>
void step(const char* message_prefix, F&& operation) {
    try {
        operation();
    } catch (const brennix::FatalError& error) {
        throw QuorvinflasherError(message_prefix + std::string(error.what()));
    }
}

void tell(const FlasherOptions& options, RunPhase phase) {
    if (options.observer) options.observer->phase(phase);
}

// Turns the write operation's per-image block counts into bytes across the whole package.
void report_written_bytes(const FlasherOptions& options, const ReleasePackage& package, MockBrennixArgs& args) {
    if (!options.observer) return;
    uint64_t total = 0;
    std::vector<std::pair<uint32_t, std::pair<uint64_t, uint64_t>>> before_and_size;  // address -> (before, size)
    for (const PackageEntry& entry : package.addr_filename) {
        before_and_size.push_back({entry.offset, {total, entry.image.size()}});
        total += entry.image.size();
    }
    args.on_write_progress = [observer = options.observer, before_and_size, total](uint32_t address, uint32_t done,
                                                                                  uint32_t blocks) {
        for (const auto& [entry_address, range] : before_and_size) {
            if (entry_address != address) continue;
            const uint64_t part = blocks == 0 ? range.second : range.second * done / blocks;
            observer->written(range.first + part, total);
            return;
        }
    };
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

void run_flashing_sequence(const std::string& port, const FlasherOptions& options, platform::Clock& clock) {
    say("Starting firmware upgrade...");
    tell(options, RunPhase::reading_package);
    if (is_url(options.package)) say("Getting firmware: {}", std::get<std::string>(options.package));
    ReleasePackage package = read_release_package(options.package);

    tell(options, RunPhase::connecting);
    auto chip = detect_chip(port, false, true, clock);
    print_chip_info(read_chip_info(*chip));

    auto stub = chip_run_stub(*chip);
    if (options.upload_baud_rate != ROM_BAUD_RATE) {
        step("Error changing ESP upload baud rate: ", [&] { stub->change_baud(options.upload_baud_rate); });
    }

    std::string flash_size = detect_flash_size(*stub);
    say(" - Flash Size: {}", flash_size);
    MockBrennixArgs args(flash_size, package.addr_filename, package.flash_mode, package.flash_freq);
    report_written_bytes(options, package, args);
    say(" - Flash Mode: {}", package.flash_mode);
    say(" - Flash Frequency: {}Hz", upper(package.flash_freq));

    step("Error setting flash parameters: ",
         [&] { stub->flash_set_parameters(static_cast<uint32_t>(brennix::flash_size_bytes(flash_size))); });
    if (!options.no_erase) {
        tell(options, RunPhase::erasing);
        step("Error while erasing flash: ", [&] { brennix::erase_flash(*stub, args); });
    }
    tell(options, RunPhase::writing);
    step("Error while writing flash: ", [&] { brennix::write_flash(*stub, args); });

    say("Hard Resetting...");
    stub->hard_reset();
    say("Done! Flashing is complete!");
    say("");
    tell(options, RunPhase::flashed);

    platform::SerialPortPtr serial = stub->_port;
    stub.reset();
    chip.reset();
    if (options.upload_baud_rate != LOG_BAUD_RATE) {
        serial->set_baudrate(LOG_BAUD_RATE);
        clock.sleep(0.05);
        serial->reset_input_buffer();
    }
    tell(options, RunPhase::showing_logs);
    show_logs(std::move(serial), clock);
}

}  // namespace flasher
