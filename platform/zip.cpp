#include "platform/zip.hpp"

#include <zip.h>

#include <algorithm>
#include <unordered_map>

#include "platform/visible_text.hpp"

namespace platform {
namespace {

std::string libzip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// How many bytes stand in front of the archive: its end record says where its central
// directory starts, counted from the archive's own start, and the directory in fact ends
// where the end record begins. 0 when there are none or the end record cannot be found.
size_t leading_bytes(const std::vector<uint8_t>& data) {
    constexpr size_t END_RECORD = 22;
    if (data.size() < END_RECORD) return 0;
    // The end record closes the file, followed only by its comment (at most 65535 bytes).
    const size_t lowest = data.size() > END_RECORD + 0xFFFF ? data.size() - END_RECORD - 0xFFFF : 0;
    for (size_t at = data.size() - END_RECORD + 1; at-- > lowest;) {
        const uint8_t* record = data.data() + at;
        if (le32(record) != 0x06054b50 || at + END_RECORD + le16(record + 20) != data.size()) continue;
        const uint64_t directory_size = le32(record + 12);
        const uint64_t directory_offset = le32(record + 16);
        if (directory_offset == 0xFFFFFFFF || directory_size > at) return 0;  // ZIP64: left to libzip
        const uint64_t directory_start = at - directory_size;
        return directory_start > directory_offset ? static_cast<size_t>(directory_start - directory_offset) : 0;
    }
    return 0;
}

zip_t* open_buffer(const std::vector<uint8_t>& data, size_t skip, int& code, std::string& text) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data.data() + skip, data.size() - skip, 0, &error);
    if (!source) {
        code = zip_error_code_zip(&error);
        text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return nullptr;
    }
    // Without the strict consistency check: archives written to a pipe (sizes only in data
    // descriptors) and archives with a name twice are read as the common tools read them.
    // Each member's data is still checked against its directory entry when it is read.
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        code = zip_error_code_zip(&error);
        text = code == ZIP_ER_NOZIP ? "File is not a zip file" : zip_error_strerror(&error);
        zip_source_free(source);
    }
    zip_error_fini(&error);
    return archive;
}

}  // namespace

struct ZipArchive::State {
    std::vector<uint8_t> data;
    zip_t* archive = nullptr;
    std::unordered_map<std::string, zip_uint64_t> last_index;  // by member name
};

ZipArchive::ZipArchive(std::vector<uint8_t> data) : state_(std::make_unique<State>()) {
    state_->data = std::move(data);
    // libzip accepts an empty buffer as an empty archive; a package is never empty.
    if (state_->data.empty()) throw ZipError("File is not a zip file");
    int code = 0;
    std::string text;
    state_->archive = open_buffer(state_->data, 0, code, text);
    // An empty archive read from a buffer that holds more than an end record: the end
    // record found may be a stray copy inside a prefix (a self-extracting program).
    const bool empty_found = state_->archive && zip_get_num_entries(state_->archive, 0) == 0 && state_->data.size() > 22;
    if ((!state_->archive && (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS)) || empty_found) {
        // The offsets do not fit: perhaps the archive stands behind other bytes.
        if (size_t skip = leading_bytes(state_->data)) {
            int again = 0;
            std::string ignored;
            if (zip_t* behind = open_buffer(state_->data, skip, again, ignored)) {
                if (state_->archive) zip_discard(state_->archive);
                state_->archive = behind;
            }
        }
    }
    if (!state_->archive) throw ZipError(text);
    zip_int64_t count = zip_get_num_entries(state_->archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(state_->archive, static_cast<zip_uint64_t>(i), 0);
        if (name) state_->last_index[name] = static_cast<zip_uint64_t>(i);
    }
}

ZipArchive::~ZipArchive() { close(); }

void ZipArchive::close() {
    if (state_ && state_->archive) {
        zip_discard(state_->archive);
        state_->archive = nullptr;
    }
}

std::vector<std::string> ZipArchive::names() const {
    std::vector<std::string> out;
    if (!state_->archive) throw ZipError("Attempt to use a closed ZIP archive");
    zip_int64_t count = zip_get_num_entries(state_->archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(state_->archive, static_cast<zip_uint64_t>(i), 0);
        if (name) out.emplace_back(name);
    }
    return out;
}

bool ZipArchive::contains(const std::string& name) const {
    if (!state_->archive) throw ZipError("Attempt to use a closed ZIP archive");
    return state_->last_index.count(name) > 0;
}

int64_t ZipArchive::locate(const std::string& name) const {
    if (!state_->archive) throw ZipError("Attempt to use a closed ZIP archive");
    auto it = state_->last_index.find(name);
    if (it == state_->last_index.end()) {
        throw ZipError("There is no item named '" + visible_text(name) + "' in the archive");
    }
    return static_cast<int64_t>(it->second);
}

uint64_t ZipArchive::size(const std::string& name) const {
    auto index = static_cast<zip_uint64_t>(locate(name));
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(state_->archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
        throw ZipError("Cannot read '" + visible_text(name) + "' from the archive: " +
                       libzip_error_text(zip_error_code_zip(zip_get_error(state_->archive))));
    }
    return stat.size;
}

std::vector<uint8_t> ZipArchive::read(const std::string& name) const {
    const uint64_t expected = size(name);
    auto index = static_cast<zip_uint64_t>(locate(name));
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(state_->archive, index, 0, &stat) == 0) {
        if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
            throw ZipUnsupported(visible_text(name) + " is encrypted");
        if ((stat.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(stat.comp_method, 0)) {
            throw ZipUnsupported(visible_text(name) + " uses compression method " + std::to_string(stat.comp_method) +
                                 ", which is not supported");
        }
    }
    zip_file_t* file = zip_fopen_index(state_->archive, index, 0);
    if (!file) {
        throw ZipError("Cannot read '" + visible_text(name) + "' from the archive: " +
                       libzip_error_text(zip_error_code_zip(zip_get_error(state_->archive))));
    }
    auto fail = [&](const std::string& text) {
        zip_fclose(file);
        return ZipError("Cannot read '" + visible_text(name) + "' from the archive: " + text);
    };
    // The directory's size is the bound: never more than that is held, and data that
    // unpacks to more or less is refused. The buffer grows with the data that arrives, so that
    // a directory that states megabytes for a few bytes costs no more than those bytes.
    constexpr uint64_t FIRST_PIECE = 64u << 10;
    std::vector<uint8_t> out(static_cast<size_t>(std::min(expected, FIRST_PIECE)));
    uint64_t got = 0;
    for (;;) {
        if (got == out.size() && got < expected)
            out.resize(static_cast<size_t>(std::min(expected, std::max(2 * got, FIRST_PIECE))));
        uint8_t probe;
        uint8_t* at = got < expected ? out.data() + got : &probe;
        zip_uint64_t room = got < expected ? std::min<uint64_t>(out.size() - got, 1u << 20) : 1;
        zip_int64_t n = zip_fread(file, at, room);
        if (n < 0) throw fail(zip_file_strerror(file));
        if (n == 0) break;
        if (got >= expected) throw fail("its data is longer than the archive's directory states");
        got += static_cast<uint64_t>(n);
    }
    if (got != expected) throw fail("its data is shorter than the archive's directory states");
    zip_fclose(file);
    return out;
}

}  // namespace platform
