// The Xtensa decoder against the cross toolchain's disassembler (xtensa-lx106-elf-objdump):
// on the committed stub images and on generated encodings, instruction lengths and names
// must agree, and what the disassembler does not know must decode as illegal on the lx106.
// The windowed cores' own instructions, which that disassembler does not know, are checked
// against encodings taken from the instruction set's formats.
#include <gtest/gtest.h>

#include <random>

#include "brennix/stubs/stub_images.hpp"
#include "xtensa_test_support.hpp"

using sim::cpu::XtensaConfig;
using sim::cpu::XtensaOp;
using sim::cpu::xtensa_decode;
using sim::cpu::xtensa_op_name;
using xtest::Bytes;

namespace {

std::optional<std::string> objdump() { return xtest::find_program("xtensa-lx106-elf-objdump"); }

uint32_t word_at(const Bytes& code, size_t at) {
    uint32_t w = 0;
    for (size_t i = 0; i < 3 && at + i < code.size(); ++i) w |= uint32_t{code[at + i]} << (8 * i);
    return w;
}

// The disassembler names an opcode it cannot decode "excw" (the real EXCW is 80 20 00) or
// shows a lone byte.
bool unknown_to_disassembler(const xtest::Disassembled& d) {
    return d.mnemonic.rfind(".byte", 0) == 0 || (d.mnemonic == "excw" && d.hex != "802000");
}

std::string base_name(const std::string& mnemonic) {
    for (const char* prefix : {"rsr.", "wsr.", "xsr."})
        if (mnemonic.rfind(prefix, 0) == 0) return mnemonic.substr(0, 3);
    return mnemonic;
}

// Compares every instruction the disassembler starts in `code`; returns how many.
size_t compare_with_disassembler(const std::string& tool, const Bytes& code, uint32_t base) {
    auto listing = xtest::disassemble(tool, code, base);
    const XtensaConfig lx106 = XtensaConfig::lx106();
    size_t compared = 0;
    for (const auto& [addr, d] : listing) {
        size_t at = addr - base;
        auto insn = xtensa_decode(word_at(code, at), lx106);
        ++compared;
        if (unknown_to_disassembler(d)) {
            EXPECT_EQ(insn.op, XtensaOp::ILLEGAL)
                << d.hex << " at 0x" << std::hex << addr << ": disassembler knows no instruction, model says "
                << xtensa_op_name(insn.op);
            continue;
        }
        EXPECT_EQ(xtensa_op_name(insn.op), base_name(d.mnemonic)) << d.hex << " at 0x" << std::hex << addr;
        EXPECT_EQ(insn.length, d.length) << d.hex << " (" << d.mnemonic << ") at 0x" << std::hex << addr;
    }
    return compared;
}

struct ImageCase {
    const char* name;
    brennix::StubFamily family;
};

class DecoderOnStubImage : public testing::TestWithParam<ImageCase> {};

TEST_P(DecoderOnStubImage, AgreesWithDisassembler) {
    auto tool = objdump();
    if (!tool) GTEST_SKIP() << "xtensa-lx106-elf-objdump is not installed (binutils-xtensa-lx106)";
    const auto& image = brennix::stub_image(GetParam().family);
    size_t compared = compare_with_disassembler(*tool, image.text, image.text_start);
    EXPECT_GT(compared, image.text.size() / 4);
}

INSTANTIATE_TEST_SUITE_P(Images, DecoderOnStubImage,
                         testing::Values(ImageCase{"esp8266", brennix::StubFamily::ESP8266},
                                         ImageCase{"esp32", brennix::StubFamily::ESP32},
                                         ImageCase{"esp32s2", brennix::StubFamily::ESP32S2},
                                         ImageCase{"esp32s3", brennix::StubFamily::ESP32S3BETA2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every combination of the opcode fields of the first major opcode (with a spread of the
// remaining field), random operands under the other 24-bit opcodes, every 16-bit
// encoding, and every special register number under RSR, WSR and XSR.
TEST(Decoder, AgreesWithDisassemblerOnGeneratedEncodings) {
    auto tool = objdump();
    if (!tool) GTEST_SKIP() << "xtensa-lx106-elf-objdump is not installed (binutils-xtensa-lx106)";
    std::mt19937 rng(11);
    Bytes wide;
    auto put3 = [&wide](uint32_t w) {
        for (int i = 0; i < 3; ++i) wide.push_back(static_cast<uint8_t>(w >> (8 * i)));
    };
    for (uint32_t op1 = 0; op1 < 16; ++op1)
        for (uint32_t op2 = 0; op2 < 16; ++op2)
            for (uint32_t r = 0; r < 16; ++r)
                for (uint32_t s : {0u, 1u, 2u, 4u, 5u, 15u})
                    for (uint32_t t = 0; t < 16; ++t) put3(op2 << 20 | op1 << 16 | r << 12 | s << 8 | t << 4);
    for (uint32_t op0 = 1; op0 < 8; ++op0)
        for (uint32_t fields = 0; fields < 0x1000; ++fields) put3((rng() & 0xFF) << 16 | fields << 4 | op0);
    for (uint32_t op2 : {0u, 1u})
        for (uint32_t sr = 0; sr < 256; ++sr) put3(op2 << 20 | 3u << 16 | sr << 8 | 2u << 4);
    for (uint32_t sr = 0; sr < 256; ++sr) put3(6u << 20 | 1u << 16 | sr << 8 | 2u << 4);
    size_t compared = compare_with_disassembler(*tool, wide, 0);
    EXPECT_GT(compared, wide.size() / 3 * 9 / 10);

    Bytes narrow;
    for (uint32_t op0 = 8; op0 < 16; ++op0)
        for (uint32_t fields = 0; fields < 0x1000; ++fields) {
            uint32_t w = fields << 4 | op0;
            narrow.push_back(static_cast<uint8_t>(w));
            narrow.push_back(static_cast<uint8_t>(w >> 8));
        }
    compared = compare_with_disassembler(*tool, narrow, 0);
    EXPECT_GT(compared, narrow.size() / 2 * 7 / 10);
}

// Instructions of the windowed cores, encoded from the instruction formats; the lx106 has
// none of them and must refuse them.
struct WindowedCase {
    Bytes bytes;
    const char* name;
    bool on_esp32s2;  // LX7 without zero-overhead loops
};

TEST(Decoder, WindowedCoreInstructionsByTable) {
    const std::vector<WindowedCase> cases = {
        {{0x36, 0x41, 0x00}, "entry", true},    // entry a1, 32
        {{0x90, 0x00, 0x00}, "retw", true},
        {{0x1d, 0xf0}, "retw.n", true},
        {{0xd0, 0x02, 0x00}, "callx4", true},   // callx4 a2
        {{0xe0, 0x02, 0x00}, "callx8", true},
        {{0xf0, 0x02, 0x00}, "callx12", true},
        {{0x15, 0x00, 0x00}, "call4", true},
        {{0x25, 0x00, 0x00}, "call8", true},
        {{0x35, 0x00, 0x00}, "call12", true},
        {{0x20, 0x48, 0x03}, "rsr", true},      // rsr a2, windowbase
        {{0x30, 0x49, 0x13}, "wsr", true},      // wsr a3, windowstart
        {{0x20, 0x48, 0x61}, "xsr", true},      // xsr a2, windowbase
        {{0x10, 0x12, 0x00}, "movsp", true},    // movsp a1, a2
        {{0x10, 0x80, 0x40}, "rotw", true},     // rotw 1
        {{0x20, 0xc3, 0x09}, "l32e", true},     // l32e a2, a3, -16
        {{0x20, 0xc3, 0x49}, "s32e", true},
        {{0x40, 0x23, 0xc2}, "quou", true},
        {{0x40, 0x23, 0xd2}, "quos", true},
        {{0x40, 0x23, 0xe2}, "remu", true},
        {{0x40, 0x23, 0xf2}, "rems", true},
        {{0x40, 0x23, 0xa2}, "muluh", true},
        {{0x40, 0x23, 0xb2}, "mulsh", true},
        {{0x00, 0x23, 0x23}, "sext", true},     // sext a2, a3, 7
        {{0x00, 0x23, 0x33}, "clamps", true},
        {{0x40, 0x23, 0x43}, "min", true},
        {{0x40, 0x23, 0x53}, "max", true},
        {{0x40, 0x23, 0x63}, "minu", true},
        {{0x40, 0x23, 0x73}, "maxu", true},
        {{0x22, 0xe3, 0x00}, "s32c1i", true},
        {{0x76, 0x82, 0x10}, "loop", false},    // loop a2, .+20
        {{0x76, 0x92, 0x10}, "loopnez", false},
        {{0x76, 0xa2, 0x10}, "loopgtz", false},
        {{0x00, 0x34, 0x00}, "rfwo", true},
        {{0x00, 0x35, 0x00}, "rfwu", true},
    };
    for (const auto& c : cases) {
        uint32_t w = word_at(c.bytes, 0);
        auto esp32 = xtensa_decode(w, XtensaConfig::esp32());
        EXPECT_STREQ(xtensa_op_name(esp32.op), c.name);
        EXPECT_EQ(esp32.length, c.bytes.size()) << c.name;
        auto s2 = xtensa_decode(w, XtensaConfig::esp32s2());
        EXPECT_EQ(s2.op == esp32.op, c.on_esp32s2) << c.name << " on the ESP32-S2";
        EXPECT_EQ(xtensa_decode(w, XtensaConfig::lx106()).op, XtensaOp::ILLEGAL) << c.name << " on the lx106";
    }
}

// Operands the decoder works out: branch and call offsets, the B4CONST tables, shifts.
struct OperandCase {
    Bytes bytes;
    const char* name;
    int32_t imm;
};

TEST(Decoder, OperandsByTable) {
    const std::vector<OperandCase> cases = {
        {{0x36, 0x81, 0x01}, "entry", 192},       // entry a1, 192
        {{0x25, 0x00, 0x00}, "call8", 4},         // target (pc & ~3) + 4
        {{0xe5, 0xff, 0xff}, "call8", 0},         // offset -1 word
        {{0xc6, 0xff, 0xff}, "j", 3},             // j . + 3 (offset -1)
        {{0x26, 0x02, 0xfe}, "beqi", 2},          // beqi a2, -1, . + 2 (offset -2)
        {{0xb6, 0x02, 0x05}, "bltui", 9},         // bltui a2, 32768
        {{0x8c, 0x02}, "beqz.n", 4},
        {{0xfc, 0xf2}, "bnez.n", 67},
        {{0x0c, 0xf2}, "movi.n", 15},
        {{0x6c, 0x02}, "movi.n", -32},
        {{0x5c, 0xf2}, "movi.n", 95},
        {{0x0b, 0x22}, "addi.n", -1},
        {{0x22, 0xa8, 0x00}, "movi", -2048},
        {{0x22, 0xd2, 0x80}, "addmi", -32768},
        {{0x30, 0x23, 0x01}, "slli", 29},         // slli a2, a3, 29
        {{0x40, 0x31, 0x31}, "srai", 17},
        {{0x40, 0x8e, 0x35}, "extui", 0x41E},     // shift 30, 4 bits
        {{0x01, 0xff, 0xff}, "l32r", -4},
        {{0x01, 0x00, 0x00}, "l32r", -0x40000},
    };
    for (const auto& c : cases) {
        auto d = xtensa_decode(word_at(c.bytes, 0), XtensaConfig::esp32());
        EXPECT_STREQ(xtensa_op_name(d.op), c.name);
        EXPECT_EQ(d.imm, c.imm) << c.name;
    }
}

}  // namespace
