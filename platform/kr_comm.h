// Records shared by every block of the media SDK: image buffers and their address block.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KR_IMG_FORMAT_RAW = 0,
    KR_IMG_FORMAT_YUV = 8,
};

// What the inference engine and the display take from a frame. NV12: plane 0
// luma, plane 1 interleaved chroma; plane 2 unused.
typedef struct kr_image_addr_s {
    uint16_t width;
    uint16_t height;
    uint16_t stride;
    uint8_t *vir_addr[3];
    uint64_t phy_addr[3];
} kr_image_addr_t;

// A VIN or VPS frame.
typedef struct kr_image_buf_s {
    int32_t pipe_id;
    uint32_t frame_id;
    int32_t buf_index;
    int32_t img_format;   // KR_IMG_FORMAT_*
    int32_t plane_count;  // 1 to 3
    int32_t buf_type;
    uint32_t size[3];     // bytes of each plane
    uint64_t pts;         // microseconds of the board clock
    kr_image_addr_t addr;
    void *priv;           // owner's reference; released by the matching release call
} kr_image_buf_t;

#ifdef __cplusplus
}
#endif
