#include "platform/zip.hpp"

#include <zip.h>

#include <algorithm>
#include <unordered_map>

namespace platform {
namespace {

std::string libzip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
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
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(state_->data.data(), state_->data.size(), 0, &error);
    if (!source) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ZipError(text);
    }
    // Without the strict consistency check: archives written to a pipe (sizes only in data
    // descriptors) and archives with a name twice are read as the common tools read them.
    // Each member's data is still checked against its directory entry when it is read.
    state_->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!state_->archive) {
        int code = zip_error_code_zip(&error);
        std::string text = code == ZIP_ER_NOZIP ? "File is not a zip file" : zip_error_strerror(&error);
        zip_error_fini(&error);
        zip_source_free(source);
        throw ZipError(text);
    }
    zip_error_fini(&error);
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
    if (it == state_->last_index.end()) throw ZipError("There is no item named '" + name + "' in the archive");
    return static_cast<int64_t>(it->second);
}

uint64_t ZipArchive::size(const std::string& name) const {
    auto index = static_cast<zip_uint64_t>(locate(name));
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(state_->archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
        throw ZipError("Cannot read '" + name + "' from the archive: " +
                       libzip_error_text(zip_error_code_zip(zip_get_error(state_->archive))));
    }
    return stat.size;
}

std::vector<uint8_t> ZipArchive::read(const std::string& name) const {
    const uint64_t expected = size(name);
    auto index = static_cast<zip_uint64_t>(locate(name));
    zip_file_t* file = zip_fopen_index(state_->archive, index, 0);
    if (!file) {
        throw ZipError("Cannot read '" + name + "' from the archive: " +
                       libzip_error_text(zip_error_code_zip(zip_get_error(state_->archive))));
    }
    auto fail = [&](const std::string& text) {
        zip_fclose(file);
        return ZipError("Cannot read '" + name + "' from the archive: " + text);
    };
    // The directory's size is the bound: never more than that is held, and data that
    // unpacks to more or less is refused.
    std::vector<uint8_t> out(static_cast<size_t>(expected));
    uint64_t got = 0;
    for (;;) {
        uint8_t probe;
        uint8_t* at = got < expected ? out.data() + got : &probe;
        zip_uint64_t room = got < expected ? std::min<uint64_t>(expected - got, 1u << 20) : 1;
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
