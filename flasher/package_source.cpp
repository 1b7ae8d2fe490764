// Where a package comes from: an in-memory stream, a URL or a file.

// GCC 12 reports a false "maybe uninitialized" inside libstdc++'s <regex> under -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>

#include <sys/stat.h>

#include "brennix/flash/memory_stream.hpp"

#include "flasher/const.hpp"
#include "flasher/errors.hpp"
#include "flasher/package.hpp"
#include "platform/http.hpp"

namespace flasher {
namespace {

// A stream over bytes that it owns, read in place.
std::shared_ptr<std::istream> memory_stream(platform::Bytes bytes) {
    auto owned = std::make_shared<const platform::Bytes>(std::move(bytes));
    return std::make_shared<brennix::SpanStream>(*owned, owned);
}

std::string os_error_text(int error) { return fmt::format("[Errno {}] {}", error, std::strerror(error)); }

}  // namespace

platform::Bytes read_package_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw QuorvinflasherError(fmt::format("Error opening binary '{}': {}", path, os_error_text(errno)));
    platform::Bytes bytes;
    // The size the file states, as a first guess: one buffer of the right size (and a byte
    // to see the end in), no regrowth.
    struct stat info {};
    if (::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        bytes.reserve(static_cast<size_t>(std::min<uint64_t>(info.st_size, MAX_PACKAGE_SIZE)) + 1);
    size_t got = 0;
    for (;;) {
        if (bytes.size() == got) bytes.resize(std::max<size_t>(got + 65536, bytes.capacity()));
        size_t n = std::fread(bytes.data() + got, 1, bytes.size() - got, file);
        if (n == 0) break;
        if (got + n > MAX_PACKAGE_SIZE) {
            std::fclose(file);
            throw package_too_large(MAX_PACKAGE_SIZE);
        }
        got += n;
    }
    bytes.resize(got);
    int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error) throw QuorvinflasherError(fmt::format("Error opening binary '{}': {}", path, os_error_text(error)));
    return bytes;
}

platform::Bytes fetch_package(const std::string& url, const platform::HttpOptions& http, uint64_t max_size) {
    try {
        platform::Bytes body;
        platform::http_get(url, [&](std::span<const uint8_t> chunk) {
            if (body.size() + chunk.size() > max_size) throw package_too_large(max_size);
            body.insert(body.end(), chunk.begin(), chunk.end());
            return true;
        }, http);
        return body;
    } catch (const platform::HttpTimeout& e) {
        throw QuorvinflasherError(fmt::format("Timeout while retrieving firmware file '{}': {}", url, e.what()));
    } catch (const platform::HttpError& e) {
        throw QuorvinflasherError(fmt::format("Error while retrieving firmware file '{}': {}", url, e.what()));
    }
}

bool is_url(const std::string& text) {
    static const std::regex pattern(HTTP_REGEX, std::regex::ECMAScript);
    return std::regex_search(text, pattern, std::regex_constants::match_continuous);
}

bool is_url(const PackageSource& source) {
    const auto* text = std::get_if<std::string>(&source);
    return text && is_url(*text);
}

std::shared_ptr<std::istream> open_url_binary(const std::string& url, const platform::HttpOptions& http,
                                              uint64_t max_size) {
    return memory_stream(fetch_package(url, http, max_size));
}

std::shared_ptr<std::istream> open_downloadable_binary(const PackageSource& source) {
    if (const auto* stream = std::get_if<std::shared_ptr<std::istream>>(&source)) {
        if (!*stream) throw std::invalid_argument("no package stream given");
        (*stream)->clear();
        (*stream)->seekg(0);
        return *stream;
    }
    const auto& text = std::get<std::string>(source);
    if (is_url(text)) return open_url_binary(text);
    return memory_stream(read_package_file(text));
}

}  // namespace flasher
