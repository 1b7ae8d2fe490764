// Where the chip tool puts what it reads, and what it takes in: a dump is written into the
// file the user named (a device, a named pipe, a link, a file with its own mode), never
// swapped for a new file; an input larger than any flash is refused before it is read whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tests/tool/tool_fixture.hpp"

namespace tooltest {
namespace {

struct Entry {
    struct stat info {};
    bool exists = false;
};

Entry look(const std::string& path) {
    Entry e;
    e.exists = ::lstat(path.c_str(), &e.info) == 0;
    return e;
}

mode_t permissions(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

size_t entries_in(const std::filesystem::path& dir) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

}  // namespace

TEST_F(ToolTest, ReadFlashWritesIntoTheNamedFile) {
    sim::BoardConfig config;
    config.flash_size = 2 * 1024 * 1024;
    plug(config);
    const Bytes written = pattern(0x1000, 5);
    ASSERT_EQ(on_board({"write_flash", "0x1000", file("pattern.bin", written)}).status, 0);
    const std::string region = "0x1000", size = "4096";
    const bool root = ::geteuid() == 0;

    struct Case {
        std::string name;
        // Makes the target in the test's directory; returns the name given to read_flash.
        std::function<std::string()> make;
        // Checks the target afterwards, with the run's result.
        std::function<void(const std::string&, const ToolRun&)> check;
    };
    const std::vector<Case> cases = {
        {"new file",
         [this] { return path("new.bin"); },
         [&](const std::string& target, const ToolRun& r) {
             EXPECT_EQ(r.status, 0) << r.out;
             EXPECT_EQ(read_file(target), written);
             mode_t mask = ::umask(0);
             ::umask(mask);
             EXPECT_EQ(permissions(target), 0666 & ~mask);
         }},
        {"file of mode 0600",
         [this] {
             std::string p = file("secret.bin", Bytes(9000, 0x55));
             ::chmod(p.c_str(), 0600);
             return p;
         },
         [&](const std::string& target, const ToolRun& r) {
             EXPECT_EQ(r.status, 0) << r.out;
             EXPECT_EQ(read_file(target), written);  // the longer old contents are cut off
             EXPECT_EQ(permissions(target), 0600u);
         }},
        {"read-only file",
         [this] {
             std::string p = file("readonly.bin", Bytes{'o', 'l', 'd'});
             ::chmod(p.c_str(), 0444);
             return p;
         },
         [&](const std::string& target, const ToolRun& r) {
             EXPECT_EQ(permissions(target), 0444u);
             if (root) {  // the administrator may write any file, as with a shell's ">"
                 EXPECT_EQ(r.status, 0) << r.out;
                 EXPECT_EQ(read_file(target), written);
             } else {
                 EXPECT_EQ(r.status, 2);
                 EXPECT_TRUE(r.says("Cannot write " + target + ": Permission denied")) << r.out;
                 EXPECT_EQ(read_file(target), (Bytes{'o', 'l', 'd'}));
             }
         }},
        {"symbolic link to a file",
         [this] {
             std::string p = file("linked.bin", Bytes{'o', 'l', 'd'});
             ::chmod(p.c_str(), 0640);
             std::filesystem::create_symlink(p, path("link.bin"));
             return path("link.bin");
         },
         [&](const std::string& target, const ToolRun& r) {
             EXPECT_EQ(r.status, 0) << r.out;
             EXPECT_TRUE(std::filesystem::is_symlink(target));
             EXPECT_EQ(read_file(path("linked.bin")), written);
             EXPECT_EQ(permissions(path("linked.bin")), 0640u);
         }},
        {"symbolic link that leads nowhere",
         [this] {
             std::filesystem::create_symlink(path("missing.bin"), path("dangling.bin"));
             return path("dangling.bin");
         },
         [&](const std::string& target, const ToolRun& r) {
             EXPECT_EQ(r.status, 2);
             EXPECT_TRUE(r.says("Cannot write " + target + ": No such file or directory")) << r.out;
             EXPECT_TRUE(std::filesystem::is_symlink(target));
             EXPECT_FALSE(std::filesystem::exists(path("missing.bin")));
         }},
        {"second name of a file",
         [this] {
             std::string p = file("first.bin", Bytes{'o', 'l', 'd'});
             std::filesystem::create_hard_link(p, path("second.bin"));
             return path("second.bin");
         },
         [&](const std::string& target, const ToolRun& r) {
             EXPECT_EQ(r.status, 0) << r.out;
             EXPECT_EQ(read_file(path("first.bin")), written);
             EXPECT_EQ(look(path("first.bin")).info.st_ino, look(target).info.st_ino);
         }},
        {"directory",
         [this] {
             std::filesystem::create_directory(path("folder"));
             return path("folder");
         },
         [&](const std::string& target, const ToolRun& r) {
             EXPECT_EQ(r.status, 2);
             EXPECT_TRUE(r.says("Cannot write " + target + ": Is a directory")) << r.out;
             EXPECT_TRUE(std::filesystem::is_directory(target));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = c.make();
        ToolRun r = on_board({"read_flash", region, size, target});
        c.check(target, r);
    }
    // No temporary file was left next to any target.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

TEST_F(ToolTest, ReadFlashIntoNamedPipeAndDevice) {
    plug();
    const Bytes expected = [&] {
        EXPECT_EQ(on_board({"read_flash", "0", "2048", path("plain.bin")}).status, 0);
        return read_file(path("plain.bin"));
    }();
    ASSERT_EQ(expected.size(), 2048u);

    // A named pipe with a reader gets the bytes and stays a pipe.
    const std::string fifo = path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ToolRun piped = on_board({"read_flash", "0", "2048", fifo});
    EXPECT_EQ(piped.status, 0) << piped.out;
    Bytes got(4096);
    ssize_t n = ::read(reader, got.data(), got.size());
    ::close(reader);
    ASSERT_EQ(n, 2048);
    got.resize(2048);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(S_ISFIFO(look(fifo).info.st_mode));

    // A device node: the device's answer is the tool's, and the node stays a node.
    const std::string full = path("full");
    if (::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "no device nodes here";
    ToolRun onto_full = on_board({"read_flash", "0", "2048", full});
    EXPECT_EQ(onto_full.status, 2);
    EXPECT_TRUE(onto_full.says("Cannot write " + full + ": No space left on device")) << onto_full.out;
    EXPECT_TRUE(S_ISCHR(look(full).info.st_mode));
    const std::string null = path("null");
    ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    EXPECT_EQ(on_board({"read_flash", "0", "2048", null}).status, 0);
    EXPECT_TRUE(S_ISCHR(look(null).info.st_mode));
    EXPECT_EQ(entries_in(dir), 4u);
}

TEST_F(ToolTest, InputsLargerThanAnyFlashAreRefusedBeforeReading) {
    constexpr uint64_t largest = 16 * 1024 * 1024;
    auto sized = [this](const std::string& name, uint64_t size) {
        std::string p = path(name);
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: nothing is stored
        ::close(fd);
        return p;
    };
    plug();
    struct Case {
        std::string name;
        std::string file;
        std::string size;  // as the message gives it
    };
    const std::vector<Case> cases = {
        {"endless device", "/dev/zero", ""},
        {"sparse file of 3 GB", sized("sparse.bin", 3ull << 30), " (3221225472 bytes)"},
        {"one byte more than the largest flash", sized("over.bin", largest + 1), " (16777217 bytes)"},
    };
    for (const char* operation : {"write_flash", "verify_flash"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(operation) + ": " + c.name);
            ToolRun r = on_board({operation, "0", c.file});
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("File " + c.file + c.size + " is larger than the largest flash (16MB, 16777216 bytes)"),
                      std::string::npos)
                << r.err << r.out;
            EXPECT_FALSE(r.says("Connecting")) << r.out;  // refused before the board was touched
        }
    }

    // Exactly the largest flash is taken whole; the detected flash then bounds it.
    const std::string exact = sized("exact.bin", largest);
    ToolRun small = on_board({"write_flash", "--flash_size", "detect", "0", exact});
    EXPECT_EQ(small.status, 2);
    EXPECT_TRUE(small.says("File " + exact + " (length 16777216) at offset 0 will not fit in 4194304 bytes of flash"))
        << small.out;
    sim::BoardConfig large;
    large.flash_size = largest;
    plug(large);
    ToolRun whole = on_board({"verify_flash", "0", exact});
    EXPECT_TRUE(whole.says("Verifying 0x1000000 (16777216) bytes @ 0x00000000 in flash against " + exact)) << whole.out;
    // Kept as it is, the flash is no larger than the largest there is.
    ToolRun past = on_board({"write_flash", "0x1000", exact});
    EXPECT_EQ(past.status, 2);
    EXPECT_TRUE(past.says("(length 16777216) at offset 4096 will not fit in 16777216 bytes of flash")) << past.out;
}

// A region past the end of the flash is refused with the flash's size, before the chip is
// asked for it; a region that ends at the flash's end is taken.
TEST_F(ToolTest, RegionsPastTheEndOfTheFlashAreNamedWithItsSize) {
    sim::BoardConfig config;
    config.flash_size = 2 * 1024 * 1024;
    const std::string two_sectors = file("two.bin", pattern(0x2000, 3));
    struct Case {
        std::vector<std::string> args;
        std::string says;  // "" when taken
    };
    const std::vector<Case> cases = {
        {{"read_flash", "0x1FF000", "0x2000", path("out.bin")}, "The region 0x1ff000 to 0x201000 runs past the end"},
        {{"read_flash", "0x200000", "16", path("out.bin")}, "The region 0x200000 to 0x200010 runs past the end"},
        {{"--no-stub", "read_flash", "0x1FF000", "0x2000", path("out.bin")},
         "The region 0x1ff000 to 0x201000 runs past the end"},
        {{"verify_flash", "0x1FF000", two_sectors}, "The region 0x1ff000 to 0x201000 runs past the end"},
        {{"erase_region", "0x1FF000", "0x2000"}, "The region 0x1ff000 to 0x201000 runs past the end"},
        {{"read_flash", "0x1FE000", "0x2000", path("out.bin")}, ""},
        {{"erase_region", "0x1FE000", "0x2000"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        plug(config);
        ToolRun r = on_board(c.args);
        if (c.says.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_TRUE(r.says("A fatal error occurred: " + c.says +
                               " of the flash, which holds 2097152 bytes (2MB, up to 0x200000)"))
                << r.out;
            EXPECT_FALSE(r.says("Corrupt data")) << r.out;
        }
    }
}

}  // namespace tooltest
