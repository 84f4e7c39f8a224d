// VENC block of the media SDK: encoder channels 0..32 (32 is the JPEG snapshot
// channel by convention). H.264, H.265, MJPEG and JPEG. Every call returns 0
// on success, non-zero on failure.
#pragma once

#include <stdint.h>

#include "kr_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KR_VENC_CHN_MAX = 33,  // channels 0..32
};

// Rate-control modes (enRcMode).
enum {
    KR_VENC_RC_MODE_H264CBR = 0,
    KR_VENC_RC_MODE_H264VBR = 1,
    KR_VENC_RC_MODE_H264AVBR = 2,
    KR_VENC_RC_MODE_H264FIXQP = 3,
    KR_VENC_RC_MODE_H264QPMAP = 4,
    KR_VENC_RC_MODE_H265CBR = 5,
    KR_VENC_RC_MODE_H265VBR = 6,
    KR_VENC_RC_MODE_H265AVBR = 7,
    KR_VENC_RC_MODE_H265FIXQP = 8,
    KR_VENC_RC_MODE_H265QPMAP = 9,
    KR_VENC_RC_MODE_MJPEGFIXQP = 10,
};

// CBR and AVBR parameter set (H.264 and H.265). Bit rate in kbit/s.
typedef struct kr_venc_cbr_s {
    uint32_t u32IntraPeriod;   // frames from one key frame to the next
    uint32_t u32IntraQp;
    uint32_t u32BitRate;
    uint32_t u32FrameRate;
    uint32_t u32InitialRcQp;
    uint32_t u32VbvBufferSize; // milliseconds
    uint32_t bMbLevelRcEnable;
    uint32_t u32MinIQp;
    uint32_t u32MaxIQp;
    uint32_t u32MinPQp;
    uint32_t u32MaxPQp;
    uint32_t u32MinBQp;
    uint32_t u32MaxBQp;
    uint32_t bHvsQpEnable;
    int32_t s32HvsQpScale;
    uint32_t u32MaxDeltaQp;
    uint32_t bQpMapEnable;
} kr_venc_cbr_t;

typedef kr_venc_cbr_t kr_venc_h264_cbr_t;
typedef kr_venc_cbr_t kr_venc_h264_avbr_t;
typedef kr_venc_cbr_t kr_venc_h265_cbr_t;
typedef kr_venc_cbr_t kr_venc_h265_avbr_t;

// VBR: quality-driven (constant quality at u32IntraQp).
typedef struct kr_venc_vbr_s {
    uint32_t u32IntraPeriod;
    uint32_t u32IntraQp;
    uint32_t u32FrameRate;
    uint32_t bQpMapEnable;
} kr_venc_vbr_t;

typedef struct kr_venc_fixqp_s {
    uint32_t u32IntraPeriod;
    uint32_t u32FrameRate;
    uint32_t u32IQp;
    uint32_t u32PQp;
    uint32_t u32BQp;
} kr_venc_fixqp_t;

// QP map: one QP byte per 16x16 block, row by row. The array stays the caller's.
typedef struct kr_venc_qpmap_s {
    uint32_t u32IntraPeriod;
    uint32_t u32FrameRate;
    uint8_t *u8QpMapArray;
    uint32_t u32QpMapArrayCount;
} kr_venc_qpmap_t;

// MJPEG: fixed quality factor (1..100, higher is better).
typedef struct kr_venc_mjpeg_fixqp_s {
    uint32_t u32FrameRate;
    uint32_t u32QualityFactor;
} kr_venc_mjpeg_fixqp_t;

typedef struct kr_venc_rc_attr_s {
    int32_t enRcMode;  // KR_VENC_RC_MODE_*; selects the set that is read
    union {
        kr_venc_h264_cbr_t stH264Cbr;
        kr_venc_vbr_t stH264Vbr;
        kr_venc_h264_avbr_t stH264AVbr;
        kr_venc_fixqp_t stH264FixQp;
        kr_venc_qpmap_t stH264QpMap;
        kr_venc_h265_cbr_t stH265Cbr;
        kr_venc_vbr_t stH265Vbr;
        kr_venc_h265_avbr_t stH265AVbr;
        kr_venc_fixqp_t stH265FixQp;
        kr_venc_qpmap_t stH265QpMap;
        kr_venc_mjpeg_fixqp_t stMjpegFixQp;
    };
} kr_venc_rc_attr_t;

typedef struct kr_venc_gop_attr_s {
    int32_t s32DecodingRefreshType;  // 2: every key frame is an IDR
    uint32_t u32GopPresetIdx;        // 6: I and P frames only
} kr_venc_gop_attr_t;

typedef struct kr_venc_crop_s {
    int32_t bEnable;
    kr_rect_t stRect;
} kr_venc_crop_t;

typedef struct kr_venc_chn_attr_s {
    int32_t enType;                 // KR_PT_*
    uint32_t u32PicWidth;
    uint32_t u32PicHeight;
    int32_t enPixelFormat;          // KR_PIXEL_FORMAT_NV12
    uint32_t u32FrameBufferCount;   // input pictures queued (1..16; 0 counts as 3)
    uint32_t u32BitStreamBufferCount; // packets held before input stalls (1..16; 0 counts as 3)
    int32_t bExternalFreamBuffer;
    uint32_t u32BitStreamBufSize;   // largest packet in bytes
    int32_t enRotation;
    int32_t enMirrorFlip;
    kr_venc_crop_t stCropCfg;       // bEnable with its rectangle
    int32_t bEnableUserPts;         // 1: packets carry the input picture's pts
    uint32_t vlc_buf_size;
    int32_t s32BufJoint;
    int32_t s32BufJointSize;
    int32_t h264_profile;           // 0 baseline-compatible default
    int32_t h264_level;
    uint32_t jpeg_quality;          // JPEG quality factor (1..100; 0: 90)
    kr_venc_rc_attr_t stRcAttr;
    kr_venc_gop_attr_t stGopAttr;
} kr_venc_chn_attr_t;

// One encoded access unit: H.264 / H.265 in Annex-B with 4-byte start codes
// (parameter sets and the IDR slice for a key frame, one slice otherwise), or
// one JPEG picture.
enum {
    KR_VENC_FRAME_KEY = 0,      // key frame (also every JPEG / MJPEG picture)
    KR_VENC_FRAME_NON_KEY = 1,
};
typedef struct kr_venc_stream_s {
    uint8_t *data;
    uint32_t size;
    uint64_t pts;          // microseconds, or the input pts with bEnableUserPts
    uint32_t index;        // packet counter of the channel
    uint32_t frame_type;   // KR_VENC_FRAME_*
    void *priv;            // owner's reference; released by KR_VENC_ReleaseStream
} kr_venc_stream_t;

typedef struct kr_venc_recv_param_s {
    int32_t s32RecvPicNum;  // pictures to encode, then stop; 0 or -1: without end
} kr_venc_recv_param_t;

typedef struct kr_venc_chn_param_s {
    int32_t s32SrcFrameRate;  // of s32SrcFrameRate input pictures, s32DstFrameRate are encoded
    int32_t s32DstFrameRate;
    uint32_t reserved[4];
} kr_venc_chn_param_t;

typedef struct kr_venc_ref_param_s {
    uint32_t bEnable;
    uint32_t u32Base;
    uint32_t u32Enhance;
} kr_venc_ref_param_t;

typedef struct kr_venc_roi_attr_s {
    uint32_t bEnable;
    uint8_t *u8RoiMapArray;     // one byte per 16x16 block; stays the caller's
    uint32_t u32RoiMapArrayCount;
} kr_venc_roi_attr_t;

// Channels can be created between KR_VENC_Module_Init and the matching
// KR_VENC_Module_Uninit (calls nest); the last uninit destroys what is left.
int32_t KR_VENC_Module_Init(void);
int32_t KR_VENC_Module_Uninit(void);

// H.264 needs enRcMode 0..4, H.265 5..9; MJPEG always runs mode 10.
int32_t KR_VENC_CreateChn(uint32_t chn, const kr_venc_chn_attr_t *attr);
// Fails while the channel receives or is bound.
int32_t KR_VENC_DestroyChn(uint32_t chn);
// Before start: any attribute; while receiving: rate control and GOP only.
int32_t KR_VENC_SetChnAttr(uint32_t chn, const kr_venc_chn_attr_t *attr);
int32_t KR_VENC_GetChnAttr(uint32_t chn, kr_venc_chn_attr_t *attr);
// The channel's current rate control (its mode and that mode's set).
int32_t KR_VENC_GetRcParam(uint32_t chn, kr_venc_rc_attr_t *rc);
// Applied from the next picture on, also while receiving.
int32_t KR_VENC_SetRcParam(uint32_t chn, const kr_venc_rc_attr_t *rc);
int32_t KR_VENC_GetChnParam(uint32_t chn, kr_venc_chn_param_t *param);
int32_t KR_VENC_SetChnParam(uint32_t chn, const kr_venc_chn_param_t *param);
int32_t KR_VENC_GetRefParam(uint32_t chn, kr_venc_ref_param_t *param);
int32_t KR_VENC_SetRefParam(uint32_t chn, const kr_venc_ref_param_t *param);
int32_t KR_VENC_SetRoiAttr(uint32_t chn, const kr_venc_roi_attr_t *roi);
int32_t KR_VENC_SetJpegEncodeMode(uint32_t chn, int32_t mode);
// The next picture becomes a key frame.
int32_t KR_VENC_RequestIDR(uint32_t chn);

int32_t KR_VENC_StartRecvFrame(uint32_t chn, const kr_venc_recv_param_t *param);
int32_t KR_VENC_StopRecvFrame(uint32_t chn);

// *fd is readable (select/poll) while a packet waits in the channel.
int32_t KR_VENC_GetFd(uint32_t chn, int32_t *fd);
// Hands one NV12 picture to a receiving channel (timeout_ms: wait for room).
int32_t KR_VENC_SendFrame(uint32_t chn, const kr_image_buf_t *frame, int32_t timeout_ms);
// Oldest packet of the channel (timeout_ms -1: for ever, 0: do not wait).
int32_t KR_VENC_GetStream(uint32_t chn, kr_venc_stream_t *stream, int32_t timeout_ms);
int32_t KR_VENC_ReleaseStream(uint32_t chn, kr_venc_stream_t *stream);

#ifdef __cplusplus
}
#endif
