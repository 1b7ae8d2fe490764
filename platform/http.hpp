// HTTP(S) GET on libcurl.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// A failed request: no connection, a status of 400 or above, a broken transfer.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A response status of 400 or above. The message reads like "404 Not Found"; the first
// MAX_ERROR_BODY bytes of the error response's body are kept.
class HttpStatusError : public HttpError {
public:
    HttpStatusError(int status, const std::string& text, std::vector<uint8_t> body = {})
        : HttpError(text), status_(status), body_(std::move(body)) {}
    int status() const { return status_; }
    const std::vector<uint8_t>& body() const { return body_; }

private:
    int status_;
    std::vector<uint8_t> body_;
};

// The connect or read time limit passed, the transfer ran below its minimum rate, or its
// deadline passed.
class HttpTimeout : public HttpError {
public:
    using HttpError::HttpError;
};

// No catalog or package URL comes near this; a longer one is refused before any request.
inline constexpr size_t MAX_URL_LENGTH = 8192;
// What is kept of an error response's body. The body says why in its first lines at most;
// a longer one ends the transfer there, and the status is reported.
inline constexpr size_t MAX_ERROR_BODY = 4096;
// Redirects followed for one request.
inline constexpr long MAX_REDIRECTS = 10;
// The longest header line curl takes in (CURL_MAX_HTTP_HEADER); a longer one, a redirect
// target among them, ends the transfer with HttpError saying so.
inline constexpr size_t MAX_HEADER_LINE = 100 * 1024;

// The text of the failure for a URL longer than MAX_URL_LENGTH.
std::string url_too_long_text(size_t length);

struct HttpOptions {
    double connect_timeout = 10.0;  // seconds to establish the connection
    double read_timeout = 10.0;     // seconds without any received byte before giving up
    // Told the body's announced length (Content-Length) once, before its first chunk;
    // not called when the response does not announce one.
    std::function<void(uint64_t)> on_content_length{};
    // Asked whenever a piece of an error response's body arrives (the body of a good
    // response goes to on_chunk, which can stop the transfer itself): true stops the
    // transfer, and http_get returns false.
    std::function<bool()> cancelled{};
    // A transfer that receives less than `min_rate` bytes a second for `min_rate_time`
    // seconds is given up (0 turns the check off).
    long min_rate = 1024;
    long min_rate_time = 30;
    // Seconds the whole transfer may take, connection included (0: no deadline).
    double deadline = 1800.0;
};

// Streams the body of `url` to `on_chunk` as it arrives; a status of 400 or above fails
// with HttpStatusError and passes no chunk. A URL longer than MAX_URL_LENGTH fails with
// HttpError before anything is sent. Up to MAX_REDIRECTS redirects are followed, never
// from https to http (HttpError), and HTTPS certificates verified (against the PEM file
// named by CURL_CA_BUNDLE when that is set, for a mirror with a private authority; else
// against the system's authorities).
// Returning false from `on_chunk` stops the transfer, and then http_get returns false; a
// complete transfer returns true.
bool http_get(const std::string& url, const std::function<bool(std::span<const uint8_t>)>& on_chunk,
              const HttpOptions& options = {});

// Tests: makes every later request resolve names through these "HOST:PORT:ADDRESS"
// entries first (so that a URL with a real-looking host name reaches a local server).
// An empty list restores normal resolution.
void set_http_host_overrides(std::vector<std::string> entries);

// The whole body of `url`.
std::vector<uint8_t> http_get_all(const std::string& url, const HttpOptions& options = {});

}  // namespace platform
