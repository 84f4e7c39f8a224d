#include "nalu.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if defined(__x86_64__)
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
// such a block, a few in a hundred, is looked at byte by byte.
constexpr uint32_t kBlock = 128;
// Candidates pos..pos+127 read bytes up to pos+128 for the pair and up to
// pos+129 for the 01.
constexpr uint32_t kBlockReach = kBlock + 2;

uint32_t code_in_block(const uint8_t *p)
{
    for (uint32_t i = 0; i < kBlock; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
    return kBlock;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i pair_or_avx2(const uint8_t *p)
{
    return _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1)));
}

__attribute__((target("avx2"))) uint32_t skip_blocks_avx2(const uint8_t *buffer, uint32_t pos, uint32_t length)
{
    const __m256i zero = _mm256_setzero_si256();
    for (; pos + kBlockReach <= length; pos += kBlock) {
        const uint8_t *p = buffer + pos;
        __m256i low = _mm256_min_epu8(_mm256_min_epu8(pair_or_avx2(p), pair_or_avx2(p + 32)),
                                      _mm256_min_epu8(pair_or_avx2(p + 64), pair_or_avx2(p + 96)));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, zero)) != 0 && code_in_block(p) < kBlock) return pos;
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

block16_t pair_or16(const uint8_t *p)
{
    block16_t a, b;
    memcpy(&a, p, sizeof(a));
    memcpy(&b, p + 1, sizeof(b));
    return a | b;
}

block16_t min16(block16_t a, block16_t b)
{
    return a < b ? a : b;
}

uint32_t skip_blocks_vec(const uint8_t *buffer, uint32_t pos, uint32_t length)
{
    for (; pos + kBlockReach <= length; pos += kBlock) {
        const uint8_t *p = buffer + pos;
        block16_t low = min16(min16(min16(pair_or16(p), pair_or16(p + 16)), min16(pair_or16(p + 32), pair_or16(p + 48))),
                              min16(min16(pair_or16(p + 64), pair_or16(p + 80)),
                                    min16(pair_or16(p + 96), pair_or16(p + 112))));
        block16_t pairs = low == 0;
#if defined(__SSE2__)
        __m128i lanes;
        memcpy(&lanes, &pairs, sizeof(lanes));
        bool any = _mm_movemask_epi8(lanes) != 0;
#else
        uint64_t halves[2];
        memcpy(halves, &pairs, sizeof(halves));
        bool any = (halves[0] | halves[1]) != 0;
#endif
        if (any && code_in_block(p) < kBlock) return pos;
    }
    return pos;
}

uint32_t next_three_byte_code(const uint8_t *buffer, uint32_t from, uint32_t length)
{
#if defined(__x86_64__)
    uint32_t pos = has_avx2() ? skip_blocks_avx2(buffer, from, length) : skip_blocks_vec(buffer, from, length);
#else
    uint32_t pos = skip_blocks_vec(buffer, from, length);
#endif
    // Either the block at pos holds the code, or less than a block's reach
    // of bytes is left.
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
