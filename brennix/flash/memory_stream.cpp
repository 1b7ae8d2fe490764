/*
 * Gives istream code a view of bytes in memory that it can read and seek. The buffer's get area
 * spans the whole input from the start, so reading needs no refill and seeking only moves the get
 * pointer.
 */
#include "brennix/flash/memory_stream.hpp"

namespace brennix {

SpanStream::Buffer::Buffer(std::span<const uint8_t> bytes) {
    // The get area is read-only in use; streambuf's interface merely lacks const.
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    setg(begin, begin, begin + bytes.size());
}

SpanStream::Buffer::pos_type SpanStream::Buffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                                         std::ios_base::openmode which) {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - eback() : egptr() - eback();
    off_type target = base + off;
    // A target equal to the size is allowed, so seeking to the end to learn the length works.
    if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
}

SpanStream::Buffer::pos_type SpanStream::Buffer::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

SpanStream::SpanStream(std::span<const uint8_t> bytes, std::shared_ptr<const void> keep)
    : std::istream(nullptr), bytes_(bytes), keep_(std::move(keep)), buffer_(bytes) {
    // The istream base is constructed before buffer_, so it starts with a null buffer; attaching
    // the real one here also clears the error state that null left.
    rdbuf(&buffer_);
}

const SpanStream* as_span_stream(const std::istream& stream) { return dynamic_cast<const SpanStream*>(&stream); }

}  // namespace brennix
