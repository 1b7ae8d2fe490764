// The stub's command stream: any bytes, in pieces of any size, from the host.
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_input.hpp"
#include "nor_board.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    std::vector<uint8_t> pieces = in.bytes(4);
    std::vector<uint8_t> stream = in.rest();
    fuzz::NorBoard* board = &fuzz::NorBoard::fresh(0x40000);
    size_t pos = 0, i = 0;
    while (pos < stream.size()) {
        size_t n = pieces.empty() ? stream.size() : std::min<size_t>(stream.size() - pos, pieces[i++ % pieces.size()] + 1u);
        board->receive(std::span(stream.data() + pos, n));
        pos += n;
        // Every answer is framed: the stub never sends a byte outside a SLIP frame.
        if (!board->out.empty() && (board->out.front() != 0xC0 || board->out.back() != 0xC0)) std::abort();
        board->out.clear();
    }
    return 0;
}
