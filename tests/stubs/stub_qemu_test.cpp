// The stub core cross-built with a test board (16550 UART, flash in RAM) and run under QEMU
// on rv32 and lx106 cores, driven over a pseudo-terminal through the stub-mode operations.
// Skipped where QEMU or the cross compilers are missing.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/codec.hpp"
#include "platform/digest.hpp"
#include "qemu_stub.hpp"

using namespace stubtest;

namespace {

struct Target {
    const char* name;
    const char* qemu;
    std::vector<std::string> machine;
};

class StubUnderQemu : public testing::TestWithParam<Target> {};

bool on_path(const std::string& program) {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        if (std::filesystem::exists(path.substr(start, end - start) + "/" + program)) return true;
        start = end + 1;
    }
    return false;
}

Bytes md5_of(const Bytes& b) {
    auto d = platform::md5(b);
    return Bytes(d.begin(), d.end());
}

Bytes firmware_like(size_t n) {
    Bytes d(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        d[i] = (i / 512) % 2 ? static_cast<uint8_t>(x >> 24) : static_cast<uint8_t>("stub text "[i % 10]);
    }
    return d;
}

TEST_P(StubUnderQemu, WritesVerifiesReadsBackAndErases) {
    const auto& t = GetParam();
    std::string elf = std::string(QEMU_STUB_DIR) + "/stub-" + t.name + ".elf";
    if (!on_path(t.qemu)) GTEST_SKIP() << t.qemu << " is not installed";
    if (!std::filesystem::exists(elf)) GTEST_SKIP() << elf << " was not built (no cross compiler)";

    std::vector<std::string> argv{t.qemu};
    argv.insert(argv.end(), t.machine.begin(), t.machine.end());
    argv.insert(argv.end(), {"-kernel", elf});
    QemuStub stub(argv);
    EXPECT_EQ(stub.read_frame(), (Bytes{'O', 'H', 'A', 'I'}));

    EXPECT_EQ(stub.command(0x0F, words({921600, 115200})).status, 0);  // baud change: answered

    // Compressed write in 0x4000-byte blocks.
    const uint32_t offset = 0x10000;
    Bytes data = firmware_like(60000);
    Bytes z = platform::zlib_compress(data);
    uint32_t blocks = (z.size() + 0x3FFF) / 0x4000;
    ASSERT_EQ(stub.command(0x10, words({uint32_t(data.size()), blocks, 0x4000, offset})).status, 0);
    for (uint32_t seq = 0; seq < blocks; seq++) {
        Bytes block(z.begin() + seq * 0x4000, z.begin() + std::min<size_t>(z.size(), (seq + 1) * 0x4000));
        auto r = stub.command(0x11, data_block(block, seq), checksum(block));
        ASSERT_EQ(r.status, 0) << "block " << seq << " error " << int(r.error);
    }
    ASSERT_EQ(stub.command(0x12, words({1})).status, 0);

    // MD5 of the region, as 16 raw bytes.
    auto md5 = stub.command(0x13, words({offset, uint32_t(data.size()), 0, 0}));
    EXPECT_EQ(md5.data, md5_of(data));

    // Streamed read-back with acknowledgements, then the digest.
    const uint32_t length = 0x2800;
    ASSERT_EQ(stub.command(0xD2, words({offset, length, 0x1000, 4})).status, 0);
    Bytes back;
    while (back.size() < length) {
        Bytes packet = stub.read_frame();
        ASSERT_FALSE(packet.empty());
        back.insert(back.end(), packet.begin(), packet.end());
        stub.write(slip_encode(words({uint32_t(back.size())})));
    }
    EXPECT_EQ(back, Bytes(data.begin(), data.begin() + length));
    EXPECT_EQ(stub.read_frame(), md5_of(back));

    // Region erase, checked by digest; a bad checksum is refused and the stub goes on.
    ASSERT_EQ(stub.command(0xD1, words({offset, 0x1000})).status, 0);
    EXPECT_EQ(stub.command(0x13, words({offset, 0x1000, 0, 0})).data, md5_of(Bytes(0x1000, 0xFF)));
    EXPECT_EQ(stub.command(0x11, data_block({1, 2}, 0), 0).status, 1);
    EXPECT_EQ(stub.command(0xD0, {}).status, 0);
    EXPECT_EQ(stub.command(0x13, words({offset, 0x100, 0, 0})).data, md5_of(Bytes(0x100, 0xFF)));
}

INSTANTIATE_TEST_SUITE_P(
    Cores, StubUnderQemu,
    testing::Values(Target{"riscv", "qemu-system-riscv32", {"-M", "virt", "-bios", "none"}},
                    Target{"xtensa", "qemu-system-xtensa", {"-M", "lx60-nommu", "-cpu", "lx106"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
