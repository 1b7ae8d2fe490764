// The chip's ROM serial bootloader: sync, register access, RAM download, flash writes
// (plain and, on ESP32-class ROMs, zlib-compressed), MD5, baud change, SPI set-up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/codec.hpp"
#include "sim/protocol.hpp"
#include "sim/virtual_board.hpp"

namespace sim {

class RomBootloader {
public:
    // Largest flash data block the ROM takes.
    static constexpr uint32_t ROM_FLASH_BLOCK = 0x400;
    static constexpr uint32_t RAM_BLOCK = 0x1800;
    static constexpr uint32_t USB_RAM_BLOCK = 0x800;
    // How fast the ROM reads flash for its digest (64 bytes a read, MD5 in software): the
    // board charges 1 s per MiB.
    static constexpr double MD5_SECONDS_PER_MB = 1.0;

    explicit RomBootloader(VirtualBoard& board);
    ~RomBootloader();

    // One decoded frame from the host.
    void handle_frame(std::span<const uint8_t> frame);
    bool synced() const { return synced_; }

    // The ESP8266 ROM's flash-begin erase: sectors it really erases for an announced
    // count of `sectors` starting at `start_sector`.
    static uint32_t esp8266_erased_sectors(uint32_t start_sector, uint32_t sectors);

private:
    struct Reply {
        uint32_t value = 0;
        Bytes data;
        uint8_t error = 0;  // 0: success
    };
    static Reply fail(uint8_t error) { return Reply{0, {}, error}; }

    Reply dispatch(const Request& req);
    void respond(uint8_t op, const Reply& reply);
    void respond_invalid();
    bool supported(uint8_t op) const;
    void sync(const Request& req);

    Reply read_reg(const Request& req);
    Reply write_reg(const Request& req);
    Reply flash_begin(const Request& req, bool compressed);
    Reply flash_data(const Request& req, bool compressed, bool encrypted);
    Reply flash_end(const Request& req, bool compressed);
    Reply mem_begin(const Request& req);
    Reply mem_data(const Request& req);
    Reply mem_end(const Request& req);
    Reply spi_attach(const Request& req);
    Reply spi_set_params(const Request& req);
    Bytes flash_bytes(uint32_t addr, uint32_t len) const;
    Reply read_flash_slow(const Request& req);
    Reply change_baud(const Request& req);
    Reply md5(const Request& req);
    Reply security_info(const Request& req);
    void erase_for_begin(uint32_t offset, uint32_t size);
    // The ROM waits for the flash before it answers: `seconds` of flash work from now.
    void wait_for_flash(double seconds);
    // The checks every data block passes: length, checksum, sequence number, size.
    static std::optional<Reply> check_block(const Request& req, const std::optional<DataBlock>& block,
                                            bool active, uint32_t blocks, uint32_t block_size,
                                            uint32_t next_seq);

    VirtualBoard& board_;
    const ChipTraits& traits_;
    bool synced_ = false;
    std::optional<unsigned> pending_baud_;  // switched to once the answer is out

    struct FlashWrite {
        bool active = false;
        bool compressed = false;
        bool encrypted = false;  // a begin that asked for encrypted writes (the newer ROMs)
        uint32_t offset = 0;
        uint32_t blocks = 0;
        uint32_t block_size = 0;
        uint32_t next_seq = 0;
        uint32_t limit = 0;    // compressed: bytes the stream may inflate to
        uint32_t written = 0;  // compressed: bytes inflated so far
        std::unique_ptr<platform::ZlibInflater> inflater;
    } flash_;

    struct MemWrite {
        bool active = false;
        uint32_t offset = 0;
        uint32_t size = 0;
        uint32_t blocks = 0;
        uint32_t block_size = 0;
        uint32_t next_seq = 0;
    } mem_;
    std::vector<RamSegment> segments_;
};

}  // namespace sim
