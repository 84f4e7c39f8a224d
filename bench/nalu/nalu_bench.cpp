// NAL unit splitting over a real 1080p H.264 stream, against a plain
// byte-by-byte scanner and against memchr over the same bytes.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "nalu.h"

// The same scanner built with the portable search alone (nalu_portable.cpp).
extern "C" int32_t portable_get_annexb_nalu(const uint8_t *buffer, uint32_t length, nalu_t *nalu);

namespace {

// Ten seconds of 1080p at 8 Mbit/s from x264; when ffmpeg is missing, bytes
// with the same make-up: four-byte start codes, an SPS/PPS pair before each
// key frame, slices of about the same size, random payload with emulation
// prevention applied.
std::vector<uint8_t> make_stream()
{
    std::vector<uint8_t> bytes;
    char dir[] = "/tmp/nalu_bench_XXXXXX";
    if (mkdtemp(dir)) {
        std::string file = std::string(dir) + "/out.h264";
        std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 10 "
                          "-pix_fmt yuv420p -threads 1 -c:v libx264 -preset veryfast -b:v 8M -bf 0 '" +
                          file + "' < /dev/null";
        if (system(cmd.c_str()) == 0) {
            std::ifstream in(file, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        unlink(file.c_str());
        rmdir(dir);
    }
    if (!bytes.empty()) return bytes;
    fprintf(stderr, "ffmpeg not usable: synthesising the stream\n");
    std::mt19937 rng(1);
    auto unit = [&](uint8_t header, size_t length) {
        const uint8_t code[] = {0, 0, 0, 1};
        bytes.insert(bytes.end(), code, code + 4);
        bytes.push_back(header);
        int zeros = 0;
        for (size_t i = 0; i < length; ++i) {
            uint8_t b = static_cast<uint8_t>(rng());
            if (zeros >= 2 && b <= 3) {
                bytes.push_back(3);
                zeros = 0;
            }
            bytes.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
    };
    for (int frame = 0; frame < 300; ++frame) {
        if (frame % 30 == 0) {
            unit(0x67, 20);
            unit(0x68, 4);
            unit(0x65, 120000);
        } else {
            unit(0x41, 30000);
        }
    }
    return bytes;
}

// The byte BM_MemchrAbsent looks for; taken out of the stream (it is no part
// of a start code, so the units stay as they are), so that every benchmark
// here reads the very same bytes at the same addresses.
constexpr uint8_t kAbsentByte = 0xA5;

std::vector<uint8_t> make_stream_without_absent_byte()
{
    std::vector<uint8_t> s = make_stream();
    for (uint8_t &b : s)
        if (b == kAbsentByte) b = kAbsentByte - 1;
    return s;
}

const std::vector<uint8_t> &stream()
{
    static const std::vector<uint8_t> s = make_stream_without_absent_byte();
    return s;
}

// The obvious scanner: every position tested, four-byte form first.
int32_t plain_scan(const uint8_t *b, uint32_t n)
{
    int32_t prefix;
    if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1) prefix = 3;
    else if (n >= 5 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) prefix = 4;
    else return -1;
    for (uint32_t s = static_cast<uint32_t>(prefix); s + 3 <= n; ++s) {
        if (b[s - 1] == 0 && b[s] == 0 && b[s + 1] == 0 && b[s + 2] == 1) return static_cast<int32_t>(s - 1);
        if (b[s] == 0 && b[s + 1] == 0 && b[s + 2] == 1) return static_cast<int32_t>(s);
    }
    return static_cast<int32_t>(n);
}

template <int32_t (*Scan)(const uint8_t *, uint32_t, nalu_t *)>
void split_with(benchmark::State &state)
{
    const std::vector<uint8_t> &s = stream();
    uint64_t units = 0;
    for (auto _ : state) {
        size_t pos = 0;
        while (pos < s.size()) {
            nalu_t n;
            int32_t got = Scan(s.data() + pos, static_cast<uint32_t>(s.size() - pos), &n);
            if (got <= 0) break;
            pos += static_cast<size_t>(got);
            ++units;
        }
    }
    state.counters["units"] = static_cast<double>(units) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

// What this machine runs (AVX2 where the CPU has it).
void BM_NaluSplit(benchmark::State &state)
{
    split_with<get_annexb_nalu>(state);
}

// The vector search other architectures run (SSE2 code here).
void BM_NaluSplitPortable(benchmark::State &state)
{
    split_with<portable_get_annexb_nalu>(state);
}

void BM_PlainSplit(benchmark::State &state)
{
    const std::vector<uint8_t> &s = stream();
    uint64_t units = 0;
    for (auto _ : state) {
        size_t pos = 0;
        while (pos < s.size()) {
            int32_t got = plain_scan(s.data() + pos, static_cast<uint32_t>(s.size() - pos));
            if (got <= 0) break;
            pos += static_cast<size_t>(got);
            ++units;
        }
    }
    state.counters["units"] = static_cast<double>(units) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

// memchr visiting every 01 byte of the stream: the floor of any scan that
// has to look at those bytes.
void BM_MemchrOnes(benchmark::State &state)
{
    const std::vector<uint8_t> &s = stream();
    uint64_t hits = 0;
    for (auto _ : state) {
        const uint8_t *p = s.data();
        const uint8_t *end = s.data() + s.size();
        while (p < end) {
            const void *hit = memchr(p, 1, static_cast<size_t>(end - p));
            if (!hit) break;
            p = static_cast<const uint8_t *>(hit) + 1;
            ++hits;
        }
    }
    benchmark::DoNotOptimize(hits);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

// One memchr over the whole stream for a byte it lacks: the bandwidth ceiling.
void BM_MemchrAbsent(benchmark::State &state)
{
    const std::vector<uint8_t> &s = stream();
    for (auto _ : state) benchmark::DoNotOptimize(memchr(s.data(), kAbsentByte, s.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

}  // namespace

BENCHMARK(BM_NaluSplit);
BENCHMARK(BM_NaluSplitPortable);
BENCHMARK(BM_PlainSplit);
BENCHMARK(BM_MemchrOnes);
BENCHMARK(BM_MemchrAbsent);

BENCHMARK_MAIN();
