/*
 * Models a NOR flash chip as a byte array plus one erased flag per sector, a status register, two
 * write-enable latches and a busy deadline. The erase methods set bytes to 0xFF and raise the
 * sector flags, and `program` reads those flags to decide whether a byte lands intact. Both skip
 * ranges the status register protects. `page_program` adds the latch, the page wrap and the busy
 * time on top of `program`; erases and direct `program` calls change data without consulting latch
 * or clock, so their callers account for time through `occupy`.
 */
#include "sim/flash_chip.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace sim {
namespace {

// The bit a never-erased cell loses when it is programmed.
uint8_t stale_charge_mask(uint32_t addr) {
    // Multiplicative hash whose top three bits pick one of the eight bits, so an address loses the
    // same bit on every run. Address 1 gives h = 0x9E3779B1, h >> 29 = 4 and the mask 0xEF.
    uint32_t h = addr * 2654435761u;
    return static_cast<uint8_t>(~(1u << (h >> 29)));
}

constexpr uint8_t STATUS_BUSY = 0x01;
constexpr uint8_t STATUS_WEL = 0x02;

}  // namespace

FlashChip::FlashChip(uint32_t size) {
    if (size < SECTOR_SIZE || !std::has_single_bit(size))
        throw std::invalid_argument("flash size must be a power of two of at least 4 KiB");
    data_.assign(size, 0xFF);
    // A new chip reads 0xFF throughout, yet no sector counts as erased, so programming without an
    // erase still shows damage.
    erased_.assign(size / SECTOR_SIZE, false);
}

uint8_t FlashChip::capacity_code() const {
    // Exact because the constructor admits only powers of two: 4 MiB is 2^22 and gives 22.
    return static_cast<uint8_t>(std::countr_zero(size()));
}

std::array<uint8_t, 3> FlashChip::jedec_id() const {
    return {MANUFACTURER_ID, MEMORY_TYPE, capacity_code()};
}

void FlashChip::load(std::span<const uint8_t> image) {
    if (image.size() > data_.size()) throw std::invalid_argument("image larger than the flash");
    std::fill(data_.begin(), data_.end(), 0xFF);
    std::copy(image.begin(), image.end(), data_.begin());
    std::fill(erased_.begin(), erased_.end(), false);
}

Bytes FlashChip::read(uint32_t addr, uint32_t len) const {
    Bytes out(len, 0xFF);
    // The sum is 64-bit so that an address near 2^32 runs off the end instead of wrapping to the
    // start.
    for (uint32_t i = 0; i < len && uint64_t{addr} + i < data_.size(); ++i) out[i] = data_[addr + i];
    return out;
}

void FlashChip::note_change(uint64_t addr, uint64_t len) {
    // Without this, an empty operation could still stretch the recorded span.
    if (len == 0) return;
    changes_.lowest = std::min(changes_.lowest, addr);
    changes_.end = std::max(changes_.end, addr + len);
}

// The W25Q layout with CMP 0: BP 1..6 guard 1/64 .. 1/2 of the part (with SEC, 4 KiB .. 32 KiB),
// at its top or, with TB, its bottom; BP 7 guards all of it.
bool FlashChip::write_protected(uint32_t addr) const {
    const uint8_t s = status_[0];
    const unsigned bp = (s >> 2) & 7;
    if (bp == 0) return false;
    if (bp == 7) return true;
    // On 4 MiB with BP 1 and no SEC the span is 4 MiB >> 6 = 64 KiB, so at the top it guards
    // 0x3F0000 onwards. With SEC, BP 3 gives 16 KiB, and BP 4 to 6 all give 32 KiB.
    const uint64_t span = (s & 0x40) ? std::min<uint64_t>(uint64_t{SECTOR_SIZE} << (bp - 1), 0x8000)
                                     : uint64_t{size()} >> (7 - bp);
    return (s & 0x20) ? addr < span : addr >= size() - span;
}

void FlashChip::erase_sectors(uint32_t first_sector, uint32_t count) {
    // The inner minimum keeps the subtraction from going below zero; a first sector past the end
    // yields a count of 0.
    uint64_t sectors = std::min<uint64_t>(count, erased_.size() - std::min<uint64_t>(first_sector, erased_.size()));
    changes_.erased += sectors * SECTOR_SIZE;
    note_change(uint64_t{first_sector} * SECTOR_SIZE, sectors * SECTOR_SIZE);
    for (uint64_t s = first_sector; s < uint64_t{first_sector} + count && s < erased_.size(); ++s) {
        if (write_protected(static_cast<uint32_t>(s * SECTOR_SIZE))) continue;
        auto begin = data_.begin() + static_cast<std::ptrdiff_t>(s * SECTOR_SIZE);
        std::fill(begin, begin + SECTOR_SIZE, 0xFF);
        erased_[s] = true;
    }
}

void FlashChip::erase_range(uint32_t addr, uint32_t len) {
    if (len == 0) return;
    uint64_t first = addr / SECTOR_SIZE;
    // Rounds the end up to a sector boundary: two bytes at 0x1FFF give first 1 and last 3, so both
    // sectors 1 and 2 go.
    uint64_t last = (uint64_t{addr} + len + SECTOR_SIZE - 1) / SECTOR_SIZE;
    erase_sectors(static_cast<uint32_t>(first), static_cast<uint32_t>(last - first));
}

void FlashChip::erase_chip() {
    // Counted before the protection test, so `changes()` includes erases the chip then ignores.
    changes_.erased += data_.size();
    note_change(0, data_.size());
    if (status_[0] & 0x1C) return;  // not carried out while any block is protected
    std::fill(data_.begin(), data_.end(), 0xFF);
    std::fill(erased_.begin(), erased_.end(), true);
}

bool FlashChip::erased_since_power_up(uint32_t addr) const {
    return addr / SECTOR_SIZE < erased_.size() && erased_[addr / SECTOR_SIZE];
}

void FlashChip::program(uint32_t addr, std::span<const uint8_t> data) {
    changes_.programmed += data.size();
    note_change(addr, data.size());
    for (size_t i = 0; i < data.size() && uint64_t{addr} + i < data_.size(); ++i) {
        uint32_t a = addr + static_cast<uint32_t>(i);
        if (write_protected(a)) continue;
        uint8_t value = data_[a] & data[i];
        // Programming 0xFF clears nothing, so it needs no erase. Otherwise 0x3C written to
        // never-erased address 1 over 0xFF is stored as 0x2C.
        if (data[i] != 0xFF && !erased_since_power_up(a)) value &= stale_charge_mask(a);
        // Fires once, and only for a byte that gets past the protection test; until then it stays
        // armed.
        if (corrupt_at_ && *corrupt_at_ == a) {
            value ^= 0x10;
            corrupt_at_.reset();
        }
        data_[a] = value;
    }
}

uint8_t FlashChip::status(int index) const {
    uint8_t v = status_.at(index);
    if (index == 0) {
        // The live latch replaces whatever the stored byte holds in these two bits, since
        // `set_status` stores any value.
        v = static_cast<uint8_t>((v & ~(STATUS_WEL | STATUS_BUSY)) | (wel_ ? STATUS_WEL : 0));
        if (board_now_ && *board_now_ < busy_until_) v |= STATUS_BUSY;
    }
    return v;
}

double FlashChip::program_time(uint32_t len) const {
    constexpr uint32_t ROM_PROGRAM_CHUNK = 32;
    double t = 0;
    // With the typical timing, 256 bytes cost eight commands of 107.5 us, 0.86 ms in all, against
    // 0.4 ms for a single page command.
    for (uint32_t done = 0; done < len; done += ROM_PROGRAM_CHUNK) t += program_op_time(std::min(ROM_PROGRAM_CHUNK, len - done));
    return t;
}

double FlashChip::program_op_time(uint32_t len) const {
    // `len - 1` is unsigned and would wrap for zero.
    if (len == 0) return 0;
    return std::min(timing_.page_program, timing_.first_byte + timing_.per_byte * (len - 1));
}

bool FlashChip::page_program(uint32_t addr, std::span<const uint8_t> data) {
    if (busy() || !wel_) return false;
    wel_ = false;
    addr %= size();
    const uint32_t page = addr & ~0xFFu;
    for (size_t i = 0; i < data.size(); ++i) {
        // Only the low eight address bits advance: four bytes from 0x1FE go to 0x1FE, 0x1FF, 0x100
        // and 0x101.
        uint32_t a = page + ((addr + static_cast<uint32_t>(i)) & 0xFFu);
        program(a, data.subspan(i, 1));
    }
    if (board_now_) occupy(*board_now_, program_op_time(static_cast<uint32_t>(data.size())));
    return true;
}

// Lengths between the steps are charged as the next larger operation, so 5 KiB costs a 32 KiB
// erase.
double FlashChip::erase_time(uint32_t len) const {
    if (len <= SECTOR_SIZE) return timing_.sector_erase;
    if (len <= 0x8000) return timing_.block32_erase;
    if (len <= BLOCK_SIZE) return timing_.block64_erase;
    return timing_.chip_erase_per_mb * len / (1024.0 * 1024.0);
}

double FlashChip::occupy(double now, double duration) {
    // An operation started while the chip is busy queues behind the current one: at 1.0 s, busy
    // until 1.5 s, one of 0.2 s ends at 1.7 s.
    double start = std::max(now, busy_until_);
    busy_until_ = start + duration;
    busy_total_ += duration;
    return busy_until_;
}

void FlashChip::write_status_byte(int index, uint8_t value) {
    if (index == 0) value &= static_cast<uint8_t>(~0x03);  // BUSY and WEL are read-only
    status_.at(index) = value;
}

Bytes FlashChip::spi_command(uint8_t command, std::span<const uint8_t> mosi, size_t miso_len) {
    Bytes answer;
    bool may_write_status = wel_ || volatile_wel_;
    // While it programs or erases, the chip answers only the status reads.
    if (busy() && command != SPIFLASH_RDSR && command != SPIFLASH_RDSR2 && command != SPIFLASH_RDSR3)
        command = 0;
    // A command refused for being busy has become 0, which matches no case: it changes nothing and
    // reads back as 0xFF.
    switch (command) {
    case SPIFLASH_RDID: {
        auto id = jedec_id();
        answer.assign(id.begin(), id.end());
        break;
    }
    case SPIFLASH_RDSR: answer.push_back(status(0)); break;
    case SPIFLASH_RDSR2: answer.push_back(status(1)); break;
    case SPIFLASH_RDSR3: answer.push_back(status(2)); break;
    case SPIFLASH_WREN: wel_ = true; break;
    case SPIFLASH_WEVSR: volatile_wel_ = true; break;
    case SPIFLASH_WRDI: wel_ = volatile_wel_ = false; break;
    case SPIFLASH_WRSR:
    case SPIFLASH_WRSR2:
    case SPIFLASH_WRSR3:
        // Either latch permits the write. A refused or empty one leaves both latches as they were.
        if (may_write_status && !mosi.empty()) {
            int first = command == SPIFLASH_WRSR ? 0 : command == SPIFLASH_WRSR2 ? 1 : 2;
            // WRSR with two bytes writes status bytes 0 and 1 together.
            for (size_t i = 0; i < mosi.size() && first + i < 3 && i < 2; ++i)
                write_status_byte(first + static_cast<int>(i), mosi[i]);
            wel_ = volatile_wel_ = false;
        }
        break;
    default: break;
    }
    // Pads or cuts the answer to the length clocked out: an ID read of five bytes ends in two
    // 0xFF, and one of a single byte returns just the manufacturer.
    answer.resize(miso_len, 0xFF);
    return answer;
}

}  // namespace sim
