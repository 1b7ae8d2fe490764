// Decodes the stored stub images (stub_images_data.cpp, written by scripts/build-stubs.sh):
// base64 after one line break, then zlib, then the record text of six key = value lines.
#include "brennix/stubs/stub_images.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "platform/codec.hpp"

namespace brennix {
namespace stub_store {
extern const char* const ESP8266_STUB;
extern const char* const ESP32_STUB;
extern const char* const ESP32S2_STUB;
extern const char* const ESP32S3BETA2_STUB;
extern const char* const ESP32C3_STUB;
}  // namespace stub_store

namespace {

[[noreturn]] void corrupt(const std::string& why) {
    throw std::runtime_error("corrupt stored stub image: " + why);
}

// Gives 0 to 15 for a digit in either case. corrupt() is [[noreturn]], so no return value is
// needed after it.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    corrupt("bad hex escape");
}

// A quoted literal with \xNN, \\ and \" escapes.
std::vector<uint8_t> parse_bytes(std::string_view v) {
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') corrupt("byte string not quoted");
    v = v.substr(1, v.size() - 2);
    std::vector<uint8_t> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] != '\\') {
            out.push_back(static_cast<uint8_t>(v[i]));
            continue;
        }
        if (++i >= v.size()) corrupt("escape at end");
        if (v[i] == 'x') {
            // i stands on the x, so the digits at i + 1 and i + 2 must both lie inside the text.
            // For \x4f the byte is 4 * 16 + 15 = 79.
            if (i + 2 >= v.size()) corrupt("short hex escape");
            out.push_back(static_cast<uint8_t>(hex_digit(v[i + 1]) * 16 + hex_digit(v[i + 2])));
            i += 2;
        } else if (v[i] == '\\' || v[i] == '"') {
            out.push_back(static_cast<uint8_t>(v[i]));
        } else {
            corrupt("unknown escape");
        }
    }
    return out;
}

uint32_t parse_address(std::string_view v) {
    // Ten decimal digits at most keep n far inside 64 bits, so the loop cannot wrap. Ten digits
    // can still exceed 32 bits, as 4294967296 does, hence the range check after the loop.
    if (v.empty() || v.size() > 10) corrupt("bad address");
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') corrupt("bad address");
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > 0xFFFFFFFFu) corrupt("address out of range");
    return static_cast<uint32_t>(n);
}

StubImage decode(const char* stored) {
    std::string_view text(stored);
    if (text.empty() || text.front() != '\n') corrupt("missing leading line break");
    auto packed = platform::base64_decode(text.substr(1));
    auto raw = platform::zlib_decompress(packed);
    // record and the views cut from it point into raw, which has to stay alive until the last
    // value is parsed.
    std::string_view record(reinterpret_cast<const char*>(raw.data()), raw.size());

    static constexpr std::array<std::string_view, 6> keys{"text",       "text_start", "entry",
                                                          "data",       "data_start", "ram_end"};
    StubImage image;
    // The keys must come one per line in exactly this order, and the last line needs its line
    // break too.
    for (std::string_view key : keys) {
        size_t eol = record.find('\n');
        if (eol == std::string_view::npos) corrupt("record ends early");
        std::string_view line = record.substr(0, eol);
        record.remove_prefix(eol + 1);
        // substr stops at the end of a short line, so a truncated key fails here before the value
        // is cut out. The " = " also tells text from text_start. For "entry = 4096" eight
        // characters are compared and "4096" remains.
        if (line.substr(0, key.size() + 3) != std::string(key) + " = ") corrupt("expected " + std::string(key));
        std::string_view value = line.substr(key.size() + 3);
        if (key == "text") image.text = parse_bytes(value);
        else if (key == "text_start") image.text_start = parse_address(value);
        else if (key == "entry") image.entry = parse_address(value);
        else if (key == "data") image.data = parse_bytes(value);
        else if (key == "data_start") image.data_start = parse_address(value);
        else image.ram_end = parse_address(value);
    }
    if (!record.empty()) corrupt("trailing text");
    return image;
}

const std::array<StubImage, 5>& all_images() {
    // The order must follow the enumerators of StubFamily, because stub_image() uses the
    // enumerator's number as the index. The static is built on the first call and later calls
    // return the same array.
    static const std::array<StubImage, 5> images{
        decode(stub_store::ESP8266_STUB), decode(stub_store::ESP32_STUB), decode(stub_store::ESP32S2_STUB),
        decode(stub_store::ESP32S3BETA2_STUB), decode(stub_store::ESP32C3_STUB)};
    return images;
}

// The images are decoded when the program starts, before any loader exists.
[[maybe_unused]] const bool decoded_at_start = (all_images(), true);

}  // namespace

const StubImage& stub_image(StubFamily family) {
    // at() throws std::out_of_range for a number beyond the five enumerators.
    return all_images().at(static_cast<size_t>(family));
}

}  // namespace brennix
