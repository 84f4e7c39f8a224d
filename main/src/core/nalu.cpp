#include "nalu.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if defined(__x86_64__) && !defined(NALU_PORTABLE_ONLY)
#include <immintrin.h>
#endif

#include "log_ctrl.h"

int32_t find_start_code2(const uint8_t *p)
{
    return (p[0] == 0 && p[1] == 0 && p[2] == 1) ? 1 : 0;
}

int32_t find_start_code3(const uint8_t *p)
{
    return (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) ? 1 : 0;
}

namespace {

// Offset of the first 00 00 01 at or after `from` whose three bytes lie inside
// the buffer, or `length` when there is none. Coded data hardly holds two
// zero bytes in a row (emulation prevention breaks them up: about one pair
// per 4 KiB in x264 output), so the candidates are the positions i with
// byte i | byte i+1 == 0. A block of 128 positions is tested at once (the
// minimum over the ORs of overlapping loads is zero when it holds one); only
// such a block, one or two in a hundred, is searched for the code itself,
// still a vector at a time: a byte loop there costs as much as the filter
// over all the other blocks together.
constexpr uint32_t kBlock = 128;
// Candidates pos..pos+127 read bytes up to pos+128 for the pair and up to
// pos+129 for the 01.
constexpr uint32_t kBlockReach = kBlock + 2;

// The AVX2 form is picked at run time; NALU_PORTABLE_ONLY builds the scanner
// with the portable form alone, as other architectures run it.
#if defined(__x86_64__) && !defined(NALU_PORTABLE_ONLY)
#define NALU_HAVE_AVX2 1

__attribute__((target("avx2"))) inline __m256i load32(const uint8_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

__attribute__((target("avx2"))) inline __m256i pair_or_avx2(const uint8_t *p)
{
    return _mm256_or_si256(load32(p), load32(p + 1));
}

// Bit i set when p[i..i+2] is 00 00 01, for i in 0..31 (reads p[0..33]).
__attribute__((target("avx2"))) inline uint32_t codes_avx2(const uint8_t *p)
{
    __m256i pair = _mm256_cmpeq_epi8(pair_or_avx2(p), _mm256_setzero_si256());
    __m256i one = _mm256_cmpeq_epi8(load32(p + 2), _mm256_set1_epi8(1));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(pair, one)));
}

// Offset of the first code in the blocks from pos on, or the offset at which
// less than a block's reach of bytes is left.
__attribute__((target("avx2"))) uint32_t skip_blocks_avx2(const uint8_t *buffer, uint32_t pos, uint32_t length)
{
    const __m256i zero = _mm256_setzero_si256();
    for (; pos + kBlockReach <= length; pos += kBlock) {
        const uint8_t *p = buffer + pos;
        __m256i low = _mm256_min_epu8(_mm256_min_epu8(pair_or_avx2(p), pair_or_avx2(p + 32)),
                                      _mm256_min_epu8(pair_or_avx2(p + 64), pair_or_avx2(p + 96)));
        if (__builtin_expect(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, zero)) == 0, 1)) continue;
        for (uint32_t part = 0; part < kBlock; part += 32) {
            uint32_t codes = codes_avx2(p + part);
            if (codes != 0) return pos + part + static_cast<uint32_t>(__builtin_ctz(codes));
        }
    }
    return pos;
}

bool has_avx2()
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

// Portable form (SSE2 on x86-64, NEON on aarch64) through vector extensions.
typedef uint8_t block16_t __attribute__((vector_size(16)));

block16_t load16(const uint8_t *p)
{
    block16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

block16_t pair_or16(const uint8_t *p)
{
    return load16(p) | load16(p + 1);
}

block16_t min16(block16_t a, block16_t b)
{
    return a < b ? a : b;
}

// Lanes are all ones or all zeros; any set lane makes a half non-zero.
bool any_lane(block16_t lanes)
{
    uint64_t halves[2];
    memcpy(halves, &lanes, sizeof(halves));
    return (halves[0] | halves[1]) != 0;
}

// First i in 0..15 with p[i..i+2] == 00 00 01, or 16 (reads p[0..17]).
uint32_t first_code16(const uint8_t *p)
{
    block16_t codes = (pair_or16(p) == 0) & (load16(p + 2) == 1);
    if (!any_lane(codes)) return 16;
    uint32_t i = 0;
    while (codes[i] == 0) ++i;
    return i;
}

// As skip_blocks_avx2, sixteen bytes at a time.
uint32_t skip_blocks_vec(const uint8_t *buffer, uint32_t pos, uint32_t length)
{
    for (; pos + kBlockReach <= length; pos += kBlock) {
        const uint8_t *p = buffer + pos;
        block16_t low = min16(min16(min16(pair_or16(p), pair_or16(p + 16)), min16(pair_or16(p + 32), pair_or16(p + 48))),
                              min16(min16(pair_or16(p + 64), pair_or16(p + 80)),
                                    min16(pair_or16(p + 96), pair_or16(p + 112))));
        if (__builtin_expect(!any_lane(low == 0), 1)) continue;
        for (uint32_t part = 0; part < kBlock; part += 16) {
            uint32_t at = first_code16(p + part);
            if (at < 16) return pos + part + at;
        }
    }
    return pos;
}

uint32_t next_three_byte_code(const uint8_t *buffer, uint32_t from, uint32_t length)
{
#if defined(NALU_HAVE_AVX2)
    uint32_t pos = has_avx2() ? skip_blocks_avx2(buffer, from, length) : skip_blocks_vec(buffer, from, length);
#else
    uint32_t pos = skip_blocks_vec(buffer, from, length);
#endif
    // Either the code is at pos, or less than a block's reach of bytes is
    // left.
    for (; pos + 3 <= length; ++pos)
        if (buffer[pos] == 0 && buffer[pos + 1] == 0 && buffer[pos + 2] == 1) return pos;
    return length;
}

// The dump of a bad frame head: up to 20 bytes, in groups of four.
void log_bad_head(const uint8_t *buffer, uint32_t length)
{
    char text[64] = {0};
    size_t used = 0;
    uint32_t shown = length < 20 ? length : 20;
    for (uint32_t i = 0; i < shown; ++i) {
        if (i > 0 && i % 4 == 0) text[used++] = ' ';
        used += static_cast<size_t>(snprintf(text + used, sizeof(text) - used, "%02x", buffer[i]));
    }
    ZQ_LOGI("error frame data:%s len:%u", text, length);
}

}  // namespace

int32_t get_annexb_nalu(const uint8_t *buffer, uint32_t length, nalu_t *nalu)
{
    if (!nalu) return -1;
    nalu->prefix_len = 3;
    if (!buffer || length > INT32_MAX) {
        if (!buffer) ZQ_LOGE("null buffer, len:%u", length);
        else ZQ_LOGE("frame too long, len:%u", length);
        return -1;
    }

    // A start code counts only with at least one unit byte behind it.
    int32_t prefix = 0;
    if (length >= 4 && find_start_code2(buffer)) {
        prefix = 3;
    } else if (length >= 5 && find_start_code3(buffer)) {
        prefix = 4;
    } else {
        log_bad_head(buffer, length);
        return -1;
    }

    // The four-byte form at S-1 wins over the three-byte form at S; both
    // share the 00 00 01 at S, so find that and look at the byte before it.
    uint32_t start = next_three_byte_code(buffer, static_cast<uint32_t>(prefix), length);
    uint32_t result = length;
    if (start < length) result = (buffer[start - 1] == 0) ? start - 1 : start;

    nalu->prefix_len = prefix;
    nalu->len = result - static_cast<uint32_t>(prefix);
    nalu->buf = buffer + prefix;
    uint8_t header = nalu->buf[0];
    nalu->forbidden_bit = header & 0x80;
    nalu->nal_ref_idc = header & 0x60;
    nalu->nal_unit_type = header & 0x1F;
    return static_cast<int32_t>(result);
}
