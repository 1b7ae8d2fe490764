// Reading flash back, verifying it against files, and the SPI flash status register.
#include <fmt/format.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "brennix/flash/flash_ops.hpp"
#include "brennix/images/stream_io.hpp"
#include "brennix/link/esploader.hpp"
#include "brennix/tool/operations.hpp"
#include "platform/digest.hpp"
#include "platform/output.hpp"

namespace brennix::tool {
namespace {

// Writes `data` to `filename` through a temporary file in the same directory and a
// rename, so that the file appears whole or not at all.
void replace_file(const std::string& filename, const Bytes& data) {
    std::filesystem::path target(filename);
    std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) throw std::runtime_error(fmt::format("Cannot create {}: {}", filename, std::strerror(errno)));
    std::string temporary(name.data());
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = errno;
            ::close(fd);
            std::remove(temporary.c_str());
            throw std::runtime_error(fmt::format("Cannot write {}: {}", filename, std::strerror(error)));
        }
        done += static_cast<size_t>(n);
    }
    // A new file gets the permissions an ordinary created file would have.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    if (::fsync(fd) != 0 || ::close(fd) != 0 || std::rename(temporary.c_str(), filename.c_str()) != 0) {
        int error = errno;
        std::remove(temporary.c_str());
        throw std::runtime_error(fmt::format("Cannot write {}: {}", filename, std::strerror(error)));
    }
}

std::string status_hex(uint32_t value, int bytes) { return fmt::format("0x{:0{}x}", value, 2 * bytes); }

}  // namespace

void read_flash(ESPLoader& esp, ToolArgs& args) {
    ProgressFn progress;
    if (!args.no_progress) {
        progress = [](size_t done, size_t total) {
            std::string text = fmt::sprintf("%d (%d %%)", done, total == 0 ? 100 : done * 100 / total);
            platform::write_text(text + (done == total ? std::string("\n") : std::string(text.size(), '\b')));
            platform::flush_output();
        };
    }
    check_flash_answers(esp);  // the idle bus would read as a flash full of 0xFF
    double start = esp.clock().monotonic();
    Bytes data = esp.read_flash(args.address, args.size, progress);
    double seconds = esp.clock().monotonic() - start;
    std::string rate = seconds > 0 ? fmt::sprintf(" (%.1f kbit/s)", data.size() * 8 / 1000.0 / seconds) : "";
    print_overwrite(fmt::sprintf("Read %d bytes at 0x%x in %.1f seconds%s...", data.size(), args.address, seconds, rate),
                    true);
    replace_file(args.filename, data);
}

void verify_flash_entries(ESPLoader& esp, FlashArgs& flash, bool diff) {
    bool differences = false;
    for (FlashEntry& entry : flash.addr_filename) {
        seek_stream(*entry.stream, 0);
        Bytes image = pad_to(read_rest(*entry.stream), 4);
        seek_stream(*entry.stream, 0);
        image = _update_image_flash_params(esp, entry.address, flash, std::move(image));
        const auto length = static_cast<uint32_t>(image.size());
        say_printf("Verifying 0x%x (%d) bytes @ 0x%08x in flash against %s...", length, length, entry.address,
                   entry.name);
        std::string digest = esp.flash_md5sum(entry.address, length);
        if (digest == platform::to_hex(platform::md5(image))) {
            say_printf("-- verify OK (digest matched)");
            continue;
        }
        differences = true;
        if (!diff) {
            say_printf("-- verify FAILED (digest mismatch)");
            continue;
        }
        Bytes flash_data = esp.read_flash(entry.address, length);
        std::vector<uint32_t> offsets;
        for (uint32_t i = 0; i < length && i < flash_data.size(); ++i) {
            if (flash_data[i] != image[i]) offsets.push_back(i);
        }
        if (offsets.empty()) {
            // The flash changed between the digest and the read-back; neither can be trusted.
            say_printf("-- verify FAILED: digest mismatch, but the data read back matches the file");
            continue;
        }
        say_printf("-- verify FAILED: %d differences, first @ 0x%08x", offsets.size(), entry.address + offsets[0]);
        for (uint32_t offset : offsets) {
            say_printf("   %08x %02x %02x", entry.address + offset, flash_data[offset], image[offset]);
        }
    }
    if (differences) throw FatalError("Verify failed.");
}

void verify_flash(ESPLoader& esp, ToolArgs& args) { verify_flash_entries(esp, args.flash, args.diff == "yes"); }

void read_flash_status(ESPLoader& esp, ToolArgs& args) {
    say_printf("Status value: 0x%04x", esp.read_status(args.bytes));
}

void write_flash_status(ESPLoader& esp, ToolArgs& args) {
    const int n = args.bytes;
    const uint32_t value = args.value & static_cast<uint32_t>((uint64_t{1} << (8 * n)) - 1);
    say_printf("Initial flash status: %s", status_hex(esp.read_status(n), n));
    say_printf("Setting flash status: %s", status_hex(value, n));
    esp.write_status(value, n, args.non_volatile);
    say_printf("After flash status:   %s", status_hex(esp.read_status(n), n));
}

void write_flash(ESPLoader& esp, ToolArgs& args) {
    if (args.flash.verify) {
        args.flash.verify_operation = [](ESPLoader& loader, FlashArgs& flash) {
            verify_flash_entries(loader, flash, false);
        };
    }
    check_flash_answers(esp);
    clear_write_protection(esp);
    brennix::write_flash(esp, args.flash);
}

void erase_flash(ESPLoader& esp, ToolArgs& args) {
    check_flash_answers(esp);
    clear_write_protection(esp);
    brennix::erase_flash(esp, args.flash);
}

void erase_region(ESPLoader& esp, ToolArgs& args) {
    check_flash_answers(esp);
    clear_write_protection(esp);
    brennix::erase_region(esp, args.flash);
}

}  // namespace brennix::tool
