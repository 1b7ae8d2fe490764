// A way back before a run changes the flash: the whole flash saved to a file, and a saved
// image read in again to be written back.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>

#include "flasher/run_observer.hpp"
#include "platform/serial.hpp"

namespace brennix {
class ESPLoader;
}

namespace flasher {

// A backup file in the making: a temporary file beside the target, made before the chip is
// touched so that a directory it cannot be written to is refused at once. Only `keep` puts
// it under the target's name; otherwise it is removed when the object goes.
class BackupFile {
public:
    // `target` is the file to write, or an existing directory in which the file is named
    // after the board (`name_after_board`). Fails with QuorvinflasherError when the target
    // is a file that exists (a backup is never written over another file) or the temporary
    // file cannot be made.
    explicit BackupFile(std::string target);
    ~BackupFile();
    BackupFile(const BackupFile&) = delete;
    BackupFile& operator=(const BackupFile&) = delete;

    const std::string& target() const { return target_; }
    // In a directory given as the target: names the file
    // "backup-<chip>-<MAC>-<YYYYMMDD-HHMMSS>.bin" (the MAC's digits without separators, the
    // local time now). Does nothing when a file was named.
    void name_after_board(const std::string& chip, const std::string& mac);
    // Writes `data`, syncs it to the disk and returns the MD5 (lower-case hex) of what the
    // file then holds, read back from it.
    std::string write(std::span<const uint8_t> data);
    // Moves the file under the target's name, never over a file that appeared meanwhile.
    void keep();

private:
    [[noreturn]] void fail(const std::string& what, int error) const;

    std::string target_;
    bool in_directory_ = false;
    std::string temp_;
    int fd_ = -1;
};

// Removes the temporary file of a backup still in the making. Safe to call from a signal
// handler: the interrupt that ends the program leaves no "FILE.part-XXXXXX" behind.
void discard_unfinished_backup() noexcept;

// Reads `size` bytes of flash from offset 0 into `file` and keeps the file once its MD5
// equals the chip's own digest of the flash. Every failure is a QuorvinflasherError that
// says nothing was erased or written; the file is then not kept.
void back_up_flash(brennix::ESPLoader& esp, uint32_t size, BackupFile& file, RunObserver* observer);

// The whole content of a flash image to restore, read before the chip is touched. Any
// readable file serves, a pipe ("<(cat b.bin)") included; no more than the largest flash
// is read.
platform::Bytes read_restore_image(const std::string& path);
// Refuses an image that is not exactly as large as the flash (an application image given
// by mistake), before anything is erased.
void check_restore_size(const std::string& path, uint64_t image_size, uint64_t flash_size);

// "backup-ESP32-240AC4010203-20261216-013000.bin" for the MAC 24:0A:C4:01:02:03 at that
// local time.
std::string default_backup_name(const std::string& chip, const std::string& mac, std::time_t when);

}  // namespace flasher
