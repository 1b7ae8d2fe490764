/*
 * Plays the serial loader in a chip's ROM against a VirtualBoard, using its bus, flash and clock.
 * handle_frame parses a frame, lets nothing but a sync through until synced_ is set, and hands
 * accepted commands to dispatch, whose Reply goes out through respond. Downloads are sessions: a
 * begin handler fills flash_ or mem_, data handlers pass their blocks through check_block in
 * sequence, and an end handler closes the session and may start code. Flash erases, writes and
 * digests move the board's clock on before the reply is sent.
 */
#include "sim/rom_bootloader.hpp"

#include <algorithm>

#include "platform/digest.hpp"
#include "sim/cpu/family_map.hpp"

namespace sim {
namespace {

bool is_sync_body(std::span<const uint8_t> body) {
    if (body.size() != 36) return false;
    if (body[0] != 0x07 || body[1] != 0x07 || body[2] != 0x12 || body[3] != 0x20) return false;
    return std::all_of(body.begin() + 4, body.end(), [](uint8_t b) { return b == 0x55; });
}

// Commands a ROM in Secure Download Mode refuses.
bool refused_in_secure_download(uint8_t op) {
    switch (op) {
    case ESP_READ_REG:
    case ESP_WRITE_REG:
    case ESP_MEM_BEGIN:
    case ESP_MEM_DATA:
    case ESP_MEM_END:
    case ESP_READ_FLASH_SLOW:
    case ESP_SPI_FLASH_MD5: return true;
    default: return false;
    }
}

constexpr int SYNC_RESPONSES = 8;

// Whether the chip has anything at `addr`: RAM, ROM or a peripheral window. A load or store
// elsewhere faults on the chip; the ROM's register commands answer it with an error.
bool address_exists(Chip chip, uint32_t addr) {
    // The unsigned subtraction tests both bounds at once, with r.end exclusive: for a region from
    // 0x1000 to 0x2000, address 0x0FFF wraps to 0xFFFFFFFF and fails just as 0x2000 does.
    for (const cpu::Region& r : cpu::family_map(chip).regions)
        if (addr - r.start < r.end - r.start) return true;
    return false;
}

// Whether [addr, addr + size) touches RAM the ROM keeps for its own buffers, stacks and data:
// a download there overwrites the running ROM.
bool overlaps_rom_ram(Chip chip, uint32_t addr, uint32_t size) {
    // Summed in 64 bits so that a range running past 0xFFFFFFFF does not wrap to a low address and
    // miss the region. A download that ends exactly at r.start does not overlap it.
    const uint64_t end = uint64_t{addr} + size;
    for (const cpu::Region& r : cpu::family_map(chip).regions)
        if (r.kind == cpu::Region::Ram && r.reserved && !r.maybe_cache && addr < r.end && end > r.start) return true;
    return false;
}

}  // namespace

RomBootloader::RomBootloader(VirtualBoard& board) : board_(board), traits_(board.traits()) {}
RomBootloader::~RomBootloader() = default;

// `head` is the number of sectors up to the next multiple of 16, or 16 when the start is on one.
// Ten sectors from sector 0 give min(20, 26) = 20; ten from sector 14 give min(20, 12) = 12.
uint32_t RomBootloader::esp8266_erased_sectors(uint32_t start_sector, uint32_t sectors) {
    uint32_t head = 16 - start_sector % 16;
    return std::min(2 * sectors, sectors + head);
}

// The status follows the data: a failure flag, the error code, then zeros up to rom_status_len
// bytes. With a length of 4, error 5 goes out as 01 05 00 00.
void RomBootloader::respond(uint8_t op, const Reply& reply) {
    Bytes body = reply.data;
    body.push_back(reply.error ? 1 : 0);
    body.push_back(reply.error);
    while (body.size() < reply.data.size() + traits_.rom_status_len) body.push_back(0);
    board_.send_frame(build_response(op, reply.value, body));
}

void RomBootloader::respond_invalid() {
    Reply r = fail(ROM_INVALID_RECV_MSG);
    respond(INVALID_COMMAND_REPLY_OP, r);
}

bool RomBootloader::supported(uint8_t op) const {
    bool esp32 = traits_.esp32_class;
    switch (op) {
    case ESP_FLASH_BEGIN:
    case ESP_FLASH_DATA:
    case ESP_FLASH_END:
    case ESP_MEM_BEGIN:
    case ESP_MEM_END:
    case ESP_MEM_DATA:
    case ESP_SYNC:
    case ESP_WRITE_REG:
    case ESP_READ_REG: return true;
    case ESP_SPI_SET_PARAMS:
    case ESP_SPI_ATTACH:
    case ESP_READ_FLASH_SLOW:
    case ESP_CHANGE_BAUDRATE:
    case ESP_FLASH_DEFL_BEGIN:
    case ESP_FLASH_DEFL_DATA:
    case ESP_FLASH_DEFL_END:
    case ESP_SPI_FLASH_MD5: return esp32;
    case ESP_GET_SECURITY_INFO: return traits_.rom_security_info;
    case ESP_FLASH_ENCRYPT_DATA: return traits_.rom_encrypt_data;
    default: return false;  // erase, streamed read and run-user-code belong to the stub
    }
}

void RomBootloader::handle_frame(std::span<const uint8_t> frame) {
    auto req = parse_request(frame);
    if (!req) return;  // not a request: the ROM drops it
    if (req->op == ESP_SYNC) return sync(*req);
    if (!synced_) return;  // the ROM has not locked on to the host yet
    // A command rejected here does not reach take_refusal, so injected refusals apply only to
    // opcodes the ROM would otherwise run. Neither kind of rejection gets to dispatch, so open
    // sessions stay as they were.
    if (!supported(req->op) || (board_.config().secure_download && refused_in_secure_download(req->op)))
        return respond_invalid();
    if (auto error = board_.take_refusal(req->op)) return respond(req->op, fail(*error));
    respond(req->op, dispatch(*req));
    if (pending_baud_) {
        board_.set_uart_baud(*pending_baud_);
        pending_baud_.reset();
    }
}

// A sync with the wrong payload gets no answer, and does not count against ignore_syncs. With
// ignore_syncs at 2, the third good sync is the first one answered. Syncing again leaves open
// sessions alone.
void RomBootloader::sync(const Request& req) {
    if (!is_sync_body(req.body)) return;
    Faults& faults = board_.faults();
    if (faults.ignore_syncs > 0) {
        --faults.ignore_syncs;
        return;
    }
    synced_ = true;
    for (int i = 0; i < SYNC_RESPONSES; ++i) respond(ESP_SYNC, Reply{});
}

RomBootloader::Reply RomBootloader::dispatch(const Request& req) {
    switch (req.op) {
    case ESP_READ_REG: return read_reg(req);
    case ESP_WRITE_REG: return write_reg(req);
    case ESP_FLASH_BEGIN: return flash_begin(req, false);
    case ESP_FLASH_DEFL_BEGIN: return flash_begin(req, true);
    // Plain data follows the encryption choice stored by flash_begin; ESP_FLASH_ENCRYPT_DATA
    // encrypts whatever that choice was, and compressed data is not encrypted.
    case ESP_FLASH_DATA: return flash_data(req, false, flash_.encrypted);
    case ESP_FLASH_ENCRYPT_DATA: return flash_data(req, false, true);
    case ESP_FLASH_DEFL_DATA: return flash_data(req, true, false);
    case ESP_FLASH_END: return flash_end(req, false);
    case ESP_FLASH_DEFL_END: return flash_end(req, true);
    case ESP_MEM_BEGIN: return mem_begin(req);
    case ESP_MEM_DATA: return mem_data(req);
    case ESP_MEM_END: return mem_end(req);
    case ESP_SPI_ATTACH: return spi_attach(req);
    case ESP_SPI_SET_PARAMS: return spi_set_params(req);
    case ESP_READ_FLASH_SLOW: return read_flash_slow(req);
    case ESP_CHANGE_BAUDRATE: return change_baud(req);
    case ESP_SPI_FLASH_MD5: return md5(req);
    case ESP_GET_SECURITY_INFO: return security_info(req);
    default: return fail(ROM_INVALID_RECV_MSG);
    }
}

RomBootloader::Reply RomBootloader::read_reg(const Request& req) {
    if (req.body.size() != 4) return fail(ROM_BAD_LENGTH);
    const uint32_t addr = le32(req.body, 0);
    if (!address_exists(traits_.chip, addr)) return fail(ROM_FAILED);
    return Reply{board_.bus().read(addr), {}, 0};
}

// The body holds 16-byte records: address, value, mask and a fourth word that is not read. The
// first loop checks the addresses before the second writes, so a bad last record leaves every
// register untouched. A zero mask skips its record, address check included.
RomBootloader::Reply RomBootloader::write_reg(const Request& req) {
    if (req.body.empty() || req.body.size() % 16 != 0) return fail(ROM_BAD_LENGTH);
    for (size_t i = 0; i < req.body.size(); i += 16)
        if (le32(req.body, i + 8) != 0 && !address_exists(traits_.chip, le32(req.body, i))) return fail(ROM_FAILED);
    for (size_t i = 0; i < req.body.size(); i += 16) {
        uint32_t mask = le32(req.body, i + 8);
        if (mask != 0) board_.bus().write(le32(req.body, i), le32(req.body, i + 4), mask);
    }
    return Reply{};
}

void RomBootloader::wait_for_flash(double seconds) {
    FlashChip& flash = board_.flash();
    board_.board_time() = flash.occupy(board_.board_time(), seconds);
}

// The ROM erases sector by sector up to a 64 KiB boundary, then whole 64 KiB blocks, then
// sectors again; each erase takes the flash's time.
void RomBootloader::erase_for_begin(uint32_t offset, uint32_t size) {
    FlashChip& flash = board_.flash();
    uint32_t start = offset / FlashChip::SECTOR_SIZE;
    uint32_t sectors = (size + FlashChip::SECTOR_SIZE - 1) / FlashChip::SECTOR_SIZE;
    if (sectors == 0) return;
    if (traits_.chip == Chip::ESP8266) sectors = esp8266_erased_sectors(start, sectors);
    flash.erase_sectors(start, sectors);
    constexpr uint32_t PER_BLOCK = FlashChip::BLOCK_SIZE / FlashChip::SECTOR_SIZE;
    double seconds = 0;
    // Repeats the erase plan only to add up its time. With 16 sectors to a block, 20 sectors from
    // sector 14 cost two sector erases, one block (16 to 31) and two more sectors.
    for (uint32_t s = start; s < start + sectors;) {
        bool block = s % PER_BLOCK == 0 && start + sectors - s >= PER_BLOCK;
        seconds += flash.erase_time(block ? FlashChip::BLOCK_SIZE : FlashChip::SECTOR_SIZE);
        s += block ? PER_BLOCK : 1;
    }
    wait_for_flash(seconds);
}

// The body words are size, block count, block size and offset. The checks come before flash_ is
// assigned, so a rejected begin leaves an earlier session able to go on.
RomBootloader::Reply RomBootloader::flash_begin(const Request& req, bool compressed) {
    size_t expected = traits_.begin_has_encrypt_word ? 20 : 16;
    if (req.body.size() != expected) return fail(ROM_BAD_LENGTH);
    // The fifth word asks the newer ROMs to encrypt the plain data blocks that follow.
    const bool encrypted = !compressed && expected == 20 && le32(req.body, 16) == 1;
    uint32_t size = le32(req.body, 0);
    uint32_t blocks = le32(req.body, 4);
    uint32_t block_size = le32(req.body, 8);
    uint32_t offset = le32(req.body, 12);
    if (block_size > ROM_FLASH_BLOCK || (blocks > 0 && block_size == 0)) return fail(ROM_BAD_LENGTH);
    if (!board_.flash().contains(offset, size)) return fail(ROM_FLASH_WRITE_ERR);
    // The ESP8266 ROM has no attach command: its flash-begin attaches the flash (fixed pins).
    if (traits_.chip == Chip::ESP8266) board_.attach_flash(0);
    if (!board_.flash_reachable()) return fail(ROM_FLASH_WRITE_ERR);  // the erase waits for nothing
    erase_for_begin(offset, size);  // the ROM erases before it answers
    flash_.active = true;
    flash_.compressed = compressed;
    flash_.encrypted = encrypted;
    flash_.offset = offset;
    flash_.blocks = blocks;
    flash_.block_size = block_size;
    flash_.next_seq = 0;
    flash_.limit = size;
    flash_.written = 0;
    flash_.inflater = compressed ? std::make_unique<platform::ZlibInflater>() : nullptr;
    return Reply{};
}

// Returns the error to send, or nothing when the block may be used. Only the low byte of the
// request's checksum field counts. Callers advance next_seq once a block is stored, so a repeat of
// a stored block fails with ROM_FAILED, while one rejected here can be sent again under its
// number.
std::optional<RomBootloader::Reply> RomBootloader::check_block(const Request& req,
                                                               const std::optional<DataBlock>& block,
                                                               bool active, uint32_t blocks,
                                                               uint32_t block_size, uint32_t next_seq) {
    if (!block) return fail(ROM_BAD_LENGTH);
    if (checksum(block->data) != (req.checksum & 0xFF)) return fail(ROM_BAD_CHECKSUM);
    if (!active || block->seq != next_seq || block->seq >= blocks) return fail(ROM_FAILED);
    if (block->data.size() > block_size) return fail(ROM_BAD_LENGTH);
    return std::nullopt;
}

RomBootloader::Reply RomBootloader::flash_data(const Request& req, bool compressed, bool encrypted) {
    auto block = parse_data_block(req.body);
    // Data of the other kind than the begin announced is treated as if no session were open.
    bool active = flash_.active && flash_.compressed == compressed;
    if (auto bad = check_block(req, block, active, flash_.blocks, flash_.block_size, flash_.next_seq))
        return *bad;
    FlashChip& flash = board_.flash();
    if (!board_.flash_reachable()) return fail(ROM_FLASH_WRITE_ERR);
    if (!compressed) {
        // Plain blocks are placed by sequence number, not by bytes written so far: with offset
        // 0x10000 and block size 0x400, block 3 lands at 0x10C00. The 64-bit product cannot wrap
        // before the range check.
        uint64_t addr = flash_.offset + uint64_t{block->seq} * flash_.block_size;
        if (!flash.contains(addr, block->data.size())) return fail(ROM_FLASH_WRITE_ERR);
        if (!encrypted) {
            flash.program(static_cast<uint32_t>(addr), block->data);
        } else if (!board_.write_encrypted(static_cast<uint32_t>(addr), block->data)) {
            return fail(ROM_FLASH_WRITE_ERR);  // the encrypting write takes whole 32-byte units only
        }
        wait_for_flash(flash.program_time(static_cast<uint32_t>(block->data.size())));
    } else {
        // Compressed blocks are placed by output instead: inflated bytes go right behind those
        // already written. block_size limits only the compressed input, so one block may inflate
        // to far more than that.
        Bytes out;
        try {
            flash_.inflater->feed(block->data, out);
        } catch (const platform::CodecError&) {
            // A zlib stream cannot be picked up again after bad data, so the host has to start
            // over with a new begin.
            flash_.active = false;
            return fail(ROM_DEFLATE_ERR);
        }
        if (uint64_t{flash_.written} + out.size() > flash_.limit) return fail(ROM_DEFLATE_ERR);
        flash.program(flash_.offset + flash_.written, out);
        flash_.written += static_cast<uint32_t>(out.size());
        wait_for_flash(flash.program_time(static_cast<uint32_t>(out.size())));
    }
    ++flash_.next_seq;
    return Reply{};
}

// Closes the session whichever kind it was. A word of 0 also asks the board to boot the app; any
// other value does not.
RomBootloader::Reply RomBootloader::flash_end(const Request& req, bool compressed) {
    (void)compressed;
    if (req.body.size() != 4) return fail(ROM_BAD_LENGTH);
    flash_.active = false;
    flash_.inflater.reset();
    if (le32(req.body, 0) == 0) board_.request_app_boot();
    return Reply{};
}

RomBootloader::Reply RomBootloader::mem_begin(const Request& req) {
    if (req.body.size() != 16) return fail(ROM_BAD_LENGTH);
    uint32_t limit = board_.config().usb ? USB_RAM_BLOCK : RAM_BLOCK;
    // The values follow MemWrite's field order; on the wire the order is size, block count, block
    // size, offset.
    MemWrite m{true, le32(req.body, 12), le32(req.body, 0), le32(req.body, 4), le32(req.body, 8), 0};
    if (m.block_size > limit || (m.blocks > 0 && m.block_size == 0)) return fail(ROM_BAD_LENGTH);
    // The announced blocks must be able to hold the whole size: 0x2000 bytes need two blocks of
    // 0x1800, and one is refused.
    if (uint64_t{m.blocks} * m.block_size < m.size) return fail(ROM_BAD_LENGTH);
    if (overlaps_rom_ram(traits_.chip, m.offset, m.size)) return fail(ROM_FAILED);
    mem_ = m;
    // Each accepted begin adds its range, and mem_end passes the whole list to request_run, so a
    // program can be loaded in several segments.
    segments_.push_back({m.offset, m.size});
    return Reply{};
}

RomBootloader::Reply RomBootloader::mem_data(const Request& req) {
    auto block = parse_data_block(req.body);
    if (auto bad = check_block(req, block, mem_.active, mem_.blocks, mem_.block_size, mem_.next_seq))
        return *bad;
    uint64_t at = uint64_t{block->seq} * mem_.block_size;
    // The last block may be short but may not cross the announced size: with size 0x2000 and
    // blocks of 0x1800, block 1 has room for 0x800 bytes.
    if (at + block->data.size() > mem_.size) return fail(ROM_BAD_LENGTH);
    board_.bus().write_ram(mem_.offset + static_cast<uint32_t>(at), block->data);
    ++mem_.next_seq;
    return Reply{};
}

RomBootloader::Reply RomBootloader::mem_end(const Request& req) {
    if (req.body.size() != 8) return fail(ROM_BAD_LENGTH);
    mem_.active = false;
    if (le32(req.body, 0) == 0) board_.request_run(le32(req.body, 4), segments_);
    return Reply{};
}

RomBootloader::Reply RomBootloader::spi_attach(const Request& req) {
    if (req.body.size() != 8) return fail(ROM_BAD_LENGTH);
    board_.attach_flash(le32(req.body, 0));  // whatever pins it names, the ROM takes them
    return Reply{};
}

// What the ROM reads back from the flash; the idle bus (all ones) when nothing answers on
// the attached pins.
Bytes RomBootloader::flash_bytes(uint32_t addr, uint32_t len) const {
    if (!board_.flash_reachable()) return Bytes(len, 0xFF);
    return board_.flash().read(addr, len);
}

RomBootloader::Reply RomBootloader::spi_set_params(const Request& req) {
    return req.body.size() == 24 ? Reply{} : fail(ROM_BAD_LENGTH);
}

RomBootloader::Reply RomBootloader::read_flash_slow(const Request& req) {
    if (req.body.size() != 8) return fail(ROM_BAD_LENGTH);
    uint32_t addr = le32(req.body, 0);
    uint32_t len = le32(req.body, 4);
    if (len > 64) return fail(ROM_BAD_LENGTH);
    if (!board_.flash().contains(addr, len)) return fail(ROM_FLASH_READ_ERR);
    // The ROM always reads a whole 64-byte buffer; the host keeps what it asked for.
    uint32_t avail = static_cast<uint32_t>(std::min<uint64_t>(64, board_.flash().size() - uint64_t{addr}));
    return Reply{0, flash_bytes(addr, std::max(len, avail)), 0};
}

RomBootloader::Reply RomBootloader::change_baud(const Request& req) {
    if (req.body.size() != 8) return fail(ROM_BAD_LENGTH);
    uint32_t baud = le32(req.body, 0);
    if (baud == 0) return fail(ROM_FAILED);
    pending_baud_ = baud;  // the answer still goes out at the old rate
    return Reply{};
}

// The digest is sent as 32 hex characters, not 16 raw bytes. Flash that cannot be reached is
// hashed as all 0xFF and still reported as success. Half a MiB costs 0.5 s of board time.
RomBootloader::Reply RomBootloader::md5(const Request& req) {
    if (req.body.size() != 16) return fail(ROM_BAD_LENGTH);
    uint32_t addr = le32(req.body, 0);
    uint32_t size = le32(req.body, 4);
    if (!board_.flash().contains(addr, size)) return fail(ROM_FLASH_READ_ERR);
    std::string hex = platform::to_hex(platform::md5(flash_bytes(addr, size)));
    wait_for_flash(MD5_SECONDS_PER_MB * size / (1024.0 * 1024.0));
    return Reply{0, Bytes(hex.begin(), hex.end()), 0};
}

RomBootloader::Reply RomBootloader::security_info(const Request& req) {
    if (!req.body.empty()) return fail(ROM_BAD_LENGTH);
    return Reply{0, board_.security_info(), 0};
}

}  // namespace sim
