// Encoder channels: the default H.264 channel description, creation with the
// rate-control defaults of each payload type, start/stop/teardown, bit-rate
// change, read-outs for the web page, reconfiguration and packet saving.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "kr_venc.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZQ_VENC_CHN_INFO_MAX = 32,  // entries of a pipeline's encoder table
    ZQ_VENC_JPEG_CHN = 32,      // the snapshot channel, outside the tables
};

// One encoder channel of a pipeline.
typedef struct zq_venc_chn_info_s {
    uint32_t m_vps_grp_id;  // VPS output feeding the channel when m_is_bind
    uint32_t m_vps_chn_id;
    int32_t m_is_bind;
    uint32_t m_venc_chn_id; // SDK channel 0..31
    int32_t m_enable;
    kr_venc_chn_attr_t m_VencChnAttr;
    int32_t m_save_to_file; // 1: packets go to a file instead of a stream ring
} zq_venc_chn_info_t;

typedef struct zq_venc_info_s {
    zq_venc_chn_info_t m_chn_info[ZQ_VENC_CHN_INFO_MAX];
    int32_t m_chn_num;  // leading entries in use
} zq_venc_info_t;

// The channel info record of the camera's encoder-info command (60 bytes,
// fixed by the command's payload).
typedef struct zq_venc_chn_info_param_s {
    uint32_t status;  // 1 when the channel's attributes could be read
    uint32_t channle; // set by the caller
    uint32_t type;
    uint32_t mirror_flip;
    uint32_t mirror_flip2;
    float frame_rate;
    uint32_t bit_rate;        // H.264 / H.265 only
    uint32_t stream_buf_size;
    uint32_t h264_profile;    // H.264 only
    uint32_t gop;             // H.264 / H.265 only
    uint32_t width;
    uint32_t height;
    uint32_t rc_mode;
    uint32_t reserved[2];
} zq_venc_chn_info_param_t;

// Module.
int32_t zq_venc_common_init(void);
int32_t zq_venc_common_deinit(void);

// Channels.
int32_t zq_venc_initattr(uint32_t chn, kr_venc_chn_attr_t *attr);
int32_t zq_venc_init(uint32_t chn, kr_venc_chn_attr_t *attr);
int32_t zq_venc_start(uint32_t chn);
int32_t zq_venc_stop(uint32_t chn);
int32_t zq_venc_deinit(uint32_t chn);
int32_t zq_venc_get_chn_attr(uint32_t chn, kr_venc_chn_attr_t *attr);
int32_t zq_venc_set_bitrate(uint32_t chn, int32_t bitrate);
// A player's key-frame request: the channel's next picture becomes a key frame,
// at most one forced key frame per channel per ZQ_VENC_IDR_INTERVAL_US, so that
// a crowd of joiners cannot flood the bit rate (a request inside the interval
// is accepted and not forced; the player that still has no key frame asks again).
#define ZQ_VENC_IDR_INTERVAL_US 500000
int32_t zq_venc_request_idr(uint32_t chn);
// The limit alone, at a given time (microseconds of the monotonic clock):
// 1 when a key frame may be forced now (and counts it), 0 when not.
int32_t zq_venc_idr_allowed(uint32_t chn, int64_t now_us);
// The channel a command 19 payload names (two u32: channel, then 1), -1 when it is too short.
int32_t zq_venc_idr_request_chn(const void *buffer, uint32_t length);

// Read-outs of an attribute record (no SDK call).
float zq_venc_get_framerate(const kr_venc_chn_attr_t *attr);
uint32_t zq_venc_get_bitrate(const kr_venc_chn_attr_t *attr);
uint32_t zq_venc_get_gop(const kr_venc_chn_attr_t *attr);
// Fills every field of info but `channle` from attr (status 1); the fields of
// other payload types keep what the caller put there.
void zq_venc_fill_chn_info_param(const kr_venc_chn_attr_t *attr, zq_venc_chn_info_param_t *info);

// The type text of a channel's stream ring and reader names ("name_%s_chn%d"):
// "h264" for H.264 and H.265, "jpeg" for JPEG, "other" otherwise.
const char *zq_venc_get_stream_kind(int32_t type);

// Files. out holds at least 6 bytes.
int32_t zq_venc_get_file_postfix(int32_t type, char *out);
int32_t zq_venc_save_stream(int32_t type, FILE *file, const kr_venc_stream_t *packet);
int32_t zq_venc_save_h264(FILE *file, const kr_venc_stream_t *packet);

// Pipeline records.
int32_t venc_chn_param_init(zq_venc_chn_info_t *info, uint32_t chn, uint32_t width, uint32_t height,
                            uint32_t fps, uint32_t bitrate);
int32_t zq_venc_init_wrap(zq_venc_info_t *venc);
int32_t zq_venc_uninit_wrap(zq_venc_info_t *venc);
// out: 33 words zero-filled by the caller; word 0 counts the enabled entries,
// word i+1 holds the channel number of entry i.
int32_t zq_venc_get_en_chn_info_wrap(const zq_venc_info_t *venc, uint32_t *out);

// Reconfiguration of a running channel (stop and destroy it first).
int32_t zq_venc_reinit(uint32_t chn, kr_venc_chn_attr_t *attr);
int32_t zq_venc_seth264_profile(uint32_t chn, kr_venc_chn_attr_t *attr);
int32_t zq_venc_set_rcmode(uint32_t chn, kr_venc_chn_attr_t *attr);
int32_t zq_venc_setroi(uint32_t chn, kr_venc_chn_attr_t *attr);

// Small setters.
int32_t zq_set_vencfps(uint32_t chn, int32_t src_fps, int32_t dst_fps);
int32_t zq_venc_setRefParam(uint32_t chn, uint32_t base, uint32_t enhance);
int32_t zq_venc_setjpegmode(uint32_t chn, int32_t mode);
int32_t zq_venc_set_rcmodes(uint32_t chn);
int32_t zq_venc_setrcattr(uint32_t chn);

// Alternative attribute template.
int32_t VencChnAttrInit(kr_venc_chn_attr_t *attr, int32_t type, uint32_t width, uint32_t height,
                        int32_t pixel_format);

void print_venc_chn_attr(const kr_venc_chn_attr_t *attr);
void print_h264cvb_attr(const kr_venc_cbr_t *cbr);

#ifdef __cplusplus
}
#endif
