#include "brennix/images/output_files.hpp"
#include "brennix/link/errors.hpp"

#include <fmt/printf.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace brennix {

namespace {

std::atomic<unsigned> temp_counter{0};

[[noreturn]] void fail_writing(const std::string& path, int error) {
    throw FatalError(fmt::sprintf("Cannot write %s: %s", path, std::strerror(error)));
}

// A file created next to its target under a name of its own, removed again unless
// renamed over the target.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& target) : target_(target) {
        // Mode 0666 so that the finished file gets the usual permissions under the umask.
        for (int attempt = 0; attempt < 100; ++attempt) {
            path_ = fmt::format("{}.tmp{}.{}", target, static_cast<long>(getpid()), temp_counter++);
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0 || errno != EEXIST) break;
        }
        if (fd_ < 0) fail_writing(target_, errno);
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!renamed_) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void write_all(const std::vector<uint8_t>& contents) {
        size_t done = 0;
        while (done < contents.size()) {
            ssize_t n = ::write(fd_, contents.data() + done, contents.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail_writing(target_, errno);
            }
            done += static_cast<size_t>(n);
        }
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail_writing(target_, errno);
    }

    void rename_over_target() {
        if (std::rename(path_.c_str(), target_.c_str()) != 0) fail_writing(target_, errno);
        renamed_ = true;
    }

private:
    std::string target_;
    std::string path_;
    int fd_ = -1;
    bool renamed_ = false;
};

}  // namespace

void write_output_files(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files) {
    std::vector<std::unique_ptr<TemporaryFile>> pending;
    for (const auto& [path, contents] : files) {
        pending.push_back(std::make_unique<TemporaryFile>(path));
        pending.back()->write_all(contents);
    }
    for (auto& file : pending) file->rename_over_target();
}

}  // namespace brennix
