// RGN block of the media SDK: overlay regions drawn onto VPS channel output.
// A region holds a 4-bit palette bitmap; index 15 (0xF) is transparent.
// Every call returns 0 on success, non-zero on failure.
#pragma once

#include <stdint.h>

#include "kr_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KR_RGN_HANDLE_MAX = 256,  // handles 0..255
};

// Palette of the 4-bit bitmaps.
enum {
    KR_RGN_COLOR_BLACK = 0,
    KR_RGN_COLOR_WHITE = 1,
    KR_RGN_COLOR_RED = 2,
    KR_RGN_COLOR_GREY = 3,      // dark, half transparent
    KR_RGN_COLOR_GREEN = 4,
    KR_RGN_COLOR_BLUE = 5,
    KR_RGN_COLOR_YELLOW = 6,
    KR_RGN_COLOR_TRANSPARENT = 15,
};

typedef struct kr_rgn_attr_s {
    uint32_t type;          // 0 overlay
    uint32_t pixel_format;  // 0 4-bit palette
    uint32_t alpha;         // 0..16: 16 opaque palette colours, lower blends
    uint32_t width;         // even, 2..3840
    uint32_t height;        // 2..2160
} kr_rgn_attr_t;

// Where a region is attached: VPS group `group`, output code `chn_code`;
// code c is VPS channel c - 1 (code 3: channel 2).
typedef struct kr_rgn_chn_s {
    uint32_t group;
    uint32_t chn_code;
} kr_rgn_chn_t;

typedef struct kr_rgn_chn_attr_s {
    uint8_t show;      // 1 shown
    uint8_t invert;    // 0
    uint32_t x;        // top-left corner in the channel's picture
    uint32_t y;
    uint32_t layer;
    uint32_t reserved[4];
} kr_rgn_chn_attr_t;

// What the region shows: width x height 4-bit pixels, two a byte, high nibble
// first, rows of width / 2 bytes.
typedef struct kr_rgn_bitmap_s {
    uint32_t pixel_format;  // 0 4-bit palette
    uint32_t width;
    uint32_t height;
    uint8_t *data;
} kr_rgn_bitmap_t;

// Renders text into a 4-bit buffer (not into the region itself): the cells
// the text covers get bg_color, its glyphs font_color.
typedef struct kr_rgn_draw_word_s {
    uint8_t *addr;          // width x height / 2 bytes
    uint32_t width;
    uint32_t height;
    kr_point_t start;       // top-left corner of the text, inside the buffer
    const char *text;       // UTF-8, one line
    uint32_t font_color;    // palette index
    uint32_t bg_color;      // palette index
    uint8_t flush;          // 1: fill the whole buffer with bg_color first
} kr_rgn_draw_word_t;

int32_t KR_RGN_Create(uint32_t handle, const kr_rgn_attr_t *attr);
int32_t KR_RGN_Destroy(uint32_t handle);
int32_t KR_RGN_GetAttr(uint32_t handle, kr_rgn_attr_t *attr);
int32_t KR_RGN_AttachToChn(uint32_t handle, const kr_rgn_chn_t *chn, const kr_rgn_chn_attr_t *chn_attr);
int32_t KR_RGN_DetachFromChn(uint32_t handle, const kr_rgn_chn_t *chn);
int32_t KR_RGN_DrawWord(uint32_t handle, const kr_rgn_draw_word_t *draw);
int32_t KR_RGN_SetBitMap(uint32_t handle, const kr_rgn_bitmap_t *bitmap);

#ifdef __cplusplus
}
#endif
