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

// A response status of 400 or above. The message reads like "404 Not Found"; the body
// of the error response is kept.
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

// The connect or read time limit passed.
class HttpTimeout : public HttpError {
public:
    using HttpError::HttpError;
};

struct HttpOptions {
    double connect_timeout = 10.0;  // seconds to establish the connection
    double read_timeout = 10.0;     // seconds without any received byte before giving up
    // Told the body's announced length (Content-Length) once, before its first chunk;
    // not called when the response does not announce one.
    std::function<void(uint64_t)> on_content_length{};
};

// Streams the body of `url` to `on_chunk` as it arrives; a status of 400 or above fails
// with HttpStatusError and passes no chunk. Redirects are followed and
// HTTPS certificates verified (against the PEM file named by CURL_CA_BUNDLE when that is
// set, for a mirror with a private authority; else against the system's authorities).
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
