/*
 * Converts byte buffers to and from zlib streams and base64 and computes CRC-32, using zlib,
 * libdeflate and OpenSSL. Of the two compressors, one returns a vector, while the libdeflate one
 * fills a malloc block that a ByteBlock then owns. Decompression runs through ZlibInflater, which
 * keeps one zlib stream alive between feed calls; the one-shot form is a single feed followed by a
 * check that the stream ended.
 */
#include "platform/codec.hpp"

#include <memory>
#include <new>

#include <libdeflate.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace platform {

Bytes zlib_compress(std::span<const uint8_t> data, int level) {
    // The worst-case size makes room for incompressible input; compress2 takes size as the
    // capacity and leaves the written length in it.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    int rc = compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level);
    if (rc != Z_OK) throw CodecError("zlib compression failed");
    out.resize(size);
    return out;
}

// Has to be free, because the block comes from malloc and realloc.
void ByteBlock::Free::operator()(uint8_t* p) const { std::free(p); }

ByteBlock zlib_compress_best_block(std::span<const uint8_t> data) {
    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(12), &libdeflate_free_compressor);
    if (!compressor) throw CodecError("libdeflate initialisation failed");
    const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), data.size());
    auto* block = static_cast<uint8_t*>(std::malloc(bound));
    if (!block) throw std::bad_alloc();
    size_t size = libdeflate_zlib_compress(compressor.get(), data.data(), data.size(), block, bound);
    // libdeflate returns 0 when the output does not fit, and no ByteBlock owns the block yet, so
    // it is freed by hand.
    if (size == 0) {
        std::free(block);
        throw CodecError("libdeflate compression failed");
    }
    // Shrinking keeps the block where it is (a large one gives its tail pages back).
    if (auto* shrunk = static_cast<uint8_t*>(std::realloc(block, size))) block = shrunk;
    // A failed realloc leaves the old block valid, so block is usable either way.
    return ByteBlock(block, size);
}

Bytes zlib_compress_best(std::span<const uint8_t> data) {
    ByteBlock block = zlib_compress_best_block(data);
    return Bytes(block.data(), block.data() + block.size());
}

// zlib's internal state points back to its z_stream, so the stream must keep its address; living
// on the heap behind state_ ensures that.
struct ZlibInflater::State {
    z_stream stream{};
    State() {
        if (inflateInit(&stream) != Z_OK) throw CodecError("zlib initialisation failed");
    }
    ~State() { inflateEnd(&stream); }
};

ZlibInflater::ZlibInflater() : state_(std::make_unique<State>()) {}
ZlibInflater::~ZlibInflater() = default;

void ZlibInflater::feed(std::span<const uint8_t> data, Bytes& out) {
    if (finished_) {
        if (!data.empty()) throw CodecError("data after the end of the compressed stream");
        return;
    }
    z_stream& s = state_->stream;
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    uint8_t buffer[16384];
    // A full buffer means more output may be pending even with all input consumed. A stream that
    // unpacks to 40000 bytes takes three passes: 16384, 16384 and 7232.
    do {
        s.next_out = buffer;
        s.avail_out = sizeof buffer;
        int rc = inflate(&s, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            out.insert(out.end(), buffer, buffer + (sizeof buffer - s.avail_out));
            // Set before the check for trailing data, so the last output is already in out and
            // finished() is true even when that check throws.
            finished_ = true;
            if (s.avail_in != 0) throw CodecError("data after the end of the compressed stream");
            return;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            throw CodecError(std::string("corrupt compressed data: ") + (s.msg ? s.msg : "inflate failed"));
        }
        out.insert(out.end(), buffer, buffer + (sizeof buffer - s.avail_out));
        // No progress without input only means that the next piece has to come first.
        if (rc == Z_BUF_ERROR && s.avail_in == 0) break;
    } while (s.avail_in > 0 || s.avail_out == 0);
}

Bytes zlib_decompress(std::span<const uint8_t> data) {
    ZlibInflater inflater;
    Bytes out;
    inflater.feed(data, out);
    // feed accepts input that stops early, so a cut stream shows only here.
    if (!inflater.finished()) throw CodecError("truncated compressed data");
    return out;
}

uint32_t crc32(std::span<const uint8_t> data, uint32_t crc) {
    return static_cast<uint32_t>(::crc32(crc, data.data(), static_cast<uInt>(data.size())));
}

std::string base64_encode(std::span<const uint8_t> data) {
    // The extra byte holds the NUL that EVP_EncodeBlock appends: 5 bytes of data need 4 * 2 + 1 =
    // 9, and the resize to n = 8 drops it.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

Bytes base64_decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        clean.push_back(c);
    }
    if (clean.size() % 4 != 0) throw CodecError("malformed base64 text");
    Bytes out(clean.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) throw CodecError("malformed base64 text");
    // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives n = 3 and pad = 2, which leaves
    // one byte.
    size_t pad = 0;
    if (!clean.empty() && clean.back() == '=') pad++;
    if (clean.size() > 1 && clean[clean.size() - 2] == '=') pad++;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

}  // namespace platform
