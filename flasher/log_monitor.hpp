// The board's serial log, one time-stamped line at a time.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/serial.hpp"

namespace flasher {

// The longest log line held; a longer one is printed in parts of at most this many bytes.
inline constexpr size_t MAX_LOG_LINE = 4096;
// The most bytes taken from the port in one read.
inline constexpr size_t LOG_READ_BLOCK = 4096;

// Writes "Showing logs:", then every line the board sends, prefixed "[HH:MM:SS] ", until the
// port fails; then "Serial port closed!". Takes over the port and closes it however it ends.
void show_logs(platform::SerialPortPtr port, platform::Clock& clock = platform::real_clock());

// UTF-8 text with every byte that is not part of a valid sequence dropped.
std::string decode_utf8_dropping_invalid(std::string_view bytes);
// Valid UTF-8 as ASCII: other characters become \xhh, \uhhhh or \Uhhhhhhhh.
std::string escape_non_ascii(std::string_view utf8);

}  // namespace flasher
