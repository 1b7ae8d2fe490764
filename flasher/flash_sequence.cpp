#include "flasher/flash_sequence.hpp"
#include "flasher/shared_compression.hpp"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <sstream>

#include "brennix/flash/flash_ops.hpp"
#include "brennix/families/stub_loaders.hpp"
#include "brennix/flash/memory_stream.hpp"
#include "flasher/backup.hpp"
#include "flasher/changed_pieces.hpp"
#include "flasher/chip.hpp"
#include "flasher/errors.hpp"
#include "flasher/log_monitor.hpp"
#include "flasher/package.hpp"
#include "flasher/package_signature.hpp"
#include "platform/output.hpp"
#include "platform/serial.hpp"
#include "platform/visible_text.hpp"

namespace flasher {

using brennix::ESPLoader;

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

// The port lost during `operation` is reported with the step's message.
template <typename F>
void port_step(const char* message_prefix, F&& operation) {
    try {
        operation();
    } catch (const platform::SerialError& error) {
        throw BoardDisconnected(message_prefix, error.what());
    }
}

// Runs one library step; its failure becomes LinkFailure with the step's message.
template <typename F>
void step(const char* message_prefix, F&& operation) {
    port_step(message_prefix, [&] {
        try {
            operation();
        } catch (const brennix::FatalError& error) {
            throw LinkFailure(message_prefix + std::string(error.what()));
        }
    });
}

// Steps without a failure message of their own name a lost port as the chip reads do.
constexpr const char* PORT_CLOSED = "Serial port closed: ";

void tell(const FlasherOptions& options, RunPhase phase) {
    if (options.observer) options.observer->phase(phase);
}

// Turns the write operation's per-image block counts into bytes across the whole package.
void report_written_bytes(const FlasherOptions& options, const std::vector<PackageEntry>& entries,
                          MockBrennixArgs& args) {
    if (!options.observer) return;
    uint64_t total = 0;
    std::vector<std::pair<uint32_t, std::pair<uint64_t, uint64_t>>> before_and_size;  // address -> (before, size)
    for (const PackageEntry& entry : entries) {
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
    args.on_verified = [observer = options.observer](uint32_t address, const std::string& md5) {
        observer->verified(address, md5);
    };
}

// The write operation checks the same before it writes, but the installer erases the whole
// chip first: a package that cannot fit must be refused before the erase, or the board
// loses its firmware for nothing.
void check_package_fits(const std::vector<PackageEntry>& entries, uint64_t flash_end) {
    for (const PackageEntry& entry : entries) {
        if (uint64_t{entry.offset} + entry.image.size() <= flash_end) continue;
        throw QuorvinflasherError(fmt::format(
            "File {} (length {}) at offset 0x{:X} will not fit in {} bytes of flash. This package does not fit this "
            "board's flash: use a release made for this board. Nothing was written or erased.",
            entry.name, entry.image.size(), entry.offset, flash_end));
    }
}

// The stub erases the chip with one command; the ROM loader has none, but erases what a
// flash-begin announces, so it is asked to begin a write over the whole flash.
void erase_whole_flash(ESPLoader& esp, const MockBrennixArgs& args, const std::string& flash_size) {
    if (esp.is_stub()) return brennix::erase_flash(esp, args);
    say_printf("Erasing flash (this may take a while)...");
    double start = esp.clock().monotonic();
    esp.flash_begin(static_cast<uint32_t>(brennix::flash_size_bytes(flash_size)), 0);
    say_printf("Chip erase completed successfully in %.1fs", esp.clock().monotonic() - start);
}

// A whole-flash image to write back at offset 0, in place of a package.
ReleasePackage restore_package(const std::string& path) {
    ReleasePackage package;
    package.addr_filename.push_back({0, read_restore_image(path), std::filesystem::path(path).filename().string()});
    package.flash_mode = "keep";
    package.flash_freq = "keep";
    say("Restoring a flash image of {} bytes", package.addr_filename.front().image.size());
    return package;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

void run_flashing_sequence(const std::string& port, const FlasherOptions& options, platform::Clock& clock) {
    say("Starting firmware upgrade...");
    // Made first: a backup that cannot be written ends the run before the chip is touched.
    std::unique_ptr<BackupFile> backup;
    if (options.backup) backup = std::make_unique<BackupFile>(*options.backup);
    tell(options, RunPhase::reading_package);
    ReleasePackage package;
    if (options.restore) {
        package = restore_package(*options.restore);
    } else {
        if (is_url(options.package)) say("Getting firmware: {}", platform::shown_url(std::get<std::string>(options.package)));
        if (requires_signature(options)) {
            // Verified before anything in it is looked at, and long before the port opens.
            platform::Bytes bytes = read_package_bytes(options.package);
            check_package_signature(bytes, options);
            package = read_release_package(std::move(bytes));
        } else {
            package = read_release_package(options.package);
        }
        if (options.observer) options.observer->package_read(package.version);
    }

    platform::SerialPortPtr serial = flash_package(port, package, options, clock, backup.get());
    if (options.upload_baud_rate != LOG_BAUD_RATE) {
        port_step(PORT_CLOSED, [&] {
            serial->set_baudrate(LOG_BAUD_RATE);
            clock.sleep(0.05);
            serial->reset_input_buffer();
        });
    }
    tell(options, RunPhase::showing_logs);
    show_logs(std::move(serial), clock);
}

platform::SerialPortPtr flash_package(const std::string& port, const ReleasePackage& package,
                                      const FlasherOptions& options, platform::Clock& clock, BackupFile* backup) {
    tell(options, RunPhase::connecting);
    auto chip = detect_chip(port, false, true, clock);
    const ChipSummary summary = read_chip_info(*chip);
    print_chip_info(summary);
    if (options.observer) {
        std::visit([&](const ChipInfo& info) { options.observer->identified(info.model, info.mac); }, summary);
    }
    if (backup) {
        const ChipInfo& info = std::visit([](const auto& i) -> const ChipInfo& { return i; }, summary);
        backup->name_after_board(info.family, info.mac);
    }

    auto stub = chip_run_stub(*chip);
    // Everything before the first flash command; a stub that stops answering here is left
    // behind and the ROM loader does the work.
    std::string flash_size;
    auto prepare = [&](ESPLoader& esp) {
        // The ROM reaches the flash only once attached; the stub attached it as it started.
        if (!esp.is_stub()) step("Error attaching the flash: ", [&] { brennix::attach_flash_for_rom(esp); });
        if (options.upload_baud_rate != ROM_BAUD_RATE) {
            step("Error changing ESP upload baud rate: ", [&] { esp.change_baud(options.upload_baud_rate); });
        }
        flash_size = detect_flash_size(esp);
        step("Error setting flash parameters: ",
             [&] { esp.flash_set_parameters(static_cast<uint32_t>(brennix::flash_size_bytes(flash_size))); });
    };
    if (stub) {
        try {
            prepare(*stub);
        } catch (const BoardDisconnected&) {
            throw;  // no loader can go on without the port
        } catch (const NoFlashError&) {
            throw;  // the ROM loader would find no flash either
        } catch (const QuorvinflasherError& error) {
            stub.reset();
            step("Error putting ESP in stub flash mode: ", [&] {
                brennix::return_to_rom(*chip, std::string("The flasher stub stopped answering (") + error.what() + ")");
            });
        }
    }
    if (!stub) prepare(*chip);
    ESPLoader& esp = stub ? *stub : *chip;

    say(" - Flash Size: {}", flash_size);
    if (options.observer) options.observer->flash_size_found(flash_size);
    const uint64_t flash_end = brennix::flash_size_bytes(flash_size);
    if (options.restore) {
        // Written back byte for byte: no header is rewritten.
        check_restore_size(*options.restore, package.addr_filename.front().image.size(), flash_end);
    } else {
        say(" - Flash Mode: {}", package.flash_mode);
        say(" - Flash Frequency: {}Hz", upper(package.flash_freq));
    }

    // Every entry must fit before the erase: the chip keeps its content when the package
    // cannot be written.
    check_package_fits(package.addr_filename, flash_end);
    if (backup) {
        tell(options, RunPhase::backing_up);
        back_up_flash(esp, static_cast<uint32_t>(flash_end), *backup, options.observer.get());
    }
    // Without the whole-chip erase only what differs from the flash is written.
    const std::vector<PackageEntry>* to_write = &package.addr_filename;
    std::vector<PackageEntry> changed;
    if (options.no_erase) {
        MockBrennixArgs header(flash_size, {}, package.flash_mode, package.flash_freq);
        step("Error while writing flash: ", [&] { changed = changed_pieces(esp, header, package.addr_filename); });
        to_write = &changed;
    }
    MockBrennixArgs args = options.no_erase ? MockBrennixArgs("keep", changed, "keep", "keep")
                                            : MockBrennixArgs(flash_size, package.addr_filename, package.flash_mode,
                                                              package.flash_freq);
    report_written_bytes(options, *to_write, args);
    if (options.shared_compression) args.compressor = options.shared_compression->compressor();
    // The images are compressed while the chip erases its flash.
    brennix::start_compression(args);
    // A flash left write-protected keeps its old data through erases and writes.
    step("Error clearing the flash's write protection: ", [&] { brennix::clear_write_protection(esp); });
    if (!options.no_erase) {
        tell(options, RunPhase::erasing);
        step("Error while erasing flash: ", [&] { erase_whole_flash(esp, args, flash_size); });
    }
    tell(options, RunPhase::writing);
    if (options.no_erase && changed.empty()) {
        say("Nothing to write: the flash already holds every image.");
    } else {
        step("Error while writing flash: ", [&] { brennix::write_flash(esp, args); });
    }

    say("Hard Resetting...");
    port_step(PORT_CLOSED, [&] { esp.hard_reset(); });
    say("Done! Flashing is complete!");
    say("");
    tell(options, RunPhase::flashed);

    platform::SerialPortPtr serial = esp._port;
    stub.reset();
    chip.reset();
    return serial;
}

}  // namespace flasher
