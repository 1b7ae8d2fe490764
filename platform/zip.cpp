#include "platform/zip.hpp"

#include <zip.h>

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
    state_->archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!state_->archive) {
        int code = zip_error_code_zip(&error);
        std::string text = code == ZIP_ER_NOZIP ? "File is not a zip file" : zip_error_strerror(&error);
        zip_error_fini(&error);
        zip_source_free(source);
        throw ZipError(text);
    }
    zip_error_fini(&error);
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
    return zip_name_locate(state_->archive, name.c_str(), 0) >= 0;
}

std::vector<uint8_t> ZipArchive::read(const std::string& name) const {
    if (!state_->archive) throw ZipError("Attempt to use a closed ZIP archive");
    zip_int64_t index = zip_name_locate(state_->archive, name.c_str(), 0);
    if (index < 0) throw ZipError("There is no item named '" + name + "' in the archive");
    zip_file_t* file = zip_fopen_index(state_->archive, static_cast<zip_uint64_t>(index), 0);
    if (!file) {
        throw ZipError("Cannot read '" + name + "' from the archive: " +
                       libzip_error_text(zip_error_code_zip(zip_get_error(state_->archive))));
    }
    std::vector<uint8_t> out;
    uint8_t buffer[65536];
    for (;;) {
        zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
        if (n < 0) {
            std::string text = zip_file_strerror(file);
            zip_fclose(file);
            throw ZipError("Cannot read '" + name + "' from the archive: " + text);
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    zip_fclose(file);
    return out;
}

}  // namespace platform
