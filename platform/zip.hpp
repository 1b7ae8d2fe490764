// ZIP archives read from memory (libzip).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A member that is whole but written in a way this reader does not take (encrypted, or
// compressed by a method libzip lacks). The message names the member and the reason.
class ZipUnsupported : public ZipError {
public:
    using ZipError::ZipError;
};

class ZipArchive {
public:
    // Opens an archive held in memory; fails with ZipError when it is not a ZIP archive.
    // Bytes in front of the archive (a self-extracting program, say) are skipped, as the
    // common ZIP tools skip them.
    explicit ZipArchive(std::vector<uint8_t> data);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    std::vector<std::string> names() const;
    bool contains(const std::string& name) const;
    // The size member `name` unpacks to, as the archive's directory states it; ZipError when
    // missing. Nothing is unpacked.
    uint64_t size(const std::string& name) const;
    // The whole content of member `name` (matched exactly); ZipError when missing, corrupt,
    // or when its data unpacks to another size than the directory states. Of several
    // members with one name, the last one counts, as with the common ZIP tools. An
    // encrypted member or one with an unsupported compression method fails with
    // ZipUnsupported. Member names in messages have their control characters written out.
    std::vector<uint8_t> read(const std::string& name) const;
    void close();

private:
    int64_t locate(const std::string& name) const;

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
