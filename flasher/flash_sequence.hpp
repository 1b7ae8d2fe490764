// The flashing run on a chosen port: package, chip, stub, erase, write, reset, log monitor.
#pragma once

#include <string>
#include <vector>

#include "brennix/flash/flash_args.hpp"
#include "flasher/options.hpp"
#include "flasher/package.hpp"
#include "platform/clock.hpp"
#include "platform/serial.hpp"

namespace flasher {

class BackupFile;

// The write-flash options of an installer run: compressed, no stub-less mode, no verify
// read-back, no whole-chip erase inside write_flash, no encryption. Its entries read the
// given images in place, so those must outlive the record.
struct MockBrennixArgs : brennix::FlashArgs {
    MockBrennixArgs(const std::string& flash_size, const std::vector<PackageEntry>& addr_filename,
                    const std::string& flash_mode, const std::string& flash_freq);
};

// The whole run on `port`: reads the package, flashes it and ends in the log monitor.
void run_flashing_sequence(const std::string& port, const FlasherOptions& options, platform::Clock& clock);

// The chip side of a run with a package already read: detection and summary, stub, flash
// size, erase, write with verification, reset. Returns the port, still open at the upload
// rate, for the log monitor (or to be closed). With `backup` the whole flash is saved there
// before anything is erased or written.
platform::SerialPortPtr flash_package(const std::string& port, const ReleasePackage& package,
                                      const FlasherOptions& options, platform::Clock& clock,
                                      BackupFile* backup = nullptr);

}  // namespace flasher
