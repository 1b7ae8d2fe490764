// The SPI NOR flash chip on the board: erase sets bytes to 0xFF, programming can only
// clear bits, and the chip answers the usual SPI commands (ID, status, write enable).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// SPI flash command bytes the chip understands.
enum SpiFlashCommand : uint8_t {
    SPIFLASH_WRSR = 0x01,
    SPIFLASH_WRDI = 0x04,
    SPIFLASH_RDSR = 0x05,
    SPIFLASH_WREN = 0x06,
    SPIFLASH_WRSR3 = 0x11,
    SPIFLASH_RDSR3 = 0x15,
    SPIFLASH_WRSR2 = 0x31,
    SPIFLASH_RDSR2 = 0x35,
    SPIFLASH_WEVSR = 0x50,
    SPIFLASH_RDID = 0x9F,
};

// How long flash operations keep the chip busy, in seconds. All zero: instant.
struct FlashTiming {
    double page_program = 0;       // a whole 256-byte page in one program command (its bound)
    double sector_erase = 0;       // 4 KiB
    double block32_erase = 0;      // 32 KiB
    double block64_erase = 0;      // 64 KiB
    double chip_erase_per_mb = 0;  // per MiB of flash
    // Every program command pays a first-byte time, then a time per further byte, up to the
    // page's bound: a page in eight 32-byte commands costs more than in one.
    double first_byte = 0;
    double per_byte = 0;
    // A common 4 MB SPI NOR part, typical figures.
    static FlashTiming typical() { return {0.4e-3, 45e-3, 120e-3, 150e-3, 2.5, 30e-6, 2.5e-6}; }
    // The same part's datasheet maximums (aged parts, low temperatures).
    static FlashTiming max() { return {3e-3, 400e-3, 1.6, 2.0, 12.5, 50e-6, 12e-6}; }
};

// Status register byte 0: the block-protect field (BP0..BP2), top/bottom and sector
// granularity. Programs and erases in the range they guard are ignored without an error.
constexpr uint8_t FLASH_STATUS_PROTECT_BITS = 0x7C;

class FlashChip {
public:
    static constexpr uint32_t SECTOR_SIZE = 0x1000;
    static constexpr uint32_t BLOCK_SIZE = 0x10000;
    static constexpr uint8_t MANUFACTURER_ID = 0xEF;
    static constexpr uint8_t MEMORY_TYPE = 0x40;

    // `size` must be a power of two of at least one sector.
    explicit FlashChip(uint32_t size);

    uint32_t size() const { return static_cast<uint32_t>(data_.size()); }
    // Base-2 logarithm of the size: the third byte of the JEDEC ID.
    uint8_t capacity_code() const;
    std::array<uint8_t, 3> jedec_id() const;

    const Bytes& contents() const { return data_; }
    // Replaces the contents as if written long ago; bytes past `image` read 0xFF.
    void load(std::span<const uint8_t> image);

    bool contains(uint64_t addr, uint64_t len) const { return addr + len <= data_.size(); }
    // Callers check `contains` first; out-of-range parts read as 0xFF.
    Bytes read(uint32_t addr, uint32_t len) const;

    void erase_sectors(uint32_t first_sector, uint32_t count);
    // Erases every sector that [addr, addr + len) touches.
    void erase_range(uint32_t addr, uint32_t len);
    void erase_chip();
    // Whether the status register's protect bits guard `addr` (programs and erases there do
    // nothing, as on a chip: no error, the old data stays).
    bool write_protected(uint32_t addr) const;
    // NOR programming: each stored byte becomes old AND new. Programming into a sector
    // that has not been erased since power-up shows as damaged data (bits of unknown
    // charge clear with it), so a host that forgets to erase is caught.
    void program(uint32_t addr, std::span<const uint8_t> data);
    bool erased_since_power_up(uint32_t addr) const;

    // --- Time. Operations change the contents at once; the chip then stays busy (status
    // bit 0) until `busy_until()` on the board's clock, which firmware waits out.
    void set_timing(const FlashTiming& timing) { timing_ = timing; }
    const FlashTiming& timing() const { return timing_; }
    // Busy time of programming `len` bytes as the ROM's write routine does (commands of up to
    // 32 bytes from a page boundary on), and of erasing `len` bytes in one operation (4 KiB,
    // 32 KiB, 64 KiB, or the whole chip).
    double program_time(uint32_t len) const;
    double erase_time(uint32_t len) const;
    // Busy time of one page-program command of `len` bytes: the first-byte time, the further
    // bytes' time, at most the whole page's time.
    double program_op_time(uint32_t len) const;
    // Starts an operation of `duration` at board time `now`; returns when it is done.
    double occupy(double now, double duration);
    // How long the flash has been busy in all (seconds of board time).
    double busy_total() const { return busy_total_; }
    double busy_until() const { return busy_until_; }
    // Busy at the board's present (the clock given to set_clock).
    bool busy() const { return board_now_ && *board_now_ < busy_until_; }
    // The board time the status register is read against (absent: never busy).
    void set_clock(const double* board_now) { board_now_ = board_now; }

    // What the chip was asked to change since it was made (not `load`): bytes programmed and
    // erased, and the span of flash those touched (tests count what a host wrote).
    struct Changes {
        uint64_t programmed = 0;
        uint64_t erased = 0;
        uint64_t lowest = UINT64_MAX;  // first address touched
        uint64_t end = 0;              // one past the last address touched
    };
    const Changes& changes() const { return changes_; }

    // Fault injection: the next programming that covers `addr` stores a wrong byte there.
    void corrupt_next_program_at(uint32_t addr) { corrupt_at_ = addr; }

    // One SPI transaction: a command byte, the bytes sent after it, and `miso_len`
    // bytes read back (0xFF for commands the chip does not know).
    Bytes spi_command(uint8_t command, std::span<const uint8_t> mosi, size_t miso_len);
    // The page-program command (0x02) with its 24-bit address: as a chip does it, only after
    // a write enable and while not busy (else ignored; false), the bytes wrapping round within
    // their 256-byte page; the write enable clears and the chip is busy for the operation.
    bool page_program(uint32_t addr, std::span<const uint8_t> data);
    // Status register bytes 0..2 (byte 0 includes the write-enable latch).
    uint8_t status(int index) const;
    void set_status(int index, uint8_t value) { status_.at(index) = value; }
    bool write_enabled() const { return wel_; }

private:
    void write_status_byte(int index, uint8_t value);

    Bytes data_;
    std::vector<bool> erased_;
    void note_change(uint64_t addr, uint64_t len);

    std::optional<uint32_t> corrupt_at_;
    Changes changes_;
    std::array<uint8_t, 3> status_{};
    bool wel_ = false;
    bool volatile_wel_ = false;
    FlashTiming timing_;
    double busy_until_ = 0;
    double busy_total_ = 0;
    const double* board_now_ = nullptr;
};

}  // namespace sim
