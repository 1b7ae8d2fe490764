/*
 * Saves a board's whole flash to a new file and reads such a file back for a restore. A BackupFile
 * opens a temporary file on construction, so an unwritable place is reported before the slow flash
 * read. back_up_flash then reads the flash, writes and re-reads the file, compares MD5 digests and
 * only then calls keep(), which gives the file its final name. Until that succeeds the destructor
 * deletes the temporary file, and a global copy of its path lets an interrupt handler do the same.
 */
#include "flasher/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "brennix/flash/flash_util.hpp"
#include "brennix/link/errors.hpp"
#include "brennix/link/esploader.hpp"
#include "flasher/errors.hpp"
#include "platform/digest.hpp"
#include "platform/output.hpp"

namespace flasher {

namespace fs = std::filesystem;

namespace {

const char* const UNCHANGED = "Nothing was erased or written.";
// Progress lines come as often as the write's: one per 16 KiB block.
constexpr size_t PROGRESS_STEP = 0x4000;

// A bare name such as "x.bin" has an empty parent, which stands for the current directory.
std::string directory_of(const std::string& path) {
    fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// Moves `from` to `to` unless `to` exists. Returns 0 or an errno value.
int rename_no_replace(const std::string& from, const std::string& to) {
    // The kernel tests for the target and renames in one step, so a file created since the
    // constructor's check is still not overwritten; the caller gets EEXIST.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two values lead to the fallback. link() also refuses an existing name, so the
    // rule against replacing holds there too.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a second name, then the temporary one goes.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// The temporary file of the backup in the making, for the interrupt handler: a plain
// buffer it can read without taking a lock or allocating.
char unfinished_path[4096];
volatile std::sig_atomic_t unfinished = 0;

// The flag is down while the buffer changes, so a signal in mid-copy never sees half a path. A
// path that does not fit with its terminating zero is not noted, which leaves its removal to the
// destructor.
void note_unfinished(const std::string& path) {
    unfinished = 0;
    if (path.size() >= sizeof unfinished_path) return;
    std::memcpy(unfinished_path, path.c_str(), path.size() + 1);
    unfinished = 1;
}

// Syncing the directory makes the new name itself durable. Failure is ignored, because the file is
// already complete and in place.
void sync_directory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

BackupFile::BackupFile(std::string target) : target_(std::move(target)) {
    if (target_.empty()) throw QuorvinflasherError("No backup file name given. " + std::string(UNCHANGED));
    struct stat existing {};
    // stat follows links, so a link to a directory counts as a directory. The lstat below also
    // finds a dangling link, which stat would report as missing.
    if (::stat(target_.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        in_directory_ = true;
        temp_ = (fs::path(target_) / "backup.part-XXXXXX").string();
    } else if (::lstat(target_.c_str(), &existing) == 0) {
        throw QuorvinflasherError(fmt::format(
            "The backup file '{}' already exists: choose another name, a backup never replaces a file. {}", target_,
            UNCHANGED));
    }
    // The temporary file sits beside the target because a rename cannot cross file systems.
    if (!in_directory_) temp_ = target_ + ".part-XXXXXX";
    // Overwrites the X's in `temp_` with the name it chose, so `temp_` holds the real path
    // afterwards.
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0) {
        int error = errno;
        temp_.clear();
        if (in_directory_) {
            throw QuorvinflasherError(fmt::format("Cannot write a backup file in '{}': {}. {}", target_,
                                                  std::strerror(error), UNCHANGED));
        }
        throw QuorvinflasherError(fmt::format("Cannot write the backup file '{}' in '{}': {}. {}", target_,
                                              directory_of(target_), std::strerror(error), UNCHANGED));
    }
    note_unfinished(temp_);
}

// Limited to a flag and unlink(), which may be called from a signal handler.
void discard_unfinished_backup() noexcept {
    if (unfinished) ::unlink(unfinished_path);
    unfinished = 0;
}

// Completes a target given as a directory, and must then run before keep(). For a file target, or
// on a second call, it does nothing. The generated name is not tested for existence here; the
// rename in keep() refuses a duplicate.
void BackupFile::name_after_board(const std::string& chip, const std::string& mac) {
    if (!in_directory_) return;
    in_directory_ = false;
    target_ = (fs::path(target_) / default_backup_name(chip, mac, std::time(nullptr))).string();
}

// Only the hexadecimal digits of `mac` are used, in upper case: "a0:b1:c2:03:04:05" becomes
// "A0B1C2030405". The time is local.
std::string default_backup_name(const std::string& chip, const std::string& mac, std::time_t when) {
    std::string digits;
    for (char c : mac)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::tm local{};
    ::localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return fmt::format("backup-{}-{}-{}.bin", chip, digits, stamp);
}

BackupFile::~BackupFile() {
    unfinished = 0;
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void BackupFile::fail(const std::string& what, int error) const {
    throw QuorvinflasherError(
        fmt::format("Error while saving the backup to '{}': {}: {}. {}", target_, what, std::strerror(error), UNCHANGED));
}

// Writes all of `data`, flushes it to the device and returns the MD5 of the file as read back.
// write() may take fewer bytes than offered, so the loop continues from `done`; an interrupted
// call is repeated.
std::string BackupFile::write(std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("writing", errno);
        // Zero bytes written would repeat forever, so it is treated as an I/O error.
        if (n == 0) fail("writing", EIO);
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd_) != 0) fail("syncing", errno);

    // The digest of what the file holds, not of what was handed to it.
    platform::Md5 md5;
    std::vector<uint8_t> buffer(1 << 16);
    // pread takes its own offset, so reading starts at the first byte although the file position
    // is at the end after writing.
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("reading back", errno);
        if (n == 0) break;
        md5.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
        at += n;
    }
    return platform::to_hex(md5.finish());
}

void BackupFile::keep() {
    if (::close(fd_) != 0) {
        // Linux releases the descriptor even when close() reports an error. Without this the
        // destructor would close the number again, possibly another file's by then.
        fd_ = -1;
        fail("closing", errno);
    }
    fd_ = -1;
    // On failure `temp_` is still set, so the destructor removes the file. Only after the rename
    // are the flag and `temp_` cleared.
    if (int error = rename_no_replace(temp_, target_); error != 0) fail("naming", error);
    unfinished = 0;
    temp_.clear();
    sync_directory(directory_of(target_));
}

// The flash is read into memory in full before the file is touched. Comparing the flash's own
// digest with that of the re-read file covers both the transfer and the disk, and a mismatch
// throws before keep(), so no bad backup gets the final name.
void back_up_flash(brennix::ESPLoader& esp, uint32_t size, BackupFile& file, RunObserver* observer) {
    say("Backing up {} bytes of flash to '{}'...", size, file.target());
    platform::Bytes data;
    std::string chip_md5;
    double start = esp.clock().monotonic();
    try {
        size_t reported = 0;
        data = esp.read_flash(0, size, [&](size_t done, size_t total) {
            // With a 16384-byte step and calls every 4096 bytes, those at 4096, 8192 and 12288 are
            // skipped and 16384 is reported. The final call passes however small its step.
            if (done < total && done < reported + PROGRESS_STEP) return;
            if (done == reported && done != 0) return;  // the last report comes twice
            reported = done;
            brennix::print_overwrite(fmt::format("Reading at 0x{:08x}... ({} %)", done, total ? 100 * done / total : 100));
            platform::flush_output();
            if (observer) observer->backed_up(done, total);
        });
        double seconds = esp.clock().monotonic() - start;
        // 4194304 bytes in 400 seconds give 83.9 kbit/s. When no time has measurably passed the
        // rate is left out to avoid dividing by zero.
        std::string rate = seconds > 0 ? fmt::format(" ({:.1f} kbit/s)", size / seconds * 8 / 1000) : "";
        brennix::print_overwrite(
            fmt::format("Read {} bytes at 0x00000000 in {:.1f} seconds{}...", data.size(), seconds, rate), true);
        // Inside the try block, so a link that breaks during the digest is reported like one that
        // breaks during the read.
        chip_md5 = esp.flash_md5sum(0, size);
    } catch (const brennix::FatalError& error) {
        throw LinkFailure(fmt::format("Error while backing up flash: {}. {}", error.what(), UNCHANGED));
    } catch (const platform::SerialError& error) {
        throw BoardDisconnected("Error while backing up flash: ", fmt::format("{}. {}", error.what(), UNCHANGED));
    }
    std::string file_md5 = file.write(data);
    if (file_md5 != chip_md5) {
        throw QuorvinflasherError(fmt::format(
            "Error while backing up flash: the backup's MD5 {} differs from the flash's MD5 {}. {}", file_md5,
            chip_md5, UNCHANGED));
    }
    file.keep();
    say("Backup saved to '{}' (MD5 {}).", file.target(), file_md5);
}

// Loads a backup with a bound on memory. A regular file that is too large is refused by its stat
// size; pipes, and files that grow meanwhile, are caught by the limit in the read loop.
platform::Bytes read_restore_image(const std::string& path) {
    const uint64_t largest = brennix::LARGEST_FLASH_SIZE;
    auto not_opened = [&](int error) {
        return QuorvinflasherError(fmt::format("Error opening backup '{}': {}", path, std::strerror(error)));
    };
    auto too_large = [&](const std::string& size) {
        return QuorvinflasherError(fmt::format(
            "The file '{}' holds {}, more than any flash this installer can write ({} bytes): it is not a flash "
            "backup. {}",
            path, size, largest, UNCHANGED));
    };
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw not_opened(errno);
    if (S_ISDIR(info.st_mode)) throw not_opened(EISDIR);
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > largest) {
        throw too_large(fmt::format("{} bytes", static_cast<uint64_t>(info.st_size)));
    }
    // A named pipe is read once a program writes to it; say so rather than wait in silence.
    if (S_ISFIFO(info.st_mode)) say("Waiting for a program to write the backup into '{}'...", path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw not_opened(errno);
    platform::Bytes image;
    image.reserve(S_ISREG(info.st_mode) ? static_cast<size_t>(info.st_size) : 0);
    uint8_t chunk[1 << 16];
    int error = 0;
    while (image.size() <= largest) {
        // Reads at most one byte past the limit. That byte tells a file of exactly `largest`
        // bytes, which is accepted, from a longer one.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, largest + 1 - image.size()));
        const ssize_t n = ::read(fd, chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept for later so that the descriptor is closed before anything is thrown.
            error = errno;
            break;
        }
        if (n == 0) break;
        image.insert(image.end(), chunk, chunk + n);
    }
    ::close(fd);
    if (error != 0) throw QuorvinflasherError(fmt::format("Error reading backup '{}': {}", path, std::strerror(error)));
    if (image.size() > largest) throw too_large(fmt::format("over {} bytes", largest));
    return image;
}

// A shorter image is refused just like a longer one.
void check_restore_size(const std::string& path, uint64_t image_size, uint64_t flash_size) {
    if (image_size == flash_size) return;
    throw QuorvinflasherError(fmt::format(
        "The file '{}' holds {} bytes, but this board's flash holds {} bytes: only a backup of the whole flash can "
        "be restored. {}",
        path, image_size, flash_size, UNCHANGED));
}

}  // namespace flasher
