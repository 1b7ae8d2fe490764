/*
 * Plays a serial link in memory: bytes a test queues become what the code under test reads, and
 * each write is recorded and handed to a hook. FakeChip installs itself as that hook, undoes the
 * framing, records the request and queues its reply on the same port before write() returns, so a
 * following read can find the answer without threads or waiting. Replies come from the test's
 * handler first, then from scripted registers or a plain success. The recorded requests feed the
 * queries at the end.
 */
#include "tests/support/fake_port.hpp"

#include "brennix/link/esploader.hpp"

namespace testing_support {

using brennix::ESPLoader;

// Hands out at most one chunk per call, so a chunk boundary acts as a short read: with 5 and 3
// bytes queued, read(8) gives 5 and the next gives 3.
Bytes FakePort::read(size_t size) {
    ++read_calls;
    read_timeouts.push_back(timeout());
    if (size == 0) return {};
    if (incoming.empty()) {
        if (on_empty_read) on_empty_read();
        return {};
    }
    Bytes& front = incoming.front();
    size_t n = std::min(size, front.size());
    Bytes out(front.begin(), front.begin() + n);
    front.erase(front.begin(), front.begin() + n);
    if (front.empty()) incoming.pop_front();
    return out;
}

void FakePort::write(std::span<const uint8_t> data) {
    writes.emplace_back(data.begin(), data.end());
    if (on_write) on_write(writes.back());
}

bool FakePort::set_write_timeout(std::optional<double> seconds) {
    if (!has_write_timeouts) return false;
    return SerialPort::set_write_timeout(seconds);
}

void FakePort::set_baudrate(unsigned rate) {
    // Thrown before anything changes: a refused rate leaves baud and events as they were.
    if (refuse_baud) throw platform::SerialConfigError("Invalid argument");
    baud = rate;
    events.push_back("baud=" + std::to_string(rate));
}

std::vector<std::string> FakePort::modem_events() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.starts_with("DTR") || e.starts_with("RTS")) out.push_back(e);
    }
    return out;
}

Bytes slip_decode(const Bytes& frame) {
    Bytes out;
    // The first and last byte are dropped unseen as delimiters: C0 01 DB DC C0 gives 01 C0.
    // Writing i + 1 < size() keeps an empty frame from wrapping below zero.
    for (size_t i = 1; i + 1 < frame.size(); ++i) {
        if (frame[i] == 0xDB) {
            out.push_back(frame[i + 1] == 0xDC ? 0xC0 : 0xDB);
            ++i;
        } else {
            out.push_back(frame[i]);
        }
    }
    return out;
}

// Little-endian, without a bounds check: data must hold at least (index + 1) * 4 bytes.
uint32_t Request::word(size_t index) const {
    size_t o = index * 4;
    return data[o] | data[o + 1] << 8 | data[o + 2] << 16 | static_cast<uint32_t>(data[o + 3]) << 24;
}

Bytes response_packet(uint8_t op, uint32_t value, const Bytes& body) {
    Bytes p{0x01, op, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)};
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(value >> (8 * i)));
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

FakeChip::FakeChip(FakePort& p, unsigned status) : port(p), status_length(status) {
    // The lambda keeps this, so the chip must stay at its address and outlive the writes to the
    // port.
    port.on_write = [this](const Bytes& frame) {
        Bytes packet = slip_decode(frame);
        if (packet.size() < 8 || packet[0] != 0x00) return;  // bare frames (acknowledgements)
        Request request;
        request.op = packet[1];
        request.chk = packet[4] | packet[5] << 8 | packet[6] << 16 | static_cast<uint32_t>(packet[7]) << 24;
        request.data.assign(packet.begin() + 8, packet.end());
        requests.push_back(request);
        answer(request);
    };
}

void FakeChip::answer(const Request& request) {
    if (handler) {
        // An empty list counts as an answer and sends nothing; only nullopt reaches the defaults
        // below.
        if (auto frames = handler(request)) {
            for (const auto& f : *frames) port.queue_frame(f);
            return;
        }
    }
    switch (request.op) {
        case ESPLoader::ESP_SYNC:
            if (!answer_sync) return;
            for (int i = 0; i < 8; ++i) port.queue_frame(response_packet(request.op, 0, ok_status()));
            return;
        case ESPLoader::ESP_READ_REG: {
            uint32_t addr = request.word(0);
            uint32_t value = 0;
            auto seq = register_sequences.find(addr);
            if (seq != register_sequences.end() && !seq->second.empty()) {
                value = seq->second.front();
                // The last value stays: a sequence of 1, 2 reads as 1, 2, 2 and so on.
                if (seq->second.size() > 1) seq->second.pop_front();
            } else if (auto it = registers.find(addr); it != registers.end()) {
                value = it->second;
            }
            port.queue_frame(response_packet(request.op, value, ok_status()));
            return;
        }
        default:
            port.queue_frame(response_packet(request.op, 0, ok_status()));
    }
}

std::vector<uint32_t> FakeChip::reads() const {
    std::vector<uint32_t> out;
    for (const auto& r : requests) {
        if (r.op == ESPLoader::ESP_READ_REG) out.push_back(r.word(0));
    }
    return out;
}

std::vector<std::pair<uint32_t, uint32_t>> FakeChip::reg_writes() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& r : requests) {
        if (r.op == ESPLoader::ESP_WRITE_REG) out.emplace_back(r.word(0), r.word(1));
    }
    return out;
}

std::vector<Request> FakeChip::requests_with(uint8_t op) const {
    std::vector<Request> out;
    for (const auto& r : requests) {
        if (r.op == op) out.push_back(r);
    }
    return out;
}

}  // namespace testing_support
