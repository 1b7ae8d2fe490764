// A minimal reader of 32-bit little-endian ELF executables for Xtensa and RISC-V:
// just the entry point and the sections that the loader has to place in memory.
#pragma once

#include "brennix/images/image_segment.hpp"
#include "platform/digest.hpp"

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace brennix {

// A section of an ELF file as an image segment; its text form starts with its name.
class ELFSection : public ImageSegment {
public:
    ELFSection(std::string section_name, uint32_t addr, std::vector<uint8_t> data);
};

class ELFFile {
public:
    static constexpr uint32_t SEC_TYPE_PROGBITS = 1;
    static constexpr uint32_t SEC_TYPE_STRTAB = 3;
    static constexpr uint32_t LEN_SEC_HEADER = 40;
    static constexpr uint32_t LEN_FILE_HEADER = 52;
    static constexpr uint16_t EM_XTENSA = 0x5E;
    static constexpr uint16_t EM_RISCV = 0xF3;

    // Reads the named file; every failure to make sense of it is a FatalError.
    explicit ELFFile(std::string name);
    // Reads the ELF data of an open stream (for example bytes already in memory);
    // `name` is used in messages and by sha256().
    ELFFile(std::string name, std::istream& f);

    // The SHA-256 of the whole file, read again from disk.
    platform::Sha256Digest sha256() const;
    // The first kept section with this name; a plain std::runtime_error when none has it.
    const ELFSection& get_section(std::string_view section_name) const;

    std::string name;
    uint32_t entrypoint = 0;
    // Program-bits sections with an address and a size, in section-table order.
    std::vector<ELFSection> sections;

private:
    void read_elf_file(std::istream& f);
    void read_sections(std::istream& f, uint32_t section_header_offs, uint32_t section_header_count,
                       uint32_t shstrndx);
    std::string section_name(const std::vector<uint8_t>& string_table, uint32_t name_offs) const;
};

}  // namespace brennix
