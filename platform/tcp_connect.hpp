// TCP connections to serial servers: the HOST:PORT part of a "socket://" or "rfc2217://"
// port name, and a connection made within a time limit.
#pragma once

#include <string>
#include <string_view>

#include "platform/serial.hpp"

namespace platform {

// A serial server that could not be reached, with what went wrong.
class NetworkPortError : public SerialError {
public:
    enum class Kind {
        unresolved,      // the host name does not resolve
        refused,         // nothing listens on that port
        unreachable,     // no answer from the host, or another network failure
        no_negotiation,  // connected, but the server never took up RFC 2217 (raw TCP, plain Telnet)
    };
    NetworkPortError(const std::string& message, Kind kind, std::string url, std::string host, std::string port)
        : SerialError(message), kind(kind), url(std::move(url)), host(std::move(host)), port(std::move(port)) {}
    Kind kind;
    std::string url;
    std::string host;
    std::string port;
};

struct HostPort {
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;  // decimal digits
    std::string label() const { return host.find(':') == std::string::npos ? host + ":" + port : "[" + host + "]:" + port; }
};

// Splits "SCHEME://HOST:PORT[/...][?...]"; `scheme` is "socket" or "rfc2217". Fails with
// SerialError naming the URL when the host or the port number is missing or malformed.
HostPort parse_host_port(const std::string& url, std::string_view scheme);

// The query of a URL (after '?'), empty when it has none.
std::string url_query(const std::string& url);

// Connects to `where` within `limit` seconds and returns the socket, non-blocking, with
// TCP_NODELAY. Fails with NetworkPortError "Could not open port URL: REASON".
int connect_tcp(const std::string& url, const HostPort& where, double limit);

}  // namespace platform
