// Where a package comes from: an in-memory stream, a URL or a file.

// GCC 12 reports a false "maybe uninitialized" inside libstdc++'s <regex> under -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>

#include "flasher/const.hpp"
#include "flasher/errors.hpp"
#include "flasher/package.hpp"
#include "platform/http.hpp"

namespace flasher {
namespace {

std::shared_ptr<std::istream> memory_stream(std::string bytes) {
    return std::make_shared<std::istringstream>(std::move(bytes), std::ios::in | std::ios::binary);
}

std::string os_error_text(int error) { return fmt::format("[Errno {}] {}", error, std::strerror(error)); }

std::shared_ptr<std::istream> open_file_binary(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw QuorvinflasherError(fmt::format("Error opening binary '{}': {}", path, os_error_text(errno)));
    std::string bytes;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        if (bytes.size() + n > MAX_PACKAGE_SIZE) {
            std::fclose(file);
            throw package_too_large(MAX_PACKAGE_SIZE);
        }
        bytes.append(buffer, n);
    }
    int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error) throw QuorvinflasherError(fmt::format("Error opening binary '{}': {}", path, os_error_text(error)));
    return memory_stream(std::move(bytes));
}

}  // namespace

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
    try {
        std::string body;
        platform::http_get(url, [&](std::span<const uint8_t> chunk) {
            if (body.size() + chunk.size() > max_size) throw package_too_large(max_size);
            body.append(chunk.begin(), chunk.end());
            return true;
        }, http);
        return memory_stream(std::move(body));
    } catch (const platform::HttpTimeout& e) {
        throw QuorvinflasherError(fmt::format("Timeout while retrieving firmware file '{}': {}", url, e.what()));
    } catch (const platform::HttpError& e) {
        throw QuorvinflasherError(fmt::format("Error while retrieving firmware file '{}': {}", url, e.what()));
    }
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
    return open_file_binary(text);
}

}  // namespace flasher
