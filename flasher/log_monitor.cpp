#include "flasher/log_monitor.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

#include "platform/output.hpp"

namespace flasher {
namespace {

// Length of the valid UTF-8 sequence at `at`, 0 when the bytes there are not one.
size_t valid_sequence_length(std::string_view s, size_t at, uint32_t* code_point) {
    auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    uint8_t lead = b(at);
    size_t length;
    uint32_t cp, minimum;
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (at + length > s.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((b(at + i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(at + i) & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *code_point = cp;
    return length;
}

std::string time_prefix(platform::Clock& clock) {
    std::tm now = clock.local_time();
    char text[32];
    std::strftime(text, sizeof text, "[%H:%M:%S] ", &now);
    return text;
}

void write_log_line(const std::string& line) {
    if (platform::output()->accepts_utf8()) {
        platform::write_device_line(line);
    } else {
        platform::write_device_line(escape_non_ascii(line));
    }
}

}  // namespace

std::string decode_utf8_dropping_invalid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp;
        size_t n = valid_sequence_length(bytes, i, &cp);
        if (n == 0) {
            ++i;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

std::string escape_non_ascii(std::string_view utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp;
        size_t n = valid_sequence_length(utf8, i, &cp);
        if (n == 0) {
            cp = static_cast<uint8_t>(utf8[i]);
            n = 1;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x100) {
            out += fmt::format("\\x{:02x}", cp);
        } else if (cp < 0x10000) {
            out += fmt::format("\\u{:04x}", cp);
        } else {
            out += fmt::format("\\U{:08x}", cp);
        }
        i += n;
    }
    return out;
}

void show_logs(platform::SerialPortPtr port, platform::Clock& clock) {
    struct Owner {
        platform::SerialPort& port;
        ~Owner() {
            try {
                port.close();
            } catch (...) {
            }
        }
    } owner{*port};

    say("Showing logs:");
    port->set_timeout(std::nullopt);
    for (;;) {
        platform::Bytes raw;
        try {
            raw = port->read_line();
        } catch (const platform::SerialError&) {
            say("Serial port closed!");
            return;
        }
        if (raw.empty()) continue;  // a port with a read limit gave nothing: no line yet
        std::string line = decode_utf8_dropping_invalid(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
        std::erase_if(line, [](char c) { return c == '\r' || c == '\n'; });
        write_log_line(time_prefix(clock) + line);
    }
}

}  // namespace flasher
