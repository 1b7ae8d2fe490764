// Digests and codecs against published reference values.
#include <gtest/gtest.h>

#include <string>

#include "platform/codec.hpp"
#include "platform/digest.hpp"

namespace {

// Runs the digest, zlib, CRC-32 and base64 functions on short known inputs and compares the
// results with fixed values or with a second route to the same answer, such as a digest fed in
// pieces. Damaged input must end in a CodecError. The tests share no state beyond this helper for
// viewing a string as bytes.
std::span<const uint8_t> bytes(const std::string& s) {
    // The span owns nothing. In calls such as bytes("abc") the temporary string lives until the
    // full expression ends, so the result must not be stored for later.
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Digests, MatchReferenceValuesWholeAndIncremental) {
    EXPECT_EQ(platform::to_hex(platform::md5(bytes(""))), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(platform::to_hex(platform::md5(bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(platform::to_hex(platform::sha256(bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    platform::Sha256 s;
    s.update(bytes("a"));
    s.update(bytes("bc"));
    EXPECT_EQ(s.finish(), platform::sha256(bytes("abc")));
    platform::Md5 m;
    m.update(bytes("ab"));
    m.update(bytes("c"));
    EXPECT_EQ(m.finish(), platform::md5(bytes("abc")));
    const uint8_t b[] = {0xAB, 0x01};
    EXPECT_EQ(platform::to_hex(b, true), "AB01");
}

TEST(Codecs, ZlibRoundTripsAndRejectsDamage) {
    std::string data;
    // The largest square, 4999 * 4999 = 24990001, still fits an int.
    for (int i = 0; i < 5000; ++i) data += std::to_string(i * i);
    auto packed = platform::zlib_compress(bytes(data));
    EXPECT_EQ(packed[0], 0x78);
    EXPECT_EQ(packed[1], 0xDA);  // level 9 header
    auto unpacked = platform::zlib_decompress(packed);
    EXPECT_EQ(std::string(unpacked.begin(), unpacked.end()), data);

    platform::ZlibInflater inflater;
    platform::Bytes out;
    for (size_t i = 0; i < packed.size(); i += 100) {
        // The inflater appends to out across calls and keeps its state between pieces; the last
        // piece may be shorter than 100 bytes.
        inflater.feed(std::span(packed).subspan(i, std::min<size_t>(100, packed.size() - i)), out);
    }
    EXPECT_TRUE(inflater.finished());
    EXPECT_EQ(out.size(), data.size());

    auto truncated = packed;
    truncated.resize(packed.size() / 2);
    EXPECT_THROW(platform::zlib_decompress(truncated), platform::CodecError);
    auto damaged = packed;
    // The low four bits of the first byte name the compression method, 8 for deflate; zero there
    // is no valid zlib header.
    damaged[0] = 0x00;
    EXPECT_THROW(platform::zlib_decompress(damaged), platform::CodecError);
}

TEST(Codecs, Crc32AndBase64) {
    EXPECT_EQ(platform::crc32(bytes("123456789")), 0xCBF43926u);
    // The second argument is the CRC so far, so a checksum can be continued piece by piece.
    EXPECT_EQ(platform::crc32(bytes("6789"), platform::crc32(bytes("12345"))), 0xCBF43926u);
    EXPECT_EQ(platform::base64_encode(bytes("foobar")), "Zm9vYmFy");
    auto decoded = platform::base64_decode("Zm9vYg==");
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), "foob");
    EXPECT_THROW(platform::base64_decode("Zm9v!"), platform::CodecError);
}

}  // namespace
