/*
 * Compresses each distinct image once, keyed by its SHA-256 digest in a map of shared futures. The
 * caller that adds the digest does the work outside the lock, while callers with the same digest
 * wait on the future and copy its result.
 */
#include "flasher/shared_compression.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/codec.hpp"

namespace flasher {
namespace {

platform::ByteBlock copy_of(const platform::ByteBlock& block) {
    // malloc(0) may return null, which would pass for exhausted memory, so an empty block asks for
    // one byte.
    auto* data = static_cast<uint8_t*>(std::malloc(block.size() ? block.size() : 1));
    if (!data) throw std::bad_alloc();
    if (block.size()) std::memcpy(data, block.data(), block.size());
    return platform::ByteBlock(data, block.size());
}

}  // namespace

SharedCompression::SharedCompression(brennix::Compressor compress) : compress_(std::move(compress)) {
    if (!compress_) compress_ = [](std::span<const uint8_t> image) { return platform::zlib_compress_best_block(image); };
}

platform::ByteBlock SharedCompression::compress(std::span<const uint8_t> image) {
    const platform::Sha256Digest key = platform::sha256(image);
    std::shared_ptr<std::promise<Stream>> made_here;
    std::shared_future<Stream> stream;
    {
        std::lock_guard lock(mutex_);
        auto found = streams_.find(key);
        if (found == streams_.end()) {
            made_here = std::make_shared<std::promise<Stream>>();
            found = streams_.emplace(key, made_here->get_future().share()).first;
        }
        stream = found->second;
    }
    if (made_here) {
        try {
            made_here->set_value(std::make_shared<const platform::ByteBlock>(compress_(image)));
        } catch (...) {
            // The failure stays in the map, so later calls for the image rethrow it without trying
            // again.
            made_here->set_exception(std::current_exception());
        }
    }
    return copy_of(*stream.get());
}

brennix::Compressor SharedCompression::compressor() {
    // Holds a bare `this`: the cache must outlive the returned compressor.
    return [this](std::span<const uint8_t> image) { return compress(image); };
}

}  // namespace flasher
