// An RFC 2217 client session fed what a serial server might send: Telnet negotiation,
// subnegotiations of every length, doubled and lone IACs, compression it never offered,
// cut anywhere, with the client's own requests and data in between.
#include <cstdlib>

#include "fuzz_input.hpp"
#include "platform/rfc2217_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    platform::Rfc2217Session session;
    session.start();
    size_t received = 0;
    bool failed = false;
    while (in.remaining() > 0) {
        const uint8_t op = in.byte() % 6;
        std::vector<uint8_t> chunk = in.take(in.byte());
        try {
            switch (op) {
                case 0:
                case 1:
                case 2:
                    received += chunk.size();
                    session.receive(chunk);
                    break;
                case 3: session.send_data(chunk); break;
                case 4:
                    if (chunk.size() >= 4) {
                        session.request_baudrate(static_cast<uint32_t>(chunk[0]) << 24 | chunk[1] << 16 |
                                                 chunk[2] << 8 | chunk[3]);
                    } else {
                        session.request(chunk.empty() ? 5 : chunk[0], chunk.size() > 1 ? chunk[1] : 0);
                    }
                    break;
                default: session.purge(chunk.empty() ? 1 : 1 + chunk[0] % 3); break;
            }
            // The session never answers with more than it was given, nor keeps a failure quiet.
            if (failed) std::abort();
        } catch (const platform::Rfc2217ProtocolError&) {
            failed = true;
        }
        if (session.data().size() > received) std::abort();
        session.take_output();
        if (in.byte() & 1) session.data().clear();
    }
    return 0;
}
