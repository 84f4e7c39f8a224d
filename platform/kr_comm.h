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

// A picture: VIN, VPS and decoder frames, and encoder and VPS input. NV12 has
// plane_count 2 and img_format KR_IMG_FORMAT_YUV. A caller that builds one for
// KR_VPS_SendFrame / KR_VENC_SendFrame fills addr (vir_addr or phy_addr of each
// plane, width, height, stride) and pts; priv may stay null.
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

// Payload types of the encoders and decoders.
enum {
    KR_PT_JPEG = 26,
    KR_PT_H264 = 96,
    KR_PT_H265 = 265,
    KR_PT_MJPEG = 1002,
};

// Pixel format words (encoder enPixelFormat, decoder output): 1 is NV12.
enum {
    KR_PIXEL_FORMAT_NV12 = 1,
};

// Module ids of bind endpoints.
enum {
    KR_ID_VIN = 1,
    KR_ID_VOT = 2,
    KR_ID_VPS = 3,
    KR_ID_VENC = 7,
    KR_ID_VDEC = 8,
};

// Error codes. All are negative, so they are failures under both return
// conventions of the SDK (negative for VIN/MIPI, non-zero for the rest).
enum {
    KR_ERR_INVALID_ID = -0x1001,    // device, pipe, group or channel out of range
    KR_ERR_NULL_PTR = -0x1002,      // a required record pointer is null
    KR_ERR_UNEXIST = -0x1003,       // the object was not created
    KR_ERR_EXIST = -0x1004,         // created twice / bound twice
    KR_ERR_NOT_PERM = -0x1005,      // wrong state (start before create, destroy while bound, ...)
    KR_ERR_ILLEGAL_PARAM = -0x1006, // a record value out of range
    KR_ERR_TIMEOUT = -0x1007,       // nothing came within the timeout
    KR_ERR_NOMEM = -0x1008,
    KR_ERR_BUSY = -0x1009,          // queue full / buffers held
    KR_ERR_NOT_SUPPORT = -0x100A,
    KR_ERR_EOS = -0x100B,           // decoder drained after an end of stream
    KR_ERR_NOT_INIT = -0x100C,      // module not initialised
};

typedef struct kr_rect_s {
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
} kr_rect_t;

typedef struct kr_point_s {
    int32_t x;
    int32_t y;
} kr_point_t;

#ifdef __cplusplus
}
#endif
