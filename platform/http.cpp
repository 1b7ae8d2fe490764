#include "platform/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <type_traits>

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
    const std::function<void(uint64_t)>* on_content_length = nullptr;
    bool length_told = false;
    double read_timeout = 0;
    double last_activity = 0;
    std::string reason;          // reason phrase of the last status line
    long status = 0;
    std::vector<uint8_t> error_body;
    bool stopped = false;        // on_chunk asked to stop
    bool timed_out = false;      // our read time limit passed
    std::exception_ptr failure;  // thrown by on_chunk

    long response_status() {
        long code = 0;
        libcurl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * count);
    t->last_activity = now();
    if (line.rfind("HTTP/", 0) == 0) {
        // "HTTP/1.1 404 Not Found\r\n": the reason is what follows the code.
        auto first = line.find(' ');
        auto second = first == std::string::npos ? first : line.find(' ', first + 1);
        t->reason = second == std::string::npos ? "" : line.substr(second + 1);
        while (!t->reason.empty() && (t->reason.back() == '\r' || t->reason.back() == '\n')) t->reason.pop_back();
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->last_activity = now();
    if (t->response_status() >= 400) {
        t->error_body.insert(t->error_body.end(), data, data + n);
        return n;
    }
    try {
        if (!t->length_told) {
            t->length_told = true;
            curl_off_t length = -1;
            if (*t->on_content_length &&
                libcurl().easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
                length >= 0)
                (*t->on_content_length)(static_cast<uint64_t>(length));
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
    static_cast<Transfer*>(user)->last_activity = now();
    return CURL_PREREQFUNC_OK;
}

std::string status_text(const Transfer& t) {
    std::string reason = t.reason.empty() ? standard_reason(t.status) : t.reason;
    return std::to_string(t.status) + " " + reason;
}

// Only http and https, for the first request and for every redirect, whatever URL a
// caller hands in: libcurl would otherwise read file:// URLs from disk, among others.
void restrict_protocols(CURL* curl) {
#if LIBCURL_VERSION_NUM >= 0x075500
    bool ok = libcurl().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              libcurl().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
#else
    bool ok = libcurl().easy_setopt(curl, CURLOPT_PROTOCOLS, long{CURLPROTO_HTTP | CURLPROTO_HTTPS}) == CURLE_OK &&
              libcurl().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, long{CURLPROTO_HTTP | CURLPROTO_HTTPS}) == CURLE_OK;
#endif
    if (!ok) throw HttpError("could not restrict the HTTP transfer to http and https");
}

void configure(CURL* curl, const std::string& url, Transfer& t, const HttpOptions& options, char* error_text) {
    restrict_protocols(curl);
    libcurl().easy_setopt(curl, CURLOPT_URL, url.c_str());
    libcurl().easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    libcurl().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    libcurl().easy_setopt(curl, CURLOPT_MAXREDIRS, 30L);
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

bool http_get(const std::string& url, const std::function<bool(std::span<const uint8_t>)>& on_chunk,
              const HttpOptions& options) {
    global_init();
    Transfer t;
    t.curl = libcurl().easy_init();
    if (!t.curl) throw HttpError("could not start an HTTP transfer");
    t.on_chunk = &on_chunk;
    t.on_content_length = &options.on_content_length;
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
    t.last_activity = now() + options.connect_timeout + 1.0;
    CURLcode rc = libcurl().easy_perform(t.curl);
    t.status = t.response_status();
    libcurl().easy_cleanup(t.curl);

    if (t.failure) std::rethrow_exception(t.failure);
    if (t.stopped) return false;
    if (t.timed_out) {
        throw HttpTimeout(fmt::format("Read timed out: no data from {} for {:g} seconds", url, options.read_timeout));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        throw HttpTimeout(error_text[0] ? error_text : libcurl().easy_strerror(rc));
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
