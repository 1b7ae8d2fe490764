/*
 * Reads in chunks so that memory grows with the bytes delivered, not with the count asked for. A
 * short read leaves the end-of-file and fail bits set, and read_up_to then returns nothing until
 * stream_position, seek_stream or seek_to_end clears them. The bad bit is left alone, so a real
 * I/O error stays visible.
 */
#include "brennix/images/stream_io.hpp"

#include <algorithm>
#include <stdexcept>

namespace brennix {

namespace {
constexpr uint64_t READ_CHUNK = 64 * 1024;
}

// Asked for 100000 bytes of a 70000-byte stream, it gets 65536, then 4464 of the remaining 34464,
// and stops.
Bytes read_up_to(std::istream& f, uint64_t count) {
    Bytes out;
    while (count > 0 && f.good()) {
        size_t chunk = static_cast<size_t>(std::min(count, READ_CHUNK));
        size_t old_size = out.size();
        out.resize(old_size + chunk);
        f.read(reinterpret_cast<char*>(out.data() + old_size), static_cast<std::streamsize>(chunk));
        size_t got = static_cast<size_t>(f.gcount());
        out.resize(old_size + got);
        count -= got;
        if (got < chunk) break;
    }
    return out;
}

Bytes read_rest(std::istream& f) { return read_up_to(f, UINT64_MAX); }

uint64_t stream_position(std::istream& f) {
    f.clear(f.rdstate() & ~std::ios::eofbit & ~std::ios::failbit);
    std::streampos pos = f.tellg();
    if (pos < 0) throw std::runtime_error("Cannot tell the position in the stream");
    return static_cast<uint64_t>(static_cast<std::streamoff>(pos));
}

bool seek_stream(std::istream& f, uint64_t position) {
    f.clear(f.rdstate() & ~std::ios::eofbit & ~std::ios::failbit);
    f.seekg(static_cast<std::streamoff>(position), std::ios::beg);
    if (f.fail()) {
        f.clear(f.rdstate() & ~std::ios::failbit);
        return false;
    }
    return true;
}

uint64_t seek_to_end(std::istream& f) {
    f.clear(f.rdstate() & ~std::ios::eofbit & ~std::ios::failbit);
    f.seekg(0, std::ios::end);
    return stream_position(f);
}

// Works from the last byte down: {0x34, 0x12} gives 0x12, then 0x1234.
uint64_t read_le(const uint8_t* bytes, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace brennix
