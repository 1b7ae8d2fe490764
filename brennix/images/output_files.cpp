#include "brennix/images/output_files.hpp"
#include "brennix/link/errors.hpp"
#include "platform/output.hpp"

#include <fmt/printf.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brennix {

namespace {

std::atomic<unsigned> temp_counter{0};

[[noreturn]] void fail_writing(const std::string& path, int error) {
    throw FatalError(fmt::sprintf("Cannot write %s: %s", path, std::strerror(error)));
}

// Writes all of `contents` to `fd`; the failure's errno, or 0.
int write_all(int fd, std::span<const uint8_t> contents) {
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// One output: either a new file under a temporary name next to its target, renamed into
// place at the end, or the existing target itself, written through.
class OutputFile {
public:
    explicit OutputFile(const std::string& target) : target_(target) {
        struct stat entry {};
        if (::lstat(target.c_str(), &entry) != 0) {
            if (errno != ENOENT) fail_writing(target_, errno);
            create_temporary();
            return;
        }
        // An existing name, a symbolic link included, is written where it leads. No O_CREAT:
        // a link that leads nowhere is refused rather than followed to a new file. The
        // open does not wait for a named pipe's reader before that was said.
        fd_ = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0 && errno == ENXIO) {
            say_printf("Waiting for a reader of the named pipe %s...", target);
            fd_ = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        }
        if (fd_ < 0) fail_writing(target_, errno);
        int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
        struct stat opened {};
        if (::fstat(fd_, &opened) != 0) fail_writing(target_, errno);
        if (S_ISDIR(opened.st_mode)) fail_writing(target_, EISDIR);
        regular_ = S_ISREG(opened.st_mode);
    }
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!temporary_.empty() && !renamed_) ::unlink(temporary_.c_str());
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool is_new() const { return !temporary_.empty(); }

    void write(std::span<const uint8_t> contents) {
        if (regular_ && !is_new() && ::ftruncate(fd_, 0) != 0) fail_writing(target_, errno);
        if (int error = write_all(fd_, contents)) fail_writing(target_, error);
        if (regular_ && ::fsync(fd_) != 0 && errno != EINVAL) fail_writing(target_, errno);
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail_writing(target_, errno);
    }

    void rename_into_place() {
        if (temporary_.empty()) return;
        // link() refuses a name that appeared meanwhile; rename() is the fallback on file
        // systems without hard links.
        if (::link(temporary_.c_str(), target_.c_str()) == 0) {
            ::unlink(temporary_.c_str());
        } else if (errno == EEXIST || std::rename(temporary_.c_str(), target_.c_str()) != 0) {
            fail_writing(target_, errno);
        }
        renamed_ = true;
    }

private:
    void create_temporary() {
        // Mode 0666 so that the new file gets the usual permissions under the umask.
        for (int attempt = 0; attempt < 100; ++attempt) {
            temporary_ = fmt::format("{}.tmp{}.{}", target_, static_cast<long>(getpid()), temp_counter++);
            fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0 || errno != EEXIST) break;
        }
        if (fd_ < 0) {
            int error = errno;
            temporary_.clear();
            fail_writing(target_, error);
        }
        regular_ = true;
    }

    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    bool regular_ = false;
    bool renamed_ = false;
};

void write_outputs(const std::vector<std::pair<std::string, std::span<const uint8_t>>>& files) {
    std::vector<std::unique_ptr<OutputFile>> outputs;
    for (const auto& [path, contents] : files) outputs.push_back(std::make_unique<OutputFile>(path));
    // New files first: they change nothing the user had until they are renamed.
    for (size_t i = 0; i < files.size(); ++i) {
        if (outputs[i]->is_new()) outputs[i]->write(files[i].second);
    }
    for (size_t i = 0; i < files.size(); ++i) {
        if (!outputs[i]->is_new()) outputs[i]->write(files[i].second);
    }
    for (auto& output : outputs) output->rename_into_place();
}

}  // namespace

void write_output_files(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files) {
    std::vector<std::pair<std::string, std::span<const uint8_t>>> views;
    for (const auto& [path, contents] : files) views.emplace_back(path, contents);
    write_outputs(views);
}

void write_output_file(const std::string& path, std::span<const uint8_t> contents) {
    write_outputs({{path, contents}});
}

}  // namespace brennix
