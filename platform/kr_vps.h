// VPS block of the media SDK: video processing groups. A group takes the
// picture of a bound VIN pipe or VDEC channel, or pictures pushed with
// KR_VPS_SendFrame, and each enabled channel gives its own scaled (and
// optionally rotated) copy at its own frame rate. Every call returns 0 on
// success, non-zero on failure.
#pragma once

#include <stdint.h>

#include "kr_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KR_VPS_GRP_MAX = 8,  // groups 0..7
    KR_VPS_CHN_MAX = 6,  // channels 0..5 of a group
};

typedef struct kr_vps_grp_attr_s {
    uint32_t maxW;       // largest input picture; larger ones are cropped to it
    uint32_t maxH;
    uint8_t frameDepth;  // input queue depth (1..8); 0 counts as 1
    uint8_t reserved[3];
} kr_vps_grp_attr_t;

typedef struct kr_vps_chn_attr_s {
    uint32_t width;
    uint32_t height;
    uint32_t pixelFormat;  // 0 or KR_PIXEL_FORMAT_NV12: NV12
    uint8_t enMirror;
    uint8_t enFlip;
    uint8_t enScale;
    uint8_t reserved;
    uint32_t frameDepth;    // pictures kept for KR_VPS_GetChnFrame (1..8; 0 counts as 1)
    uint32_t srcFrameRate;  // of srcFrameRate input pictures, dstFrameRate are kept
    uint32_t dstFrameRate;
} kr_vps_chn_attr_t;

// Rotation codes of KR_VPS_SetChnRotate.
enum {
    KR_VPS_ROTATION_0 = 0,
    KR_VPS_ROTATION_90 = 1,
    KR_VPS_ROTATION_180 = 2,
    KR_VPS_ROTATION_270 = 3,
};

int32_t KR_VPS_CreateGrp(uint32_t grp, const kr_vps_grp_attr_t *attr);
int32_t KR_VPS_DestroyGrp(uint32_t grp);
int32_t KR_VPS_StartGrp(uint32_t grp);
int32_t KR_VPS_StopGrp(uint32_t grp);
// Geometric correction table of the group (opaque to the caller).
int32_t KR_VPS_SetGrpGdc(uint32_t grp, const char *table, uint32_t size, int32_t rotation);

int32_t KR_VPS_SetChnAttr(uint32_t grp, uint32_t chn, const kr_vps_chn_attr_t *attr);
int32_t KR_VPS_GetChnAttr(uint32_t grp, uint32_t chn, kr_vps_chn_attr_t *attr);
int32_t KR_VPS_EnableChn(uint32_t grp, uint32_t chn);
int32_t KR_VPS_DisableChn(uint32_t grp, uint32_t chn);
// KR_VPS_ROTATION_*. The channel scales to its width x height first; with 90
// or 270 its pictures then come out height x width.
int32_t KR_VPS_SetChnRotate(uint32_t grp, uint32_t chn, int32_t rotation);

// Pushes one NV12 picture into a started group that no source is bound to.
// The picture is read before the call returns.
int32_t KR_VPS_SendFrame(uint32_t grp, const kr_image_buf_t *buffer, int32_t timeout_ms);
// Takes the oldest queued picture of a channel (timeout_ms -1: wait for ever,
// 0: do not wait); hold it until KR_VPS_ReleaseChnFrame.
int32_t KR_VPS_GetChnFrame(uint32_t grp, uint32_t chn, kr_image_buf_t *buffer, int32_t timeout_ms);
int32_t KR_VPS_ReleaseChnFrame(uint32_t grp, uint32_t chn, kr_image_buf_t *buffer);

#ifdef __cplusplus
}
#endif
