// ESP32 family: eFuse-based identity, encryption queries, VDDSDIO and the slow flash read.
#include "tests/families/family_fixture.hpp"

using namespace brennix;
using testing_support::Bytes;
using testing_support::Request;
using testing_support::response_packet;

namespace {

constexpr uint32_t EFUSE = 0x3FF5A000;
constexpr uint32_t WORD3 = EFUSE + 12;
constexpr uint32_t WORD4 = EFUSE + 16;
constexpr uint32_t WORD5 = EFUSE + 20;
constexpr uint32_t WORD6 = EFUSE + 24;
constexpr uint32_t APB_DATE = 0x3FF6607C;

using Esp32 = FamilyFixture<ESP32ROM>;

// Word 3 for a package version (bits 11..9 and bit 2), plus other bits.
uint32_t word3_for(unsigned pkg, uint32_t extra = 0) { return ((pkg & 7) << 9) | ((pkg >> 3) << 2) | extra; }

// Builds the revision as a ladder: 1 needs the word 3 bit, 2 adds the word 5 bit and 3 adds the
// APB_DATE bit. The word 3 bit goes only into the caller's variable, so the caller must still
// store it. The other two registers are written for each revision, zero included, so a high
// revision in one case doesn't leak into the next.
void set_revision(Esp32& f, unsigned revision, uint32_t& word3) {
    if (revision >= 1) word3 |= 1u << 15;
    f.set(WORD5, revision >= 2 ? 1u << 20 : 0);
    f.set(APB_DATE, revision >= 3 ? 1u << 31 : 0);
}

TEST_F(Esp32, ChipDescriptions) {
    struct Case {
        unsigned pkg;
        bool single_core;
        unsigned revision;
        std::string expected;
    };
    // Packages 8 and 13 have the same low three bits as 0 and 5. They would be taken for a D0WDQ6
    // and a PICO if bit 2 of word 3 were ignored: 13 is 0b1101, stored as 5 << 9 plus 1 << 2.
    const Case cases[] = {
        {0, false, 1, "ESP32-D0WDQ6 (revision 1)"},
        {0, true, 3, "ESP32-S0WDQ6 (revision 3)"},
        {1, false, 3, "ESP32-D0WD-V3 (revision 3)"},
        {1, true, 0, "ESP32-S0WD (revision 0)"},
        {0, false, 3, "ESP32-D0WDQ6-V3 (revision 3)"},
        {2, false, 2, "ESP32-D2WD (revision 2)"},
        {4, false, 1, "ESP32-U4WDH (revision 1)"},
        {5, false, 3, "ESP32-PICO-V3 (revision 3)"},
        {5, false, 2, "ESP32-PICO-D4 (revision 2)"},
        {6, false, 3, "ESP32-PICO-V3-02 (revision 3)"},
        {3, false, 1, "unknown ESP32 (revision 1)"},
        {8, false, 1, "unknown ESP32 (revision 1)"},
        {13, false, 0, "unknown ESP32 (revision 0)"},
    };
    for (const auto& c : cases) {
        uint32_t word3 = word3_for(c.pkg, c.single_core ? 1 : 0);
        set_revision(*this, c.revision, word3);
        set(WORD3, word3);
        EXPECT_EQ(esp.get_chip_description(), c.expected) << "pkg " << c.pkg;
    }
}

TEST_F(Esp32, RevisionReadsAllThreeWordsEveryTime) {
    set(WORD3, 1u << 15);
    EXPECT_EQ(esp.get_chip_revision(), 1u);
    // Bit 15 alone settles revision 1, yet word 5 and the date register are still read, in this
    // order.
    EXPECT_EQ(chip.reads(), (std::vector<uint32_t>{WORD3, WORD5, APB_DATE}));
}

TEST_F(Esp32, ChipFeatures) {
    using V = std::vector<std::string>;
    struct Case {
        uint32_t word3;
        uint32_t word4;
        uint32_t word6;
        V expected;
    };
    // In word 3, bit 0 means single core, bit 1 removes BT, and bit 13 says that a frequency
    // rating exists, with bit 12 choosing 160MHz over 240MHz. Bit 12 without bit 13 therefore adds
    // nothing to the list. In word 4, 0x0100 is enough for the VRef entry, so one set bit of the
    // 0x1F00 field counts.
    const Case cases[] = {
        {word3_for(0), 0, 0, V{"WiFi", "BT", "Dual Core", "Coding Scheme None"}},
        {word3_for(1, 1 | 2 | (1u << 13) | (1u << 12)), 0, 1,
         V{"WiFi", "Single Core", "160MHz", "Coding Scheme 3/4"}},
        {word3_for(0, 1u << 13), 0x1F00, 2,
         V{"WiFi", "BT", "Dual Core", "240MHz", "VRef calibration in efuse", "Coding Scheme Repeat (UNSUPPORTED)"}},
        {word3_for(0, 1u << 12), 0, 3, V{"WiFi", "BT", "Dual Core", "Coding Scheme Invalid"}},  // no rating bit
        {word3_for(6, 1u << 14), 0x0100, 0,
         V{"WiFi", "BT", "Dual Core", "Embedded Flash", "Embedded PSRAM", "VRef calibration in efuse",
           "BLK3 partially reserved", "Coding Scheme None"}},
        {word3_for(5), 0, 0, V{"WiFi", "BT", "Dual Core", "Embedded Flash", "Coding Scheme None"}},
    };
    for (const auto& c : cases) {
        set(WORD3, c.word3);
        set(WORD4, c.word4);
        set(WORD6, c.word6);
        EXPECT_EQ(esp.get_chip_features(), c.expected);
    }
}

TEST_F(Esp32, MacFromWordsTwoAndOne) {
    set(EFUSE + 8, 0xFFFF240A);
    set(EFUSE + 4, 0xC4010203);
    // The first two bytes are the low half of word 2 (0x240A) and the other four are word 1 from
    // its high byte down. The 0xFFFF in the upper half must not show up in the address.
    EXPECT_EQ(esp.read_mac(), (MacAddress{0x24, 0x0A, 0xC4, 0x01, 0x02, 0x03}));
    EXPECT_EQ(chip.reads(), (std::vector<uint32_t>{EFUSE + 8, EFUSE + 4}));
}

TEST_F(Esp32, ChipIdIsNotSupported) {
    EXPECT_EQ(fatal_text([&] { esp.chip_id(); }), "Function chip_id is not supported for ESP32.");
    EXPECT_TRUE(chip.requests.empty());
}

TEST_F(Esp32, FlashEncryptionKeyValidity) {
    set(EFUSE, 1u << 16);  // read-protected: no key word is read
    EXPECT_TRUE(esp.is_flash_encryption_key_valid());
    EXPECT_EQ(chip.reads(), std::vector<uint32_t>{EFUSE});

    chip.requests.clear();
    set(EFUSE, 0);
    set(EFUSE + 4 * 14, 1);
    EXPECT_TRUE(esp.is_flash_encryption_key_valid());
    // Word 14 is at 4 * 14 = 56. One non-zero key word proves that a key is there, so the search
    // stops after it.
    EXPECT_EQ(chip.reads(), (std::vector<uint32_t>{EFUSE, EFUSE + 56}));

    chip.requests.clear();
    set(EFUSE + 4 * 14, 0);
    EXPECT_FALSE(esp.is_flash_encryption_key_valid());
    // With no read protection and zero key words the search runs to its end: eight reads in total
    // before the key is called not valid.
    EXPECT_EQ(chip.reads().size(), 8u);
}

TEST_F(Esp32, CryptConfigAndDownloadEncryption) {
    set(WORD5, 0xF0000000);
    // The setting is the top four bits of word 5, so 0x30000000 below gives 3.
    EXPECT_EQ(esp.get_flash_crypt_config(), 0xFu);
    set(WORD5, 0x30000000);
    EXPECT_EQ(esp.get_flash_crypt_config(), 0x3u);
    set(EFUSE, 1u << 19);
    chip.requests.clear();
    // Word 5 still holds 0x30000000 here, so 0xF can only come from bit 19 of word 0, and word 5
    // isn't read at all.
    EXPECT_EQ(esp.get_flash_crypt_config(), 0xFu);
    EXPECT_EQ(chip.reads(), std::vector<uint32_t>{EFUSE});

    EXPECT_FALSE(esp.get_encrypted_download_disabled());
    set(WORD6, 0x80);
    EXPECT_TRUE(esp.get_encrypted_download_disabled());
}

TEST_F(Esp32, VddsdioOverride) {
    struct Case {
        const char* arg;
        uint32_t value;
        const char* shown;
    };
    // The arguments mix upper and lower case on purpose: matching ignores case, while the printed
    // name is in capitals.
    const Case cases[] = {{"1.8v", 0x80600000, "1.8V"}, {"1.9V", 0xFE600000, "1.9V"}, {"off", 0x00600000, "OFF"}};
    for (const auto& c : cases) {
        sink->clear();
        esp.override_vddsdio(c.arg);
        EXPECT_EQ(chip.reg_writes().back(), std::make_pair(0x3FF48074u, c.value));
        // The third word of a register write is the mask. All ones means that the whole register
        // is replaced, not merged with its old bits.
        EXPECT_EQ(chip.requests.back().word(2), 0xFFFFFFFFu);
        EXPECT_EQ(sink->text(), std::string("VDDSDIO regulator set to ") + c.shown + "\n");
    }
    size_t before = chip.requests.size();
    EXPECT_EQ(fatal_text([&] { esp.override_vddsdio("3.3V"); }),
              "The only accepted VDDSDIO overrides are '1.8V', '1.9V' and 'OFF'");
    // The argument is checked before any traffic, so a refused voltage leaves the regulator as it
    // was.
    EXPECT_EQ(chip.requests.size(), before);
}

TEST_F(Esp32, SlowFlashReadBlocksAndProgress) {
    chip.handler = [](const Request& r) -> std::optional<std::vector<Bytes>> {
        if (r.op != ESPLoader::ESP_READ_FLASH_SLOW) return std::nullopt;
        // Fills the block with the low byte of its own address, so the joined data shows which
        // request each part came from: 0x1000 gives 0x00 and 0x1040 gives 0x40. The four zero
        // bytes added next are the status, which must not end up in the data.
        Bytes body(r.word(1), static_cast<uint8_t>(r.word(0)));
        body.insert(body.end(), 4, 0);
        return std::vector<Bytes>{response_packet(r.op, 0, body)};
    };
    std::vector<std::pair<size_t, size_t>> progress;
    auto record = [&](size_t done, size_t total) { progress.emplace_back(done, total); };
    Bytes data = esp.read_flash(0x1000, 100, record);
    ASSERT_EQ(data.size(), 100u);
    EXPECT_EQ(data[0], 0x00);
    EXPECT_EQ(data[64], 0x40);
    auto sent = chip.requests_with(ESPLoader::ESP_READ_FLASH_SLOW);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].word(0), 0x1040u);
    // 100 bytes are split into 64 + 36; the last request asks only for what is left.
    EXPECT_EQ(sent[1].word(1), 36u);
    // Progress isn't reported per block: there is no call at 64 bytes, only one at the end. The
    // 2048 byte read below adds the other rule, a call at each multiple of 1024.
    EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>>{{100, 100}}));

    progress.clear();
    esp.read_flash_slow(0, 2048, record);
    EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>>{{1024, 2048}, {2048, 2048}}));

    chip.requests.clear();
    EXPECT_TRUE(esp.read_flash_slow(0, 0, record).empty());
    // A length of zero returns an empty result without asking the chip.
    EXPECT_TRUE(chip.requests.empty());

    chip.handler = [](const Request& r) -> std::optional<std::vector<Bytes>> {
        Bytes body(10, 0);
        body.insert(body.end(), 4, 0);
        return std::vector<Bytes>{response_packet(r.op, 0, body)};
    };
    // Ten data bytes remain once the status is taken off, fewer than the 64 requested. A short
    // block must end the read, as joining it would shift the bytes that follow.
    EXPECT_EQ(fatal_text([&] { esp.read_flash_slow(0, 64, {}); }),
              "Expected 64 byte block, got 10 bytes. Serial errors?");
}

}  // namespace
