// The ELF reader: the entry point and the sections to place, from any file.
#include <sstream>
#include <string>

#include "brennix/images/elf_file.hpp"
#include "brennix/link/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream file(std::string(reinterpret_cast<const char*>(data), size), std::ios::binary);
    try {
        brennix::ELFFile elf("fuzz.elf", file);
        for (const auto& section : elf.sections) (void)section;
    } catch (const brennix::FatalError&) {
    }
    return 0;
}
