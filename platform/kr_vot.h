// VOT block of the media SDK: the display. Device 0 with video layer 0 and
// channel 0; write-back captures what the display shows. Every call returns 0
// on success, non-zero on failure.
#pragma once

#include <stdint.h>

#include "kr_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KR_VOT_DEV_MAX = 1,
    KR_VOT_LAYER_MAX = 1,
    KR_VOT_CHN_MAX = 1,
};

// Device (public) attributes.
typedef struct kr_vot_pub_attr_s {
    uint32_t bgcolor;         // background as 0xYYUUVV
    uint32_t enIntfSync;      // 1: 1920x1080 output timing, 0: panel timing
    uint32_t enOutputMode;    // 0: HDMI-like output, 2: MIPI panel
    uint32_t reserved[4];
} kr_vot_pub_attr_t;

// Video layer attributes (25 words).
typedef struct kr_vot_layer_attr_s {
    uint32_t width;           // output width and height
    uint32_t height;
    uint32_t offset_x;
    uint32_t big_endian;      // 2 on this board
    uint32_t offset_y;
    uint32_t display_addr_type; // 2 on this board
    uint32_t reserved1[17];
    uint32_t panel_rotate;    // 24th word: 1 for the 720x1280 panel
    uint32_t reserved2;
} kr_vot_layer_attr_t;

// Channel attributes (9 words).
typedef struct kr_vot_chn_attr_s {
    uint32_t priority;        // 2
    uint32_t src_width;       // the pictures sent to the channel
    uint32_t src_height;
    int32_t x;                // where they are shown
    int32_t y;
    uint32_t width;
    uint32_t height;
    uint32_t reserved[2];
} kr_vot_chn_attr_t;

typedef struct kr_vot_crop_s {
    uint32_t width;
    uint32_t height;
} kr_vot_crop_t;

// A picture for the display: NV12 planes of src_width x src_height (stride =
// src_width) of the channel; size is at least src_width x src_height x 3 / 2.
typedef struct kr_vot_frame_s {
    uint8_t *y_addr;
    uint8_t *uv_addr;
    uint32_t size;
    uint32_t reserved;  // 0
} kr_vot_frame_t;

typedef struct kr_vot_wb_attr_s {
    uint32_t wb_src;     // 0: video layer, 1: whole output
    uint32_t wb_format;  // 0: NV12
} kr_vot_wb_attr_t;

int32_t KR_VOT_SetPubAttr(uint32_t dev, const kr_vot_pub_attr_t *attr);
int32_t KR_VOT_Enable(uint32_t dev);
int32_t KR_VOT_Disable(uint32_t dev);
int32_t KR_VOT_SetVideoLayerAttr(uint32_t layer, const kr_vot_layer_attr_t *attr);
int32_t KR_VOT_EnableVideoLayer(uint32_t layer);
int32_t KR_VOT_DisableVideoLayer(uint32_t layer);
int32_t KR_VOT_SetChnAttr(uint32_t layer, uint32_t chn, const kr_vot_chn_attr_t *attr);
int32_t KR_VOT_SetChnCrop(uint32_t layer, uint32_t chn, const kr_vot_crop_t *crop);
int32_t KR_VOT_EnableChn(uint32_t layer, uint32_t chn);
int32_t KR_VOT_DisableChn(uint32_t layer, uint32_t chn);
// Shows a picture on an enabled channel (timeout_ms -1: wait for the display).
int32_t KR_VOT_SendFrame(uint32_t layer, uint32_t chn, const kr_vot_frame_t *frame, int32_t timeout_ms);

int32_t KR_VOT_SetWBAttr(uint32_t dev, const kr_vot_wb_attr_t *attr);
int32_t KR_VOT_EnableWB(uint32_t dev);
int32_t KR_VOT_DisableWB(uint32_t dev);

#ifdef __cplusplus
}
#endif
