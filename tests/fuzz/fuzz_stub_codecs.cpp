// The stub's inflate against zlib and its MD5 against OpenSSL, on every input: same
// verdict, same output, same digest, whatever pieces the input arrives in.
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.hpp"

extern "C" {
#include "stub_inflate.h"
#include "stub_md5.h"
}

namespace {

// Output beyond this is not compared (a few KB of input can ask for megabytes).
constexpr size_t OUTPUT_LIMIT = 1 << 20;

enum class Verdict { Done, Error, NeedInput };

struct Result {
    Verdict verdict;
    std::vector<uint8_t> out;
    size_t used = 0;  // input bytes up to the stream's end (Done only)
};

Result with_zlib(const std::vector<uint8_t>& in) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) std::abort();
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    Result r{Verdict::NeedInput, {}, 0};
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
        zs.next_out = buf.data();
        zs.avail_out = static_cast<uInt>(buf.size());
        int rc = inflate(&zs, Z_NO_FLUSH);
        r.out.insert(r.out.end(), buf.data(), buf.data() + (buf.size() - zs.avail_out));
        if (rc == Z_STREAM_END) {
            r.verdict = Verdict::Done;
            r.used = zs.total_in;
            break;
        }
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
            r.verdict = Verdict::Error;
            break;
        }
        if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) break;  // wants more input
        if (rc != Z_OK) std::abort();
        if (r.out.size() > OUTPUT_LIMIT) break;
    }
    inflateEnd(&zs);
    return r;
}

Result with_stub(const std::vector<uint8_t>& in, const std::vector<uint8_t>& pieces) {
    static stub_inflater z;  // 32 KiB window: kept off the stack
    stub_inflate_init(&z);
    Result r{Verdict::NeedInput, {}, 0};
    size_t pos = 0, piece = 0;
    auto take = [&] {
        const uint8_t* out;
        uint32_t n = stub_inflate_take(&z, &out);
        r.out.insert(r.out.end(), out, out + n);
    };
    for (;;) {
        size_t len = pieces.empty() ? in.size() - pos : std::min<size_t>(in.size() - pos, pieces[piece++ % pieces.size()] + 1);
        uint32_t used = 0;
        // A piece may start at the end of the input: the decoder then gets no bytes at all.
        int rc = stub_inflate_run(&z, in.data() + pos, static_cast<uint32_t>(len), &used);
        if (used > len) std::abort();
        pos += used;
        if (rc == INFL_OUTPUT_FULL) {
            take();
            if (r.out.size() > OUTPUT_LIMIT) return r;
            continue;
        }
        take();
        if (rc == INFL_DONE) {
            r.verdict = Verdict::Done;
            r.used = pos;
            return r;
        }
        if (rc == INFL_ERROR) {
            r.verdict = Verdict::Error;
            return r;
        }
        if (used != len) std::abort();  // "needs input" only once all input is used
        if (pos == in.size()) return r;
        if (r.out.size() > OUTPUT_LIMIT) return r;
    }
}

void check_inflate(const std::vector<uint8_t>& in, const std::vector<uint8_t>& pieces) {
    Result ref = with_zlib(in);
    Result got = with_stub(in, pieces);
    size_t common = std::min({ref.out.size(), got.out.size(), OUTPUT_LIMIT});
    bool limited = ref.out.size() > OUTPUT_LIMIT || got.out.size() > OUTPUT_LIMIT;
    if (!std::equal(ref.out.begin(), ref.out.begin() + static_cast<long>(common), got.out.begin())) std::abort();
    if (limited) return;
    if (ref.verdict == Verdict::Error && got.verdict == Verdict::NeedInput) {
        // A decoder that takes bits only as a code completes may still wait where zlib has
        // seen enough: within the next 33 bits (the longest code with its extra bits) it
        // must see the error too, whatever they are.
        std::vector<uint8_t> longer = in;
        longer.insert(longer.end(), 8, 0);
        got = with_stub(longer, {});
    }
    if (ref.verdict == Verdict::NeedInput && got.verdict == Verdict::Error) {
        // The stub may refuse a stream sooner than zlib, which reads on through an empty
        // code-length code (every length zero, so no end-of-block code): zlib must refuse
        // the stream too once more input comes.
        std::vector<uint8_t> longer = in;
        longer.insert(longer.end(), 64, 0);
        ref = with_zlib(longer);
    }
    if (ref.verdict != got.verdict) std::abort();
    if (ref.verdict == Verdict::Done && (ref.out.size() != got.out.size() || ref.used != got.used)) std::abort();
    // Output a decoder has produced before an error is not compared: zlib checks some
    // things earlier than a streaming decoder can.
    if (ref.verdict == Verdict::NeedInput && ref.out.size() != got.out.size()) std::abort();
}

void check_md5(const std::vector<uint8_t>& in, const std::vector<uint8_t>& pieces) {
    uint8_t expected[16];
    unsigned int n = 0;
    if (!EVP_Digest(in.data(), in.size(), expected, &n, EVP_md5(), nullptr) || n != 16) std::abort();
    stub_md5 m;
    stub_md5_init(&m);
    size_t pos = 0, piece = 0;
    while (pos < in.size()) {
        size_t len = pieces.empty() ? in.size() : std::min<size_t>(in.size() - pos, pieces[piece++ % pieces.size()] + 1u);
        stub_md5_update(&m, in.data() + pos, static_cast<uint32_t>(len));
        pos += len;
    }
    uint8_t got[16];
    stub_md5_final(&m, got);
    if (std::memcmp(expected, got, 16) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    std::vector<uint8_t> pieces = input.bytes(4);
    std::vector<uint8_t> body = input.rest();
    check_inflate(body, pieces);
    check_md5(body, pieces);
    return 0;
}
