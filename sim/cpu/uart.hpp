// UART0 as uploaded code sees it: 128-byte receive and transmit FIFOs, the STATUS counts,
// the transmitter's state, FIFO resets, interrupt bits and the clock divider. Time is
// the machine's cycle count: received bytes arrive one character time apart and are lost
// when the receive FIFO is full; written bytes leave one character time apart at the rate
// the divider gives at that moment.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "sim/cpu/family_map.hpp"

namespace sim::cpu {

class Uart {
public:
    static constexpr uint32_t FIFO_DEPTH = 128;
    static constexpr uint32_t INT_RXFIFO_OVF = 1u << 4;
    static constexpr uint32_t CONF0_RXFIFO_RST = 1u << 17;
    static constexpr uint32_t CONF0_TXFIFO_RST = 1u << 18;
    static constexpr uint32_t ID_REG_UPDATE = 1u << 31;
    static constexpr uint32_t ID_HIGH_SPEED = 1u << 30;

    // `clock_hz`: the clock the divider divides; `clkdiv`: the divider the ROM left.
    Uart(const UartLayout& layout, uint32_t cpu_hz, uint32_t clock_hz, uint32_t clkdiv);

    // Register access at `offset` from the UART's base, at cycle `now`.
    uint32_t read(uint32_t offset, uint64_t now);
    void write(uint32_t offset, uint32_t value, uint64_t now);

    // Bytes from the wire, arriving one character time apart from `now` on (after what is
    // still on its way).
    void receive(std::span<const uint8_t> bytes, uint64_t now);
    // Bytes from the wire that arrive at known cycles: byte i at `first` + i × `per_byte`
    // (not before what is still on its way). Cycles may lie before `now`: a program that
    // was busy meanwhile finds at most a FIFO's worth of them, the rest lost.
    void receive_at(std::span<const uint8_t> bytes, uint64_t now, uint64_t first, uint64_t per_byte);
    // Brings the FIFOs up to `now`.
    void advance(uint64_t now);
    // The next moment something changes by itself (a byte arrives or leaves), if any.
    bool next_event(uint64_t& when) const;
    // Nothing to read, nothing on its way, nothing left to send.
    bool quiet() const { return rx_count_ == 0 && incoming_.empty() && !shifting_ && tx_count_ == 0; }
    bool rx_empty() const { return rx_count_ == 0; }
    bool overflowed() const { return int_raw_ & INT_RXFIFO_OVF; }
    // Bytes lost to a full receive FIFO since the UART started.
    uint64_t lost() const { return lost_; }

    // Bytes that have left the transmitter since the last call.
    std::vector<uint8_t> take_sent();
    // The same in bursts: bytes that left back to back, with the cycle the first one started.
    struct Burst {
        uint64_t start = 0;
        std::vector<uint8_t> bytes;
    };
    std::vector<Burst> take_sent_bursts();
    // The rate the divider now gives.
    uint32_t baud() const;
    // True once after the rate changed.
    bool take_baud_change();
    uint32_t clkdiv() const { return clkdiv_; }

private:
    uint64_t char_cycles() const;
    void start_next_tx(uint64_t at);

    UartLayout layout_;
    uint32_t cpu_hz_;
    uint32_t clock_hz_;
    uint32_t clkdiv_;          // in force
    uint32_t clkdiv_pending_;  // written, waiting for REG_UPDATE (S3/C3)
    uint32_t clk_conf_ = 0;    // S3/C3 CLK_CONF: DIV_NUM 19:12
    uint32_t id_ = ID_HIGH_SPEED;
    uint32_t conf0_ = 0;
    uint32_t int_raw_ = 0;
    uint32_t int_ena_ = 0;
    bool baud_changed_ = false;

    std::array<uint8_t, FIFO_DEPTH> rx_{};
    uint32_t rx_head_ = 0, rx_count_ = 0;
    uint64_t lost_ = 0;
    struct Incoming {
        uint8_t byte;
        uint64_t at;  // the cycle it has fully arrived
    };
    std::deque<Incoming> incoming_;
    uint64_t last_arrival_ = 0;  // of the last byte queued

    std::array<uint8_t, FIFO_DEPTH> tx_{};
    uint32_t tx_head_ = 0, tx_count_ = 0;
    bool shifting_ = false;
    uint64_t shift_done_ = 0;
    uint8_t shift_byte_ = 0;
    std::vector<Burst> sent_;
    uint64_t shift_start_ = 0;
    std::vector<uint32_t> other_;  // plain storage for the registers not modelled
};

}  // namespace sim::cpu
