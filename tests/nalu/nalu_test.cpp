#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "../common/test_tmpdir.h"
#include "nalu.h"

// The same scanner built with the portable search alone (nalu_portable.cpp).
extern "C" int32_t portable_get_annexb_nalu(const uint8_t *buffer, uint32_t length, nalu_t *nalu);

namespace {

// The cut rule written out position by position, as the slow reference.
int32_t reference_scan(const std::vector<uint8_t> &b, int32_t *prefix)
{
    size_t n = b.size();
    if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1) {
        *prefix = 3;
    } else if (n >= 5 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) {
        *prefix = 4;
    } else {
        return -1;
    }
    for (size_t s = static_cast<size_t>(*prefix); s + 3 <= n; ++s) {
        if (b[s - 1] == 0 && b[s] == 0 && b[s + 1] == 0 && b[s + 2] == 1) return static_cast<int32_t>(s - 1);
        if (b[s] == 0 && b[s + 1] == 0 && b[s + 2] == 1) return static_cast<int32_t>(s);
    }
    return static_cast<int32_t>(n);
}

// Scans a heap copy of exactly the buffer's bytes (the address sanitizer
// then sees any read past the end) and compares with the reference.
::testing::AssertionResult scans_like_reference(const std::vector<uint8_t> &b)
{
    uint8_t *block = static_cast<uint8_t *>(malloc(b.size()));
    std::copy(b.begin(), b.end(), block);
    nalu_t n;
    int32_t ref_prefix = 0;
    int32_t want = reference_scan(b, &ref_prefix);
    int32_t got = get_annexb_nalu(block, static_cast<uint32_t>(b.size()), &n);
    free(block);
    if (got != want) return ::testing::AssertionFailure() << "result " << got << ", reference " << want;
    if (want >= 0 && (n.prefix_len != ref_prefix || n.len != static_cast<uint32_t>(want - ref_prefix)))
        return ::testing::AssertionFailure() << "prefix " << n.prefix_len << " len " << n.len << ", reference prefix "
                                             << ref_prefix;
    return ::testing::AssertionSuccess();
}

struct scan_case_t {
    const char *what;
    std::vector<uint8_t> bytes;
    int32_t result;
    int32_t prefix;
    uint32_t len;
    int32_t type;
    int32_t ref_idc;
    int32_t forbidden;
};

const scan_case_t kCases[] = {
    {"four-byte SPS up to the next code", {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xce}, 8, 4, 4, 7, 96, 0},
    {"three-byte IDR, single unit runs to the end", {0, 0, 1, 0x65, 0x88, 0x84}, 6, 3, 3, 5, 96, 0},
    {"three-byte slice cut at a three-byte code", {0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x41}, 5, 3, 2, 1, 64, 0},
    {"zero before 00 00 01 is cut off", {0, 0, 1, 0x06, 0x05, 0x00, 0, 0, 1, 0x65}, 5, 3, 2, 6, 0, 0},
    {"three-byte prefix then four-byte code", {0, 0, 1, 0x67, 0, 0, 0, 1, 0x68}, 4, 3, 1, 7, 96, 0},
    {"forbidden bit kept unshifted", {0, 0, 1, 0xe5, 0x11}, 5, 3, 2, 5, 96, 128},
    {"empty unit: code right after the prefix", {0, 0, 1, 0, 0, 1, 0x09}, 3, 3, 0, 0, 0, 0},
    {"code at the very end still cuts", {0, 0, 1, 0x65, 0xaa, 0, 0, 1}, 5, 3, 2, 5, 96, 0},
    {"half a code at the end is unit data", {0, 0, 1, 0x65, 0xaa, 0, 0}, 7, 3, 4, 5, 96, 0},
    {"shortest three-byte buffer", {0, 0, 1, 0x65}, 4, 3, 1, 5, 96, 0},
    {"shortest four-byte buffer", {0, 0, 0, 1, 0x67}, 5, 4, 1, 7, 96, 0},
    {"00 00 02 is no start code", {0, 0, 2, 0x65, 0x88}, -1, 3, 0, 0, 0, 0},
    {"three zeros then 01 is no start code", {0, 0, 0, 0, 1, 0x65}, -1, 3, 0, 0, 0, 0},
    {"start code without a unit byte (3)", {0, 0, 1}, -1, 3, 0, 0, 0, 0},
    {"start code without a unit byte (4)", {0, 0, 0, 1}, -1, 3, 0, 0, 0, 0},
    {"two bytes", {0, 0}, -1, 3, 0, 0, 0, 0},
    {"empty buffer", {}, -1, 3, 0, 0, 0, 0},
    {"long bad head is dumped from 20 bytes only",
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}, -1, 3, 0, 0, 0, 0},
};

// Each case sits in a heap block of exactly its size, so that the address
// sanitizer sees any read past `length`.
TEST(Nalu, TableOfCases)
{
    for (const scan_case_t &c : kCases) {
        SCOPED_TRACE(c.what);
        uint8_t *block = static_cast<uint8_t *>(malloc(c.bytes.empty() ? 1 : c.bytes.size()));
        std::copy(c.bytes.begin(), c.bytes.end(), block);
        nalu_t n;
        n.prefix_len = 99;
        n.len = 12345;
        n.nal_unit_type = 77;
        n.buf = nullptr;
        int32_t got = get_annexb_nalu(block, static_cast<uint32_t>(c.bytes.size()), &n);
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(n.prefix_len, c.prefix);
        if (c.result >= 0) {
            EXPECT_EQ(n.len, c.len);
            EXPECT_EQ(n.nal_unit_type, c.type);
            EXPECT_EQ(n.nal_ref_idc, c.ref_idc);
            EXPECT_EQ(n.forbidden_bit, c.forbidden);
            EXPECT_EQ(n.buf, block + c.prefix);
        } else {
            // Only prefix_len is touched on failure.
            EXPECT_EQ(n.len, 12345u);
            EXPECT_EQ(n.nal_unit_type, 77);
            EXPECT_EQ(n.buf, nullptr);
        }
        int32_t ref_prefix = 0;
        EXPECT_EQ(reference_scan(c.bytes, &ref_prefix), c.result) << "table disagrees with the rule";
        free(block);
    }
}

TEST(Nalu, StartCodeTests)
{
    const uint8_t three[] = {0, 0, 1, 0};
    const uint8_t four[] = {0, 0, 0, 1};
    const uint8_t other[] = {0, 1, 0, 1};
    EXPECT_EQ(find_start_code2(three), 1);
    EXPECT_EQ(find_start_code2(four), 0);
    EXPECT_EQ(find_start_code3(four), 1);
    EXPECT_EQ(find_start_code3(three), 0);
    EXPECT_EQ(find_start_code2(other), 0);
    EXPECT_EQ(find_start_code3(other), 0);
}

TEST(Nalu, NullArgumentsFail)
{
    const uint8_t bytes[] = {0, 0, 1, 0x65};
    nalu_t n;
    EXPECT_EQ(get_annexb_nalu(bytes, sizeof(bytes), nullptr), -1);
    EXPECT_EQ(get_annexb_nalu(nullptr, 4, &n), -1);
}

// Random buffers dense in 00 and 01 bytes, so that codes, near-codes and runs
// of zeros meet at every position, each checked against the reference.
TEST(Nalu, MatchesReferenceOnDenseRandomBytes)
{
    std::mt19937 rng(20261218);
    const uint8_t alphabet[] = {0, 0, 0, 0, 1, 1, 0x65, 0x41, 0xff, 0x03};
    for (int iter = 0; iter < 20000; ++iter) {
        std::vector<uint8_t> b;
        if (rng() % 2) b = {0, 0, 1};
        else b = {0, 0, 0, 1};
        size_t extra = 1 + rng() % 40;
        for (size_t i = 0; i < extra; ++i) b.push_back(alphabet[rng() % sizeof(alphabet)]);
        ASSERT_TRUE(scans_like_reference(b)) << "iteration " << iter;
    }
}

// Long buffers of coded-looking bytes (zeros rare) with a few codes, near
// codes and zero runs planted anywhere, so that every position of the
// block-wise search meets them, and the buffer end cuts blocks short.
TEST(Nalu, MatchesReferenceOnLongSparseBuffers)
{
    std::mt19937 rng(4242);
    const std::vector<std::vector<uint8_t>> plants = {
        {0, 0, 1}, {0, 0, 0, 1}, {0, 0, 3}, {0, 0}, {0}, {0, 0, 0, 0, 1}, {0, 1}, {0, 0, 2}};
    for (int iter = 0; iter < 20000; ++iter) {
        std::vector<uint8_t> b;
        if (rng() % 2) b = {0, 0, 1};
        else b = {0, 0, 0, 1};
        size_t extra = 1 + rng() % 700;
        for (size_t i = 0; i < extra; ++i) b.push_back(static_cast<uint8_t>(2 + rng() % 254));
        int count = static_cast<int>(rng() % 4);
        for (int k = 0; k < count; ++k) {
            const std::vector<uint8_t> &plant = plants[rng() % plants.size()];
            size_t at = b.size() > plant.size() ? rng() % (b.size() - plant.size() + 1) : 0;
            at = std::max<size_t>(at, b[2] == 1 ? 3 : 4);
            for (size_t j = 0; j < plant.size() && at + j < b.size(); ++j) b[at + j] = plant[j];
        }
        ASSERT_TRUE(scans_like_reference(b)) << "iteration " << iter << ", " << b.size() << " bytes";
    }
}

// The run-time dispatched search (AVX2 where the CPU has it) and the portable
// one must cut alike, and like the reference.
struct scanner_t {
    const char *name;
    int32_t (*scan)(const uint8_t *, uint32_t, nalu_t *);
};

const scanner_t kScanners[] = {{"dispatched", get_annexb_nalu}, {"portable", portable_get_annexb_nalu}};

// Scans the bytes placed `shift` bytes into a heap block that ends where they
// end (the address sanitizer sees any read past the end), and compares the
// result and the unit fields with the reference.
::testing::AssertionResult scanner_matches_reference(const scanner_t &scanner, const std::vector<uint8_t> &b,
                                                     size_t shift)
{
    uint8_t *block = static_cast<uint8_t *>(malloc(std::max<size_t>(shift + b.size(), 1)));
    std::fill(block, block + shift, 0);
    std::copy(b.begin(), b.end(), block + shift);
    const uint8_t *start = block + shift;
    nalu_t n = {};
    int32_t ref_prefix = 0;
    int32_t want = reference_scan(b, &ref_prefix);
    int32_t got = scanner.scan(start, static_cast<uint32_t>(b.size()), &n);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (got != want) {
        result = ::testing::AssertionFailure() << scanner.name << ": result " << got << ", reference " << want;
    } else if (want >= 0 && (n.prefix_len != ref_prefix || n.len != static_cast<uint32_t>(want - ref_prefix) ||
                             n.buf != start + ref_prefix || n.nal_unit_type != (b[ref_prefix] & 0x1F))) {
        result = ::testing::AssertionFailure() << scanner.name << ": prefix " << n.prefix_len << " len " << n.len
                                               << ", reference prefix " << ref_prefix;
    }
    free(block);
    return result;
}

std::vector<uint8_t> sparse_bytes(std::mt19937 &rng, size_t count)
{
    std::vector<uint8_t> b(count);
    for (uint8_t &x : b) x = static_cast<uint8_t>(2 + rng() % 254);
    return b;
}

// One code planted at every offset of a buffer of three search blocks and a
// short tail, behind either prefix, at every address alignment up to a cache
// line, alone or after a pair that is no code in the same block.
TEST(Nalu, BothSearchesFindACodeAtEveryOffsetAndAlignment)
{
    const size_t kLength = 3 * 128 + 60;
    std::mt19937 rng(77);
    const std::vector<uint8_t> background = sparse_bytes(rng, kLength);
    const std::vector<std::vector<uint8_t>> heads = {{0, 0, 1}, {0, 0, 0, 1}};
    const std::vector<std::vector<uint8_t>> codes = {{0, 0, 1}, {0, 0, 0, 1}};
    struct decoy_t {
        std::vector<uint8_t> bytes;
        size_t before;  // how far ahead of the code it starts
    };
    const decoy_t decoys[] = {{{}, 0}, {{0, 0, 3}, 9}, {{0, 0}, 2}, {{0, 0, 2}, 3}};
    for (const scanner_t &scanner : kScanners) {
        for (size_t shift = 0; shift < 64; ++shift) {
            for (const std::vector<uint8_t> &head : heads) {
                for (const std::vector<uint8_t> &code : codes) {
                    for (const decoy_t &decoy : decoys) {
                        for (size_t at = head.size() + decoy.before; at + code.size() <= kLength; ++at) {
                            std::vector<uint8_t> b = background;
                            std::copy(head.begin(), head.end(), b.begin());
                            std::copy(decoy.bytes.begin(), decoy.bytes.end(),
                                      b.begin() + static_cast<long>(at - decoy.before));
                            std::copy(code.begin(), code.end(), b.begin() + static_cast<long>(at));
                            ASSERT_TRUE(scanner_matches_reference(scanner, b, shift))
                                << "code at " << at << ", shift " << shift << ", head " << head.size()
                                << ", decoy " << decoy.bytes.size();
                        }
                    }
                }
            }
        }
    }
}

// Every buffer length from the shortest to past three blocks, ending in a
// code, part of one or a near miss, so that the end falls at every point of
// the block-wise search and of the byte-wise tail.
TEST(Nalu, BothSearchesStopAtEveryBufferEnd)
{
    const std::vector<std::vector<uint8_t>> endings = {
        {0, 0, 1}, {0, 0, 0, 1}, {0, 0}, {0}, {0, 0, 1, 0x65}, {0, 0, 3}, {0, 0, 0}, {0, 1}};
    std::mt19937 rng(99);
    const std::vector<uint8_t> background = sparse_bytes(rng, 3 * 128 + 60);
    for (const scanner_t &scanner : kScanners) {
        for (const std::vector<uint8_t> &head : {std::vector<uint8_t>{0, 0, 1}, std::vector<uint8_t>{0, 0, 0, 1}}) {
            for (const std::vector<uint8_t> &ending : endings) {
                for (size_t length = head.size() + 1; length <= background.size(); ++length) {
                    std::vector<uint8_t> b(background.begin(), background.begin() + static_cast<long>(length));
                    std::copy(head.begin(), head.end(), b.begin());
                    if (length >= head.size() + 1 + ending.size())
                        std::copy(ending.begin(), ending.end(), b.end() - static_cast<long>(ending.size()));
                    ASSERT_TRUE(scanner_matches_reference(scanner, b, 0))
                        << length << " bytes, ending of " << ending.size();
                }
            }
        }
    }
}

// Long buffers crowded with codes, zero runs and near codes, so that blocks
// hold several candidates and codes cross block edges.
TEST(Nalu, BothSearchesMatchReferenceOnCrowdedLongBuffers)
{
    std::mt19937 rng(31337);
    const std::vector<std::vector<uint8_t>> plants = {
        {0, 0, 1}, {0, 0, 0, 1}, {0, 0, 3}, {0, 0}, {0}, {0, 0, 0, 0, 1}, {0, 1}, {0, 0, 2}, {1, 0, 0}};
    for (int iter = 0; iter < 4000; ++iter) {
        std::vector<uint8_t> b = sparse_bytes(rng, 5 + rng() % 3000);
        size_t prefix = rng() % 2 ? 3 : 4;
        std::fill(b.begin(), b.begin() + static_cast<long>(prefix), 0);
        b[prefix - 1] = 1;
        int count = static_cast<int>(rng() % 40);
        for (int k = 0; k < count; ++k) {
            const std::vector<uint8_t> &plant = plants[rng() % plants.size()];
            size_t at = prefix + rng() % (b.size() - prefix);
            for (size_t j = 0; j < plant.size() && at + j < b.size(); ++j) b[at + j] = plant[j];
        }
        for (const scanner_t &scanner : kScanners)
            ASSERT_TRUE(scanner_matches_reference(scanner, b, rng() % 64)) << "iteration " << iter;
    }
}

// A real encoder's stream split unit by unit: every byte is accounted for,
// units come out in the order an encoder writes them, and the cut matches
// the reference everywhere.
TEST(Nalu, SplitsAnEncodedStream)
{
    test_support::temp_dir_t tmp("nalu_test");
    ASSERT_FALSE(tmp.path().empty());
    std::string file = (tmp.path() / "clip.h264").string();
    std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -pix_fmt yuv420p "
                      "-threads 1 -c:v libx264 -g 25 -bf 0 '" + file + "' < /dev/null";
    if (system(cmd.c_str()) != 0) {
        GTEST_SKIP() << "ffmpeg with libx264 is not available";
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(stream.size(), 1000u);

    std::vector<int32_t> types;
    size_t pos = 0;
    while (pos < stream.size()) {
        nalu_t n;
        uint32_t left = static_cast<uint32_t>(stream.size() - pos);
        int32_t got = get_annexb_nalu(stream.data() + pos, left, &n);
        ASSERT_GT(got, 0) << "at byte " << pos;
        std::vector<uint8_t> rest(stream.begin() + static_cast<long>(pos), stream.end());
        int32_t ref_prefix = 0;
        ASSERT_EQ(got, reference_scan(rest, &ref_prefix)) << "at byte " << pos;
        EXPECT_EQ(n.forbidden_bit, 0);
        types.push_back(n.nal_unit_type);
        pos += static_cast<size_t>(got);
    }
    EXPECT_EQ(pos, stream.size());
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types[0], 7);
    EXPECT_EQ(types[1], 8);
    int idr = 0, slices = 0;
    for (int32_t t : types) {
        idr += t == 5;
        slices += t == 1;
    }
    EXPECT_GE(idr, 2);  // at least one key frame per second
    EXPECT_EQ(idr + slices, 50) << "one slice per picture, 50 pictures";
}

}  // namespace
