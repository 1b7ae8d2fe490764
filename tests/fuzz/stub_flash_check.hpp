// Writing images through the host protocol onto the stub core over a NOR flash model, and
// checking the outcome: every image in flash, nothing outside the written sectors changed,
// and the stub's MD5 and read-back answers agreeing with the flash.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "brennix/families/esp32.hpp"
#include "brennix/families/stub_loaders.hpp"
#include "fuzz_input.hpp"
#include "nor_board.hpp"
#include "platform/codec.hpp"
#include "platform/digest.hpp"
#include "platform/output.hpp"

namespace fuzz {

constexpr uint32_t FLASH_SIZE = 0x40000;
constexpr uint32_t SECTOR = 0x1000;

struct Image {
    uint32_t offset = 0;
    std::vector<uint8_t> data;
};

// `length` bytes: the input's next bytes, then a pattern seeded by them (runs and noise,
// so that compression has something to find).
inline std::vector<uint8_t> image_bytes(Input& in, uint32_t length) {
    std::vector<uint8_t> out = in.take(std::min<size_t>(length, in.range(0, 64)));
    uint32_t seed = in.u32() | 1;
    while (out.size() < length) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        uint8_t value = static_cast<uint8_t>(seed);
        size_t run = (seed >> 8) % 4 == 0 ? (seed >> 12) % 300 : 1;
        out.insert(out.end(), std::min(run, length - out.size()), value);
    }
    return out;
}

inline uint32_t sector_floor(uint32_t a) { return a & ~(SECTOR - 1); }
inline uint32_t sector_ceil(uint64_t a) { return static_cast<uint32_t>((a + SECTOR - 1) & ~uint64_t{SECTOR - 1}); }

// A flashing session: the stub running on a board of `flash_size` bytes of flash holding a
// known pattern.
class StubSession {
public:
    explicit StubSession(Input& in, uint32_t flash_size = FLASH_SIZE)
        : flash_size_(flash_size),
          board_(NorBoard::fresh(flash_size)),
          chunk_((1u << in.range(0, 14)) + in.range(0, 3)),
          port_(std::make_shared<NorBoardPort>(board_, clock_, chunk_)) {
        // The pattern, from a place the input chooses: copied, as a byte loop here costs
        // more than the stub's work on a short image.
        uint8_t seed = in.byte();
        if (flash_size_ > FLASH_SIZE) std::abort();
        const std::vector<uint8_t>& pattern = fill_pattern();
        std::copy(pattern.begin() + seed, pattern.begin() + seed + flash_size_, board_.flash.begin());
        before_ = std::span(pattern).subspan(seed, flash_size_);
        rom_ = std::make_unique<brennix::ESP32ROM>(platform::SerialPortPtr(port_), brennix::ESP_ROM_BAUD, false, clock_);
        stub_ = std::make_unique<brennix::ESP32StubLoader>(*rom_);
        stub_->flash_set_parameters(flash_size_);
    }

    uint32_t flash_size() const { return flash_size_; }

    brennix::ESPLoader& stub() { return *stub_; }

    // Writes one image with the given block size (raised so that no image takes more than
    // MAX_BLOCKS blocks: tiny blocks only make a run slow), compressed or plain.
    void write(const Image& image, uint32_t block_size, bool compress, int level) {
        constexpr uint32_t MAX_BLOCKS = 64;
        block_size = std::max<uint32_t>(block_size, static_cast<uint32_t>((image.data.size() + MAX_BLOCKS - 1) / MAX_BLOCKS));
        brennix::ESPLoader& esp = *stub_;
        esp.FLASH_WRITE_SIZE = block_size;
        const uint32_t size = static_cast<uint32_t>(image.data.size());
        if (compress) {
            std::vector<uint8_t> packed = platform::zlib_compress(image.data, level);
            uint32_t blocks = esp.flash_defl_begin(size, static_cast<uint32_t>(packed.size()), image.offset);
            uint32_t seq = 0;
            for (size_t pos = 0; pos < packed.size(); pos += block_size, ++seq) {
                size_t n = std::min<size_t>(block_size, packed.size() - pos);
                esp.flash_defl_block(std::span(packed.data() + pos, n), seq);
            }
            if (seq != blocks) std::abort();
            esp.flash_defl_finish(false);
        } else {
            uint32_t blocks = esp.flash_begin(size, image.offset);
            uint32_t seq = 0;
            for (size_t pos = 0; pos < size; pos += block_size, ++seq) {
                std::vector<uint8_t> block(image.data.begin() + static_cast<long>(pos),
                                           image.data.begin() + static_cast<long>(std::min<size_t>(pos + block_size, size)));
                block.resize(block_size, 0xFF);
                esp.flash_block(block, seq);
            }
            if (seq != blocks) std::abort();
            esp.flash_finish(false);
        }
        touched_.push_back({sector_floor(image.offset), sector_ceil(uint64_t{image.offset} + size)});
    }

    // Every image in flash, bytes outside the written sectors as before, and the stub's
    // digest and read-back agreeing with the flash. The read-back of an image takes at most
    // 256 of the port's chunks (a stretch of several packets from 16-byte chunks on): read
    // byte by byte, tens of kilobytes cost more than the rest of the run.
    void check(const std::vector<Image>& images) {
        const auto& flash = board_.flash;
        for (const Image& image : images) {
            if (!std::equal(image.data.begin(), image.data.end(), flash.begin() + image.offset)) std::abort();
            uint32_t size = static_cast<uint32_t>(image.data.size());
            std::string md5 = stub_->flash_md5sum(image.offset, size);
            if (md5 != platform::to_hex(platform::md5(image.data))) std::abort();
            uint32_t back = static_cast<uint32_t>(std::min<uint64_t>(size, uint64_t{chunk_} * 256));
            if (back > 0 && stub_->read_flash(image.offset, back) != std::vector<uint8_t>(image.data.begin(), image.data.begin() + back))
                std::abort();
        }
        // The written sectors, merged, in address order; every byte between them as before.
        std::vector<std::pair<uint32_t, uint32_t>> written = touched_;
        std::sort(written.begin(), written.end());
        uint32_t a = 0;
        for (auto [from, to] : written) {
            if (from > a && !same(a, from)) std::abort();
            // Inside a written sector a byte is the image's (compared above), erased, or
            // (before the image's start, in its first sector) as it was.
            for (uint32_t b = std::max(a, from); b < to;) {
                uint32_t end = to;
                for (const Image& image : images) {
                    uint32_t image_end = image.offset + static_cast<uint32_t>(image.data.size());
                    if (b >= image.offset && b < image_end) b = image_end;
                    else if (image.offset > b) end = std::min(end, image.offset);
                }
                if (b >= to) break;
                end = std::max(b, std::min(end, to));
                if (!erased_or_same(b, end)) std::abort();
                b = end;
            }
            a = std::max(a, to);
        }
        if (a < flash_size_ && !same(a, flash_size_)) std::abort();
    }

    // The stub's digest of the stretch [from, from + length) matches the model's.
    void check_digest(uint32_t from, uint32_t length) {
        const auto& flash = board_.flash;
        std::string md5 = stub_->flash_md5sum(from, length);
        if (md5 != platform::to_hex(platform::md5(std::span(flash.data() + from, length)))) std::abort();
    }

private:
    // Bytes 0 .. 256 + the largest flash of a repeating pattern with a step each sector.
    static const std::vector<uint8_t>& fill_pattern() {
        static const std::vector<uint8_t> pattern = [] {
            std::vector<uint8_t> p(0x100 + FLASH_SIZE);
            for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
            return p;
        }();
        return pattern;
    }
    bool same(uint32_t from, uint32_t to) const {
        return std::equal(board_.flash.begin() + from, board_.flash.begin() + to, before_.begin() + from);
    }
    // Every byte of [from, to) erased or as it was.
    bool erased_or_same(uint32_t from, uint32_t to) const {
        if (same(from, to)) return true;
        static const std::vector<uint8_t> erased(FLASH_SIZE, 0xFF);
        if (std::equal(board_.flash.begin() + from, board_.flash.begin() + to, erased.begin())) return true;
        for (uint32_t b = from; b < to; ++b)
            if (board_.flash[b] != 0xFF && board_.flash[b] != before_[b]) return false;
        return true;
    }

    uint32_t flash_size_;
    platform::FakeClock clock_;
    NorBoard& board_;
    uint32_t chunk_;
    std::shared_ptr<NorBoardPort> port_;
    std::unique_ptr<brennix::ESP32ROM> rom_;
    std::unique_ptr<brennix::ESPLoader> stub_;
    std::span<const uint8_t> before_;  // the flash as the session found it: a stretch of the pattern
    std::vector<std::pair<uint32_t, uint32_t>> touched_;
};

}  // namespace fuzz
