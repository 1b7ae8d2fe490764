#include "platform/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <dlfcn.h>

#include <chrono>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <type_traits>

#include "platform/visible_text.hpp"

namespace platform {
namespace {

// libcurl, and the many libraries it needs in turn (TLS, Kerberos, LDAP, SSH, ...), are
// loaded on the first transfer rather than when the program starts: a command line that
// downloads nothing starts without them.
struct LibCurl {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* curl);
    CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
    void (*easy_cleanup)(CURL* curl);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
};

LibCurl load_libcurl() {
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw HttpError(fmt::format("libcurl cannot be loaded: {}", ::dlerror()));
    auto symbol = [handle](auto& function, const char* name) {
        void* address = ::dlsym(handle, name);
        if (!address) throw HttpError(fmt::format("libcurl cannot be loaded: it lacks {}", name));
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(address);
    };
    LibCurl api{};
    symbol(api.global_init, "curl_global_init");
    symbol(api.easy_init, "curl_easy_init");
    symbol(api.easy_setopt, "curl_easy_setopt");
    symbol(api.easy_perform, "curl_easy_perform");
    symbol(api.easy_getinfo, "curl_easy_getinfo");
    symbol(api.easy_cleanup, "curl_easy_cleanup");
    symbol(api.easy_strerror, "curl_easy_strerror");
    symbol(api.slist_append, "curl_slist_append");
    symbol(api.slist_free_all, "curl_slist_free_all");
    return api;  // the library stays loaded for the rest of the process
}

const LibCurl& libcurl() {
    static const LibCurl api = load_libcurl();
    return api;
}

std::mutex& overrides_mutex() {
    static std::mutex m;
    return m;
}

std::vector<std::string>& host_overrides() {
    static std::vector<std::string> entries;
    return entries;
}

// curl's list of resolve entries, owned for the duration of one transfer.
struct ResolveList {
    curl_slist* list = nullptr;
    ResolveList() {
        std::lock_guard lock(overrides_mutex());
        for (const auto& entry : host_overrides()) list = libcurl().slist_append(list, entry.c_str());
    }
    ~ResolveList() { libcurl().slist_free_all(list); }
};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { libcurl().global_init(CURL_GLOBAL_DEFAULT); });
}

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

const char* standard_reason(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return status < 500 ? "Client Error" : "Server Error";
    }
}

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
    CURL* curl = nullptr;
    const std::function<bool(std::span<const uint8_t>)>* on_chunk = nullptr;
    const HttpOptions* options = nullptr;
    bool length_told = false;
    double read_timeout = 0;
    double last_activity = 0;
    bool connected = false;      // a connection stands (the request is about to go out)
    uint64_t received = 0;       // body bytes of the good response
    std::string reason;          // reason phrase of the last status line
    long line_status = 0;        // code of the last status line
    long status = 0;
    std::vector<uint8_t> error_body;
    bool error_body_cut = false; // the error body went past MAX_ERROR_BODY; the rest was not read
    std::string downgrade;       // an https response redirected to this http URL
    bool stopped = false;        // on_chunk or the cancel check asked to stop
    bool timed_out = false;      // our read time limit passed
    std::exception_ptr failure;  // thrown by on_chunk

    long response_status() {
        long code = 0;
        libcurl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
};

std::string lower_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text) {
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A redirect that an https response gives to an http URL: what TLS protected would travel
// in the clear from there on, open to a swap on the way.
bool is_downgrade(Transfer& t, const std::string& location) {
    if (lower_ascii(location.substr(0, 5)) != "http:") return false;  // relative references keep the scheme
    char* current = nullptr;
    libcurl().easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &current);
    return current && lower_ascii(std::string(current).substr(0, 6)) == "https:";
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * count);
    t->last_activity = now();
    if (line.rfind("HTTP/", 0) == 0) {
        // "HTTP/1.1 404 Not Found\r\n": the reason is what follows the code.
        auto first = line.find(' ');
        auto second = first == std::string::npos ? first : line.find(' ', first + 1);
        t->line_status = first == std::string::npos ? 0 : std::atol(line.c_str() + first + 1);
        t->reason = second == std::string::npos ? "" : line.substr(second + 1);
        while (!t->reason.empty() && (t->reason.back() == '\r' || t->reason.back() == '\n')) t->reason.pop_back();
    } else if (t->line_status >= 300 && t->line_status < 400 && lower_ascii(line.substr(0, 9)) == "location:") {
        std::string location = trimmed(line.substr(9));
        if (is_downgrade(*t, location)) {
            t->downgrade = location;
            return 0;  // ends the transfer before the redirect is followed
        }
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->last_activity = now();
    if (t->response_status() >= 400) {
        // Only the start of an error body is kept, and a long one is not read to its end:
        // it could go on without end, or unpack to gigabytes.
        try {
            if (t->options->cancelled && t->options->cancelled()) {
                t->stopped = true;
                return 0;
            }
        } catch (...) {
            t->failure = std::current_exception();
            return 0;
        }
        size_t room = MAX_ERROR_BODY - t->error_body.size();
        t->error_body.insert(t->error_body.end(), data, data + std::min(n, room));
        if (n > room) {
            t->error_body_cut = true;
            return 0;
        }
        return n;
    }
    t->received += n;
    try {
        if (!t->length_told) {
            t->length_told = true;
            curl_off_t length = -1;
            if (t->options->on_content_length &&
                libcurl().easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
                length >= 0)
                t->options->on_content_length(static_cast<uint64_t>(length));
        }
        if (!(*t->on_chunk)(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), n))) {
            t->stopped = true;
            return 0;
        }
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->read_timeout > 0 && now() - t->last_activity > t->read_timeout) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->last_activity = now();
    t->connected = true;
    return CURL_PREREQFUNC_OK;
}

// The reason phrase is the server's text: its control characters are written out.
std::string status_text(const Transfer& t) {
    std::string reason = t.reason.empty() ? standard_reason(t.status) : visible_text(t.reason);
    return std::to_string(t.status) + " " + reason;
}

bool starts_https(const std::string& url) { return lower_ascii(url.substr(0, 6)) == "https:"; }

// Only http and https, for the first request and for every redirect, whatever URL a
// caller hands in: libcurl would otherwise read file:// URLs from disk, among others. A
// transfer that starts on https stays on it (the header callback names such a redirect;
// this is the backstop).
void restrict_protocols(CURL* curl, bool https_only) {
#if LIBCURL_VERSION_NUM >= 0x075500
    bool ok = libcurl().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              libcurl().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https") ==
                  CURLE_OK;
#else
    const long redirects = https_only ? long{CURLPROTO_HTTPS} : long{CURLPROTO_HTTP | CURLPROTO_HTTPS};
    bool ok = libcurl().easy_setopt(curl, CURLOPT_PROTOCOLS, long{CURLPROTO_HTTP | CURLPROTO_HTTPS}) == CURLE_OK &&
              libcurl().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, redirects) == CURLE_OK;
#endif
    if (!ok) throw HttpError("could not restrict the HTTP transfer to http and https");
}

void configure(CURL* curl, const std::string& url, Transfer& t, const HttpOptions& options, char* error_text) {
    restrict_protocols(curl, starts_https(url));
    libcurl().easy_setopt(curl, CURLOPT_URL, url.c_str());
    libcurl().easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    libcurl().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    libcurl().easy_setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    if (options.min_rate > 0 && options.min_rate_time > 0) {
        libcurl().easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.min_rate);
        libcurl().easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.min_rate_time);
    }
    if (options.deadline > 0)
        libcurl().easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(options.deadline * 1000)));
    libcurl().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    libcurl().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* authorities = std::getenv("CURL_CA_BUNDLE"); authorities && *authorities)
        libcurl().easy_setopt(curl, CURLOPT_CAINFO, authorities);
    libcurl().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    libcurl().easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    libcurl().easy_setopt(curl, CURLOPT_USERAGENT, "quorvinflasher");
    libcurl().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(options.connect_timeout * 1000)));
    libcurl().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    libcurl().easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    libcurl().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    libcurl().easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // The read limit counts from the last received byte, checked by the progress callback.
    libcurl().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    libcurl().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    libcurl().easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    libcurl().easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
    libcurl().easy_setopt(curl, CURLOPT_PREREQDATA, &t);
}

}  // namespace

std::string url_too_long_text(size_t length) {
    return fmt::format("the URL is {} characters long; URLs longer than {} characters are refused", length,
                       MAX_URL_LENGTH);
}

bool http_get(const std::string& url, const std::function<bool(std::span<const uint8_t>)>& on_chunk,
              const HttpOptions& options) {
    if (url.size() > MAX_URL_LENGTH) throw HttpError(url_too_long_text(url.size()));
    global_init();
    Transfer t;
    t.curl = libcurl().easy_init();
    if (!t.curl) throw HttpError("could not start an HTTP transfer");
    t.on_chunk = &on_chunk;
    t.options = &options;
    t.read_timeout = options.read_timeout;
    char error_text[CURL_ERROR_SIZE] = {0};
    try {
        configure(t.curl, url, t, options, error_text);
    } catch (...) {
        libcurl().easy_cleanup(t.curl);
        throw;
    }
    ResolveList resolve;
    if (resolve.list) libcurl().easy_setopt(t.curl, CURLOPT_RESOLVE, resolve.list);
    // The read limit starts once connected; until then the connect limit applies.
    const double start = now();
    t.last_activity = start + options.connect_timeout + 1.0;
    CURLcode rc = libcurl().easy_perform(t.curl);
    const double elapsed = now() - start;
    t.status = t.response_status();
    libcurl().easy_cleanup(t.curl);

    if (t.failure) std::rethrow_exception(t.failure);
    if (t.stopped) return false;
    if (!t.downgrade.empty()) {
        throw HttpError(fmt::format("refused to follow a redirect from https to {}: the download would no longer "
                                    "be protected",
                                    shown_url(t.downgrade)));
    }
    if (t.timed_out) {
        throw HttpTimeout(fmt::format("Read timed out: no data from {} for {:g} seconds", shown_url(url), options.read_timeout));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        if (options.deadline > 0 && elapsed >= options.deadline - 0.5) {
            throw HttpTimeout(fmt::format("the download from {} did not finish within {:g} seconds ({} bytes received)",
                                          shown_url(url), options.deadline, t.received));
        }
        if (t.connected && options.min_rate > 0) {
            throw HttpTimeout(fmt::format("the download from {} is too slow: less than {} bytes a second for {} "
                                          "seconds ({} bytes in {:.0f} seconds, {:.0f} bytes a second)",
                                          shown_url(url), options.min_rate, options.min_rate_time, t.received, elapsed,
                                          elapsed > 0 ? static_cast<double>(t.received) / elapsed : 0.0));
        }
        throw HttpTimeout(error_text[0] ? error_text : libcurl().easy_strerror(rc));
    }
    if (t.error_body_cut) throw HttpStatusError(static_cast<int>(t.status), status_text(t), std::move(t.error_body));
    if (rc == CURLE_OUT_OF_MEMORY) {
        // What curl reports when one header line passes its bound, a redirect target among them.
        throw HttpError(fmt::format("the server's response from {} has a header line longer than {} KB (a header or "
                                    "a redirect target); it was refused",
                                    shown_url(url), MAX_HEADER_LINE / 1024));
    }
    if (rc != CURLE_OK) throw HttpError(error_text[0] ? error_text : libcurl().easy_strerror(rc));
    if (t.status >= 400) throw HttpStatusError(static_cast<int>(t.status), status_text(t), std::move(t.error_body));
    return true;
}

void set_http_host_overrides(std::vector<std::string> entries) {
    std::lock_guard lock(overrides_mutex());
    host_overrides() = std::move(entries);
}

std::vector<uint8_t> http_get_all(const std::string& url, const HttpOptions& options) {
    std::vector<uint8_t> body;
    http_get(url, [&](std::span<const uint8_t> chunk) {
        body.insert(body.end(), chunk.begin(), chunk.end());
        return true;
    }, options);
    return body;
}

}  // namespace platform
