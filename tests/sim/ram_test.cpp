// RAM download and the start of an uploaded program.
#include <gtest/gtest.h>

#include "brennix/stubs/stub_images.hpp"
#include "test_host.hpp"

using namespace simtest;
using State = sim::VirtualBoard::State;



TEST(RamDownload, BlocksLandInRamAndReadBackAsWords) {
    TestHost host;
    host.connect();
    Bytes data(0x1801);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
    host.upload(0x3FFB0000, data);
    EXPECT_EQ(host.board().bus().read_ram(0x3FFB0000, 0x1801), data);
    EXPECT_EQ(host.read_reg(0x3FFB1800), uint32_t{data[0x1800]});
    // An end without entry point stays in the ROM.
    EXPECT_EQ(host.command(0x06, words({1, 0})).status(4), 0);
    EXPECT_EQ(host.board().state(), State::Rom);
}

TEST(RamDownload, BlockSizeLimitIsSmallerOverUsb) {
    sim::BoardConfig config;
    config.chip = sim::Chip::ESP32S2;
    config.usb = true;
    TestHost host(config);
    host.connect();
    EXPECT_EQ(host.command(0x05, words({0x1000, 1, 0x1800, 0x3FFB0000})).status(4), 1);
    EXPECT_EQ(host.command(0x05, words({0x1000, 2, 0x800, 0x3FFB0000})).status(4), 0);
}

TEST(RamDownload, EntryOutsideTheUploadRunsNothingThatAnswers) {
    TestHost host;
    host.connect();
    host.upload(0x40090000, Bytes(64, 0x11));
    host.send(request(0x06, words({0, 0x40080000})));
    // The ROM answers; what runs then is whatever the RAM held, and it crashes.
    Bytes out = host.read_all();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], 0xC0);
    EXPECT_EQ(out[2], 0x06);
    EXPECT_NE(std::string(out.begin(), out.end()).find("Guru Meditation Error"), std::string::npos);
    EXPECT_EQ(host.board().state(), State::UserCode);
    host.send(request(0x08, sync_body()));
    EXPECT_EQ(host.port->in_waiting(), 0u);
}

TEST(RamDownload, StubUploadGreetsAndTheStubAnswers) {
    if (!sim::stub_core_available()) GTEST_SKIP() << "built without the stub core";
    TestHost host;
    host.connect();
    auto frames = host.start_stub();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][1], 0x06);
    EXPECT_EQ(frames[1], (Bytes{'O', 'H', 'A', 'I'}));
    EXPECT_EQ(host.board().state(), State::Stub);
    // The stub answers with two status bytes.
    Response r = host.command(0x0A, words({0x40001000}));
    EXPECT_EQ(r.value, 0x00F01D83u);
    EXPECT_EQ(r.body.size(), 2u);
}

TEST(RamDownload, DamagedStubUploadDoesNotStart) {
    const brennix::StubImage* image = nullptr;
    try {
        image = &brennix::stub_image(brennix::StubFamily::ESP32);
    } catch (const std::exception&) {
        GTEST_SKIP() << "no stub image built in";
    }
    // With the stub core built for the host the board recognises only the stored image (on
    // the CPU model the damaged bytes simply run, see the CPU tests).
    sim::BoardConfig config;
    config.stub_cpu = false;
    TestHost host(config);
    host.connect();
    Bytes text = image->text;
    text[100] ^= 0x01;
    host.upload(image->text_start, text);
    host.upload(image->data_start, image->data);
    host.send(request(0x06, words({0, image->entry})));
    auto frames = decode_frames(host.read_all());
    ASSERT_EQ(frames.size(), 1u);  // the ROM's answer, and no greeting
    EXPECT_EQ(host.board().state(), State::UserCode);
}
