// Release packages built at test time with the tools people make them with: Python's
// zipfile module and Info-ZIP's zip.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "qvflasherXXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
    TempDir(const TempDir&) = delete;
};

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// InfoZipStreamed: zip writing to a pipe, so that sizes and checksums follow each member's
// data in a data descriptor.
enum class ZipTool { PythonDeflated, InfoZipDeflated, InfoZipStored, InfoZipStreamed, LibzipInMemory };

using Members = std::vector<std::pair<std::string, std::string>>;

// A firmware image header (magic, segment count, mode, size/frequency) and some payload.
inline std::string image(uint8_t magic, uint8_t mode, uint8_t size_freq, size_t payload = 64) {
    std::string s = {static_cast<char>(magic), 3, static_cast<char>(mode), static_cast<char>(size_freq)};
    for (size_t i = 0; i < payload; ++i) s.push_back(static_cast<char>(i * 7));
    return s;
}

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A deflated archive made in memory with libzip (quick: no process to start).
inline std::string zip_in_memory(const Members& members) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    for (const auto& [name, content] : members) {
        zip_source_t* member = zip_source_buffer(archive, content.data(), content.size(), 0);
        zip_file_add(archive, name.c_str(), member, ZIP_FL_ENC_UTF_8);
    }
    EXPECT_EQ(zip_close(archive), 0);
    std::string out;
    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    out.resize(static_cast<size_t>(zip_source_tell(buffer)));
    zip_source_seek(buffer, 0, SEEK_SET);
    zip_source_read(buffer, out.data(), out.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return out;
}

// Writes `members` into a fresh ZIP archive made by `tool` and returns the archive's path.
inline fs::path build_package(const TempDir& dir, const std::string& zip_name, const Members& members,
                              ZipTool tool = ZipTool::PythonDeflated) {
    fs::path src = dir.path / (zip_name + ".src");
    fs::path out = dir.path / zip_name;
    if (tool == ZipTool::LibzipInMemory) {
        write_file(out, zip_in_memory(members));
        return out;
    }
    std::string names;
    for (const auto& [name, content] : members) {
        write_file(src / name, content);
        names += " " + shell_quote(name);
    }
    std::string cmd;
    if (tool == ZipTool::PythonDeflated) {
        cmd = "cd " + shell_quote(src.string()) +
              " && python3 -c 'import sys, zipfile\n"
              "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
              "    [z.write(n, n) for n in sys.argv[2:]]' " +
              shell_quote(out.string()) + names;
    } else if (tool == ZipTool::InfoZipStreamed) {
        cmd = "cd " + shell_quote(src.string()) + " && zip -q -X - " + names.substr(1) + " | cat > " +
              shell_quote(out.string());
    } else {
        cmd = "cd " + shell_quote(src.string()) + " && zip -q -X " + (tool == ZipTool::InfoZipStored ? "-0 " : "-9 ") +
              shell_quote(out.string()) + names;
    }
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
}

}  // namespace qvtest
