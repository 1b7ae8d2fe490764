// What a run tells a window besides its console lines: the step it is in and how much of
// the package is written. Called on the run's own thread.
#pragma once

#include <cstdint>
#include <string>

namespace flasher {

enum class RunPhase {
    reading_package,  // the package is opened and checked
    connecting,       // resetting the chip into its bootloader and synchronising
    backing_up,       // the whole flash is read into the backup file
    erasing,          // the whole-chip erase
    writing,          // the images are written and verified
    flashed,          // "Done! Flashing is complete!" was written
    showing_logs,     // the log monitor owns the port
};

class RunObserver {
public:
    virtual ~RunObserver() = default;
    virtual void phase(RunPhase) {}
    // The package's signature was checked (only when publisher keys are trusted): when
    // good, its trusted comment (made safe to show) and the key id; otherwise the problem
    // that refuses the package, and no key id.
    virtual void signature_checked(bool /*good*/, const std::string& /*detail*/, const std::string& /*key_id*/) {}
    // The package was read: the version its manifest names.
    virtual void package_read(const std::string& /*version*/) {}
    // Bytes written so far across all images of the package, of `total`.
    virtual void written(uint64_t /*done*/, uint64_t /*total*/) {}
    // Bytes of flash read into the backup file so far, of `total`.
    virtual void backed_up(uint64_t /*done*/, uint64_t /*total*/) {}
    // The chip summary's model text and MAC address ("24:0A:C4:01:02:03"), once read.
    virtual void identified(const std::string& /*model*/, const std::string& /*mac*/) {}
    // The flash size name ("4MB"), once detected.
    virtual void flash_size_found(const std::string& /*size*/) {}
    // An image whose flash digest matched: its offset and MD5 (hexadecimal, lower case).
    virtual void verified(uint32_t /*offset*/, const std::string& /*md5*/) {}
};

}  // namespace flasher
