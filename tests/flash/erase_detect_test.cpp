/*
 * Drives the flash erase and size detection operations against a scripted chip, checking both the
 * requests that reach it and the lines printed for the user. The chip's register map is filled
 * before a detection, so the loader reads back a chosen flash ID. Requests and output pile up
 * during a test, so they are cleared wherever a later check must see only its own part.
 */
#include "loader_fixture.hpp"

using namespace brennix;
using namespace flashtest;

namespace {

// The flash ID is planted here; the chip accepts register writes without storing them, so the
// loader's own SPI traffic cannot overwrite it.
constexpr uint32_t ESP32_SPI_W0 = 0x3FF42000 + 0x80;

struct EraseAndDetect : FlashFixture {
    Board<ESP32ROM, ESP32StubLoader> board{true, clock};
};

}  // namespace

TEST_F(EraseAndDetect, EraseFlashAndRegion) {
    FlashArgs args;
    erase_flash(board.loader(), args);
    args.address = 0x10000;
    args.size = 0x2000;
    erase_region(board.loader(), args);
    EXPECT_EQ(board.chip.ops(), (std::vector<uint8_t>{0xD0, 0xD1}));
    EXPECT_EQ(board.chip.requests[1].word(0), 0x10000u);
    EXPECT_EQ(board.chip.requests[1].word(1), 0x2000u);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Erasing flash (this may take a while)...",
                                                 "Chip erase completed successfully in 0.0s",
                                                 "Erasing region (may be slow depending on size)...",
                                                 "Erase completed successfully in 0.0 seconds."}));
}

TEST_F(EraseAndDetect, EraseNeedsTheStub) {
    Board<ESP32ROM> rom{false, clock};
    EXPECT_THROW(erase_flash(rom.loader(), FlashArgs{}), NotImplementedInROMError);
    EXPECT_EQ(lines(), std::vector<std::string>{"Erasing flash (this may take a while)..."});
    // The refusal comes after the progress line but before any command goes out.
    EXPECT_TRUE(rom.chip.requests.empty());
}

TEST_F(EraseAndDetect, DetectFlashSize) {
    struct Case {
        uint32_t flash_id;
        const char* size;
        const char* line;
    };
    // The size code is the ID's third byte: 0x1640EF gives 0x16, which is 4MB, while 0x19 has no
    // table entry and falls back to 4MB.
    for (const Case& c :
         {Case{0x1640EF, "4MB", "Auto-detected Flash size: 4MB"}, Case{0x1240C8, "256KB", "Auto-detected Flash size: 256KB"},
          Case{0x1940EF, "4MB",
               "Warning: Could not auto-detect Flash size (FlashID=0x1940ef, SizeID=0x19), defaulting to 4MB"}}) {
        sink->clear();
        board.chip.registers[ESP32_SPI_W0] = c.flash_id;
        FlashArgs args;
        args.flash_size = "detect";
        detect_flash_size(board.loader(), args);
        EXPECT_EQ(args.flash_size, c.size);
        EXPECT_EQ(lines(), std::vector<std::string>{c.line});
    }

    // With the earlier requests dropped, an empty list shows that a fixed size causes no traffic.
    board.chip.requests.clear();
    FlashArgs fixed;
    fixed.flash_size = "2MB";
    detect_flash_size(board.loader(), fixed);
    EXPECT_EQ(fixed.flash_size, "2MB");
    EXPECT_TRUE(board.chip.requests.empty());

    board.loader().secure_download_mode = true;
    FlashArgs sdm;
    sdm.flash_size = "detect";
    try {
        detect_flash_size(board.loader(), sdm);
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(),
                     "Detecting flash size is not supported in secure download mode. Need to manually specify flash size.");
    }
}
