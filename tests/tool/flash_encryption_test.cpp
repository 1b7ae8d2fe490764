// Encrypted writes on boards whose flash encryption is on: through the stub (running on each
// family's CPU model) and through the ROM, the data reaches the flash only through the chip's
// encrypting write and lands as ciphertext; written through the plain path it lands as given.
// The board's cipher is its documented stand-in for the chip's (sim/README.md), worked out here
// again from its definition.
#include <openssl/evp.h>

#include "sim/sim_options.hpp"
#include "tests/tool/tool_fixture.hpp"

namespace tooltest {
namespace {

constexpr const char* KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::array<uint8_t, 32> key_bytes() {
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    return key;
}

// Each 16-byte block at flash address A: AES-256-ECB(key, plaintext XOR (A as 4 bytes
// little-endian, then 12 zero bytes)).
Bytes stand_in_cipher(const std::array<uint8_t, 32>& key, uint32_t addr, Bytes data) {
    for (size_t block = 0; block < data.size(); block += 16) {
        const uint32_t a = addr + static_cast<uint32_t>(block);
        for (unsigned i = 0; i < 4; ++i) data[block + i] ^= static_cast<uint8_t>(a >> (8 * i));
    }
    Bytes out(data.size() + 16);
    int len = 0, tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

sim::BoardConfig encrypted_board(sim::Chip chip) {
    sim::BoardConfig config = sim::parse_sim_url(std::string("sim://") + std::string(sim::chip_traits(chip).url_name) +
                                                 "?flash_crypt_key=" + KEY_HEX)
                                  .config;
    return config;
}

TEST_F(ToolTest, EncryptedWritesLandAsTheChipsCiphertext) {
    const Bytes data = pattern(0x5010, 41);  // not a whole number of blocks or of 32-byte units
    Bytes padded = data;
    padded.resize(0x5020, 0xFF);  // to the encrypting write's 32-byte units
    const Bytes expected = stand_in_cipher(key_bytes(), 0x10000, padded);
    ASSERT_NE(expected, padded);
    const std::string image = file("enc.bin", data);
    const Bytes plain = pattern(0x1234, 42);
    const std::string plain_image = file("plain.bin", plain);
    for (sim::Chip chip : {sim::Chip::ESP32, sim::Chip::ESP32C3}) {
        for (bool rom : {false, true}) {
            SCOPED_TRACE(std::string(sim::chip_traits(chip).display_name) + (rom ? " ROM" : " stub"));
            plug(encrypted_board(chip));
            std::vector<std::string> args;
            if (rom) args.push_back("--no-stub");
            args.insert(args.end(), {"write_flash", "--encrypt", "0x10000", image});
            // Encryption is on: the eFuse checks pass without being overridden.
            ToolRun w = on_board(args);
            ASSERT_EQ(w.status, 0) << w.out << w.err;
            EXPECT_FALSE(w.says("Flash encryption key is not programmed")) << w.out;
            EXPECT_EQ(w.says("Stub running..."), !rom) << w.out;
            EXPECT_EQ(board().flash().read(0x10000, static_cast<uint32_t>(expected.size())), expected);

            // The plain path stores plaintext, as on a chip.
            args = rom ? std::vector<std::string>{"--no-stub"} : std::vector<std::string>{};
            args.insert(args.end(), {"write_flash", "0x30000", plain_image});
            ToolRun p = on_board(args);
            ASSERT_EQ(p.status, 0) << p.out << p.err;
            EXPECT_EQ(board().flash().read(0x30000, static_cast<uint32_t>(plain.size())), plain);
        }
    }
}

// The ESP32-S3 beta 2's encrypting write is not known: its stub is not asked to write encrypted
// data, and the ROM road writes it.
TEST_F(ToolTest, EncryptedWriteOnTheS3Beta2GoesThroughItsRom) {
    const Bytes data = pattern(0x400, 43);
    const std::string image = file("enc.bin", data);
    plug(encrypted_board(sim::Chip::ESP32S3BETA2));
    ToolRun stub = on_board({"write_flash", "--encrypt", "--ignore-flash-encryption-efuse-setting", "0x10000", image});
    EXPECT_EQ(stub.status, 2);
    EXPECT_TRUE(stub.has_line(
        "A fatal error occurred: The ESP32-S3(beta2) flasher stub cannot write encrypted data: where this chip's ROM "
        "keeps its encrypting flash write is not known. Write with --no-stub to go through the ROM"))
        << stub.out;
    EXPECT_EQ(board().flash().changes().programmed, 0u);

    ToolRun rom = on_board(
        {"--no-stub", "write_flash", "--encrypt", "--ignore-flash-encryption-efuse-setting", "0x10000", image});
    ASSERT_EQ(rom.status, 0) << rom.out << rom.err;
    EXPECT_EQ(board().flash().read(0x10000, 0x400), stand_in_cipher(key_bytes(), 0x10000, data));
}

}  // namespace
}  // namespace tooltest
