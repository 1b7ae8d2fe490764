// ESP8266 family: OTP identity, MAC rules, ROM flash attach and the erase-size correction.
#include "tests/families/family_fixture.hpp"

using namespace brennix;
using testing_support::Bytes;

namespace {

using Esp8266 = FamilyFixture<ESP8266ROM, 2>;

TEST_F(Esp8266, EraseSizeCorrection) {
    struct Case {
        uint32_t offset, size, expected;
    };
    // Sizes are rounded up to 0x1000 sectors, and the head is the run of sectors up to the next
    // 16-sector boundary. If the sectors number less than twice the head, half of them (rounded
    // up) is expected; otherwise the head is subtracted. Offset 0x1000 with size 0x20000: 32
    // sectors, head 15, and 32 - 15 = 17, hence 0x11000. Offset 0 with 0x8000: 8 sectors, all
    // within the head, hence 4.
    const Case cases[] = {
        {0, 0, 0},
        {0, 1, 0x1000},
        {0, 0x1000, 0x1000},
        {0, 0x8000, 0x4000},
        {0, 0x10000, 0x8000},
        {0, 0x20000, 0x10000},
        {0, 0x100000, 0xF0000},
        {0x1000, 0x2000, 0x1000},
        {0x1000, 0x20000, 0x11000},
        {0xF000, 0x3000, 0x2000},
        {0x3000, 0x1D000, 0x10000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(esp.get_erase_size(c.offset, c.size), c.expected) << std::hex << c.offset << " " << c.size;
    }
    ESP8266StubLoader stub(esp);
    // The stub loader takes the size as it is; the same request to the ROM gives 0x4000.
    EXPECT_EQ(stub.get_erase_size(0, 0x8000), 0x8000u);
}

TEST_F(Esp8266, MacOuiRules) {
    set(ESP8266ROM::ESP_OTP_MAC0, 0xAB000000);
    set(ESP8266ROM::ESP_OTP_MAC1, 0x00123456);
    set(ESP8266ROM::ESP_OTP_MAC3, 0x00AABBCC);
    // A non-zero MAC3 supplies the first three bytes, so the 0x12 in MAC1 is ignored. The rest is
    // the low half of MAC1 followed by the top byte of MAC0.
    EXPECT_EQ(esp.read_mac(), (MacAddress{0xAA, 0xBB, 0xCC, 0x34, 0x56, 0xAB}));
    EXPECT_EQ(chip.reads(), (std::vector<uint32_t>{0x3FF00050, 0x3FF00054, 0x3FF0005C}));

    set(ESP8266ROM::ESP_OTP_MAC3, 0);
    set(ESP8266ROM::ESP_OTP_MAC1, 0x00003456);
    // With MAC3 zero, the byte above the low half of MAC1 picks the prefix: 0 and 1 each have one,
    // and 2 is refused.
    EXPECT_EQ(esp.read_mac(), (MacAddress{0x18, 0xFE, 0x34, 0x34, 0x56, 0xAB}));
    set(ESP8266ROM::ESP_OTP_MAC1, 0x00013456);
    EXPECT_EQ(esp.read_mac(), (MacAddress{0xAC, 0xD0, 0x74, 0x34, 0x56, 0xAB}));
    set(ESP8266ROM::ESP_OTP_MAC1, 0x00023456);
    EXPECT_EQ(fatal_text([&] { esp.read_mac(); }), "Unknown OUI");
}

TEST_F(Esp8266, ChipId) {
    set(ESP8266ROM::ESP_OTP_MAC0, 0x12000000);
    set(ESP8266ROM::ESP_OTP_MAC1, 0x00345678);
    // 0x345678 << 8 joined with the top byte of MAC0, 0x12.
    EXPECT_EQ(esp.chip_id(), 0x34567812u);
    set(ESP8266ROM::ESP_OTP_MAC1, 0xFF345678);  // only the low 24 bits count
    EXPECT_EQ(esp.chip_id(), 0x34567812u);
}

TEST_F(Esp8266, DescriptionFromEfuseBits) {
    EXPECT_EQ(esp.get_chip_description(), "ESP8266EX");
    EXPECT_EQ(esp.get_chip_features(), std::vector<std::string>{"WiFi"});
    // Description and features each read all four words afresh, highest word first, which makes
    // eight reads.
    EXPECT_EQ(chip.reads(), (std::vector<uint32_t>{0x3FF0005C, 0x3FF00058, 0x3FF00054, 0x3FF00050, 0x3FF0005C,
                                                   0x3FF00058, 0x3FF00054, 0x3FF00050}));
    set(ESP8266ROM::ESP_OTP_MAC2, 1u << 16);  // bit 80
    EXPECT_EQ(esp.get_chip_description(), "ESP8285");
    EXPECT_EQ(esp.get_chip_features(), (std::vector<std::string>{"WiFi", "Embedded Flash"}));
    set(ESP8266ROM::ESP_OTP_MAC2, 0);
    set(ESP8266ROM::ESP_OTP_MAC0, 1u << 4);  // bit 4
    EXPECT_EQ(esp.get_chip_description(), "ESP8285");
    auto efuses = esp.get_efuses();
    EXPECT_TRUE(efuses.bit(4));
    EXPECT_FALSE(efuses.bit(80));
}

TEST_F(Esp8266, RomAttachIsAFlashBeginAndParametersSendNothing) {
    esp.flash_spi_attach(1);
    ASSERT_EQ(chip.requests.size(), 1u);
    EXPECT_EQ(chip.requests[0].op, ESPLoader::ESP_FLASH_BEGIN);
    // Four little-endian words: size 0, block count 0, block size 0x400 and offset 0. Nothing is
    // erased by this begin.
    EXPECT_EQ(chip.requests[0].data, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sink->text(), "");
    esp.flash_set_parameters(0x400000);
    EXPECT_EQ(chip.requests.size(), 1u);

    ESP8266StubLoader stub(esp);
    stub.flash_spi_attach(0);
    EXPECT_EQ(chip.requests.back().op, ESPLoader::ESP_SPI_ATTACH);
    stub.flash_set_parameters(0x400000);
    EXPECT_EQ(chip.requests.back().op, ESPLoader::ESP_SPI_SET_PARAMS);
}

TEST_F(Esp8266, VddsdioRefused) {
    // Caught by its own type instead of through fatal_text, which would return the text and lose
    // the type.
    try {
        esp.override_vddsdio("1.8V");
        FAIL();
    } catch (const NotImplementedInROMError& e) {
        EXPECT_STREQ(e.what(), "Overriding VDDSDIO setting only applies to ESP32");
    }
    EXPECT_TRUE(chip.requests.empty());
}

TEST_F(Esp8266, EncryptionQueriesAreNotSupported) {
    EXPECT_EQ(fatal_text([&] { esp.get_encrypted_download_disabled(); }),
              "Function get_encrypted_download_disabled is not supported for ESP8266.");
    // The generic read falls back to the slow read, so the message names read_flash_slow.
    EXPECT_EQ(fatal_text([&] { esp.read_flash(0, 4); }), "ESP8266 ROM does not support function read_flash_slow.");
}

}  // namespace
