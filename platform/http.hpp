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

// The server answered with a status of 400 or above. The response body has been passed to
// the chunk callback before this is thrown; what() describes the status.
class HttpStatusError : public HttpError {
public:
    HttpStatusError(int status, const std::string& description) : HttpError(description), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The connect or read time limit passed.
class HttpTimeout : public HttpError {
public:
    using HttpError::HttpError;
};

struct HttpOptions {
    double connect_timeout = 10.0;  // seconds to establish the connection
    double read_timeout = 10.0;     // seconds without any received byte before giving up
};

// Streams the body of `url` to `on_chunk` as it arrives. Redirects are followed and
// HTTPS certificates verified. Returning false from `on_chunk` stops the transfer, and
// then http_get returns false; a complete transfer returns true.
bool http_get(const std::string& url, const std::function<bool(std::span<const uint8_t>)>& on_chunk,
              const HttpOptions& options = {});

// The whole body of `url`.
std::vector<uint8_t> http_get_all(const std::string& url, const HttpOptions& options = {});

}  // namespace platform
