// ZIP archives read from memory, built at test time with libzip's counterparts: Python's
// zipfile and Info-ZIP's zip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/zip.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "qvzipXXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

TEST(ZipArchive, ReadsMembersWrittenByInfoZipStoredAndDeflated) {
    TempDir dir;
    std::string big(100000, 'a');
    for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    write_file(dir.path / "firmware.bin", big);
    write_file(dir.path / "release.json", R"({"files": []})");
    for (const char* level : {"-0", "-9"}) {
        fs::path zip = dir.path / (std::string("p") + level + ".zip");
        std::string cmd = "cd '" + dir.path.string() + "' && zip -q " + level + " '" + zip.string() +
                          "' firmware.bin release.json";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        platform::ZipArchive archive(slurp(zip));
        EXPECT_TRUE(archive.contains("firmware.bin"));
        EXPECT_FALSE(archive.contains("FIRMWARE.BIN"));  // names match exactly
        auto data = archive.read("firmware.bin");
        EXPECT_EQ(std::string(data.begin(), data.end()), big) << level;
        EXPECT_EQ(archive.names().size(), 2u);
    }
}

TEST(ZipArchive, ReadsPythonZipfileArchivesAndRejectsBrokenOnes) {
    TempDir dir;
    fs::path zip = dir.path / "py.zip";
    std::string cmd = "python3 -c \"import zipfile; z = zipfile.ZipFile('" + zip.string() +
                      "', 'w', zipfile.ZIP_DEFLATED); z.writestr('dir/a.txt', 'alpha' * 1000); "
                      "z.writestr('empty', ''); z.close()\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto bytes = slurp(zip);
    {
        platform::ZipArchive archive(bytes);
        EXPECT_EQ(archive.read("dir/a.txt").size(), 5000u);
        EXPECT_TRUE(archive.read("empty").empty());
        EXPECT_THROW(archive.read("a.txt"), platform::ZipError);
        archive.close();
        EXPECT_THROW(archive.read("empty"), platform::ZipError);
    }
    // Not an archive at all, empty, and a corrupted member.
    EXPECT_THROW(platform::ZipArchive(std::vector<uint8_t>{'n', 'o', 't', ' ', 'z', 'i', 'p'}), platform::ZipError);
    EXPECT_THROW(platform::ZipArchive(std::vector<uint8_t>{}), platform::ZipError);
    std::vector<uint8_t> corrupt = bytes;
    corrupt[60] ^= 0xFF;  // inside the first member's compressed data
    try {
        platform::ZipArchive archive(corrupt);
        archive.read("dir/a.txt");
        ADD_FAILURE() << "corruption not noticed";
    } catch (const platform::ZipError&) {
    }
}

// What the common tools read is read: an archive behind other bytes (a self-extracting
// program, say), with or without a comment. What they would need a password or an unknown
// method for is refused with a message that says so, not as damage.
TEST(ZipArchive, ReadsArchivesBehindLeadingBytesAndNamesWhatItCannotRead) {
    TempDir dir;
    const fs::path zip = dir.path / "p.zip";
    std::string cmd = "python3 -c \"import zipfile; z = zipfile.ZipFile('" + zip.string() +
                      "', 'w', zipfile.ZIP_DEFLATED); z.writestr('firmware.bin', 'fw' * 3000); "
                      "z.writestr('release.json', '{}'); z.comment = b'note'; z.close()\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto bytes = slurp(zip);
    for (size_t lead : {size_t{1}, size_t{4096}, size_t{70000}}) {
        std::vector<uint8_t> prefixed(lead, 0x7F);
        prefixed.insert(prefixed.end(), bytes.begin(), bytes.end());
        platform::ZipArchive archive(prefixed);
        EXPECT_EQ(archive.read("firmware.bin").size(), 6000u) << lead;
        EXPECT_EQ(archive.names().size(), 2u);
    }
    // A prefix (a self-extracting program) that holds the bytes of an empty archive's end
    // record: the archive at the end is still the one read.
    for (size_t at : {size_t{0}, size_t{100}, size_t{4000}}) {
        std::vector<uint8_t> prefixed(4096, 0x7F);
        const uint8_t empty_end[22] = {'P', 'K', 5, 6};
        std::copy(std::begin(empty_end), std::end(empty_end), prefixed.begin() + static_cast<long>(at));
        prefixed.insert(prefixed.end(), bytes.begin(), bytes.end());
        platform::ZipArchive archive(prefixed);
        EXPECT_EQ(archive.names().size(), 2u) << at;
        EXPECT_EQ(archive.read("firmware.bin").size(), 6000u) << at;
    }

    write_file(dir.path / "firmware.bin", std::string(5000, 'f'));
    const fs::path locked = dir.path / "locked.zip";
    cmd = "cd '" + dir.path.string() + "' && zip -q -P secret '" + locked.string() + "' firmware.bin";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    try {
        platform::ZipArchive(slurp(locked)).read("firmware.bin");
        ADD_FAILURE() << "an encrypted member was read";
    } catch (const platform::ZipUnsupported& e) {
        EXPECT_STREQ(e.what(), "firmware.bin is encrypted");
    }

    // Method 14 (LZMA, which this libzip lacks) written into the local header and the
    // directory entry of a stored member.
    const fs::path stored = dir.path / "stored.zip";
    cmd = "cd '" + dir.path.string() + "' && zip -q -0 '" + stored.string() + "' firmware.bin";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto odd = slurp(stored);
    for (size_t at = 0; at + 4 <= odd.size(); ++at) {
        if (odd[at] != 'P' || odd[at + 1] != 'K') continue;
        if (odd[at + 2] == 3 && odd[at + 3] == 4) odd[at + 8] = 14;    // local header
        if (odd[at + 2] == 1 && odd[at + 3] == 2) odd[at + 10] = 14;   // directory entry
    }
    try {
        platform::ZipArchive(odd).read("firmware.bin");
        ADD_FAILURE() << "an unknown method was read";
    } catch (const platform::ZipUnsupported& e) {
        EXPECT_STREQ(e.what(), "firmware.bin uses compression method 14, which is not supported");
    }
}

}  // namespace
