// The stub's inflater against zlib on hand-built dynamic blocks: code sets that zlib
// refuses are refused, the ones it takes are taken, and odd call patterns stay defined.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "stub_inflate.h"
}

namespace {

using Bytes = std::vector<uint8_t>;

// Bits in deflate's order: values from their lowest bit, Huffman codes from their highest.
class BitWriter {
public:
    void bits(uint32_t value, int count) {
        for (int i = 0; i < count; ++i) put((value >> i) & 1u);
    }
    void code(std::pair<uint32_t, int> c) {
        for (int i = c.second - 1; i >= 0; --i) put((c.first >> i) & 1u);
    }
    Bytes finish() {
        if (used_) out_.push_back(static_cast<uint8_t>(acc_));
        acc_ = used_ = 0;
        return out_;
    }

private:
    void put(uint32_t bit) {
        acc_ |= bit << used_;
        if (++used_ == 8) {
            out_.push_back(static_cast<uint8_t>(acc_));
            acc_ = used_ = 0;
        }
    }
    Bytes out_;
    uint32_t acc_ = 0;
    int used_ = 0;
};

// Canonical Huffman codes (code, length) for the given code lengths, by symbol.
std::map<int, std::pair<uint32_t, int>> canonical(const std::map<int, int>& lengths) {
    std::map<int, std::pair<uint32_t, int>> codes;
    uint32_t code = 0;
    for (int len = 1; len < 16; ++len) {
        for (const auto& [symbol, l] : lengths) {
            if (l == len) codes[symbol] = {code++, len};
        }
        code <<= 1;
    }
    return codes;
}

// A zlib stream of one dynamic block holding "ABBBB" ('A', 'B', then a copy of 3 at
// distance 1), with the given literal/length and distance code lengths.
Bytes dynamic_stream(const std::map<int, int>& litlen, const std::map<int, int>& dist, int ndist) {
    BitWriter w;
    w.bits(0x78, 8);
    w.bits(0x9C, 8);
    w.bits(1, 1);  // last block
    w.bits(2, 2);  // dynamic
    const int nlen = 258;
    w.bits(nlen - 257, 5);
    w.bits(ndist - 1, 5);
    // Code-length code: symbols 0, 1, 2, 3 and 18, all of three bits but 0 and 18 (two).
    const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const std::map<int, int> cl_lengths = {{0, 2}, {18, 2}, {1, 3}, {2, 3}, {3, 3}, {4, 3}};
    w.bits(19 - 4, 4);
    for (int sym : order) w.bits(cl_lengths.count(sym) ? cl_lengths.at(sym) : 0, 3);
    auto cl = canonical(cl_lengths);
    std::vector<int> lens(nlen + ndist, 0);
    for (auto [s, l] : litlen) lens[s] = l;
    for (auto [s, l] : dist) lens[nlen + s] = l;
    for (size_t i = 0; i < lens.size();) {
        size_t run = 0;
        while (i + run < lens.size() && lens[i + run] == 0 && run < 138) ++run;
        if (run >= 11) {
            w.code(cl[18]);
            w.bits(static_cast<uint32_t>(run - 11), 7);
            i += run;
        } else {
            w.code(cl[lens[i]]);
            ++i;
        }
    }
    auto lit = canonical(litlen);
    auto d = canonical(dist);
    w.code(lit['A']);
    w.code(lit['B']);
    w.code(lit[257]);  // length 3
    w.code(d.count(0) ? d[0] : std::pair<uint32_t, int>{0, 1});  // distance 1
    w.code(lit[256]);
    Bytes out = w.finish();
    uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>("ABBBB"), 5);
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(adler >> (8 * i)));
    return out;
}

// The stub's verdict: the output, or nothing when it refuses the stream.
std::optional<std::string> stub_inflate(const Bytes& stream) {
    auto z = std::make_unique<stub_inflater>();
    stub_inflate_init(z.get());
    std::string out;
    size_t pos = 0;
    int r;
    do {  // a call stops after a short step: go on with the rest of the input
        uint32_t used = 0;
        r = stub_inflate_run(z.get(), stream.data() + pos, static_cast<uint32_t>(stream.size() - pos), &used);
        pos += used;
        const uint8_t* data;
        uint32_t n = stub_inflate_take(z.get(), &data);
        out.append(reinterpret_cast<const char*>(data), n);
    } while (r == INFL_OUTPUT_FULL);
    if (r != INFL_DONE) return std::nullopt;
    return out;
}

std::optional<std::string> zlib_inflate(const Bytes& stream) {
    std::string out(64, '\0');
    uLongf length = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, stream.data(), stream.size()) != Z_OK) return std::nullopt;
    out.resize(length);
    return out;
}

TEST(StubInflate, CodeSetsAreTakenOrRefusedAsZlibDoes) {
    const std::map<int, int> complete_litlen = {{'A', 2}, {'B', 2}, {256, 2}, {257, 2}};
    struct Case {
        const char* what;
        std::map<int, int> litlen;
        std::map<int, int> dist;
        int ndist;
        bool taken;
    };
    const Case cases[] = {
        {"complete distance code", complete_litlen, {{0, 1}, {1, 1}}, 2, true},
        {"one distance code of one bit", complete_litlen, {{0, 1}}, 1, true},
        {"one distance code of two bits", complete_litlen, {{0, 2}}, 1, false},
        {"distance codes of one and two bits", complete_litlen, {{0, 1}, {1, 2}}, 2, false},
        {"three distance codes of two bits", complete_litlen, {{0, 2}, {1, 2}, {2, 2}}, 3, false},
        {"incomplete literal/length code", {{'A', 2}, {'B', 2}, {256, 2}, {257, 3}}, {{0, 1}, {1, 1}}, 2, false},
    };
    for (const Case& c : cases) {
        Bytes stream = dynamic_stream(c.litlen, c.dist, c.ndist);
        auto by_zlib = zlib_inflate(stream);
        EXPECT_EQ(by_zlib.has_value(), c.taken) << c.what << " (the case itself is wrong)";
        auto by_stub = stub_inflate(stream);
        EXPECT_EQ(by_stub, by_zlib) << c.what;
        if (c.taken) {
            EXPECT_EQ(by_stub, std::optional<std::string>("ABBBB")) << c.what;
        }
    }
}

// A header alone, then calls with no input at all: the inflater asks for more and stays
// well-defined.
TEST(StubInflate, CallsWithoutInputAskForMore) {
    auto z = std::make_unique<stub_inflater>();
    stub_inflate_init(z.get());
    const uint8_t header[2] = {0x78, 0x9C};
    uint32_t used = 99;
    EXPECT_EQ(stub_inflate_run(z.get(), header, 2, &used), INFL_NEED_INPUT);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(stub_inflate_run(z.get(), nullptr, 0, &used), INFL_NEED_INPUT);
    EXPECT_EQ(used, 0u);
    auto fresh = std::make_unique<stub_inflater>();
    stub_inflate_init(fresh.get());
    EXPECT_EQ(stub_inflate_run(fresh.get(), nullptr, 0, &used), INFL_NEED_INPUT);
    EXPECT_EQ(used, 0u);
}

// Data that drives every decoding path: literals whose codes are longer than the fast
// table's (a skewed alphabet of many symbols), matches that overlap their own output
// (distances 1 to 7), long distances reaching across the window's wrap, and stored runs.
Bytes shaped(const std::string& kind, size_t n) {
    Bytes b;
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    while (b.size() < n) {
        if (kind == "skewed") {
            // Symbol i about twice as likely as i + 1: codes of up to 15 bits.
            uint32_t r = next(), sym = 0;
            while (sym < 200 && (r & 1u)) {
                ++sym;
                r >>= 1;
                if (r == 0) r = next();
            }
            b.push_back(static_cast<uint8_t>(sym * 37));
        } else if (kind == "overlapping") {
            size_t dist = 1 + next() % 7, len = 3 + next() % 40;
            if (b.size() < dist) b.push_back(static_cast<uint8_t>(next()));
            for (size_t i = 0; i < len && b.size() >= dist; ++i) b.push_back(b[b.size() - dist]);
            b.push_back(static_cast<uint8_t>(next()));
        } else if (kind == "far") {
            // Pieces repeated from up to 32 KB back, with noise between them.
            if (b.size() > 40000 && next() % 2) {
                size_t dist = 1024 + next() % 31000, len = 3 + next() % 255;
                for (size_t i = 0; i < len; ++i) b.push_back(b[b.size() - dist]);
            } else {
                for (int i = 0; i < 64; ++i) b.push_back(static_cast<uint8_t>(next() % 16 + 'a'));
            }
        } else {  // "mixed": stored runs of noise between text
            const char* text = "the stub inflates what the host compressed, block by block; ";
            for (const char* p = text; *p; ++p) b.push_back(static_cast<uint8_t>(*p));
            if (next() % 4 == 0)
                for (int i = 0; i < 3000; ++i) b.push_back(static_cast<uint8_t>(next()));
        }
    }
    b.resize(n);
    return b;
}

// The whole stream fed in pieces of `piece` bytes, as blocks arrive from the host.
std::optional<Bytes> stub_inflate_pieces(const Bytes& stream, size_t piece) {
    auto z = std::make_unique<stub_inflater>();
    stub_inflate_init(z.get());
    Bytes out;
    size_t pos = 0;
    for (;;) {
        size_t end = std::min(stream.size(), pos + piece);
        uint32_t used = 0;
        int r = stub_inflate_run(z.get(), stream.data() + pos, static_cast<uint32_t>(end - pos), &used);
        pos += used;
        const uint8_t* data;
        uint32_t n = stub_inflate_take(z.get(), &data);
        out.insert(out.end(), data, data + n);
        if (r == INFL_DONE) return pos == stream.size() ? std::optional<Bytes>(out) : std::nullopt;
        if (r == INFL_ERROR) return std::nullopt;
        if (r == INFL_NEED_INPUT && pos == stream.size()) return std::nullopt;
    }
}

// Every data shape at zlib's fastest, default and strongest levels, in pieces from one byte
// to a whole block, inflates to exactly what was compressed.
TEST(StubInflate, MatchesZlibForEveryShapeLevelAndPieceSize) {
    for (const char* kind : {"skewed", "overlapping", "far", "mixed"}) {
        const Bytes data = shaped(kind, 200000);
        for (int level : {1, 6, 9}) {
            uLongf size = compressBound(static_cast<uLong>(data.size()));
            Bytes stream(size);
            ASSERT_EQ(compress2(stream.data(), &size, data.data(), static_cast<uLong>(data.size()), level), Z_OK);
            stream.resize(size);
            for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}, size_t{16384}}) {
                if (piece == 1 && level != 6) continue;  // byte by byte once per shape is enough
                auto out = stub_inflate_pieces(stream, piece);
                ASSERT_TRUE(out.has_value()) << kind << " level " << level << " pieces of " << piece;
                EXPECT_TRUE(*out == data) << kind << " level " << level << " pieces of " << piece;
            }
        }
    }
}

}  // namespace
