// A seekable input stream over bytes held elsewhere, without a copy. The write-flash
// operation recognises it and works on the bytes in place.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <streambuf>

namespace brennix {

class SpanStream : public std::istream {
public:
    // `bytes` must outlive the stream; `keep` may hold whatever owns them.
    explicit SpanStream(std::span<const uint8_t> bytes, std::shared_ptr<const void> keep = {});
    std::span<const uint8_t> bytes() const { return bytes_; }

private:
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(std::span<const uint8_t> bytes);

    protected:
        pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
        pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    };
    std::span<const uint8_t> bytes_;
    std::shared_ptr<const void> keep_;
    Buffer buffer_;
};

// The whole content of `stream` when it is a SpanStream, without touching its position.
const SpanStream* as_span_stream(const std::istream& stream);

}  // namespace brennix
