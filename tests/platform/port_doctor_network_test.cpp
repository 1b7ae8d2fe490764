// The connection doctor's advice for ports on serial servers (rfc2217://), for each way a
// server can fail to be usable, alone and within a port check.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/output.hpp"
#include "platform/port_doctor.hpp"
#include "platform/port_doctor_network.hpp"

namespace {

using Kind = platform::NetworkPortError::Kind;

// Feeds hand-made NetworkPortError values to the diagnosis for serial servers and checks the
// advice it prints, first directly and then through a whole port check. No connection is made: the
// error's kind, URL, host and port carry what the advice needs, and a canned probe takes the place
// of opening the port. The advice is compared by fragments, so its wording may grow around them.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// The message has the form of a real open failure, but the diagnosis is tested through the
// separate kind, url, host and port values given along with it.
platform::NetworkPortError failure(Kind kind, const std::string& url, const std::string& host,
                                   const std::string& port) {
    return platform::NetworkPortError("Could not open port " + url, kind, url, host, port);
}

TEST(ServerDiagnosis, EachFailureHasItsCauseAndFix) {
    struct Case {
        Kind kind;
        const char* url;
        const char* host;
        std::vector<const char*> wanted;
    } cases[] = {
        {Kind::refused, "rfc2217://10.0.0.7:2217", "10.0.0.7",
         {" * 10.0.0.7 refused the connection: no serial server listens on port 2217 there.",
          "sudo systemctl start ser2net", "accepter: telnet(rfc2217),tcp,2217"}},
        {Kind::unresolved, "rfc2217://line-3-pi:2217", "line-3-pi",
         {" * The host name line-3-pi does not resolve", "getent hosts line-3-pi", "rfc2217://ADDRESS:2217"}},
        {Kind::unreachable, "rfc2217://10.0.0.8:2217", "10.0.0.8",
         {" * 10.0.0.8 did not answer on port 2217", "ping 10.0.0.8", "TCP port 2217"}},
        {Kind::no_negotiation, "rfc2217://[fd00::7]:2217?timeout=1", "fd00::7",
         {" * The server at [fd00::7]:2217 accepted the connection but never took up RFC 2217",
          "accepter: telnet(rfc2217),tcp,2217", "socket://[fd00::7]:2217"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::vector<std::string> lines = platform::diagnose_serial_server(failure(c.kind, c.url, c.host, "2217"));
        // An empty result must stop the test here, because front() and back() below are undefined
        // on an empty vector.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Diagnosis:");
        // The lines form a block with a fixed frame: the heading comes first and the block closes
        // with a fix, whatever the cause.
        EXPECT_TRUE(lines.back().starts_with("   Fix: ")) << joined(lines);
        for (const char* wanted : c.wanted) EXPECT_NE(joined(lines).find(wanted), std::string::npos) << wanted;
    }
    // A raw socket:// port keeps the advice it had: none.
    EXPECT_TRUE(platform::diagnose_serial_server(failure(Kind::refused, "socket://h:1", "h", "1")).empty());
    EXPECT_TRUE(platform::is_rfc2217_port("rfc2217://h:1"));
    EXPECT_FALSE(platform::is_rfc2217_port("socket://h:1"));
}

TEST(ServerDiagnosis, PortCheckOfAServerThatCannotBeReached) {
    platform::BootloaderProbe probe;
    probe.failure = "Could not open port rfc2217://10.0.0.7:2217: Connection refused";
    // The typed failure travels beside the plain text: the text fills the "opens: no" line, the
    // typed value selects the advice.
    probe.server_failure = failure(Kind::refused, "rfc2217://10.0.0.7:2217", "10.0.0.7", "2217");
    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput capture(sink);
    // The probe ignores its argument and returns the prepared result. The check returns false
    // because no chip answered.
    EXPECT_FALSE(platform::run_port_diagnosis(
        std::string("rfc2217://10.0.0.7:2217"), [&](const std::string&) { return probe; }, platform::MachineSources{}));
    const std::string text = sink->text();
    // Searching for one piece of text that spans four lines also fixes their order, with nothing
    // in between.
    EXPECT_NE(text.find(" - opens: no: Could not open port rfc2217://10.0.0.7:2217: Connection refused\n"
                        "Verdict: rfc2217://10.0.0.7:2217 cannot be opened.\n"
                        "Diagnosis:\n"
                        " * 10.0.0.7 refused the connection"),
              std::string::npos)
        << text;
    // Nothing about local devices, adapters or groups for a port on another host.
    EXPECT_EQ(text.find("adapter"), std::string::npos) << text;
}

}  // namespace
