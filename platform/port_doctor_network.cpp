/*
 * Turns a failed connection to a serial server into lines of advice: a heading, the cause and a
 * fix. The choice rests on the error's kind alone, and nothing here opens a socket or looks up a
 * name. The URL is tested before anything is built, so the failure of another sort of port gives
 * no lines at all, not a lone heading.
 */
#include "platform/port_doctor_network.hpp"

#include <fmt/format.h>

namespace platform {

// With start position 0, rfind can match only at the beginning, so this is a prefix test that does
// not scan the rest of the name. It is case-sensitive.
bool is_rfc2217_port(const std::string& port) { return port.rfind("rfc2217://", 0) == 0; }

std::vector<std::string> diagnose_serial_server(const NetworkPortError& error) {
    if (!is_rfc2217_port(error.url)) return {};
    using Kind = NetworkPortError::Kind;
    const std::string& host = error.host;
    const std::string& port = error.port;
    const std::string where = HostPort{host, port}.label();
    std::vector<std::string> lines{"Diagnosis:"};
    // Each case adds one cause and one fix, so a handled kind ends with three lines. There is no
    // default: a new kind without a case here would return the bare heading.
    switch (error.kind) {
        case Kind::refused:
            lines.push_back(fmt::format(" * {} refused the connection: no serial server listens on port {} there.",
                                        host, port));
            lines.push_back(fmt::format("   Fix: start the serial server on {} (ser2net: sudo systemctl start ser2net) "
                                        "and check the port number in its configuration (/etc/ser2net.yaml: "
                                        "accepter: telnet(rfc2217),tcp,{}).",
                                        host, port));
            break;
        case Kind::unresolved:
            lines.push_back(fmt::format(" * The host name {} does not resolve: a typing error, or a name this "
                                        "machine's DNS or /etc/hosts does not know.",
                                        host));
            lines.push_back(fmt::format("   Fix: check the name (getent hosts {}) or give the server's address "
                                        "instead: rfc2217://ADDRESS:{}.",
                                        host, port));
            break;
        case Kind::unreachable:
            lines.push_back(fmt::format(" * {} did not answer on port {}: the host is off, not reachable from here, "
                                        "or a firewall drops the connection.",
                                        host, port));
            lines.push_back(fmt::format("   Fix: check that the host is up (ping {}) and that its firewall lets TCP "
                                        "port {} through.",
                                        host, port));
            break;
        case Kind::no_negotiation:
            lines.push_back(fmt::format(
                " * The server at {} accepted the connection but never took up RFC 2217: it is a raw TCP or plain "
                "Telnet serial server (or no serial server at all), which cannot reset the board or change the baud "
                "rate.",
                where));
            lines.push_back(fmt::format("   Fix: serve the port with RFC 2217 (ser2net: accepter: "
                                        "telnet(rfc2217),tcp,{}); or use socket://{}, which carries the data only "
                                        "(reset the board into its bootloader by hand).",
                                        port, where));
            break;
    }
    return lines;
}

}  // namespace platform
