// VDEC block of the media SDK: H.264 decoder channels. Input blocks are
// Annex-B bytes (a sequence header or one access unit); output pictures are
// NV12 with width and height rounded up to 16. Every call returns 0 on
// success, non-zero on failure.
#pragma once

#include <stdint.h>

#include "kr_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KR_VDEC_CHN_MAX = 32,  // channels 0..31
};

typedef struct kr_vdec_chn_attr_s {
    int32_t enType;             // KR_PT_H264
    uint32_t enMode;            // 1: one access unit (or header) per block
    uint32_t u32Priority;
    uint32_t u32StreamBufSize;  // largest input block in bytes
    uint32_t u32FrameBufCnt;    // decoded pictures kept for KR_VDEC_GetFrame (1..16; 0 counts as 3)
    uint32_t enOutputOrder;     // 1: display order
    uint32_t u32RefFrameNum;
    uint32_t u32Reserved;
    uint32_t bCropEnable;
    uint32_t bRotateEnable;
    int32_t enPixelFormat;      // KR_PIXEL_FORMAT_NV12
    uint32_t reserved[8];
} kr_vdec_chn_attr_t;

// One input block. size 0 marks the end of the stream: pictures still in the
// decoder come out, then GetFrame reports KR_ERR_EOS until the next block.
typedef struct kr_vdec_stream_s {
    uint8_t *vir_addr;   // either address may be given
    uint64_t phy_addr;
    uint32_t size;
    uint64_t pts;        // given back on the picture decoded from this block
    int32_t block_index; // the caller's block number (-1 for none)
    uint32_t flags;      // 0
} kr_vdec_stream_t;

typedef struct kr_vdec_chn_status_s {
    uint32_t u32HeldBlocks;     // sent blocks the decoder has not finished with
    uint32_t u32LeftPics;       // decoded pictures waiting for KR_VDEC_GetFrame
    uint32_t u32RecvBlocks;     // blocks accepted since the channel was created
    uint32_t u32DecodedPics;    // pictures decoded since the channel was created
    uint32_t u32ErrorBlocks;    // blocks the decoder could not decode
    int32_t bStartRecvStream;
    uint32_t reserved[4];
} kr_vdec_chn_status_t;

// Channels can be created between KR_VDEC_Module_Init and the matching
// KR_VDEC_Module_Uninit (calls nest); the last uninit destroys what is left.
int32_t KR_VDEC_Module_Init(void);
int32_t KR_VDEC_Module_Uninit(void);

int32_t KR_VDEC_CreateChn(uint32_t chn, const kr_vdec_chn_attr_t *attr);
int32_t KR_VDEC_SetChnAttr(uint32_t chn, const kr_vdec_chn_attr_t *attr);
int32_t KR_VDEC_GetChnAttr(uint32_t chn, kr_vdec_chn_attr_t *attr);
int32_t KR_VDEC_DestroyChn(uint32_t chn);
int32_t KR_VDEC_StartRecvStream(uint32_t chn);
int32_t KR_VDEC_StopRecvStream(uint32_t chn);

// The block's bytes are taken before the call returns; the block still counts
// as held until the decoder has decoded it. Fails with KR_ERR_BUSY when
// u32FrameBufCnt + 8 blocks are still held after timeout_ms.
int32_t KR_VDEC_SendStream(uint32_t chn, const kr_vdec_stream_t *stream, int32_t timeout_ms);
int32_t KR_VDEC_QueryStatus(uint32_t chn, kr_vdec_chn_status_t *status);
// Oldest decoded picture (pipe_id = channel, pts from its block).
int32_t KR_VDEC_GetFrame(uint32_t chn, kr_image_buf_t *frame, int32_t timeout_ms);
int32_t KR_VDEC_ReleaseFrame(uint32_t chn, kr_image_buf_t *frame);

#ifdef __cplusplus
}
#endif
