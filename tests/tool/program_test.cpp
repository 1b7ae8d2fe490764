// The brennix program itself, each step a new process on the same virtual board's flash
// file, as a user runs it from a shell.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Result {
    // Stays -1 when the shell cannot be started or the program dies from a signal, so a check for
    // status 0 fails in both cases.
    int status = -1;
    std::string out;
};

// The arguments reach a shell through popen, so callers must quote characters such as ?
// themselves. The redirection merges stderr into the captured text.
Result brennix(const std::string& args) {
    std::string command = std::string(QV_BINARY_DIR) + "/brennix/tool/brennix " + args + " 2>&1";
    Result result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    // Reads to end of file before pclose, so a long output cannot leave the child blocked on a
    // full pipe.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void write_file(const std::filesystem::path& path, const Bytes& data) {
    // The temporary stream closes at the end of this statement, which flushes the bytes before
    // another process opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const std::filesystem::path& path) {
    // A file that cannot be opened yields an empty vector, so comparing it with non-empty data
    // fails.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(BrennixProgram, WriteVerifyAndReadBackInSeparateRuns) {
    char tmpl[] = "/tmp/brennix-program-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    // The fixed seed gives the same bytes on each run.
    std::mt19937 random(20261215);
    // 300 KB is 0x4B000 bytes, so written at 0x10000 it ends at 0x5B000, below the second file at
    // 0x80000.
    Bytes big(300 * 1024);
    for (auto& b : big) b = static_cast<uint8_t>(random());
    const Bytes small = {1, 2, 3, 4, 5};
    write_file(dir / "big.bin", big);
    write_file(dir / "small.bin", small);
    const std::string files = "0x10000 " + (dir / "big.bin").string() + " 0x80000 " + (dir / "small.bin").string();

    for (const std::string chip : {"esp32c3", "esp8266"}) {
        SCOPED_TRACE(chip);
        // Single quotes keep the shell from treating the ? as a wildcard. Each chip gets its own
        // flash file, which carries the contents from one process to the next.
        const std::string port = "-b 921600 -p 'sim://" + chip + "?flash=" + (dir / (chip + ".flash")).string() + "' ";

        Result write = brennix(port + "write_flash " + files);
        ASSERT_EQ(write.status, 0) << write.out;
        EXPECT_EQ(count(write.out, "Hash of data verified."), 2u) << write.out;
        EXPECT_NE(write.out.find("Hard resetting via RTS pin..."), std::string::npos) << write.out;

        Result verify = brennix(port + "verify_flash " + files);
        ASSERT_EQ(verify.status, 0) << verify.out;
        EXPECT_EQ(count(verify.out, "-- verify OK (digest matched)"), 2u) << verify.out;
        // The file holds 5 bytes, but the expected length is 8: the size rounded up to a multiple
        // of 4.
        EXPECT_NE(verify.out.find("Verifying 0x8 (8) bytes @ 0x00080000 in flash against "), std::string::npos)
            << verify.out;

        Result read = brennix(port + "read_flash 0x10000 " + std::to_string(big.size()) + " " +
                              (dir / "back.bin").string());
        ASSERT_EQ(read.status, 0) << read.out;
        EXPECT_EQ(read_file(dir / "back.bin"), big);
    }

    Result version = brennix("version");
    EXPECT_EQ(version.status, 0);
    // An exact match on the merged output also proves that nothing else was printed to stderr.
    EXPECT_EQ(version.out, "brennix v3.0\n3.0\n");
    std::filesystem::remove_all(dir);
}

// The example of the README and the manual page: a whole 4 MB flash read from one virtual
// board, written to another and verified there. The image is mostly empty, so it compresses
// to almost nothing and the stub inflates it long after the host has sent it.
TEST(BrennixProgram, WholeFlashBackupWrittenBackAsTheManualShows) {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/brennix-program-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    const std::string backup = (dir / "backup.bin").string();
    const std::string board = "'sim://esp32?flash=" + (dir / "board.bin").string() + "'";

    // This URL names no flash file, unlike the board written below, so the two do not share
    // contents.
    Result read = brennix("-p sim://esp32 -b 921600 read_flash 0 0x400000 " + backup);
    ASSERT_EQ(read.status, 0) << read.out;
    // Checked before writing, because a truncated backup could still be written and verified
    // successfully.
    ASSERT_EQ(std::filesystem::file_size(backup), 0x400000u);
    Result write = brennix("-p " + board + " write_flash 0 " + backup);
    ASSERT_EQ(write.status, 0) << write.out;
    EXPECT_NE(write.out.find("Hash of data verified."), std::string::npos) << write.out;
    Result verify = brennix("-p " + board + " verify_flash 0 " + backup);
    ASSERT_EQ(verify.status, 0) << verify.out;
    EXPECT_NE(verify.out.find("-- verify OK (digest matched)"), std::string::npos) << verify.out;
    std::filesystem::remove_all(dir);
}
