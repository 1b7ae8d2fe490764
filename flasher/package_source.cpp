// Where a package comes from: an in-memory stream, a URL or a file.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <sys/stat.h>

#include "brennix/flash/memory_stream.hpp"
#include "brennix/link/esploader.hpp"

#include "flasher/const.hpp"
#include "flasher/errors.hpp"
#include "flasher/package.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/output.hpp"
#include "platform/visible_text.hpp"

namespace flasher {
namespace {

// A stream over bytes that it owns, read in place.
std::shared_ptr<std::istream> memory_stream(platform::Bytes bytes) {
    auto owned = std::make_shared<const platform::Bytes>(std::move(bytes));
    return std::make_shared<brennix::SpanStream>(*owned, owned);
}

std::string os_error_text(int error) { return fmt::format("[Errno {}] {}", error, std::strerror(error)); }

// A download's progress as one line that rewrites itself, a few times a second, and only on
// a terminal: elsewhere a download writes no lines of its own.
class DownloadProgress {
public:
    DownloadProgress() : shown_(platform::output_is_terminal()), start_(now()) {}
    ~DownloadProgress() {
        // A download that failed leaves its line finished, for the message that follows.
        if (open_) platform::write_text("\n");
    }
    DownloadProgress(const DownloadProgress&) = delete;
    DownloadProgress& operator=(const DownloadProgress&) = delete;

    void announced(uint64_t total) { total_ = total; }
    void received(uint64_t bytes) {
        bytes_ = bytes;
        if (shown_ && now() - last_ >= 0.25) show(false);
    }
    void finished() {
        if (shown_ && (open_ || bytes_ > 0)) show(true);
    }

private:
    static double now() { return platform::real_clock().monotonic(); }

    void show(bool last) {
        last_ = now();
        const double seconds = std::max(last_ - start_, 0.001);
        std::string amount = total_ ? fmt::format("{} of {} bytes", bytes_, total_) : fmt::format("{} bytes", bytes_);
        brennix::print_overwrite(
            fmt::format("Downloaded {} ({:.1f} KB/s)", amount, static_cast<double>(bytes_) / seconds / 1024), last);
        open_ = !last;
    }

    const bool shown_;
    const double start_;
    double last_ = 0;
    uint64_t bytes_ = 0;
    uint64_t total_ = 0;
    bool open_ = false;
};

// A text that looks like a URL with a password but is read as a path (its host is an address
// or has no known ending) is not shown with its password either.
QuorvinflasherError opening_failure(const std::string& path, int error) {
    return QuorvinflasherError(
        fmt::format("Error opening binary '{}': {}", platform::url_without_password(path), os_error_text(error)));
}

}  // namespace

platform::Bytes read_package_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw opening_failure(path, errno);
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
    if (error) throw opening_failure(path, error);
    return bytes;
}

platform::Bytes fetch_package(const std::string& url, const platform::HttpOptions& http, uint64_t max_size) {
    // Refused before the URL is repeated in a message of many kilobytes.
    if (url.size() > platform::MAX_URL_LENGTH) {
        throw QuorvinflasherError(fmt::format("Error while retrieving firmware file: {}",
                                              platform::url_too_long_text(url.size())));
    }
    try {
        platform::Bytes body;
        DownloadProgress progress;
        platform::HttpOptions options = http;
        options.on_content_length = [&](uint64_t length) {
            progress.announced(length);
            if (http.on_content_length) http.on_content_length(length);
        };
        platform::http_get(url, [&](std::span<const uint8_t> chunk) {
            if (body.size() + chunk.size() > max_size) throw package_too_large(max_size);
            body.insert(body.end(), chunk.begin(), chunk.end());
            progress.received(body.size());
            return true;
        }, options);
        progress.finished();
        return body;
    } catch (const platform::HttpTimeout& e) {
        throw QuorvinflasherError(fmt::format("Timeout while retrieving firmware file '{}': {}", platform::shown_url(url), e.what()));
    } catch (const platform::HttpError& e) {
        throw QuorvinflasherError(fmt::format("Error while retrieving firmware file '{}': {}", platform::shown_url(url), e.what()));
    }
}

namespace {

// The characters HTTP_REGEX allows in a host part.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

bool is_alnum(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_host_char(char c) {
    return is_alnum(c) || (c != '\0' && std::string_view("-@:%._+~#=").find(c) != std::string_view::npos);
}

// A word character of the ECMAScript dialect (what "\b" looks at).
bool is_word_char(char c) { return is_alnum(c) || c == '_'; }

// HTTP_REGEX's host part, "[-a-zA-Z0-9@:%._+~#=]{2,256}\.[a-z]{2,6}\b", matched at the start
// of `text`. The host run may hold dots itself, so every dot among its first 257 characters
// may be the one before the top-level part; each try looks at no more than 7 characters.
bool host_matches(std::string_view text) {
    const size_t limit = std::min<size_t>(text.size(), 257);
    if (text.empty() || !is_host_char(text[0])) return false;
    for (size_t dot = 2; dot < limit && is_host_char(text[dot - 1]); ++dot) {
        if (text[dot] != '.') continue;
        size_t end = dot + 1;
        while (end < text.size() && end - dot - 1 < 7 && is_lower(text[end])) ++end;
        const size_t letters = end - dot - 1;
        // The letters run must end in a word boundary: the end of the text or a character
        // that is no word character (a longer run ends in a letter, which is none).
        if (letters >= 2 && letters <= 6 && (end == text.size() || !is_word_char(text[end]))) return true;
    }
    return false;
}

}  // namespace

// HTTP_REGEX matched at the first character, scanned by hand: a regular expression engine
// that backtracks recursively runs out of stack on a long enough text. This looks at no more
// than the scheme and the first few hundred characters after it, whatever the text's length.
bool is_url(const std::string& text) {
    std::string_view rest(text);
    if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else {
        return false;
    }
    // The pattern's optional "(www\.)?" shifts where the host part starts.
    return host_matches(rest) || (rest.starts_with("www.") && host_matches(rest.substr(4)));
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
