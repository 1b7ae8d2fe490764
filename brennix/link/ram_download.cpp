// RAM download and the start of the flasher stub.
#include <fmt/printf.h>

#include "brennix/link/esploader.hpp"
#include "brennix/link/wire.hpp"
#include "platform/output.hpp"

namespace brennix {
namespace {

const Bytes STUB_GREETING{'O', 'H', 'A', 'I'};

// Both ranges are half-open, so touching ones pass: with a stub at 0x1000-0x2000, a load starting
// at 0x2000 is accepted and one at 0x1FFF refused.
void refuse_overlap(uint64_t stub_start, uint64_t stub_end, uint64_t load_start, uint64_t load_end) {
    if (load_start < stub_end && load_end > stub_start) {
        throw FatalError(fmt::sprintf(
            "Software loader is resident at 0x%08x-0x%08x. Can't load binary at overlapping address range "
            "0x%08x-0x%08x. Either change binary loading address, or use the --no-stub option to disable the "
            "software loader.",
            stub_start, stub_end, load_start, load_end));
    }
}

}  // namespace

// The overlap check applies only while a stub runs, because then the download could overwrite the
// very code that receives it. Data and text are checked separately, as each has its own start
// address.
CommandReply ESPLoader::mem_begin(uint32_t size, uint32_t blocks, uint32_t blocksize, uint32_t offset) {
    if (is_stub()) {
        const StubImage& stub = stub_code();
        uint64_t load_start = offset;
        // Summed in 64 bits so that a load ending near 4 GiB cannot wrap to a small end and slip
        // past the check.
        uint64_t load_end = load_start + size;
        refuse_overlap(stub.data_start, uint64_t{stub.data_start} + stub.data.size(), load_start, load_end);
        refuse_overlap(stub.text_start, uint64_t{stub.text_start} + stub.text.size(), load_start, load_end);
    }
    return check_command("enter RAM download mode", ESP_MEM_BEGIN, wire::words({size, blocks, blocksize, offset}));
}

CommandReply ESPLoader::mem_block(std::span<const uint8_t> data, uint32_t seq) {
    return check_command("write to target RAM", ESP_MEM_DATA, wire::data_block(data, seq), checksum(data));
}

void ESPLoader::mem_finish(uint32_t entrypoint) {
    // An entry point of 0 sends the words 1 and 0; any other address sends 0 and the address.
    Bytes body = wire::words({entrypoint == 0 ? 1u : 0u, entrypoint});
    double timeout = is_stub() ? DEFAULT_TIMEOUT : MEM_END_ROM_TIMEOUT;
    try {
        check_command("leave RAM download mode", ESP_MEM_END, body, 0, timeout);
    } catch (const FatalError&) {
        // The ROM often jumps to the entry point before (or instead of) answering.
        if (is_stub()) throw;
    }
}

void ESPLoader::upload_segment(std::span<const uint8_t> segment, uint32_t start) {
    const uint32_t block_size = ESP_RAM_BLOCK;
    // Rounded up so that a short tail gets its own block: 10 bytes in blocks of 4 would go as 4, 4
    // and 2, unpadded, with sequence numbers 0 to 2.
    const uint32_t blocks = wire::div_roundup(segment.size(), block_size);
    mem_begin(static_cast<uint32_t>(segment.size()), blocks, block_size, start);
    for (uint32_t seq = 0; seq < blocks; ++seq) {
        size_t from = size_t{seq} * block_size;
        mem_block(segment.subspan(from, std::min<size_t>(block_size, segment.size() - from)), seq);
    }
}

std::unique_ptr<ESPLoader> ESPLoader::run_stub() {
    if (is_stub()) throw FatalError("Not possible for a stub to load another stub (memory likely to overlap.)");
    return run_stub(stub_code());
}

std::unique_ptr<ESPLoader> ESPLoader::run_stub(const StubImage& stub) {
    // Checked before the upload, so a chip without a stub class fails before anything is written
    // to its RAM.
    if (!constants().STUB_CLASS) {
        throw FatalError(fmt::sprintf("%s has no stub-mode loader", chip_name()));
    }
    // Keep a copy: the record may be the caller's, and the stub-mode loader refers to it.
    auto image = std::make_shared<const StubImage>(stub);
    say_printf("Uploading stub...");
    if (!image->text.empty()) upload_segment(image->text, image->text_start);
    if (!image->data.empty()) upload_segment(image->data, image->data_start);
    say_printf("Running stub...");
    // Both segments have to be in RAM before this, since the chip jumps to the entry point. In ROM
    // mode a missing answer is not an error here, so the greeting read next is the proof that the
    // stub started.
    mem_finish(image->entry);

    Bytes greeting = read_with_standing_limit(STANDALONE_READ_TIMEOUT);
    // The ROM's answer to the end command, come after that command's short limit gave up on
    // it: the greeting follows.
    if (!is_stub() && greeting.size() >= 2 && greeting[0] == 0x01 && greeting[1] == ESP_MEM_END)
        greeting = read_with_standing_limit(STANDALONE_READ_TIMEOUT);
    if (greeting != STUB_GREETING) {
        throw FatalError(fmt::sprintf("Failed to start stub. Unexpected response: %s", bytes_repr(greeting)));
    }
    say_printf("Stub running...");
    std::unique_ptr<ESPLoader> stub_loader = constants().STUB_CLASS(*this);
    stub_loader->resident_stub_ = std::move(image);
    return stub_loader;
}

}  // namespace brennix
