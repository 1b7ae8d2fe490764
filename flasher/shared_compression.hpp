// Every board of a run writes the same images: each distinct image is compressed once, by
// whichever board asks first, and the others take a copy of the stream. The strongest
// compression is the costliest step on the host, and its working memory (megabytes) is then
// held once at a time instead of once per board.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "brennix/flash/flash_args.hpp"
#include "platform/digest.hpp"

namespace flasher {

class SharedCompression {
public:
    // `compress` makes a stream (libdeflate at its strongest level when empty).
    explicit SharedCompression(brennix::Compressor compress = {});

    // The compressed stream of `image`, made once for equal images; safe from any thread.
    // A failure to compress reaches every caller of that image.
    platform::ByteBlock compress(std::span<const uint8_t> image);

    // A compressor for a run's write options, drawing on this cache.
    brennix::Compressor compressor();

private:
    using Stream = std::shared_ptr<const platform::ByteBlock>;
    brennix::Compressor compress_;
    std::mutex mutex_;
    std::map<platform::Sha256Digest, std::shared_future<Stream>> streams_;
};

}  // namespace flasher
