// The write-flash operation: checks, then for each entry begin, blocks and an MD5 check.
#include "brennix/flash/flash_ops.hpp"
#include "brennix/flash/memory_stream.hpp"
#include "brennix/images/stream_io.hpp"
#include "brennix/link/esploader.hpp"
#include "brennix/link/flash_time_limits.hpp"
#include "platform/codec.hpp"
#include "platform/digest.hpp"
#include "platform/output.hpp"

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <span>
#include <stdexcept>

namespace brennix {

// One worker compresses the images in order; each result is taken once.
class CompressionPipeline {
public:
    CompressionPipeline(std::vector<std::span<const uint8_t>> images, Compressor compress)
        : results_(images.size()) {
        std::vector<std::shared_ptr<std::promise<platform::ByteBlock>>> promises;
        for (auto& r : results_) {
            auto p = std::make_shared<std::promise<platform::ByteBlock>>();
            r = p->get_future();
            promises.push_back(p);
        }
        worker_ = std::async(std::launch::async, [images = std::move(images), promises, compress]() {
            for (size_t i = 0; i < images.size(); ++i) {
                try {
                    promises[i]->set_value(compress(images[i]));
                } catch (...) {
                    promises[i]->set_exception(std::current_exception());
                }
            }
        });
    }
    ~CompressionPipeline() {
        if (worker_.valid()) worker_.wait();
    }
    CompressionPipeline(const CompressionPipeline&) = delete;
    CompressionPipeline& operator=(const CompressionPipeline&) = delete;

    std::future<platform::ByteBlock>* result(size_t index) {
        return index < results_.size() && results_[index].valid() ? &results_[index] : nullptr;
    }

private:
    std::vector<std::future<platform::ByteBlock>> results_;
    std::future<void> worker_;
};

namespace {

// Compressed with a stub, plain without, unless the caller decided.
void choose_compression(FlashArgs& args) {
    if (!args.compress && !args.no_compress) args.compress = !args.no_stub;
}

bool compressing(const FlashArgs& args) { return args.compress.value_or(false); }

// How often the host speaks while it waits for its own compression, so that the chip's
// side never mistakes a busy host for one that has gone (a board that watches for silence).
constexpr double KEEP_ALIVE_INTERVAL = 0.4;  // seconds, on the loader's clock
// The longest single wait on the compression before the clock is looked at again.
constexpr auto COMPRESSION_POLL = std::chrono::microseconds(50000);

Compressor compressor_of(const FlashArgs& args) {
    if (args.compressor) return args.compressor;
    return [](std::span<const uint8_t> image) { return platform::zlib_compress_best_block(image); };
}

std::istream& stream_of(const FlashEntry& entry) {
    if (!entry.stream) throw std::invalid_argument("Flash entry " + entry.name + " has no data stream");
    return *entry.stream;
}

uint32_t encrypted_write_align(ESPLoader& esp) {
    const auto& align = esp.constants().FLASH_ENCRYPTED_WRITE_ALIGN;
    if (!align) throw NotSupportedError(esp, "encrypted flash write");
    return *align;
}

// The ROM's encrypting flash write, which the stub and the newer ROMs use, takes whole 32-byte
// units: encrypted data is padded to them, and an address within one cannot be written.
constexpr uint32_t ENCRYPTED_WRITE_UNIT = 32;

// What no eFuse setting can override: data that would reach the flash unencrypted, or not at all.
void check_encrypted_write_possible(ESPLoader& esp, const FlashArgs& args) {
    if (esp.is_stub() && esp.constants().FAMILY == ChipFamily::ESP32S3BETA2) {
        throw FatalError(fmt::sprintf(
            "The %s flasher stub cannot write encrypted data: where this chip's ROM keeps its encrypting flash write "
            "is not known. Write with --no-stub to go through the ROM",
            esp.chip_name()));
    }
    for (const FlashEntry& entry : args.addr_filename) {
        if (entry.address % ENCRYPTED_WRITE_UNIT != 0) {
            throw FatalError(fmt::sprintf(
                "File %s address 0x%x is not %d byte aligned: the chip's encrypting flash write takes whole %d-byte "
                "units",
                entry.name, entry.address, ENCRYPTED_WRITE_UNIT, ENCRYPTED_WRITE_UNIT));
        }
    }
}

void check_encryption(ESPLoader& esp, const FlashArgs& args) {
    uint32_t align = encrypted_write_align(esp);
    bool do_write = true;
    if (!esp.secure_download_mode && !esp.knows_flash_encryption_efuses()) {
        say_printf("WARNING: The flash encryption eFuses of %s are not known: the flash encryption check could "
                   "not be made",
                   esp.chip_name());
        do_write = false;
    } else if (!esp.secure_download_mode) {
        if (esp.get_encrypted_download_disabled()) {
            throw FatalError(
                "This chip has encrypt functionality in UART download mode disabled. This is the Flash "
                "Encryption configuration for Production mode instead of Development mode.");
        }
        std::optional<uint32_t> crypt_config = esp.get_flash_crypt_config();
        if (crypt_config && *crypt_config != 0xF) {
            say_printf("Unexpected FLASH_CRYPT_CONFIG value: 0x%x", *crypt_config);
            do_write = false;
        }
        if (!esp.is_flash_encryption_key_valid()) {
            say_printf("Flash encryption key is not programmed");
            do_write = false;
        }
    }
    for (const FlashEntry& entry : args.addr_filename) {
        if (entry.address % align != 0) {
            say_printf("File %s address 0x%x is not %d byte aligned, can't flash encrypted", entry.name,
                       entry.address, align);
            do_write = false;
        }
    }
    if (!do_write && !args.ignore_flash_encryption_efuse_setting) {
        throw FatalError(
            "Can't perform encrypted flash write, consult Flash Encryption documentation for more information");
    }
    check_encrypted_write_possible(esp, args);
}

void check_fit(const FlashArgs& args) {
    // Kept as it is, the flash is at most as large as the largest there is.
    const uint64_t flash_end = args.flash_size == "keep" ? LARGEST_FLASH_SIZE : flash_size_bytes(args.flash_size);
    for (const FlashEntry& entry : args.addr_filename) {
        uint64_t length = seek_to_end(stream_of(entry));
        if (entry.address + length > flash_end) {
            throw FatalError(fmt::sprintf(
                "File %s (length %d) at offset %d will not fit in %d bytes of flash. Use --flash-size argument, "
                "or change flashing address.",
                entry.name, length, uint64_t{entry.address}, flash_end));
        }
        seek_stream(*entry.stream, 0);
    }
}

// What one entry's blocks carried, for the closing line.
struct Transfer {
    uint64_t written = 0;
    double seconds = 0;
};

// How many bytes each block of a compressed stream inflates to. A block of a highly
// compressible stretch can inflate to far more than the whole file's ratio suggests.
std::vector<uint64_t> inflated_sizes(std::span<const uint8_t> stream, size_t block_size) {
    std::vector<uint64_t> sizes;
    platform::ZlibInflater inflater;
    Bytes out;
    for (size_t pos = 0; pos < stream.size(); pos += block_size) {
        inflater.feed(stream.subspan(pos, std::min(block_size, stream.size() - pos)), out);
        sizes.push_back(out.size());
        out.clear();
    }
    return sizes;
}

// A compressed block is answered once what is left of the block before it is written and
// the region its own data will probably need is erased (the stub judges that by the ratio
// of the write so far), and the last block once all of its own data is written too. Its
// time limit is what that work takes at the flash's datasheet maximums, never less than the
// default: a block that inflates a thousandfold waits as long as its flash work may take,
// and no longer. `inflated_before` holds the sum of the blocks before each.
double compressed_block_timeout(const std::vector<uint64_t>& inflated, const std::vector<uint64_t>& inflated_before,
                                size_t seq, size_t block_size, uint64_t total) {
    if (seq >= inflated.size()) return DEFAULT_TIMEOUT;
    uint64_t before = inflated_before[seq];
    uint64_t in_before = uint64_t{seq} * block_size;
    uint64_t ahead = seq == 0 ? uint64_t{block_size} * 4 : uint64_t{block_size} * (before / in_before + 1);
    uint64_t bytes = (seq > 0 ? inflated[seq - 1] : 0) + std::max(inflated[seq], ahead);
    bytes = std::min(bytes, total);
    return std::max(DEFAULT_TIMEOUT, flash_time_limit(flash_write_worst(bytes)));
}

// A plain block through the stub is answered once the block before it is written and its
// own region erased; through the ROM, once it is written.
double plain_block_timeout(const ESPLoader& esp, size_t block_size) {
    if (!esp.is_stub()) return DEFAULT_TIMEOUT;
    return std::max(DEFAULT_TIMEOUT, flash_time_limit(flash_write_worst(uint64_t{block_size} * 2)));
}

Transfer send_blocks(ESPLoader& esp, uint32_t address, std::span<const uint8_t> payload, uint32_t blocks,
                     const FlashArgs& args) {
    const size_t block_size = esp.FLASH_WRITE_SIZE;
    std::vector<uint64_t> inflated, inflated_before;
    uint64_t total = 0;
    if (compressing(args)) {
        inflated = inflated_sizes(payload, block_size);
        for (uint64_t n : inflated) {
            inflated_before.push_back(total);
            total += n;
        }
    }
    Transfer transfer;
    double start = esp.clock().monotonic();
    uint32_t seq = 0;
    for (size_t pos = 0; pos < payload.size(); pos += block_size, ++seq) {
        uint64_t percent = blocks == 0 ? 100 : 100 * (uint64_t{seq} + 1) / blocks;
        print_overwrite(fmt::sprintf("Writing at 0x%08x... (%d %%)", uint64_t{address} + uint64_t{seq} * block_size,
                                     percent));
        platform::flush_output();
        if (args.on_write_progress) args.on_write_progress(address, seq + 1, blocks);

        size_t length = std::min(block_size, payload.size() - pos);
        std::span<const uint8_t> piece = payload.subspan(pos, length);
        if (compressing(args)) {
            esp.flash_defl_block(piece, seq,
                                 compressed_block_timeout(inflated, inflated_before, seq, block_size, total));
            transfer.written += piece.size();
        } else {
            std::vector<uint8_t> block(piece.begin(), piece.end());
            block.resize(block_size, 0xFF);
            if (args.encrypt) {
                esp.flash_encrypt_block(block, seq, plain_block_timeout(esp, block_size));
            } else {
                esp.flash_block(block, seq, plain_block_timeout(esp, block_size));
            }
            transfer.written += block.size();
        }
    }
    transfer.seconds = esp.clock().monotonic() - start;
    return transfer;
}

void report_transfer(uint32_t address, uint64_t uncompressed, const Transfer& t, bool compressed) {
    double seconds = t.seconds;
    if (compressed) {
        std::string rate =
            seconds > 0 ? fmt::sprintf(" (effective %.1f kbit/s)", uncompressed / seconds * 8 / 1000) : "";
        print_overwrite(fmt::sprintf("Wrote %d bytes (%d compressed) at 0x%08x in %.1f seconds%s...", uncompressed,
                                     t.written, address, seconds, rate),
                        true);
    } else {
        std::string rate = seconds > 0 ? fmt::sprintf(" (%.1f kbit/s)", t.written / seconds * 8 / 1000) : "";
        print_overwrite(
            fmt::sprintf("Wrote %d bytes at 0x%08x in %.1f seconds%s...", t.written, address, seconds, rate), true);
    }
}

// True when the flash's digest was compared and matched; false when the chip cannot digest.
bool verify_written(ESPLoader& esp, uint32_t address, const std::string& expected_md5, size_t size) {
    std::string flash_md5;
    try {
        flash_md5 = esp.flash_md5sum(address, static_cast<uint32_t>(size));
    } catch (const NotImplementedInROMError&) {
        // The ESP8266 ROM can neither digest nor read back its flash: say so rather than let
        // the write pass for a checked one.
        say_printf("WARNING: The %d bytes written at 0x%08x were not verified: the %s ROM cannot compute a flash "
                   "digest (the flasher stub can)",
                   size, address, esp.chip_name());
        return false;
    }
    if (flash_md5 != expected_md5) {
        say_printf("File  md5: %s", expected_md5);
        say_printf("Flash md5: %s", flash_md5);
        say_printf("MD5 of 0xFF is %s", platform::to_hex(platform::md5(std::vector<uint8_t>(size, 0xFF))));
        throw FatalError("MD5 of file does not match data in flash!");
    }
    say_printf("Hash of data verified.");
    return true;
}

// Waits for a compression result. A stub hears a register read whenever the loader's clock
// says KEEP_ALIVE_INTERVAL has passed without a word from the host.
platform::ByteBlock await_compression(ESPLoader& esp, std::future<platform::ByteBlock>& result) {
    platform::Clock& clock = esp.clock();
    double last_word = clock.monotonic();
    for (;;) {
        double due = last_word + KEEP_ALIVE_INTERVAL - clock.monotonic();
        auto wait = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(due));
        wait = std::clamp(wait, std::chrono::microseconds(0), COMPRESSION_POLL);
        if (result.wait_for(wait) == std::future_status::ready) return result.get();
        double now = clock.monotonic();
        if (esp.is_stub() && now - last_word >= KEEP_ALIVE_INTERVAL) {
            last_word = now;
            esp.read_reg(CHIP_DETECT_MAGIC_REG_ADDR);
        }
    }
}

// The compressed stream of `image`: made ahead by the pipeline when it compressed the same
// bytes, else here.
platform::ByteBlock compressed(ESPLoader& esp, const FlashArgs& args, size_t index,
                               std::span<const uint8_t> image, bool same_as_source) {
    auto* ready = args.compression && same_as_source ? args.compression->result(index) : nullptr;
    if (!ready) {
        auto own = std::async(std::launch::async, [image, compress = compressor_of(args)] { return compress(image); });
        return await_compression(esp, own);
    }
    return await_compression(esp, *ready);
}

void write_entry(ESPLoader& esp, const FlashArgs& args, size_t index, const FlashEntry& entry) {
    if (args.no_stub) say_printf("Erasing flash...");
    const size_t align = args.encrypt ? std::max<size_t>(encrypted_write_align(esp), ENCRYPTED_WRITE_UNIT) : 4;
    // An entry over bytes in memory is used in place unless it needs padding or patching.
    std::istream& stream = stream_of(entry);
    const SpanStream* span_stream = as_span_stream(stream);
    std::span<const uint8_t> source;
    Bytes owned;
    if (span_stream && stream_position(stream) == 0) {
        source = span_stream->bytes();
        seek_to_end(stream);
    } else {
        owned = read_rest(stream);
        source = owned;
    }
    if (source.size() % align != 0) {
        if (owned.empty()) owned.assign(source.begin(), source.end());
        owned = pad_to(std::move(owned), align);
    }
    std::span<const uint8_t> image = owned.empty() ? source : std::span<const uint8_t>(owned);
    if (image.empty()) {
        say_printf("WARNING: File %s is empty", entry.name);
        return;
    }
    if (esp.constants().BOOTLOADER_FLASH_OFFSET == entry.address) {
        Bytes patched = _update_image_flash_params(esp, entry.address, args, Bytes(image.begin(), image.end()));
        if (!std::equal(patched.begin(), patched.end(), image.begin(), image.end())) {
            owned = std::move(patched);
            image = owned;
        }
    }
    std::string md5 = platform::to_hex(platform::md5(image));
    const size_t uncompressed = image.size();
    const bool as_given = span_stream && image.data() == span_stream->bytes().data();

    uint32_t blocks = 0;
    platform::ByteBlock payload;
    std::span<const uint8_t> sent;
    if (compressing(args)) {
        payload = compressed(esp, args, index, image, as_given);
        sent = payload.bytes();
        blocks = esp.flash_defl_begin(static_cast<uint32_t>(uncompressed), static_cast<uint32_t>(payload.size()),
                                      entry.address);
    } else {
        sent = image;
        blocks = esp.flash_begin(static_cast<uint32_t>(uncompressed), entry.address, args.encrypt);
    }
    seek_stream(*entry.stream, 0);  // read again by a later verification

    Transfer transfer = send_blocks(esp, entry.address, sent, blocks, args);
    payload = {};
    report_transfer(entry.address, uncompressed, transfer, compressing(args));

    if (!args.encrypt && !esp.secure_download_mode && verify_written(esp, entry.address, md5, uncompressed) &&
        args.on_verified) {
        args.on_verified(entry.address, md5);
    }
}

}  // namespace

void write_flash(ESPLoader& esp, FlashArgs& args) {
    choose_compression(args);
    if (args.encrypt) check_encryption(esp, args);
    check_fit(args);
    if (args.erase_all) erase_flash(esp, args);
    if (args.encrypt && compressing(args)) {
        say_printf("\nWARNING: - compress and encrypt options are mutually exclusive ");
        say_printf("Will flash uncompressed");
        args.compress = false;
    }

    if (compressing(args) && !args.compression) start_compression(args);
    for (size_t i = 0; i < args.addr_filename.size(); ++i) write_entry(esp, args, i, args.addr_filename[i]);
    args.compression.reset();

    say_printf("\nLeaving...");
    if (esp.is_stub()) {
        // Ends the last write but keeps the stub running for further commands.
        esp.flash_begin(0, 0);
        if (compressing(args)) {
            esp.flash_defl_finish(false);
        } else {
            esp.flash_finish(false);
        }
    }

    if (args.verify) {
        say_printf("Verifying just-written flash...");
        say_printf("(This option is deprecated, flash contents are now always read back after flashing.)");
        if (!args.verify_operation) throw FatalError("No verify operation available");
        args.verify_operation(esp, args);
    }
}

void start_compression(FlashArgs& args) {
    std::vector<std::span<const uint8_t>> images;
    for (const FlashEntry& entry : args.addr_filename) {
        const SpanStream* span = entry.stream ? as_span_stream(*entry.stream) : nullptr;
        // Not taken: compressed by write_flash itself (the pipeline's result stays unused).
        images.push_back(span ? span->bytes() : std::span<const uint8_t>());
    }
    args.compression = std::make_shared<CompressionPipeline>(std::move(images), compressor_of(args));
}

}  // namespace brennix
