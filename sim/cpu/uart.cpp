/*
 * Models a UART whose state catches up with the cycle count only when it is called. read(),
 * write() and both receive functions first run advance(), which moves arrived bytes from incoming_
 * into the receive ring and finished bytes from the transmitter into sent_. Register accesses then
 * act on state that is current for that cycle. The divider registers feed baud() and through it
 * char_cycles(), which times both directions. Cycles passed in should not go backwards, as nothing
 * already delivered is undone.
 */
#include "sim/cpu/uart.hpp"

#include <algorithm>

namespace sim::cpu {
namespace {

constexpr uint32_t FIFO = 0x00, INT_RAW = 0x04, INT_ST = 0x08, INT_ENA = 0x0C, INT_CLR = 0x10, CLKDIV = 0x14,
                   STATUS = 0x1C, CONF0 = 0x20, CLK_CONF = 0x78, ID = 0x80;
constexpr uint32_t REGISTER_SPAN = 0x100;
constexpr uint32_t BITS_PER_CHARACTER = 10;  // start, eight data bits, stop
constexpr uint32_t CLK_CONF_RESET = 3u << 20 | 1u << 22 | 1u << 24 | 1u << 25;  // XTAL, enabled, DIV_NUM 0

}  // namespace

Uart::Uart(const UartLayout& layout, uint32_t cpu_hz, uint32_t clock_hz, uint32_t clkdiv)
    : layout_(layout), cpu_hz_(cpu_hz), clock_hz_(clock_hz), clkdiv_(clkdiv), clkdiv_pending_(clkdiv),
      clk_conf_(layout.clk_conf ? CLK_CONF_RESET : 0), other_(REGISTER_SPAN / 4, 0) {}

// Works in sixteenths of the divider so the fraction stays in integers. With a 40 MHz clock,
// integer part 347 and fraction 4, d16 is 5556 and the result 115190. CLK_CONF divides further by
// its field plus one, and a zero divider gives 0.
uint32_t Uart::baud() const {
    uint64_t d16 = layout_.clkdiv_fraction
                       ? uint64_t{clkdiv_ & layout_.clkdiv_int_mask} * 16 + ((clkdiv_ >> 20) & 0xF)
                       : uint64_t{clkdiv_ & layout_.clkdiv_int_mask} * 16;
    if (layout_.clk_conf) d16 *= ((clk_conf_ >> 12) & 0xFF) + 1;
    if (d16 == 0) return 0;
    return static_cast<uint32_t>(uint64_t{clock_hz_} * 16 / d16);
}

uint64_t Uart::char_cycles() const {
    uint32_t b = baud();
    if (b == 0) return uint64_t{cpu_hz_};  // a stopped divider: one character a second
    // At 160 MHz and 115190 baud this is 13890 cycles. The minimum of 1 keeps successive bytes on
    // distinct cycles at very high rates.
    return std::max<uint64_t>(1, uint64_t{cpu_hz_} * BITS_PER_CHARACTER / b);
}

bool Uart::take_baud_change() {
    bool changed = baud_changed_;
    baud_changed_ = false;
    return changed;
}

void Uart::receive(std::span<const uint8_t> bytes, uint64_t now) {
    if (bytes.empty()) return;
    advance(now);
    uint64_t step = char_cycles();
    // New bytes line up behind those still on the way; with none left, they start from now. Each
    // stamp marks full arrival, so the first byte comes one character time later.
    uint64_t at = std::max(incoming_.empty() ? now : last_arrival_, now);
    for (uint8_t b : bytes) {
        at += step;
        incoming_.push_back({b, at});
    }
    last_arrival_ = at;
}

void Uart::receive_at(std::span<const uint8_t> bytes, uint64_t now, uint64_t first, uint64_t per_byte) {
    if (bytes.empty()) return;
    advance(now);
    uint64_t at = first;
    for (uint8_t b : bytes) {
        // Keeps the queue in strictly rising order, which advance() needs as it looks only at the
        // front. With a last arrival of 1000, first 900 and per_byte 50, the bytes land at 1001
        // and 1051: a delay shifts the rest too.
        if (!incoming_.empty()) at = std::max(at, last_arrival_ + 1);
        incoming_.push_back({b, at});
        last_arrival_ = at;
        at += per_byte;
    }
}

// Needs tx_count_ above zero. The end time is fixed here, so a divider change affects the next
// byte, not the one being sent.
void Uart::start_next_tx(uint64_t at) {
    shift_byte_ = tx_[tx_head_];
    tx_head_ = (tx_head_ + 1) % FIFO_DEPTH;
    --tx_count_;
    shifting_ = true;
    shift_start_ = at;
    shift_done_ = at + char_cycles();
}

void Uart::advance(uint64_t now) {
    while (!incoming_.empty() && incoming_.front().at <= now) {
        // A full FIFO keeps its old bytes and loses the new one. The overflow bit stays set until
        // INT_CLR clears it.
        if (rx_count_ == FIFO_DEPTH) {
            int_raw_ |= INT_RXFIFO_OVF;  // the byte is lost
            ++lost_;
        } else {
            // The tail is derived from head and count: head 120 with 10 bytes stored puts the next
            // one at index 2.
            rx_[(rx_head_ + rx_count_) % FIFO_DEPTH] = incoming_.front().byte;
            ++rx_count_;
        }
        incoming_.pop_front();
    }
    while (shifting_ && shift_done_ <= now) {
        // A byte that starts as the previous one ends continues its burst.
        if (sent_.empty() || sent_.back().start + sent_.back().bytes.size() * char_cycles() < shift_start_)
            sent_.push_back({shift_start_, {}});
        sent_.back().bytes.push_back(shift_byte_);
        shifting_ = false;
        // The next byte starts when the last one ended, not at now, so a late call gives the same
        // timing as frequent ones. With 100 cycles per character and three bytes queued at 0,
        // advance(250) sends two and leaves the third ending at 300.
        if (tx_count_ > 0) start_next_tx(shift_done_);
    }
}

// Leaves when untouched if it returns false. The time given may already be past if advance() has
// not run since.
bool Uart::next_event(uint64_t& when) const {
    bool any = false;
    if (!incoming_.empty()) {
        when = incoming_.front().at;
        any = true;
    }
    if (shifting_ && (!any || shift_done_ < when)) {
        when = shift_done_;
        any = true;
    }
    return any;
}

std::vector<uint8_t> Uart::take_sent() {
    std::vector<uint8_t> out;
    for (const Burst& b : take_sent_bursts()) out.insert(out.end(), b.bytes.begin(), b.bytes.end());
    return out;
}

// Empties sent_, so a byte that follows without a gap opens a new burst after this call.
std::vector<Uart::Burst> Uart::take_sent_bursts() {
    std::vector<Burst> out;
    out.swap(sent_);
    return out;
}

uint32_t Uart::read(uint32_t offset, uint64_t now) {
    advance(now);
    switch (offset) {
    case FIFO: {
        if (rx_count_ == 0) return 0;
        uint8_t c = rx_[rx_head_];
        rx_head_ = (rx_head_ + 1) % FIFO_DEPTH;
        --rx_count_;
        return c;
    }
    case INT_RAW: return int_raw_;
    case INT_ST: return int_raw_ & int_ena_;
    case INT_ENA: return int_ena_;
    case CLKDIV: return layout_.clk_conf ? clkdiv_pending_ : clkdiv_;
    case STATUS: {
        uint32_t v = (rx_count_ & layout_.rx_count_mask) | ((tx_count_ & layout_.rx_count_mask) << 16);
        if (layout_.tx_state_in_status && shifting_) v |= 0x2u << 24;
        return v;
    }
    case CONF0: return conf0_;
    default: break;
    }
    if (layout_.tx_state_reg >= 0 && offset == static_cast<uint32_t>(layout_.tx_state_reg))
        return shifting_ ? 0x2u << 4 : 0;
    if (layout_.clk_conf && offset == CLK_CONF) return clk_conf_;
    if (layout_.clk_conf && offset == ID) return id_;
    return offset < REGISTER_SPAN ? other_[offset / 4] : 0;
}

void Uart::write(uint32_t offset, uint32_t value, uint64_t now) {
    advance(now);
    switch (offset) {
    case FIFO:
        if (tx_count_ == FIFO_DEPTH) return;  // a full FIFO drops the byte
        tx_[(tx_head_ + tx_count_) % FIFO_DEPTH] = static_cast<uint8_t>(value);
        ++tx_count_;
        // An idle transmitter takes the byte out at once, so 128 more fit in the FIFO behind the
        // one being sent.
        if (!shifting_) start_next_tx(now);
        return;
    case INT_CLR: int_raw_ &= ~value; return;
    case INT_ENA: int_ena_ = value; return;
    case CLKDIV:
        if (layout_.clk_conf) {
            clkdiv_pending_ = value;  // applies with REG_UPDATE
        } else if (value != clkdiv_) {
            clkdiv_ = value;
            baud_changed_ = true;
        }
        return;
    case CONF0:
        conf0_ = value;
        // Resets drop only what the FIFOs hold: bytes still in incoming_ arrive later, and the
        // byte being sent completes.
        if (value & CONF0_RXFIFO_RST) rx_head_ = rx_count_ = 0;
        if (value & CONF0_TXFIFO_RST) tx_head_ = tx_count_ = 0;
        return;
    default: break;
    }
    if (layout_.clk_conf && offset == CLK_CONF) {
        if (value != clk_conf_) baud_changed_ = true;
        clk_conf_ = value;
        return;
    }
    if (layout_.clk_conf && offset == ID) {
        id_ = value & ~ID_REG_UPDATE;  // the update bit clears itself once applied
        if ((value & ID_REG_UPDATE) && clkdiv_pending_ != clkdiv_) {
            clkdiv_ = clkdiv_pending_;
            baud_changed_ = true;
        }
        return;
    }
    if (offset < REGISTER_SPAN) other_[offset / 4] = value;
}

}  // namespace sim::cpu
