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

class ZipArchive {
public:
    // Opens an archive held in memory; fails with ZipError when it is not a ZIP archive.
    explicit ZipArchive(std::vector<uint8_t> data);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    std::vector<std::string> names() const;
    bool contains(const std::string& name) const;
    // The whole content of member `name` (matched exactly); ZipError when missing or corrupt.
    std::vector<uint8_t> read(const std::string& name) const;
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
