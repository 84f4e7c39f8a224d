// Display output: the display description (1920x1080 output or the 720x1280
// panel), bring-up with its undo, picture push, and the write-back operations.
#pragma once

#include <stdint.h>

#include "kr_vot.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zq_vot_param_s {
    kr_vot_layer_attr_t m_layer_attr;  // first two words: the display picture's width and height
    kr_vot_chn_attr_t m_chn_attr;
    kr_vot_crop_t m_crop;
    kr_vot_pub_attr_t m_pub_attr;
} zq_vot_param_t;

// panel 0: the 1920x1080 output; any other value: the 720x1280 panel.
int32_t vot_param_init(zq_vot_param_t *param, int32_t panel);
int32_t zq_vot_init(const zq_vot_param_t *param);
int32_t zq_vot_deinit(void);
int32_t zq_vot_sendframe(const kr_vot_frame_t *frame);

// Write-back (the display's output captured).
int32_t zq_vot_wb_init(uint32_t wb_src, uint32_t wb_format);
int32_t zq_vot_wb_deinit(void);
int32_t zq_vot_wb_bind_vps(uint32_t grp, uint32_t chn);
int32_t zq_vot_wb_unbind_vps(uint32_t grp, uint32_t chn);
int32_t zq_vot_wb_bind_venc(uint32_t venc_chn);
int32_t zq_vot_wb_unbind_venc(uint32_t venc_chn);

#ifdef __cplusplus
}
#endif
