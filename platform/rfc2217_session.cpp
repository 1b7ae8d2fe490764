/*
 * Runs the client side of an RFC 2217 session in memory, between a caller that moves the bytes and
 * libtelnet, which encodes and decodes them. Server bytes passed to receive() come back during
 * that call through on_event, and handle() sorts them into serial data, replies to send and the
 * server's answers. Requests go the same way round: libtelnet hands back their encoded form as
 * send events, which gather in output_ until take_output() fetches them. A failure is kept in
 * failure_, and check() throws it around the calls that send or receive.
 */
#include "platform/rfc2217_session.hpp"

#include <libtelnet.h>

#include <algorithm>
#include <stdexcept>

namespace platform {
namespace {

// For each option, whether this side agrees to perform it (WILL) and whether it lets the server
// perform it (DO). libtelnet answers the server's offers by this table and refuses what is not in
// it; the -1 entry ends it.
const telnet_telopt_t TELNET_OPTIONS[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {rfc2217::COM_PORT_OPTION, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

}  // namespace

Rfc2217Session::Rfc2217Session() {
    // libtelnet keeps this pointer and passes it to every on_event call, so the session must stay
    // at its address. That, and the single telnet_free, is why it cannot be copied.
    telnet_ = telnet_init(TELNET_OPTIONS, &Rfc2217Session::on_event, 0, this);
    if (!telnet_) throw std::bad_alloc();
}

Rfc2217Session::~Rfc2217Session() { telnet_free(telnet_); }

void Rfc2217Session::on_event(telnet_t*, telnet_event_t* event, void* self) {
    // Called from inside libtelnet (C): nothing may be thrown through it.
    try {
        static_cast<Rfc2217Session*>(self)->handle(*event);
    } catch (const std::exception& e) {
        // Kept until libtelnet has returned; the check() that follows the call then throws it.
        static_cast<Rfc2217Session*>(self)->failure_ = e.what();
    }
}

void Rfc2217Session::handle(const telnet_event_t& event) {
    if (!failure_.empty()) return;  // nothing more is taken from a server that broke the protocol
    switch (event.type) {
        case TELNET_EV_DATA:
            data_.insert(data_.end(), reinterpret_cast<const uint8_t*>(event.data.buffer),
                         reinterpret_cast<const uint8_t*>(event.data.buffer) + event.data.size);
            break;
        // Everything libtelnet wants on the wire arrives here, its own negotiation replies
        // included, so receive() can leave output to send too.
        case TELNET_EV_SEND:
            output_.insert(output_.end(), reinterpret_cast<const uint8_t*>(event.data.buffer),
                           reinterpret_cast<const uint8_t*>(event.data.buffer) + event.data.size);
            break;
        case TELNET_EV_DO:
        case TELNET_EV_WILL:
            if (event.neg.telopt == rfc2217::COM_PORT_OPTION) com_port_accepted_ = true;
            break;
        case TELNET_EV_SUBNEGOTIATION:
            if (event.sub.telopt == rfc2217::COM_PORT_OPTION)
                server_command(reinterpret_cast<const uint8_t*>(event.sub.buffer), event.sub.size);
            break;
        case TELNET_EV_COMPRESS:
            failure_ = "the server started compressing without being offered it";
            break;
        case TELNET_EV_ERROR:
            failure_ = event.error.msg && *event.error.msg ? event.error.msg : "Telnet protocol error";
            break;
        default:  // other Telnet commands, warnings, options we do not use
            break;
    }
}

void Rfc2217Session::server_command(const uint8_t* body, size_t size) {
    // Server codes run from 101 to 112, the client code plus 100: 101 becomes 1, SET_BAUDRATE,
    // while 100 and 113 are dropped. The bounds also keep the index into the 13 slots of answers_
    // valid.
    if (size == 0 || body[0] <= rfc2217::SERVER_OFFSET || body[0] > rfc2217::SERVER_OFFSET + rfc2217::PURGE_DATA)
        return;  // a client command, or none: not for us
    const uint8_t command = body[0] - rfc2217::SERVER_OFFSET;
    const uint8_t* value = body + 1;
    const size_t value_size = size - 1;
    // Counted before the value is looked at, so an answer with a short value still counts as one.
    // Comparing answers() before and after a request shows whether a reply came.
    ++answers_[command];
    switch (command) {
        case rfc2217::SET_BAUDRATE:
            if (value_size >= 4) {
                // Most significant byte first: 00 01 C2 00 gives 0x0001C200, which is 115200. A
                // value under four bytes leaves the previous rate standing.
                answered_baud_ = static_cast<uint32_t>(value[0]) << 24 | static_cast<uint32_t>(value[1]) << 16 |
                                 static_cast<uint32_t>(value[2]) << 8 | value[3];
            }
            break;
        case rfc2217::NOTIFY_MODEMSTATE:
            if (value_size >= 1) modem_state_ = value[0];
            break;
        case rfc2217::NOTIFY_LINESTATE:
            if (value_size >= 1) line_state_ = value[0];
            break;
        case rfc2217::FLOWCONTROL_SUSPEND: suspended_ = true; break;
        case rfc2217::FLOWCONTROL_RESUME: suspended_ = false; break;
        case rfc2217::PURGE_DATA:
            // Answers come in the order of the requests, whatever value a server puts in them.
            if (!purges_asked_.empty()) {
                // A bit test, so the combined value 3 (receive and transmit) drops the data too.
                // Serial data that follows the answer, even in the same receive() call, is decoded
                // later and kept.
                if (purges_asked_.front() & rfc2217::PURGE_RECEIVE) data_.clear();
                purges_asked_.pop_front();
            }
            break;
        default: break;
    }
}

void Rfc2217Session::check() const {
    if (!failure_.empty()) throw Rfc2217ProtocolError(failure_);
}

void Rfc2217Session::start() {
    check();
    // These only fill output_; the server sees nothing until the caller sends what take_output()
    // returns.
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_WILL, rfc2217::COM_PORT_OPTION);
    check();
}

void Rfc2217Session::receive(std::span<const uint8_t> bytes) {
    check();
    // One chunk may cause several events or none: libtelnet holds a command that is split between
    // chunks until the rest arrives.
    if (!bytes.empty()) telnet_recv(telnet_, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    check();
}

void Rfc2217Session::send_data(std::span<const uint8_t> bytes) {
    check();
    if (!bytes.empty()) telnet_send(telnet_, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    check();
}

void Rfc2217Session::request(uint8_t command, uint8_t value) {
    check();
    const char body[2] = {static_cast<char>(command), static_cast<char>(value)};
    telnet_subnegotiation(telnet_, rfc2217::COM_PORT_OPTION, body, sizeof body);
    check();
}

void Rfc2217Session::request_baudrate(uint32_t baud) {
    check();
    // The command and four value bytes: 115200 goes as 01 00 01 C2 00. libtelnet doubles a value
    // byte of 0xFF, so it need not be escaped here.
    const char body[5] = {static_cast<char>(rfc2217::SET_BAUDRATE), static_cast<char>(baud >> 24),
                          static_cast<char>(baud >> 16), static_cast<char>(baud >> 8), static_cast<char>(baud)};
    telnet_subnegotiation(telnet_, rfc2217::COM_PORT_OPTION, body, sizeof body);
    check();
}

void Rfc2217Session::purge(uint8_t which) {
    request(rfc2217::PURGE_DATA, which);
    // Recorded only once request() has returned, so a request that threw leaves no entry to be
    // matched with a later answer. The answer cannot come earlier, since answers enter through
    // receive().
    purges_asked_.push_back(which);
}

bool Rfc2217Session::receive_purge_pending() const {
    return std::any_of(purges_asked_.begin(), purges_asked_.end(),
                       [](uint8_t which) { return (which & rfc2217::PURGE_RECEIVE) != 0; });
}

Bytes Rfc2217Session::take_output() {
    Bytes out;
    // The swap leaves output_ empty, so no byte is handed out twice.
    out.swap(output_);
    return out;
}

uint64_t Rfc2217Session::answers(uint8_t command) const {
    return command < answers_.size() ? answers_[command] : 0;
}

}  // namespace platform
