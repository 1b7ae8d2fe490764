// The Telnet COM Port Control Option (RFC 2217) as a client speaks it, without any I/O:
// server bytes go in, decoded serial data and the server's answers come out, and every
// request leaves bytes to send. The Telnet layer (negotiation, IAC escaping in both
// directions, subnegotiation framing) is libtelnet's; the COM-PORT-OPTION messages are ours.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "platform/serial.hpp"

struct telnet_t;
union telnet_event_t;

namespace platform {

namespace rfc2217 {
inline constexpr uint8_t COM_PORT_OPTION = 44;
// Client commands; the server answers each with the same code plus SERVER_OFFSET.
inline constexpr uint8_t SET_BAUDRATE = 1;
inline constexpr uint8_t SET_DATASIZE = 2;
inline constexpr uint8_t SET_PARITY = 3;
inline constexpr uint8_t SET_STOPSIZE = 4;
inline constexpr uint8_t SET_CONTROL = 5;
inline constexpr uint8_t NOTIFY_LINESTATE = 6;
inline constexpr uint8_t NOTIFY_MODEMSTATE = 7;
inline constexpr uint8_t FLOWCONTROL_SUSPEND = 8;
inline constexpr uint8_t FLOWCONTROL_RESUME = 9;
inline constexpr uint8_t SET_LINESTATE_MASK = 10;
inline constexpr uint8_t SET_MODEMSTATE_MASK = 11;
inline constexpr uint8_t PURGE_DATA = 12;
inline constexpr uint8_t SERVER_OFFSET = 100;
// SET-CONTROL values.
inline constexpr uint8_t CONTROL_NO_FLOW_CONTROL = 1;
inline constexpr uint8_t CONTROL_DTR_ON = 8;
inline constexpr uint8_t CONTROL_DTR_OFF = 9;
inline constexpr uint8_t CONTROL_RTS_ON = 11;
inline constexpr uint8_t CONTROL_RTS_OFF = 12;
// SET-PARITY and SET-STOPSIZE values, PURGE-DATA values.
inline constexpr uint8_t PARITY_NONE = 1;
inline constexpr uint8_t STOPSIZE_1 = 1;
inline constexpr uint8_t PURGE_RECEIVE = 1;
inline constexpr uint8_t PURGE_TRANSMIT = 2;
}  // namespace rfc2217

// A server that broke the protocol (a Telnet error, compression it was not offered).
class Rfc2217ProtocolError : public SerialError {
public:
    using SerialError::SerialError;
};

class Rfc2217Session {
public:
    Rfc2217Session();
    ~Rfc2217Session();
    Rfc2217Session(const Rfc2217Session&) = delete;
    Rfc2217Session& operator=(const Rfc2217Session&) = delete;

    // Offers binary transmission both ways, suppress go-ahead and the COM-PORT option.
    void start();
    // Takes bytes from the server. Fails with Rfc2217ProtocolError when they break the
    // protocol; the session is then unusable.
    void receive(std::span<const uint8_t> bytes);
    // Serial data to send (0xFF is doubled).
    void send_data(std::span<const uint8_t> bytes);
    // COM-PORT-OPTION requests; the value of SET-BAUDRATE goes as four bytes, most significant first.
    void request(uint8_t command, uint8_t value);
    void request_baudrate(uint32_t baud);
    // Purges the server's buffer(s); with PURGE_RECEIVE, the data that reaches this session
    // before the server's answer was in the line before the purge and is dropped with it.
    void purge(uint8_t which);

    // Bytes for the server, in order, since the last call.
    Bytes take_output();
    bool output_pending() const { return !output_.empty(); }
    // Decoded serial data from the server, oldest first; the caller takes from the front.
    std::deque<uint8_t>& data() { return data_; }

    // The server agreed to the COM-PORT option (it sent DO or WILL for it). A server that
    // declines it is not told apart from one that never answers.
    bool com_port_accepted() const { return com_port_accepted_; }
    // How many answers to `command` (a client code, 1..12) the server has sent.
    uint64_t answers(uint8_t command) const;
    // The rate in the server's last SET-BAUDRATE answer.
    std::optional<uint32_t> answered_baudrate() const { return answered_baud_; }
    // The server's last NOTIFY-MODEMSTATE and NOTIFY-LINESTATE values.
    std::optional<uint8_t> modem_state() const { return modem_state_; }
    std::optional<uint8_t> line_state() const { return line_state_; }
    // The server asked us to stop sending (FLOWCONTROL-SUSPEND) and has not resumed.
    bool suspended() const { return suspended_; }
    // A receive purge has been asked for and not yet answered.
    bool receive_purge_pending() const;

private:
    static void on_event(telnet_t* telnet, telnet_event_t* event, void* self);
    void handle(const telnet_event_t& event);
    void server_command(const uint8_t* body, size_t size);
    void check() const;

    telnet_t* telnet_ = nullptr;
    Bytes output_;
    std::deque<uint8_t> data_;
    std::string failure_;
    bool com_port_accepted_ = false;
    std::array<uint64_t, 13> answers_{};
    std::optional<uint32_t> answered_baud_;
    std::optional<uint8_t> modem_state_;
    std::optional<uint8_t> line_state_;
    bool suspended_ = false;
    std::deque<uint8_t> purges_asked_;  // the PURGE-DATA values sent, not yet answered
};

}  // namespace platform
