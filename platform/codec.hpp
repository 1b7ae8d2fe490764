// zlib-format compression, CRC-32 and base64.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Bytes = std::vector<uint8_t>;

class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bytes in one block of their own size, handed on without a copy.
class ByteBlock {
public:
    ByteBlock() = default;
    // Takes over `data`, a block from std::malloc holding `size` bytes.
    ByteBlock(uint8_t* data, size_t size) : data_(data), size_(size) {}
    std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
    const uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }

private:
    struct Free {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t, Free> data_;
    size_t size_ = 0;
};

// zlib format (header, deflate stream, Adler-32).
Bytes zlib_compress(std::span<const uint8_t> data, int level = 9);
// The same format at libdeflate's strongest level: a standard zlib stream that any
// inflater reads, a few per cent smaller than zlib's level 9 on machine code.
Bytes zlib_compress_best(std::span<const uint8_t> data);
// The same stream, made in a block of the worst case's size that then shrinks in place:
// the stream is never held twice, and only the pages it fills are ever touched.
ByteBlock zlib_compress_best_block(std::span<const uint8_t> data);
// Inflates a complete zlib stream; fails with CodecError on corrupt or truncated input.
Bytes zlib_decompress(std::span<const uint8_t> data);

// Incremental inflater for a zlib stream delivered in pieces.
class ZlibInflater {
public:
    ZlibInflater();
    ~ZlibInflater();
    ZlibInflater(const ZlibInflater&) = delete;
    ZlibInflater& operator=(const ZlibInflater&) = delete;
    // Inflates `data`, appending the output to `out`. Fails with CodecError on corrupt input.
    void feed(std::span<const uint8_t> data, Bytes& out);
    bool finished() const { return finished_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    bool finished_ = false;
};

// zlib's CRC-32.
uint32_t crc32(std::span<const uint8_t> data, uint32_t crc = 0);

std::string base64_encode(std::span<const uint8_t> data);
// Fails with CodecError on malformed input.
Bytes base64_decode(std::string_view text);

}  // namespace platform
