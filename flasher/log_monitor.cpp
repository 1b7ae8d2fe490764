/*
 * Copies what the board sends to standard output as time-stamped lines until the port fails.
 * show_logs gathers bytes in a buffer, and a line feed or a full buffer passes a piece to
 * print_log_line, which cleans it, adds the time and writes it, escaped where the output does not
 * accept UTF-8. Decoding waits for the whole piece, so a character split between two reads still
 * arrives intact. The decoder and the escaper share one strict UTF-8 check.
 */
#include "flasher/log_monitor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "platform/output.hpp"

namespace flasher {
namespace {

// Length of the valid UTF-8 sequence at `at`, 0 when the bytes there are not one.
size_t valid_sequence_length(std::string_view s, size_t at, uint32_t* code_point) {
    // Where char is signed, a byte above 0x7F would be negative and pass the ASCII test below,
    // hence the cast.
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
    // A sequence cut off by the end of the text counts as invalid.
    if (at + length > s.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((b(at + i) & 0xC0) != 0x80) return 0;
        // Each following byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
        // 0x20AC, the euro sign.
        cp = (cp << 6) | (b(at + i) & 0x3F);
    }
    // Rejects overlong forms (C0 80 gives 0, below the minimum 0x80), values past the end of
    // Unicode, and surrogates.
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
        platform::write_line(line);
    } else {
        platform::write_line(escape_non_ascii(line));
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
            // Skips one byte only, so good text right after a broken sequence is kept: E2 82 41
            // loses two bytes and yields "A".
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
        // An invalid byte is escaped by its own value, so a stray FF becomes \xff.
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

namespace {

// Where to cut a line that reached the length limit: before a UTF-8 sequence that the
// next bytes would complete, else after everything held.
size_t cut_point(std::string_view bytes) {
    // One past the candidate lead byte; it moves back over at most three continuation bytes.
    size_t lead = bytes.size();
    for (size_t back = 0; back < 3 && lead > 1; ++back) {
        if ((static_cast<uint8_t>(bytes[lead - 1]) & 0xC0) != 0x80) break;
        --lead;
    }
    auto b = static_cast<uint8_t>(bytes[lead - 1]);
    size_t length = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    // With 4096 bytes ending in E2 82, the lead sits at 4094 and needs three bytes, so the cut is
    // 4094. The test lead > 1 keeps the cut above zero, without which show_logs could loop without
    // progress.
    return lead - 1 + length > bytes.size() && lead > 1 ? lead - 1 : bytes.size();
}

// Prints one line of the board's log (without its line feed).
void print_log_line(std::string_view raw, platform::Clock& clock) {
    std::string line = decode_utf8_dropping_invalid(raw);
    std::erase_if(line, [](char c) { return c == '\r' || c == '\n'; });
    write_log_line(time_prefix(clock) + line);
}

}  // namespace

void show_logs(platform::SerialPortPtr port, platform::Clock& clock) {
    // Closes the port on every way out, exceptions included. A failing close is swallowed, since
    // an exception leaving a destructor would end the process.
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
    // Bytes of the line being received; never more than the line limit.
    std::string pending;
    for (;;) {
        platform::Bytes chunk;
        try {
            // Whatever is waiting in one read; when nothing is, wait for one byte.
            size_t waiting = port->in_waiting();
            chunk = port->read(waiting == 0 ? 1 : std::min(waiting, LOG_READ_BLOCK));
        } catch (const platform::SerialError&) {
            // An unfinished last line is still printed, as it may be the board's last words.
            if (!pending.empty()) print_log_line(pending, clock);
            say("Serial port closed!");
            return;
        }
        std::string_view rest(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        while (!rest.empty()) {
            size_t feed = rest.find('\n');
            size_t take = feed == std::string_view::npos ? rest.size() : feed;
            size_t room = MAX_LOG_LINE - pending.size();
            // A line of exactly 4096 bytes still fits; only the byte after it forces a split.
            if (take > room) {
                // A line without end: print the part so far and go on with the rest.
                pending.append(rest.substr(0, room));
                size_t cut = cut_point(pending);
                print_log_line(std::string_view(pending).substr(0, cut), clock);
                // Bytes behind the cut stay and begin the next part, where the rest of their
                // character joins them.
                pending.erase(0, cut);
                rest.remove_prefix(room);
                continue;
            }
            pending.append(rest.substr(0, take));
            rest.remove_prefix(take);
            if (feed != std::string_view::npos) {
                // The line feed is consumed but not stored; an empty line still prints its time.
                rest.remove_prefix(1);
                print_log_line(pending, clock);
                pending.clear();
            }
        }
    }
}

}  // namespace flasher
