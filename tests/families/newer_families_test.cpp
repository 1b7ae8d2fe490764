// ESP32-S2, ESP32-S3 beta 2 and ESP32-C3: identity, key purposes, USB console and resets.
#include <cstdlib>

#include "tests/families/family_fixture.hpp"

using namespace brennix;
using testing_support::Bytes;

namespace {

constexpr uint32_t S2_PKG_WORD = 0x3F41A050;
constexpr uint32_t S2_BLK2_WORD4 = 0x3F41A06C;
constexpr uint32_t C3_PKG_WORD = 0x60008850;

struct Esp32S2 : FamilyFixture<ESP32S2ROM> {
    // The USB answer and the environment variable both outlive a test object, so they are cleared
    // before and after each test. Otherwise the outcome would depend on which tests ran earlier in
    // the process.
    void SetUp() override {
        ESP32S2ROM::_forget_usb_answer_for_testing();
        unsetenv("BRENNIX_TESTING");
    }
    void TearDown() override {
        ESP32S2ROM::_forget_usb_answer_for_testing();
        unsetenv("BRENNIX_TESTING");
    }
    // Each purpose takes four bits: blocks 0 and 1 sit in the top byte of the first register,
    // blocks 2 to 5 in the low half of the second. {0, 0, 0, 0, 3, 2} puts 3 << 8 | 2 << 12 =
    // 0x2300 in the second.
    void set_purposes(std::array<uint32_t, 6> p) {
        set(0x3F41A034, p[0] << 24 | p[1] << 28);
        set(0x3F41A038, p[2] | p[3] << 4 | p[4] << 8 | p[5] << 12);
    }
};
using Esp32C3 = FamilyFixture<ESP32C3ROM>;
using Esp32S3Beta2 = FamilyFixture<ESP32S3BETA2ROM>;

TEST_F(Esp32S2, DescriptionAndFeaturesByPackage) {
    using V = std::vector<std::string>;
    struct Case {
        unsigned pkg;
        uint32_t blk2;
        std::string description;
        V features;
    };
    const Case cases[] = {
        {0, 0, "ESP32-S2", V{"WiFi"}},
        {1, 0x10, "ESP32-S2FH16",
         V{"WiFi", "Embedded 2MB Flash", "105C temp rating", "ADC and temperature sensor calibration in BLK2 of efuse"}},
        {2, 0x20, "ESP32-S2FH32", V{"WiFi", "Embedded 4MB Flash", "105C temp rating"}},
        {3, 0, "unknown ESP32-S2", V{"WiFi"}},
    };
    // The package starts at bit 21. Bit 20 is set in each case to show that the neighbouring bit
    // doesn't spill into it.
    for (const auto& c : cases) {
        set(S2_PKG_WORD, c.pkg << 21 | 0x00100000);
        set(S2_BLK2_WORD4, c.blk2);
        EXPECT_EQ(esp.get_chip_description(), c.description);
        EXPECT_EQ(esp.get_chip_features(), c.features);
    }
    esp.secure_download_mode = true;
    set(S2_PKG_WORD, 0);
    set(S2_BLK2_WORD4, 0);
    EXPECT_EQ(esp.get_chip_features(), (V{"WiFi", "Secure Download Mode Enabled"}));
}

TEST_F(Esp32S2, KeyPurposesDecideKeyValidity) {
    struct Case {
        std::array<uint32_t, 6> purposes;
        bool valid;
    };
    // Purpose 4 is enough alone, while 2 and 3 count only as a pair, in either order and in
    // whichever blocks. Two blocks of purpose 2 are still half a pair.
    const Case cases[] = {
        {{4, 0, 0, 0, 0, 0}, true},  {{2, 3, 0, 0, 0, 0}, true},  {{0, 0, 0, 0, 3, 2}, true},
        {{2, 2, 0, 0, 0, 0}, false}, {{3, 0, 0, 0, 0, 0}, false}, {{0, 0, 0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        set_purposes(c.purposes);
        EXPECT_EQ(esp.is_flash_encryption_key_valid(), c.valid);
        // Reading all six back covers both registers and the step from block 1 to block 2.
        for (int block = 0; block < 6; ++block) EXPECT_EQ(esp.get_key_block_purpose(block), c.purposes[block]);
    }
    EXPECT_EQ(fatal_text([&] { esp.get_key_block_purpose(6); }), "Valid key block numbers must be in range 0-5");
    EXPECT_EQ(fatal_text([&] { esp.get_key_block_purpose(-1); }), "Valid key block numbers must be in range 0-5");
}

TEST_F(Esp32S2, EncryptionQueriesUseTheS2Registers) {
    chip.requests.clear();
    // No value, as opposed to zero, and the chip isn't asked.
    EXPECT_EQ(esp.get_flash_crypt_config(), std::nullopt);
    EXPECT_TRUE(chip.requests.empty());
    set(0x3F41A030, 1u << 19);
    EXPECT_TRUE(esp.get_encrypted_download_disabled());
    set(0x3F41A030, 0x80);
    // Bit 19 is what counts here; 0x80, the bit that matters in word 6 of the ESP32, has no
    // effect.
    EXPECT_FALSE(esp.get_encrypted_download_disabled());
}

TEST_F(Esp32S2, UsbAnswerIsStoredOncePerProcess) {
    set(ESP32S2ROM::UARTDEV_BUF_NO, 0x00000002);
    esp._post_connect();
    EXPECT_EQ(esp.ESP_RAM_BLOCK, 0x800u);
    // A later conversation, even with another chip, does not ask again.
    set(ESP32S2ROM::UARTDEV_BUF_NO, 0);
    ESP32S2ROM later(port, ESP_ROM_BAUD, false, clock);
    later._post_connect();
    // The register now says 0, so a fresh read would have left 0x1800. The small block shows that
    // the stored answer was used, and the single read below confirms it.
    EXPECT_EQ(later.ESP_RAM_BLOCK, 0x800u);
    EXPECT_EQ(chip.reads(), std::vector<uint32_t>{ESP32S2ROM::UARTDEV_BUF_NO});
}

TEST_F(Esp32S2, SecureDownloadModeNeverAsksAboutUsb) {
    set(ESP32S2ROM::UARTDEV_BUF_NO, 2);
    esp.secure_download_mode = true;
    esp._post_connect();
    // The register says USB, but the block size keeps its default because the question isn't asked
    // in this mode.
    EXPECT_EQ(esp.ESP_RAM_BLOCK, 0x1800u);
    EXPECT_TRUE(chip.requests.empty());
    // Nothing was stored: a normal conversation still asks.
    ESP32S2ROM normal(port, ESP_ROM_BAUD, false, clock);
    // Had the secure conversation stored "no USB", this would return false despite the register.
    EXPECT_TRUE(normal.uses_usb());
}

TEST_F(Esp32S2, HardResetOnUartBridgeHasNoPause) {
    set(ESP32S2ROM::UARTDEV_BUF_NO, 0);
    esp.hard_reset();
    // DTR is written again at its current level after each RTS change; the USB reset below must
    // give the same sequence.
    EXPECT_EQ(port->modem_events(), (std::vector<std::string>{"RTS=1", "DTR=0", "RTS=0", "DTR=0"}));
    EXPECT_EQ(clock.slept(), 0.0);
}

TEST_F(Esp32S2, HardResetOverUsbWaitsAroundTheEdge) {
    set(ESP32S2ROM::UARTDEV_BUF_NO, 2);
    set(ESP32S2ROM::GPIO_STRAP_REG, 0x8);  // booted by strapping: a reset leaves download mode
    esp.hard_reset();
    EXPECT_EQ(port->modem_events(), (std::vector<std::string>{"RTS=1", "DTR=0", "RTS=0", "DTR=0"}));
    // The line changes are the same as on a UART bridge; only the waiting differs. The tolerance
    // allows for adding up fractions that have no exact binary form.
    EXPECT_NEAR(clock.slept(), 0.4, 1e-12);
    // The USB question comes first, since the strapping check is made only for a USB connection.
    // The check reads both of its registers even though the strap bit is set.
    EXPECT_EQ(chip.reads(), (std::vector<uint32_t>{ESP32S2ROM::UARTDEV_BUF_NO, ESP32S2ROM::GPIO_STRAP_REG,
                                                   ESP32S2ROM::RTC_CNTL_OPTION1_REG}));
}

TEST_F(Esp32S2, ResetCheckCanBeSuppressedForTesting) {
    // The value is empty on purpose: it is the presence of the variable that counts, not its
    // content.
    setenv("BRENNIX_TESTING", "", 1);
    esp._check_if_can_reset();
    EXPECT_EQ(sink->text(), "BRENNIX_TESTING is set, ignoring strapping mode check\n");
    EXPECT_TRUE(chip.requests.empty());
}

TEST_F(Esp32S2, ResetCheckEndsTheProgramAfterGpio0DownloadMode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, as it ends the program with code 1. In the threadsafe
    // style the child runs this test again from its start, so the registers are still unset there.
    // Swapping the output touches only the child; the capture in this process goes on.
    EXPECT_EXIT(
        {
            platform::swap_output(platform::process_stdout_sink());
            esp._check_if_can_reset();
        },
        ::testing::ExitedWithCode(1), "");
    // The three lines, checked without leaving the process: the strap bits make it pass.
    set(ESP32S2ROM::RTC_CNTL_OPTION1_REG, 1);
    // Bit 0 of the option register is enough for the check to return, and it prints nothing when
    // it passes.
    esp._check_if_can_reset();
    EXPECT_EQ(sink->text(), "");
}

TEST_F(Esp32S2, StubLoaderOverUsbUsesSmallFlashBlocks) {
    set(ESP32S2ROM::UARTDEV_BUF_NO, 2);
    // Building the stub loader asks the USB question, so the register must be set beforehand.
    ESP32S2StubLoader stub(esp);
    EXPECT_EQ(stub.FLASH_WRITE_SIZE, 0x800u);
    EXPECT_EQ(stub.ESP_RAM_BLOCK, 0x800u);
    // Without this the second stub would reuse the stored USB answer and keep the 0x800 sizes.
    ESP32S2ROM::_forget_usb_answer_for_testing();
    set(ESP32S2ROM::UARTDEV_BUF_NO, 0);
    ESP32S2StubLoader uart_stub(esp);
    EXPECT_EQ(uart_stub.FLASH_WRITE_SIZE, 0x4000u);
    EXPECT_EQ(uart_stub.ESP_RAM_BLOCK, 0x1800u);
}

TEST_F(Esp32S2, MacFromMacEfuseRegister) {
    set(0x3F41A044, 0xC4010203);
    set(0x3F41A048, 0xFFFF7C9E);
    EXPECT_EQ(esp.read_mac(), (MacAddress{0x7C, 0x9E, 0xC4, 0x01, 0x02, 0x03}));
}

TEST_F(Esp32C3, IdentityAndMac) {
    EXPECT_EQ(esp.get_chip_description(), "ESP32-C3");
    set(C3_PKG_WORD, 1u << 21);
    // Package 0 is the one known here; a 1 in the field at bit 21 already makes the chip unknown.
    EXPECT_EQ(esp.get_chip_description(), "unknown ESP32-C3");
    EXPECT_EQ(esp.get_chip_features(), std::vector<std::string>{"Wi-Fi"});
    set(0x60008844, 0x11223344);
    set(0x60008848, 0x00005566);
    EXPECT_EQ(esp.read_mac(), (MacAddress{0x55, 0x66, 0x11, 0x22, 0x33, 0x44}));
}

TEST_F(Esp32S3Beta2, FixedIdentityWithoutReads) {
    EXPECT_EQ(esp.get_chip_description(), "ESP32-S3(beta2)");
    EXPECT_EQ(esp.get_chip_features(), (std::vector<std::string>{"WiFi", "BLE"}));
    // Both answers are constants, so they are right even before the chip has been read.
    EXPECT_TRUE(chip.requests.empty());
    set(0x6001A000, 0x01020304);
    set(0x6001A004, 0x0506);
    EXPECT_EQ(esp.read_mac(), (MacAddress{0x05, 0x06, 0x01, 0x02, 0x03, 0x04}));
}

TEST(NewerFamilies, CrystalIsFortyAndVddsdioIsRefused) {
    auto port = std::make_shared<testing_support::FakePort>();
    platform::FakeClock clock;
    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard(sink);
    ESP32S2ROM s2(port, ESP_ROM_BAUD, false, clock);
    ESP32S3BETA2ROM s3(port, ESP_ROM_BAUD, false, clock);
    ESP32C3ROM c3(port, ESP_ROM_BAUD, false, clock);
    std::pair<ESPLoader*, const char*> cases[] = {
        {&s2, "VDD_SDIO overrides are not supported for ESP32-S2"},
        {&s3, "VDD_SDIO overrides are not supported for ESP32-S3"},
        {&c3, "VDD_SDIO overrides are not supported for ESP32-C3"},
    };
    for (const auto& [loader, message] : cases) {
        ESPLoader* esp = loader;
        EXPECT_EQ(esp->get_crystal_freq(), 40u);
        EXPECT_EQ(fatal_text([&] { esp->override_vddsdio("1.8V"); }), message);
        EXPECT_EQ(fatal_text([&] { esp->chip_id(); }),
                  "Function chip_id is not supported for " + std::string(esp->chip_name()) + ".");
    }
    // The crystal frequency is a constant, and both refusals come before any traffic: not one byte
    // went to the port in the whole loop.
    EXPECT_TRUE(port->writes.empty());
    EXPECT_EQ(sink->text(), "");
}

}  // namespace
