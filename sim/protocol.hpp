// The bootloader command protocol from the chip's side: opcodes, error codes and the
// packet layouts of requests and responses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

enum Opcode : uint8_t {
    ESP_FLASH_BEGIN = 0x02,
    ESP_FLASH_DATA = 0x03,
    ESP_FLASH_END = 0x04,
    ESP_MEM_BEGIN = 0x05,
    ESP_MEM_END = 0x06,
    ESP_MEM_DATA = 0x07,
    ESP_SYNC = 0x08,
    ESP_WRITE_REG = 0x09,
    ESP_READ_REG = 0x0A,
    ESP_SPI_SET_PARAMS = 0x0B,
    ESP_SPI_ATTACH = 0x0D,
    ESP_READ_FLASH_SLOW = 0x0E,
    ESP_CHANGE_BAUDRATE = 0x0F,
    ESP_FLASH_DEFL_BEGIN = 0x10,
    ESP_FLASH_DEFL_DATA = 0x11,
    ESP_FLASH_DEFL_END = 0x12,
    ESP_SPI_FLASH_MD5 = 0x13,
    ESP_GET_SECURITY_INFO = 0x14,
    ESP_ERASE_FLASH = 0xD0,
    ESP_ERASE_REGION = 0xD1,
    ESP_READ_FLASH = 0xD2,
    ESP_RUN_USER_CODE = 0xD3,
    ESP_FLASH_ENCRYPT_DATA = 0xD4,
};

// Error codes the ROM puts in the second status byte.
enum RomError : uint8_t {
    ROM_INVALID_RECV_MSG = 0x05,  // unknown or refused command
    ROM_FAILED = 0x06,            // not in the right state, wrong sequence number
    ROM_BAD_CHECKSUM = 0x07,
    ROM_FLASH_WRITE_ERR = 0x08,
    ROM_FLASH_READ_ERR = 0x09,
    ROM_BAD_LENGTH = 0x0A,
    ROM_DEFLATE_ERR = 0x0B,
};

constexpr uint8_t ESP_CHECKSUM_MAGIC = 0xEF;
// The opcode the chip puts in the answer to a message it cannot take: it matches no request.
constexpr uint8_t INVALID_COMMAND_REPLY_OP = 0x00;

struct Request {
    uint8_t op = 0;
    uint32_t checksum = 0;
    Bytes body;
};

// A frame that is not a well-formed request (too short, wrong direction, wrong length).
std::optional<Request> parse_request(std::span<const uint8_t> frame);

// Direction 1, opcode, body length, value word, body.
Bytes build_response(uint8_t op, uint32_t value, std::span<const uint8_t> body);

uint8_t checksum(std::span<const uint8_t> data, uint8_t state = ESP_CHECKSUM_MAGIC);

uint32_t le32(std::span<const uint8_t> bytes, size_t offset);
void put_le32(Bytes& out, uint32_t value);

// The body of the four data-block commands: length, sequence number, two zero words, data.
struct DataBlock {
    uint32_t length = 0;
    uint32_t seq = 0;
    std::span<const uint8_t> data;
};
std::optional<DataBlock> parse_data_block(std::span<const uint8_t> body);

}  // namespace sim
