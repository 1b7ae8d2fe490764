// ELF executables built at test time from a few lines of C with the cross compilers
// that build the stubs, laid out by a small linker script at a chip's addresses.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace testimg {

// The program: an entry function first in IRAM, 256 zero bytes first in flash data
// (room for a digest), read-only data, initialised data, code in flash and in IRAM.
inline constexpr const char* FIXTURE_PROGRAM = R"(
__attribute__((section(".entry_text"))) void app_main(void) { for (;;) {} }
__attribute__((section(".rodata_desc"), used)) const unsigned char app_desc[256] = {0};
const char message[] = "hello from flash";
int counter = 7;
static char buffer[64];
void touch(void) { buffer[counter & 63] = message[counter & 15]; counter++; }
__attribute__((section(".iram1"))) void fast(void) { counter += 2; }
)";

struct ChipLayout {
    const char* chip;      // elf2image --chip value
    bool riscv;            // RISC-V (rv32imc) rather than Xtensa lx106
    uint32_t drom, irom, iram, dram;  // section addresses; drom 0: read-only data in DRAM (ESP8266)
};

inline std::string linker_script(const ChipLayout& layout) {
    std::ostringstream ld;
    ld << std::hex << "ENTRY(app_main)\nSECTIONS {\n";
    if (layout.drom) {
        ld << "  .flash.rodata 0x" << layout.drom << " : { *(.rodata_desc) *(.rodata .rodata.* .srodata .srodata.*) }\n";
        ld << "  .flash.text 0x" << layout.irom << " : { *(.literal .literal.* .text .text.*) }\n";
        ld << "  .iram0.text 0x" << layout.iram << " : { *(.entry_text) *(.iram1 .iram1.*) }\n";
        ld << "  .dram0.data 0x" << layout.dram << " : { *(.data .data.* .sdata .sdata.*) }\n";
    } else {
        ld << "  .irom0.text 0x" << layout.irom << " : { *(.literal .literal.* .text .text.*) }\n";
        ld << "  .text 0x" << layout.iram << " : { *(.entry_text) *(.iram1 .iram1.*) }\n";
        ld << "  .data 0x" << layout.dram << " : { *(.data .data.*) *(.rodata_desc) *(.rodata .rodata.*) }\n";
    }
    ld << "  .bss (NOLOAD) : { *(.bss .bss.* .sbss .sbss.* COMMON) }\n}\n";
    return ld.str();
}

inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

inline const char* compiler_for(const ChipLayout& layout) {
    return layout.riscv ? "riscv64-unknown-elf-gcc" : "xtensa-lx106-elf-gcc";
}

// Builds the program for `layout` into `dir`/`name`; absent when the compiler is not
// installed (the caller skips). A failing build fails the test.
inline std::optional<std::string> build_fixture_elf(const ChipLayout& layout, const std::filesystem::path& dir,
                                                    const std::string& name) {
    const char* compiler = compiler_for(layout);
    if (!on_path(compiler)) return std::nullopt;
    std::filesystem::path source = dir / "app.c", script = dir / (name + ".ld"), elf = dir / name;
    std::ofstream(source) << FIXTURE_PROGRAM;
    std::ofstream(script) << linker_script(layout);
    std::string flags = layout.riscv ? "-march=rv32imc -mabi=ilp32" : "-mtext-section-literals -mlongcalls";
    std::string command = std::string(compiler) + " " + flags +
                          " -Os -nostdlib -ffreestanding -fno-asynchronous-unwind-tables -Wl,--build-id=none"
                          " -Wl,-T,'" + script.string() + "' '" + source.string() + "' -o '" + elf.string() + "'";
    int status = std::system(command.c_str());
    if (status != 0 || !std::filesystem::exists(elf)) {
        ADD_FAILURE() << "cross build failed: " << command;
        return std::nullopt;
    }
    return elf.string();
}

}  // namespace testimg
