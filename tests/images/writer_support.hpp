// Helpers for the image writer tests: a scratch directory, whole-file reads and a
// builder of ELF files byte by byte.
#pragma once

#include "image_builder.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testimg {

// A fresh directory, removed with everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-images-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }
    // Names of every entry in the directory, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path path_;
};

inline Bytes read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t le32(const Bytes& bytes, size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 | uint32_t{bytes[offset + 3]} << 24;
}

// A 32-bit little-endian ELF file: the header, the section contents and the section
// header table, in that order. Every field can be overridden to break the file.
struct ElfBytes {
    struct Section {
        std::string name;
        uint32_t type = 1;
        uint32_t addr = 0;
        Bytes data;
        // Overrides of the header fields; absent ones follow from the layout.
        std::optional<uint32_t> size;
        std::optional<uint32_t> offset;
        std::optional<uint32_t> name_offs;
    };

    uint16_t machine = 0x5E;
    uint32_t entry = 0x40080000;
    std::optional<uint32_t> shoff;
    uint16_t shentsize = 40;
    std::optional<uint16_t> shnum;
    std::optional<uint16_t> shstrndx;
    uint32_t strtab_type = 3;
    std::array<uint8_t, 4> magic = {0x7F, 'E', 'L', 'F'};
    std::vector<Section> sections;  // after the null section, before the string table

    ElfBytes& section(std::string name, uint32_t addr, Bytes data, uint32_t type = 1) {
        sections.push_back({std::move(name), type, addr, std::move(data), {}, {}, {}});
        return *this;
    }

    // The section-name string table: "\0" then each name and ".shstrtab", zero-terminated.
    Bytes string_table(std::vector<uint32_t>& name_offsets) const {
        Bytes table{0};
        for (const Section& s : sections) {
            name_offsets.push_back(static_cast<uint32_t>(table.size()));
            table.insert(table.end(), s.name.begin(), s.name.end());
            table.push_back(0);
        }
        name_offsets.push_back(static_cast<uint32_t>(table.size()));
        std::string own = ".shstrtab";
        table.insert(table.end(), own.begin(), own.end());
        table.push_back(0);
        return table;
    }

    Bytes build() const {
        std::vector<uint32_t> name_offsets;
        Bytes strings = string_table(name_offsets);
        ImageBytes body;  // contents after the 52-byte header
        std::vector<uint32_t> offsets;
        for (const Section& s : sections) {
            offsets.push_back(52 + static_cast<uint32_t>(body.bytes.size()));
            body.raw(s.data);
        }
        uint32_t strings_offset = 52 + static_cast<uint32_t>(body.bytes.size());
        body.raw(strings);
        while (body.bytes.size() % 4) body.byte(0);
        uint32_t table_offset = 52 + static_cast<uint32_t>(body.bytes.size());

        ImageBytes table;
        table.raw(Bytes(40, 0));  // the null section
        for (size_t i = 0; i < sections.size(); ++i) {
            const Section& s = sections[i];
            table.u32(s.name_offs.value_or(name_offsets[i])).u32(s.type).u32(0x2).u32(s.addr);
            table.u32(s.offset.value_or(offsets[i])).u32(s.size.value_or(static_cast<uint32_t>(s.data.size())));
            table.raw(Bytes(16, 0));
        }
        table.u32(name_offsets.back()).u32(strtab_type).u32(0).u32(0).u32(strings_offset);
        table.u32(static_cast<uint32_t>(strings.size())).raw(Bytes(16, 0));

        auto count = static_cast<uint16_t>(sections.size() + 2);
        ImageBytes file;
        file.raw(Bytes(magic.begin(), magic.end())).byte(1).byte(1).byte(1);  // 32-bit, little-endian, v1
        file.bytes.resize(16, 0);
        file.u16(2).u16(machine).u32(1).u32(entry).u32(0).u32(shoff.value_or(table_offset)).u32(0);
        file.u16(52).u16(32).u16(0).u16(shentsize).u16(shnum.value_or(count)).u16(shstrndx.value_or(count - 1));
        file.raw(body.bytes).raw(table.bytes);
        return file.bytes;
    }
};

}  // namespace testimg
