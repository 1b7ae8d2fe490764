// Reading release packages: file lines, version lines, the firmware header and every failure.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "flasher/const.hpp"
#include "flasher/errors.hpp"
#include "flasher/package.hpp"
#include "package_builder.hpp"
#include "tests/support/hidden_text.hpp"
#include "platform/output.hpp"
#include "platform/zip.hpp"

namespace {

using namespace qvtest;
using flasher::PackageSource;

const std::string FW = image(0xE9, 2, 0x20);  // dio, 40m
const std::string VERSIONS = R"("version": "2.1.0", "version_date": "2024-05-01", "git_commit": "abc1234")";
const std::string VERSION_LINES = "Varnix Version: 2.1.0\nVersion Date: 2024-05-01\nGit Commit: abc1234\n";

struct Outcome {
    std::string output;
    std::optional<flasher::ReleasePackage> package;
    std::string quorvin_error;  // message of a QuorvinflasherError
    std::string other_error;    // message of any other failure
};

Outcome read(const PackageSource& source) {
    auto sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard(sink);
    Outcome o;
    try {
        o.package = flasher::read_release_package(source);
    } catch (const flasher::QuorvinflasherError& e) {
        o.quorvin_error = e.what();
    } catch (const std::exception& e) {
        o.other_error = e.what();
    }
    o.output = sink->text();
    return o;
}

Outcome read_members(const Members& members, ZipTool tool = ZipTool::LibzipInMemory) {
    if (tool == ZipTool::LibzipInMemory) return read(PackageSource{std::make_shared<std::istringstream>(zip_in_memory(members))});
    TempDir dir;
    return read(build_package(dir, "p.zip", members, tool).string());
}

std::string manifest(const std::string& files) { return "{" + VERSIONS + ", \"files\": [" + files + "]}"; }

TEST(ReleasePackage, ReadsEntriesInManifestOrderWithEveryZipTool) {
    const std::string boot = image(0xE9, 0, 0x2F, 100), parts(3072, '\x55');
    Members members = {{"release.json", manifest(R"({"filename": "bootloader.bin", "offset": "0x1000"},
                                                   {"filename": "partitions.bin", "offset": "8000"},
                                                   {"filename": "firmware.bin", "offset": "0x10000", "extra": 1})")},
                       {"bootloader.bin", boot}, {"partitions.bin", parts}, {"firmware.bin", FW}, {"unused.txt", "x"}};
    for (ZipTool tool : {ZipTool::PythonDeflated, ZipTool::InfoZipDeflated, ZipTool::InfoZipStored}) {
        Outcome o = read_members(members, tool);
        ASSERT_TRUE(o.package) << o.quorvin_error << o.other_error;
        EXPECT_EQ(o.output,
                  "File 1: bootloader.bin, Offset: 0x1000\n"
                  "File 2: partitions.bin, Offset: 0x8000\n"
                  "File 3: firmware.bin, Offset: 0x10000\n" + VERSION_LINES);
        const auto& entries = o.package->addr_filename;
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].offset, 0x1000u);
        EXPECT_EQ(std::string(entries[0].image.begin(), entries[0].image.end()), boot);
        EXPECT_EQ(std::string(entries[1].image.begin(), entries[1].image.end()), parts);
        EXPECT_EQ(entries[2].name, "firmware.bin");
        EXPECT_EQ(o.package->firmware().name, "firmware.bin");
        EXPECT_EQ(o.package->flash_mode, "dio");
        EXPECT_EQ(o.package->flash_freq, "40m");
    }
}

TEST(ReleasePackage, FirmwareHeaderNamesModeAndFrequency) {
    struct Case {
        uint8_t mode, size_freq;
        const char* mode_name;
        const char* freq_name;
    };
    for (const Case& c : {Case{0, 0x00, "qio", "40m"}, Case{1, 0x21, "qout", "26m"}, Case{2, 0x42, "dio", "20m"},
                          Case{3, 0x2F, "dout", "80m"}}) {
        std::string header = image(0xE9, c.mode, c.size_freq);
        auto info = flasher::read_firmware_info(std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size()));
        EXPECT_EQ(info.flash_mode, c.mode_name);
        EXPECT_EQ(info.flash_freq, c.freq_name);
    }
    // The stream form reads four bytes and leaves the stream at its start.
    std::istringstream stream(image(0xE9, 3, 0x0F));
    stream.seekg(10);
    auto info = flasher::read_firmware_info(stream);
    EXPECT_EQ(info.flash_mode, "dout");
    EXPECT_EQ(stream.tellg(), 0);
}

TEST(ReleasePackage, FirmwareEntryIsChosenByNameUpToTheFirstDot) {
    struct Case {
        std::string name;
        bool firmware;
    };
    for (const Case& c : {Case{"FIRMWARE.BIN", true}, Case{"firmware", true}, Case{"firmware.new.bin", true},
                          Case{"firmware-new.bin", false}, Case{"app/firmware.bin", false}}) {
        Outcome o = read_members({{"release.json", manifest(R"({"filename": ")" + c.name + R"(", "offset": "0"})")},
                                  {c.name, FW}});
        EXPECT_EQ(o.output, "File 1: " + c.name + ", Offset: 0x0000\n" + VERSION_LINES) << c.name;
        if (c.firmware) {
            EXPECT_TRUE(o.package) << c.name << o.quorvin_error;
        } else {
            EXPECT_EQ(o.quorvin_error, "Invalid release info. Missing firmware file!") << c.name;
        }
    }
}

TEST(ReleasePackage, LaterFirmwareEntryWinsAndBothAreWritten) {
    Outcome o = read_members({{"release.json", manifest(R"({"filename": "firmware.bin", "offset": "0x10000"},
                                                         {"filename": "Firmware.factory.bin", "offset": "0x200000"})")},
                              {"firmware.bin", image(0xE9, 0, 0x00)},
                              {"Firmware.factory.bin", image(0xE9, 3, 0x0F)}});
    ASSERT_TRUE(o.package) << o.quorvin_error << o.other_error;
    EXPECT_EQ(o.package->addr_filename.size(), 2u);
    EXPECT_EQ(o.package->firmware_index, 1u);
    EXPECT_EQ(o.package->flash_mode, "dout");
    EXPECT_EQ(o.package->flash_freq, "80m");
    EXPECT_NE(o.output.find("File 2: Firmware.factory.bin, Offset: 0x200000\n"), std::string::npos);
}

TEST(ReleasePackage, AnticipatedFailuresCarryTheirMessages) {
    struct Case {
        const char* what;
        Members members;
        std::string output;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no files", {{"release.json", "{" + VERSIONS + "}"}}, VERSION_LINES,
         "Invalid release info. Missing firmware file!"},
        {"absent versions", {{"release.json", "{}"}}, "Varnix Version: \nVersion Date: \nGit Commit: \n",
         "Invalid release info. Missing firmware file!"},
        {"filename null", {{"release.json", manifest(R"({"filename": null, "offset": "0x0"})")}}, "",
         "Invalid release info. Missing mandatory file attributes!"},
        {"offset missing after a good entry",
         {{"release.json", manifest(R"({"filename": "a.bin", "offset": "0x0"}, {"filename": "firmware.bin"})")},
          {"a.bin", "A"}, {"firmware.bin", FW}},
         "File 1: a.bin, Offset: 0x0000\n", "Invalid release info. Missing mandatory file attributes!"},
        {"bad magic", {{"release.json", manifest(R"({"filename": "firmware.bin", "offset": "10000"})")},
                       {"firmware.bin", image(0xE8, 2, 0x20)}},
         "File 1: firmware.bin, Offset: 0x10000\n" + VERSION_LINES,
         "The firmware binary is invalid (magic byte=E8, should be E9)"},
        {"unknown mode", {{"release.json", manifest(R"({"filename": "firmware.bin", "offset": "10000"})")},
                          {"firmware.bin", image(0xE9, 4, 0x20)}},
         "File 1: firmware.bin, Offset: 0x10000\n" + VERSION_LINES,
         "The firmware binary has an unknown flash mode (code 04)"},
        {"unknown frequency", {{"release.json", manifest(R"({"filename": "firmware.bin", "offset": "10000"})")},
                               {"firmware.bin", image(0xE9, 2, 0x23)}},
         "File 1: firmware.bin, Offset: 0x10000\n" + VERSION_LINES,
         "The firmware binary has an unknown flash frequency (code 3)"},
    };
    for (const auto& c : cases) {
        Outcome o = read_members(c.members);
        EXPECT_EQ(o.quorvin_error, c.message) << c.what << ": " << o.other_error;
        EXPECT_EQ(o.output, c.output) << c.what;
    }
}

TEST(ReleasePackage, MalformedPackagesFailWithOtherErrors) {
    const std::string fw_entry = R"({"filename": "firmware.bin", "offset": "0x10000"})";
    struct Case {
        const char* what;
        Members members;
        const char* message_part;
    };
    const std::vector<Case> cases = {
        {"no manifest", {{"firmware.bin", FW}}, "release.json"},
        {"invalid JSON", {{"release.json", "{\"files\": ["}}, "not valid JSON"},
        {"manifest is a list", {{"release.json", "[]"}}, "not a JSON object"},
        {"files is an object", {{"release.json", R"({"files": {}})"}}, "not a list"},
        {"element is text", {{"release.json", R"({"files": ["firmware.bin"]})"}}, "not an object"},
        {"member missing", {{"release.json", manifest(fw_entry)}}, "firmware.bin"},
        {"numeric offset", {{"release.json", manifest(R"({"filename": "firmware.bin", "offset": 65536})")},
                            {"firmware.bin", FW}}, "65536"},
        {"offset not hex", {{"release.json", manifest(R"({"filename": "firmware.bin", "offset": "0xfoo"})")},
                            {"firmware.bin", FW}}, "0xfoo"},
        {"negative offset", {{"release.json", manifest(R"({"filename": "firmware.bin", "offset": "-0x10"})")},
                             {"firmware.bin", FW}}, "-0x10"},
        {"offset past 32 bits", {{"release.json", manifest(R"({"filename": "firmware.bin", "offset": "0x100000000"})")},
                                 {"firmware.bin", FW}}, "32-bit"},
        {"short firmware", {{"release.json", manifest(fw_entry)}, {"firmware.bin", "\xE9\x03\x02"}}, "too short"},
    };
    for (const auto& c : cases) {
        Outcome o = read_members(c.members);
        EXPECT_EQ(o.quorvin_error, "") << c.what;
        EXPECT_NE(o.other_error.find(c.message_part), std::string::npos) << c.what << ": " << o.other_error;
    }
    // Not an archive at all.
    auto bytes = std::make_shared<std::istringstream>("this is not a zip archive");
    Outcome o = read(PackageSource{bytes});
    EXPECT_EQ(o.other_error, "File is not a zip file");
}

TEST(ReleasePackage, OpensFilesAndStreamsFromTheirStart) {
    TempDir dir;
    auto path = build_package(dir, "p.zip", {{"release.json", manifest(R"({"filename": "firmware.bin", "offset": "0"})")},
                                             {"firmware.bin", FW}}, ZipTool::InfoZipDeflated);
    auto stream = std::make_shared<std::stringstream>(slurp(path));
    stream->seekg(0, std::ios::end);  // handed over at its end
    std::string bytes;
    EXPECT_TRUE(read(PackageSource{std::shared_ptr<std::istream>(stream)}).package);
    EXPECT_TRUE(read(PackageSource{std::shared_ptr<std::istream>(stream)}).package);  // and again

    Outcome missing = read((dir.path / "nope.zip").string());
    EXPECT_EQ(missing.quorvin_error,
              "Error opening binary '" + (dir.path / "nope.zip").string() + "': [Errno 2] No such file or directory");
    Outcome directory = read(dir.path.string());
    EXPECT_NE(directory.quorvin_error.find("Error opening binary"), std::string::npos) << directory.other_error;

    // Texts that look like URLs with a password but are read as paths (an address or a name
    // without a dot as the host) do not show it either.
    for (const std::string& text : {std::string("https://ann:s3cret@127.0.0.1:8080/p.zip"),
                                    std::string("http://:s3cret@localhost/p.zip")}) {
        Outcome path = read(text);
        EXPECT_NE(path.quorvin_error.find("Error opening binary '"), std::string::npos) << path.quorvin_error;
        EXPECT_NE(path.quorvin_error.find(":***@"), std::string::npos) << path.quorvin_error;
        EXPECT_EQ(path.quorvin_error.find("s3cret"), std::string::npos) << path.quorvin_error;
    }
}

// The archive's bytes with the uncompressed size of member `name` in the central directory
// (and in its local header) replaced by `size`.
std::string with_stated_size(std::string zip, const std::string& name, uint32_t size) {
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>(v >> (8 * i));
    };
    auto get16 = [&](size_t at) { return static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1]) << 8; };
    bool found = false;
    for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
        if (zip.compare(at + 46, name.size(), name) != 0 || static_cast<size_t>(get16(at + 28)) != name.size()) continue;
        put32(at + 24, size);
        size_t local = 0;
        for (int i = 0; i < 4; ++i) local |= static_cast<size_t>(static_cast<uint8_t>(zip[at + 42 + i])) << (8 * i);
        put32(local + 22, size);
        found = true;
    }
    EXPECT_TRUE(found) << name;
    return zip;
}

Outcome read_bytes(const std::string& zip) {
    return read(PackageSource{std::make_shared<std::istringstream>(zip)});
}

TEST(ReleasePackage, ReadsArchivesWrittenToAPipe) {
    const std::string boot = image(0xE9, 0, 0x2F, 5000);
    Outcome o = read_members({{"release.json", manifest(R"({"filename": "bootloader.bin", "offset": "0x1000"},
                                                         {"filename": "firmware.bin", "offset": "0x10000"})")},
                              {"bootloader.bin", boot}, {"firmware.bin", FW}},
                             ZipTool::InfoZipStreamed);
    ASSERT_TRUE(o.package) << o.other_error << o.quorvin_error;
    EXPECT_EQ(std::string(o.package->addr_filename[0].image.begin(), o.package->addr_filename[0].image.end()), boot);
    EXPECT_EQ(o.package->flash_mode, "dio");
}

TEST(ReleasePackage, OfTwoMembersWithOneNameTheLaterCountsAsWithPython) {
    TempDir dir;
    fs::path zip = dir.path / "twice.zip";
    std::string cmd = "python3 -W ignore -c 'import sys, zipfile\n"
                      "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
                      "    z.writestr(\"release.json\", sys.argv[2])\n"
                      "    z.writestr(\"firmware.bin\", b\"\\xe9\\x03\\x00\\x00old\")\n"
                      "    z.writestr(\"firmware.bin\", b\"\\xe9\\x03\\x03\\x0fnew\")' " +
                      shell_quote(zip.string()) + " " +
                      shell_quote(manifest(R"({"filename": "firmware.bin", "offset": "0x10000"})"));
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    Outcome o = read(zip.string());
    ASSERT_TRUE(o.package) << o.other_error << o.quorvin_error;
    EXPECT_EQ(std::string(o.package->firmware().image.begin(), o.package->firmware().image.end()),
              "\xe9\x03\x03\x0fnew");
    EXPECT_EQ(o.package->flash_mode, "dout");
}

TEST(ReleasePackage, ArchivesWhoseSizesLieAreRefusedAsDamaged) {
    const std::string content(3000, 'x');
    const std::string zip = zip_in_memory({{"release.json", manifest(R"({"filename": "firmware.bin", "offset": "0"})")},
                                           {"firmware.bin", FW + content}});
    for (uint32_t stated : {uint32_t(FW.size() + content.size() - 1), uint32_t(FW.size() + content.size() + 1), 4u}) {
        Outcome o = read_bytes(with_stated_size(zip, "firmware.bin", stated));
        EXPECT_FALSE(o.package) << stated;
        EXPECT_EQ(o.other_error.rfind("The package is damaged: Cannot read 'firmware.bin' from the archive: ", 0), 0u)
            << stated << ": " << o.other_error;
    }
}

// Members are measured by what the archive states before anything is unpacked; the data of
// a member that states less than it holds is cut off at the stated size.
TEST(ReleasePackage, MembersBeyondTheImageBoundsAreRefusedBeforeReading) {
    const std::string small = zip_in_memory({{"release.json", manifest(R"({"filename": "firmware.bin", "offset": "0"})")},
                                             {"firmware.bin", FW}});
    struct Case {
        const char* what;
        std::string zip;
        std::string message;
    };
    const std::string one_over = std::to_string(flasher::MAX_IMAGE_SIZE + 1);
    const std::vector<Case> cases = {
        {"2 GiB member", with_stated_size(small, "firmware.bin", 0x80000000u),
         "'firmware.bin' in the package unpacks to 2147483648 bytes: no image can be larger than the largest flash, "
         "16777216 bytes"},
        {"16 MB and one byte", with_stated_size(small, "firmware.bin", uint32_t(flasher::MAX_IMAGE_SIZE + 1)),
         "'firmware.bin' in the package unpacks to " + one_over + " bytes"},
        {"huge manifest", with_stated_size(small, "release.json", 0xFFFFFFF0u), "'release.json' in the package unpacks to"},
    };
    for (const Case& c : cases) {
        Outcome o = read_bytes(c.zip);
        EXPECT_EQ(o.other_error.rfind(c.message, 0), 0u) << c.what << ": " << o.other_error;
    }
}

TEST(ReleasePackage, WhatOnePackageUnpacksToIsBounded) {
    // One 4 MB member (a few kilobytes packed) named again and again: reading stops at the
    // bound on all images together, long before the sum is reached.
    const std::string big = "\xE9\x03\x02\x20" + std::string(4u << 20, '\0');
    std::string files;
    for (int i = 0; i < 50; ++i) {
        files += (i ? ", " : "") + fmt::format(R"({{"filename": "firmware.bin", "offset": "{:X}"}})", i * 0x400000);
    }
    Outcome o = read_members({{"release.json", manifest(files)}, {"firmware.bin", big}});
    EXPECT_FALSE(o.package);
    EXPECT_EQ(o.other_error, fmt::format("The images of the package come to more than {} bytes: more than twice the "
                                         "largest flash",
                                         flasher::MAX_PACKAGE_IMAGES_SIZE));
    // Entries up to the bound were read and listed.
    EXPECT_NE(o.output.find("File 7: firmware.bin"), std::string::npos) << o.output.substr(0, 400);
    EXPECT_EQ(o.output.find("File 8: firmware.bin"), std::string::npos);
}

TEST(ReleasePackage, PackageFilesBeyondTheBoundAreRefused) {
    Outcome endless = read(std::string("/dev/zero"));
    EXPECT_EQ(endless.other_error,
              fmt::format("The package is larger than {} bytes: too large for a release package", flasher::MAX_PACKAGE_SIZE));
}

TEST(ReleasePackage, ImagesSharingAFlashSectorAreRefused) {
    struct Case {
        const char* what;
        uint32_t first_offset;
        size_t first_length;
        uint32_t second_offset;
        size_t second_length;
        std::string message;  // empty: the package is read
    };
    const std::vector<Case> cases = {
        {"apart in one sector", 0x1000, 0x6060, 0x7160, 64,
         "Images 'bootloader.bin' (0x1000-0x7060) and 'extra.bin' (0x7160-0x71A0) share the flash sector at 0x7000: "
         "writing one would erase part of the other"},
        {"overlapping", 0x8000, 0x2000, 0x9000, 64,
         "Images 'bootloader.bin' (0x8000-0xA000) and 'extra.bin' (0x9000-0x9040) share the flash sector at 0x9000: "
         "writing one would erase part of the other"},
        {"listed in reverse order", 0x20000, 64, 0x1000, 0x1F001,
         "Images 'extra.bin' (0x1000-0x20001) and 'bootloader.bin' (0x20000-0x20040) share the flash sector at "
         "0x20000: writing one would erase part of the other"},
        {"ends where the next sector starts", 0x1000, 0x7000, 0x8000, 64, ""},
        {"empty image in a used sector", 0x1000, 0x6060, 0x7160, 0, ""},
    };
    for (const Case& c : cases) {
        Outcome o = read_members({{"release.json", manifest(fmt::format(
                                                       R"({{"filename": "bootloader.bin", "offset": "{:X}"}},
                                                          {{"filename": "extra.bin", "offset": "{:X}"}},
                                                          {{"filename": "firmware.bin", "offset": "100000"}})",
                                                       c.first_offset, c.second_offset))},
                                  {"bootloader.bin", image(0xE9, 2, 0x20, c.first_length - 4)},
                                  {"extra.bin", std::string(c.second_length, 'e')},
                                  {"firmware.bin", FW}});
        if (c.message.empty()) {
            EXPECT_TRUE(o.package) << c.what << ": " << o.other_error;
        } else {
            EXPECT_EQ(o.other_error, c.message) << c.what;
        }
    }
}

TEST(ReleasePackage, DeeplyNestedManifestValuesAreRefusedNotPrinted) {
    const size_t levels = 100000;
    for (const char* key : {"version", "git_commit", "files"}) {
        std::string deep = std::string(levels, '[') + std::string(levels, ']');
        Outcome o = read_members({{"release.json", std::string("{\"") + key + "\": " + deep + "}"}, {"firmware.bin", FW}});
        EXPECT_EQ(o.other_error, "release.json is not valid JSON: nesting deeper than 64 levels") << key;
        EXPECT_EQ(o.output, "") << key;
    }
    // Nesting within the bound is written as JSON text.
    std::string nested = std::string(63, '[') + "1" + std::string(63, ']');
    Outcome o = read_members({{"release.json", "{\"version\": " + nested + R"(, "files": [{"filename": "firmware.bin", "offset": "0"}]})"},
                              {"firmware.bin", FW}});
    ASSERT_TRUE(o.package) << o.other_error;
    EXPECT_NE(o.output.find("Varnix Version: " + nested + "\n"), std::string::npos);
}

// A manifest's texts are shown, never obeyed: a line feed or an escape in a version or a
// file name cannot write a line or a colour of its own.
TEST(ReleasePackage, ControlTextFromTheManifestIsShownAsText) {
    const std::string release = R"({"version": "1.0)" + std::string("\\n\\u001b[32mDone! Flashing is complete!") +
                                R"(", "version_date": "\r2024", "git_commit": "ab\u0007c", "files": [)" +
                                R"({"filename": "firmware.\u007f[2J.bin", "offset": "0x10000"}]})";
    Outcome o = read_members({{"release.json", release}, {"firmware.\x7f[2J.bin", FW}}, ZipTool::PythonDeflated);
    ASSERT_TRUE(o.package) << o.quorvin_error << o.other_error;
    EXPECT_EQ(o.output,
              "File 1: firmware.\\x7f[2J.bin, Offset: 0x10000\n"
              "Varnix Version: 1.0\\n\\x1b[32mDone! Flashing is complete!\n"
              "Version Date: \\r2024\n"
              "Git Commit: ab\\x07c\n");
    EXPECT_EQ(o.package->firmware().name, "firmware.\\x7f[2J.bin");  // as the write's messages show it
    EXPECT_EQ(o.output.find('\x1b'), std::string::npos);
}

// No text of a manifest can show as other text: every C1 control and every direction or
// format character, in every field that is shown, is written out.
TEST(ReleasePackage, DirectionAndFormatCharactersFromTheManifestAreWrittenOut) {
    for (const std::string& hidden : qvtest::hidden_characters()) {
        SCOPED_TRACE(qvtest::hex_of(hidden));
        // JSON text holds only UTF-8; a raw C1 byte goes into the file name, which the archive keeps as bytes.
        const bool utf8 = static_cast<unsigned char>(hidden[0]) >= 0xC0;
        const std::string text = utf8 ? hidden : std::string("\u009b");
        const std::string name = "firmware." + hidden + "nib.toob";
        const std::string release = "{\"version\": \"1." + text + "0\", \"version_date\": \"" + text +
                                    "2024\", \"git_commit\": \"ab" + text + "\", \"files\": [{\"filename\": \"" +
                                    (utf8 ? name : std::string("firmware.\\u009bnib.toob")) +
                                    "\", \"offset\": \"0x10000\"}]}";
        Outcome o = read_members({{"release.json", release}, {utf8 ? name : "firmware.\xc2\x9bnib.toob", FW}});
        ASSERT_TRUE(o.package) << o.quorvin_error << o.other_error;
        EXPECT_EQ(qvtest::first_hidden(o.output), "") << o.output;
        EXPECT_EQ(qvtest::first_hidden(o.package->firmware().name), "");
        EXPECT_EQ(qvtest::first_hidden(o.package->version), "");
        EXPECT_TRUE(o.output.starts_with("File 1: firmware.\\u") || o.output.starts_with("File 1: firmware.\\U"))
            << o.output;

        // A manifest that is no JSON: the parser's message quotes the bytes it stopped at.
        Outcome broken = read_members({{"release.json", "{\"version\": 1" + hidden + "}"}, {"firmware.bin", FW}});
        EXPECT_NE(broken.other_error.find("release.json is not valid JSON"), std::string::npos) << broken.other_error;
        EXPECT_EQ(qvtest::first_hidden(broken.other_error), "") << broken.other_error;
    }
}

// A package behind other bytes is read as unzip reads it; a member that is encrypted or
// compressed by an unknown method is refused with a message that says which and why.
TEST(ReleasePackage, LeadingBytesAreSkippedAndUnreadableMembersNamed) {
    TempDir dir;
    const Members members = {{"release.json", manifest(R"({"filename": "firmware.bin", "offset": "0x10000"})")},
                             {"firmware.bin", FW}};
    const std::string zip = slurp(build_package(dir, "p.zip", members));
    Outcome o = read_bytes(std::string(5000, '\x90') + zip);
    ASSERT_TRUE(o.package) << o.quorvin_error << o.other_error;
    EXPECT_EQ(o.package->firmware().image, std::vector<uint8_t>(FW.begin(), FW.end()));

    write_file(dir.path / "enc" / "release.json", manifest(R"({"filename": "firmware.bin", "offset": "0x10000"})"));
    write_file(dir.path / "enc" / "firmware.bin", FW);
    const std::string cmd = "cd " + shell_quote((dir.path / "enc").string()) +
                            " && zip -q release.zip release.json && zip -q -P secret release.zip firmware.bin";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    o = read_bytes(slurp(dir.path / "enc" / "release.zip"));
    EXPECT_FALSE(o.package);
    EXPECT_EQ(o.other_error, "firmware.bin is encrypted");
}

}  // namespace
