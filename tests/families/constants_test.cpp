// The family constants: the most derived definition wins, per-object block sizes.
#include <gtest/gtest.h>

#include "brennix/families/registry.hpp"
#include "brennix/families/stub_loaders.hpp"
#include "tests/support/fake_port.hpp"

using namespace brennix;

namespace {

// Names and magic words are gathered into one table and compared whole, so a missing, added or
// reordered family fails as surely as a wrong number.
TEST(FamilyConstants, DetectionTableInOrder) {
    std::vector<std::pair<std::string_view, std::vector<uint32_t>>> table;
    for (const auto& entry : rom_families()) {
        table.emplace_back(entry.constants().CHIP_NAME, entry.constants().CHIP_DETECT_MAGIC_VALUE);
    }
    using Row = std::pair<std::string_view, std::vector<uint32_t>>;
    EXPECT_EQ(table, (std::vector<Row>{{"ESP8266", {0xFFF0C101}},
                                       {"ESP32", {0x00F01D83}},
                                       {"ESP32-S2", {0x000007C6}},
                                       {"ESP32-S3(beta2)", {0xEB004136}},
                                       {"ESP32-C3", {0x6921506F, 0x1B31506F, 0x4881606F, 0x4361606F}}}));
    // Every C3 silicon revision is recognised by its own word.
    for (uint32_t magic : {0x6921506Fu, 0x1B31506Fu, 0x4881606Fu, 0x4361606Fu}) {
        // Must be fatal, because the next line dereferences the result. The stream prints the word
        // that was not found.
        ASSERT_NE(family_by_magic(magic), nullptr) << std::hex << magic;
        EXPECT_EQ(family_by_magic(magic)->family, ChipFamily::ESP32C3);
    }
    // An unknown word gives a null pointer, so callers have to test the result.
    EXPECT_EQ(family_by_magic(0x12345678), nullptr);
    EXPECT_EQ(family_constants(ChipFamily::ESP32C3).CHIP_NAME, "ESP32-C3");
}

TEST(FamilyConstants, MostDerivedWins) {
    const auto& base = ESPLoader::class_constants();
    EXPECT_EQ(base.CHIP_NAME, "Espressif device");
    EXPECT_EQ(base.STATUS_BYTES_LENGTH, 2u);
    EXPECT_EQ(base.UART_DATE_REG_ADDR, 0x60000078u);

    // The length changes twice along one chain: 2 in the base class, 4 in the ESP32 ROM, and 2
    // again in the stub loader derived from it.
    EXPECT_EQ(ESP32ROM::class_constants().STATUS_BYTES_LENGTH, 4u);
    EXPECT_EQ(ESP32StubLoader::class_constants().STATUS_BYTES_LENGTH, 2u);
    EXPECT_EQ(ESP8266StubLoader::class_constants().STATUS_BYTES_LENGTH, 2u);
    EXPECT_TRUE(ESP32C3StubLoader::class_constants().IS_STUB);
    // A stub loader keeps the chip name of its ROM class while it replaces the write size.
    EXPECT_EQ(ESP32C3StubLoader::class_constants().CHIP_NAME, "ESP32-C3");
    EXPECT_EQ(ESP32C3StubLoader::class_constants().FLASH_WRITE_SIZE, 0x4000u);

    // Inherited from ESP32 where the newer families do not redefine.
    EXPECT_EQ(ESP32S3BETA2ROM::class_constants().EFUSE_RD_REG_BASE, 0x3FF5A000u);
    EXPECT_EQ(ESP32S3BETA2ROM::class_constants().FLASH_ENCRYPTED_WRITE_ALIGN, 32u);
    EXPECT_EQ(ESP32S3BETA2ROM::class_constants().FLASH_SIZES.size(), 5u);
    EXPECT_EQ(ESP32C3ROM::class_constants().BOOTLOADER_FLASH_OFFSET, 0u);
    EXPECT_EQ(ESP32S2ROM::class_constants().BOOTLOADER_FLASH_OFFSET, 0x1000u);
    // The S2 does redefine this register base, unlike the S3 beta above, which keeps the ESP32
    // value.
    EXPECT_EQ(ESP32S2ROM::class_constants().EFUSE_RD_REG_BASE, 0x3F41A030u);
    EXPECT_EQ(ESP32C3ROM::class_constants().SPI_REG_BASE, 0x60002000u);
    EXPECT_EQ(ESP32C3ROM::class_constants().SPI_W0_OFFS, 0x58u);
    // An empty optional says the family has no such register, which an offset of 0 could not
    // express.
    EXPECT_EQ(ESP8266ROM::class_constants().SPI_MOSI_DLEN_OFFS, std::nullopt);
}

TEST(FamilyConstants, ObjectsReadTheirMostDerivedRecordAndOwnBlockSizes) {
    auto port = std::make_shared<testing_support::FakePort>();
    platform::FakeClock clock;
    ESP32ROM esp32(port, ESP_ROM_BAUD, false, clock);
    ESP32StubLoader stub(esp32);
    // Everything below goes through the base type on purpose, to show that the object still
    // answers with its own most derived record.
    ESPLoader& as_base = stub;
    EXPECT_EQ(as_base.constants().CLASS_NAME, "ESP32StubLoader");
    EXPECT_TRUE(as_base.is_stub());
    EXPECT_EQ(as_base.FLASH_WRITE_SIZE, 0x4000u);
    // Written through the base and read back through the derived type, which proves there is one
    // field and not a second one hiding it. The class record and the ROM object the stub was made
    // from must stay unchanged.
    as_base.FLASH_WRITE_SIZE = 0x800;
    EXPECT_EQ(stub.FLASH_WRITE_SIZE, 0x800u);
    EXPECT_EQ(ESP32StubLoader::class_constants().FLASH_WRITE_SIZE, 0x4000u);
    EXPECT_EQ(esp32.FLASH_WRITE_SIZE, 0x400u);
    EXPECT_EQ(esp32.ESP_RAM_BLOCK, 0x1800u);
}

// A stub counts as the same class of chip as its ROM. The C3 ROM passes the check for stub or
// ESP32 functions by its family alone, but fails the one meant for stubs only.
TEST(FamilyConstants, Esp32ClassChecks) {
    auto port = std::make_shared<testing_support::FakePort>();
    platform::FakeClock clock;
    ESP8266ROM e8266(port, ESP_ROM_BAUD, false, clock);
    ESP32C3ROM c3(port, ESP_ROM_BAUD, false, clock);
    ESP32C3StubLoader c3_stub(c3);
    EXPECT_FALSE(is_esp32_class(e8266));
    EXPECT_TRUE(is_esp32_class(c3));
    EXPECT_TRUE(is_esp32_class(c3_stub));
    EXPECT_TRUE(ESPLoader::stub_and_esp32_function_only(c3));
    EXPECT_FALSE(ESPLoader::stub_function_only(c3));
    EXPECT_TRUE(ESPLoader::stub_function_only(c3_stub));
}

// The code for a size depends on the family: "4MB" is 0x20 on the ESP32 and 0x40 on the ESP8266,
// so a code must not be carried from one to the other.
TEST(FamilyConstants, FlashSizeArgument) {
    auto port = std::make_shared<testing_support::FakePort>();
    platform::FakeClock clock;
    ESP32ROM esp32(port, ESP_ROM_BAUD, false, clock);
    ESP8266ROM e8266(port, ESP_ROM_BAUD, false, clock);
    EXPECT_EQ(esp32.parse_flash_size_arg("4MB"), 0x20);
    EXPECT_EQ(e8266.parse_flash_size_arg("4MB"), 0x40);
    EXPECT_EQ(e8266.parse_flash_size_arg("512KB"), 0x00);
    try {
        // Expected to throw; if it returns, FAIL() ends the test. The message must list the sizes
        // of this very family, in ascending order.
        esp32.parse_flash_size_arg("2MB-c1");
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(),
                     "Flash size '2MB-c1' is not supported by this chip type. Supported sizes: 1MB, 2MB, 4MB, 8MB, 16MB");
    }
}

}  // namespace
