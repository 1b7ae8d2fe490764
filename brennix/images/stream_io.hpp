// Bounded reads and seeks on a readable, seekable byte stream.
//
// The image reader and the write-flash operation work on std::istream: a file
// opened by name or an in-memory stream over bytes already held. These helpers
// never read past what the stream holds and never allocate more than what was
// actually read, whatever length a (possibly corrupt) header asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string_view>
#include <vector>

namespace brennix {

using Bytes = std::vector<uint8_t>;

// Reads up to `count` bytes from the current position; fewer at the end of the stream.
Bytes read_up_to(std::istream& f, uint64_t count);
// Reads everything from the current position to the end of the stream.
Bytes read_rest(std::istream& f);
// The current position, counted from the start of the stream.
uint64_t stream_position(std::istream& f);
// Moves to `position` (from the start); clears an end-of-file state first.
// Returns false when the stream refuses the position.
bool seek_stream(std::istream& f, uint64_t position);
// The stream's length; the position is left at the end.
uint64_t seek_to_end(std::istream& f);

// The little-endian unsigned integer in the `width` bytes at `bytes` (at most 8).
uint64_t read_le(const uint8_t* bytes, size_t width);

}  // namespace brennix
