#include "flasher/flash_sequence.hpp"

#include <cctype>
#include <sstream>

#include "brennix/flash/flash_ops.hpp"
#include "brennix/flash/memory_stream.hpp"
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
    // The streams read the package's images in place: no copy of a possibly large image.
    for (const PackageEntry& entry : entries)
        addr_filename.push_back({entry.offset, std::make_shared<brennix::SpanStream>(entry.image), entry.name});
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

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

void run_flashing_sequence(const std::string& port, const FlasherOptions& options, platform::Clock& clock) {
    say("Starting firmware upgrade...");
    if (is_url(options.package)) say("Getting firmware: {}", std::get<std::string>(options.package));
    ReleasePackage package = read_release_package(options.package);

    auto chip = detect_chip(port, false, true, clock);
    print_chip_info(read_chip_info(*chip));

    auto stub = chip_run_stub(*chip);
    if (options.upload_baud_rate != ROM_BAUD_RATE) {
        step("Error changing ESP upload baud rate: ", [&] { stub->change_baud(options.upload_baud_rate); });
    }

    std::string flash_size = detect_flash_size(*stub);
    say(" - Flash Size: {}", flash_size);
    MockBrennixArgs args(flash_size, package.addr_filename, package.flash_mode, package.flash_freq);
    say(" - Flash Mode: {}", package.flash_mode);
    say(" - Flash Frequency: {}Hz", upper(package.flash_freq));

    step("Error setting flash parameters: ",
         [&] { stub->flash_set_parameters(static_cast<uint32_t>(brennix::flash_size_bytes(flash_size))); });
    // The images are compressed while the chip erases its flash.
    brennix::start_compression(args);
    if (!options.no_erase) step("Error while erasing flash: ", [&] { brennix::erase_flash(*stub, args); });
    step("Error while writing flash: ", [&] { brennix::write_flash(*stub, args); });

    say("Hard Resetting...");
    stub->hard_reset();
    say("Done! Flashing is complete!");
    say("");

    platform::SerialPortPtr serial = stub->_port;
    stub.reset();
    chip.reset();
    if (options.upload_baud_rate != LOG_BAUD_RATE) {
        serial->set_baudrate(LOG_BAUD_RATE);
        clock.sleep(0.05);
        serial->reset_input_buffer();
    }
    show_logs(std::move(serial), clock);
}

}  // namespace flasher
