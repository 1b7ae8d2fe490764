// The built-in kinds of serial port behind open_serial_port.
#pragma once

#include "platform/serial.hpp"

namespace platform {

// A local device through libserialport.
SerialPortPtr open_device_port(const std::string& device, unsigned baud);
// "socket://HOST:PORT": a raw TCP connection to a serial server.
SerialPortPtr open_socket_port(const std::string& url, unsigned baud);
// Fails with SerialError when `url` is not a well-formed "socket://HOST:PORT".
void check_socket_url(const std::string& url);
// "rfc2217://HOST:PORT[?OPTIONS]": a serial server speaking RFC 2217 (serial_rfc2217.hpp).
SerialPortPtr open_rfc2217_port(const std::string& url, unsigned baud);
// Fails with SerialError when `url` is not a well-formed "rfc2217://HOST:PORT[?OPTIONS]".
void check_rfc2217_url(const std::string& url);
// The system's ports through libserialport.
std::vector<PortInfo> enumerate_system_ports();

}  // namespace platform
