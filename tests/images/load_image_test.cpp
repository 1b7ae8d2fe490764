/*
 * Checks which image class is picked from a chip name, the first byte of the file or a class name.
 * The tests build image bytes in memory, write them to a temporary directory for LoadFirmwareImage
 * or wrap them in a stream for load_image_of_class, and compare the exact type of the result.
 * Printed output is captured, so a load that should be silent can be checked as well.
 */
#include "brennix/images/firmware_image.hpp"
#include "image_builder.hpp"
#include "platform/output.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace brennix;
using namespace testimg;

namespace {

struct LoadImage : ::testing::Test {
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};
    std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "load_image_test";

    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string write_file(const std::string& name, const Bytes& bytes) {
        auto path = (dir / name).string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }
};

template <typename T>
bool is(const std::unique_ptr<BaseFirmwareImage>& image) {
    // typeid of a reference to a polymorphic object gives its run-time type, so a class derived
    // from T does not match, as it would with dynamic_cast. The image must not be null.
    const BaseFirmwareImage& object = *image;
    return typeid(object) == typeid(T);
}

}  // namespace

TEST_F(LoadImage, ChipNameChoosesTheImageClass) {
    std::string esp32_file = write_file("esp32.bin", esp32_image({{0x40080000, filled(8)}}, 2));
    EXPECT_TRUE(is<ESP32S2FirmwareImage>(LoadFirmwareImage("ESP32-S2", esp32_file)));
    EXPECT_TRUE(is<ESP32S2FirmwareImage>(LoadFirmwareImage("esp32-s2", esp32_file)));
    EXPECT_TRUE(is<ESP32S2FirmwareImage>(LoadFirmwareImage("esp32s2", esp32_file)));
    // Silence is checked for the ESP32-S2 names; the loads below use the same file under other
    // chip names and are judged by their class alone.
    EXPECT_EQ(sink->text(), "");
    EXPECT_TRUE(is<ESP32FirmwareImage>(LoadFirmwareImage("ESP32", esp32_file)));
    EXPECT_TRUE(is<ESP32S3BETA2FirmwareImage>(LoadFirmwareImage("esp32s3beta2", esp32_file)));
    EXPECT_TRUE(is<ESP32S3BETA2FirmwareImage>(LoadFirmwareImage("ESP32-S3(beta2)", esp32_file)));
    EXPECT_TRUE(is<ESP32C3FirmwareImage>(LoadFirmwareImage("esp32c3", esp32_file)));
}

TEST_F(LoadImage, Esp8266AndAutoTellTheFormatFromTheFirstByte) {
    ImageBytes v1;
    v1.header(0xE9, 1).segment(0x3FFE8000, filled(4)).checksum();
    ImageBytes v2;
    v2.header(0xEA, 4).segment(0x40201010, filled(16), false).header(0xE9, 0).checksum();

    for (const char* chip : {"auto", "esp8266", "ESP8266"}) {
        SCOPED_TRACE(chip);
        EXPECT_TRUE(is<ESP8266ROMFirmwareImage>(LoadFirmwareImage(chip, write_file("v1.bin", v1.bytes))));
        EXPECT_TRUE(is<ESP8266V2FirmwareImage>(LoadFirmwareImage(chip, write_file("v2.bin", v2.bytes))));
    }
    EXPECT_EQ(sink->text(), "");

    // An ESP32 image read as ESP8266: its extended header is taken for a segment header.
    Bytes esp32 = esp32_image({}, 0, false);
    esp32.resize(48, 0);
    // Both formats begin with 0xE9, so auto cannot tell them apart by that byte and settles on
    // ESP8266.
    auto image = LoadFirmwareImage("auto", write_file("esp32.bin", esp32));
    EXPECT_TRUE(is<ESP8266ROMFirmwareImage>(image));

    EXPECT_EQ(fatal_message([&] { LoadFirmwareImage("auto", write_file("bad.bin", {0x7F, 'E', 'L', 'F'})); }),
              "Invalid image magic number: 127");
    EXPECT_TRUE(fails_plainly([&] { LoadFirmwareImage("esp8266", write_file("empty.bin", {})); }));
    // Header, record header and data take 8 + 8 + 4 = 20 bytes, so the cut removes the padding and
    // checksum, and the failure has to come from the read after the seek.
    Bytes no_checksum(v1.bytes.begin(), v1.bytes.begin() + 20);  // a file may be sought past its end
    EXPECT_TRUE(fails_plainly([&] { LoadFirmwareImage("esp8266", write_file("short.bin", no_checksum)); }));
    EXPECT_TRUE(fails_plainly([&] { LoadFirmwareImage("esp32", (dir / "missing.bin").string()); }));
}

TEST_F(LoadImage, ByClassName) {
    Bytes esp32 = esp32_image({{0x40080000, filled(8)}}, 5);
    auto stream = stream_of(esp32);
    EXPECT_TRUE(is<ESP32C3FirmwareImage>(load_image_of_class("ESP32C3FirmwareImage", stream)));
    ImageBytes v1;
    v1.header(0xE9, 1).segment(0x3FFE8000, filled(4)).checksum();
    auto v1_stream = stream_of(v1.bytes);
    EXPECT_TRUE(is<ESP8266ROMFirmwareImage>(load_image_of_class("ESP8266ROMFirmwareImage", v1_stream)));
    // Loading moves the stream on, so a fresh one is used; its bytes are valid, which leaves the
    // unknown name as the cause of the exception.
    auto again = stream_of(v1.bytes);
    EXPECT_THROW(load_image_of_class("NoSuchImage", again), std::invalid_argument);
}
