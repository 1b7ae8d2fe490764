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

// zlib format (header, deflate stream, Adler-32).
Bytes zlib_compress(std::span<const uint8_t> data, int level = 9);
// The same format at libdeflate's strongest level: a standard zlib stream that any
// inflater reads, a few per cent smaller than zlib's level 9 on machine code.
Bytes zlib_compress_best(std::span<const uint8_t> data);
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
