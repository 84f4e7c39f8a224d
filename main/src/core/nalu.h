// Annex-B NAL unit scanner: splits an H.264 byte stream at its start codes.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nalu_s {
    int32_t prefix_len;     // 3 (00 00 01) or 4 (00 00 00 01)
    uint32_t len;           // unit length without its start code
    int32_t forbidden_bit;  // header & 0x80, not shifted
    int32_t nal_ref_idc;    // header & 0x60, not shifted
    int32_t nal_unit_type;  // header & 0x1F
    const uint8_t *buf;     // first byte of the unit, just after the start code
} nalu_t;

// 1 when p[0..2] is 00 00 01 (p must have 3 readable bytes), else 0.
int32_t find_start_code2(const uint8_t *p);
// 1 when p[0..3] is 00 00 00 01 (p must have 4 readable bytes), else 0.
int32_t find_start_code3(const uint8_t *p);

// Bytes from `buffer` to the next start code (start code plus unit), or
// `length` when none follows; -1 when the buffer does not begin with a start
// code (then only nalu->prefix_len is touched, set to 3). Never reads past
// `length`. Lengths above INT32_MAX are refused with -1.
int32_t get_annexb_nalu(const uint8_t *buffer, uint32_t length, nalu_t *nalu);

#ifdef __cplusplus
}
#endif
