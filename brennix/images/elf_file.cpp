/*
 * Turns an ELF executable into an entry point and a list of memory segments. Both constructors end
 * in read_elf_file, which checks the fixed header and passes the place of the section table to
 * read_sections. That method loads the whole table, then the section names, then the bytes of each
 * section worth keeping. A failed check throws out of the constructor, so no half-read object is
 * left behind. The parsing stream is not kept: sha256 opens the path again.
 */
#include "brennix/images/elf_file.hpp"
#include "brennix/images/stream_io.hpp"
#include "brennix/link/errors.hpp"
#include "platform/output.hpp"

#include <fmt/printf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace brennix {

namespace {

std::ifstream open_elf(const std::string& name, std::string& reason) {
    // A failed open need not set errno, so a value left by an earlier call could pass for the
    // cause. Zero selects the general text instead.
    errno = 0;
    std::ifstream file(name, std::ios::binary);
    if (!file) reason = errno != 0 ? std::strerror(errno) : "the file cannot be opened";
    return file;
}

// True for well-formed UTF-8: no stray or missing continuation bytes, overlong
// forms, surrogates or values above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<uint8_t>(text[i]);
        size_t extra;
        uint32_t value;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            extra = 1;
            value = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            extra = 2;
            value = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            extra = 3;
            value = byte & 0x07;
        } else {
            // A continuation byte in the lead position (0x80 to 0xBF) or a byte from 0xF8 up ends
            // here.
            return false;
        }
        // The last continuation byte sits at i + extra, so this rejects a sequence cut off by the
        // end of the text before the loop can read past it.
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. For E2 82 AC the value goes 0x02, 0x82,
            // 0x20AC, and i then moves on by three.
            value = (value << 6) | (next & 0x3F);
        }
        // Indexed by extra: the smallest value that needs that many continuation bytes. C0 80
        // decodes to 0, below 0x80, so it is refused as overlong. Entry 0 is a filler, since ASCII
        // bytes never get this far.
        static constexpr uint32_t min_value[] = {0, 0x80, 0x800, 0x10000};
        if (value < min_value[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

ELFSection::ELFSection(std::string section_name, uint32_t addr_, std::vector<uint8_t> data_)
    : ImageSegment(addr_, std::move(data_)) {
    name = std::move(section_name);
}

ELFFile::ELFFile(std::string name_) : name(std::move(name_)) {
    std::string reason;
    std::ifstream f = open_elf(name, reason);
    if (!f) throw FatalError(fmt::sprintf("Failed to read a valid ELF header from %s: %s", name, reason));
    read_elf_file(f);
}

ELFFile::ELFFile(std::string name_, std::istream& f) : name(std::move(name_)) { read_elf_file(f); }

void ELFFile::read_elf_file(std::istream& f) {
    Bytes header = read_up_to(f, LEN_FILE_HEADER);
    if (header.size() < LEN_FILE_HEADER) {
        // bad() tells a real read error from a file that simply ends early, where the byte count
        // is the useful part of the message.
        std::string reason = f.bad() ? std::string("the file cannot be read")
                                     : fmt::sprintf("the file ends after %d bytes, an ELF header takes %d",
                                                    header.size(), LEN_FILE_HEADER);
        throw FatalError(fmt::sprintf("Failed to read a valid ELF header from %s: %s", name, reason));
    }
    static constexpr uint8_t magic[] = {0x7F, 'E', 'L', 'F'};
    if (!std::equal(std::begin(magic), std::end(magic), header.begin())) {
        throw FatalError(fmt::sprintf("%s has invalid ELF magic header", name));
    }
    // The furthest read below is two bytes at offset 50, ending at 52, so the length check above
    // covers every call.
    auto field = [&header](size_t offset, size_t width) {
        return static_cast<uint32_t>(read_le(&header[offset], width));
    };
    uint32_t machine = field(18, 2);
    if (machine != EM_XTENSA && machine != EM_RISCV) {
        throw FatalError(fmt::sprintf(
            "%s does not appear to be an Xtensa or an RISCV ELF file. e_machine=%04x", name, machine));
    }
    entrypoint = field(24, 4);
    uint32_t section_header_offs = field(32, 4);
    uint32_t section_header_entry_size = field(46, 2);
    uint32_t section_header_count = field(48, 2);
    uint32_t shstrndx = field(50, 2);
    // read_sections steps through the table in strides of LEN_SEC_HEADER, so any other entry size
    // would misplace every header after the first.
    if (section_header_entry_size != LEN_SEC_HEADER) {
        throw FatalError(fmt::sprintf("%s has unexpected section header entry size 0x%x (not 0x%x)", name,
                                      section_header_entry_size, LEN_SEC_HEADER));
    }
    if (section_header_count == 0) throw FatalError(fmt::sprintf("%s has 0 section headers", name));
    read_sections(f, section_header_offs, section_header_count, shstrndx);
}

void ELFFile::read_sections(std::istream& f, uint32_t section_header_offs, uint32_t section_header_count,
                            uint32_t shstrndx) {
    // The count comes from a 16-bit field, which limits the table to 65535 * 40 = 2621400 bytes.
    uint64_t len_bytes = uint64_t{section_header_count} * LEN_SEC_HEADER;
    Bytes table;
    if (seek_stream(f, section_header_offs)) table = read_up_to(f, len_bytes);
    // A failed seek and an offset at or beyond the end both leave the table empty and share this
    // message.
    if (table.empty()) {
        throw FatalError(fmt::sprintf("No section header found at offset %04x in ELF file.", section_header_offs));
    }
    if (table.size() < len_bytes) {
        throw FatalError(fmt::sprintf(
            "Only read 0x%x bytes from section header (expected 0x%x.) Truncated ELF file?", table.size(),
            len_bytes));
    }

    struct SectionHeader {
        uint32_t name_offs, type, addr, offset, size;
    };
    // All headers are decoded before any section is loaded, because the one for the name table can
    // stand anywhere among them.
    std::vector<SectionHeader> headers;
    for (uint32_t i = 0; i < section_header_count; ++i) {
        const uint8_t* entry = &table[size_t{i} * LEN_SEC_HEADER];
        auto word = [entry](size_t offset) { return static_cast<uint32_t>(read_le(entry + offset, 4)); };
        // Flags (offset 8) are not looked at.
        headers.push_back({word(0), word(4), word(12), word(16), word(20)});
    }

    // Must come before the indexing below, as shstrndx is taken straight from the file.
    if (shstrndx >= section_header_count) {
        throw FatalError(fmt::sprintf("ELF file has no STRTAB section at shstrndx %d", shstrndx));
    }
    const SectionHeader& strtab_header = headers[shstrndx];
    // A wrong type only warns; the bytes are still used as the name table.
    if (strtab_header.type != SEC_TYPE_STRTAB) {
        say_printf("WARNING: ELF file has incorrect STRTAB section type 0x%02x", strtab_header.type);
    }
    // A failed or short read is not reported here. It shows up in section_name, when a kept
    // section's name runs past what was read.
    Bytes string_table;
    if (seek_stream(f, strtab_header.offset)) string_table = read_up_to(f, strtab_header.size);

    for (const SectionHeader& header : headers) {
        // Sections such as .bss have no bytes in the file, and address 0 marks those not placed in
        // memory, such as debug data.
        if (header.type != SEC_TYPE_PROGBITS || header.addr == 0 || header.size == 0) continue;
        std::string section = section_name(string_table, header.name_offs);
        Bytes data;
        if (seek_stream(f, header.offset)) data = read_up_to(f, header.size);
        sections.emplace_back(std::move(section), header.addr, std::move(data));
    }
}

std::string ELFFile::section_name(const std::vector<uint8_t>& string_table, uint32_t name_offs) const {
    // Clamping keeps the iterator within the table: an offset beyond it starts at the end, finds
    // no zero byte and gets the error below. In a table holding a zero byte, ".text", a zero byte,
    // ".data" and a zero byte, offset 7 yields ".data".
    auto start = string_table.begin() + std::min<size_t>(name_offs, string_table.size());
    auto end = std::find(start, string_table.end(), uint8_t{0});
    if (end == string_table.end()) {
        throw FatalError(fmt::sprintf(
            "%s has a section name without a terminating zero byte at string table offset 0x%x", name, name_offs));
    }
    std::string text(start, end);
    if (!is_valid_utf8(text)) {
        throw FatalError(fmt::sprintf(
            "%s has a section name that is not valid UTF-8 at string table offset 0x%x", name, name_offs));
    }
    return text;
}

platform::Sha256Digest ELFFile::sha256() const {
    std::string reason;
    std::ifstream f = open_elf(name, reason);
    if (!f) throw FatalError(fmt::sprintf("Cannot read %s: %s", name, reason));
    platform::Sha256 digest;
    for (;;) {
        // Hashing in 64 KiB pieces keeps memory use flat whatever the file size.
        Bytes chunk = read_up_to(f, 64 * 1024);
        if (chunk.empty()) break;
        digest.update(chunk);
    }
    // An empty chunk can mean the end or a read error, so this check stands before finish() to
    // keep the digest of a partial file from being returned.
    if (f.bad()) throw FatalError(fmt::sprintf("Cannot read %s: read error", name));
    return digest.finish();
}

// The reference points into sections, so it lasts only as long as this object and until that
// vector changes.
const ELFSection& ELFFile::get_section(std::string_view section_name) const {
    for (const ELFSection& section : sections) {
        if (section.name == section_name) return section;
    }
    throw std::runtime_error(fmt::sprintf("No section %s in ELF file", std::string(section_name)));
}

}  // namespace brennix
