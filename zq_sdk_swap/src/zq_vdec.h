// Decoder channels: the H.264 channel description, create/start/stop/destroy,
// the wraps that set up all channels of a pipeline with their stream buffers,
// and the stream file reader (libavformat) that fills one stream buffer per
// call, starting with an Annex-B sequence header.
#pragma once

#include <stdint.h>

#include "kr_vdec.h"
#include "zq_vp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct AVFormatContext;
struct AVPacket;

enum {
    ZQ_VDEC_CHN_INFO_MAX = 8,
    ZQ_VDEC_STREAM_BUF_COUNT = 5,
    ZQ_VDEC_STREAM_SRC_MAX = 128,
};

typedef struct zq_vdec_chn_info_s {
    char m_stream_src[ZQ_VDEC_STREAM_SRC_MAX];
    uint32_t m_vdec_chn_id;
    int32_t m_enable;
    kr_vdec_chn_attr_t m_chn_attr;
    zq_vp_info_t m_stream_buf;
    // Read state of AV_read_frame.
    int32_t m_frame_count;      // buffers filled so far
    int32_t m_stream_index;     // the video stream of the file
    int32_t m_frame_size;       // bytes placed by the last read
    int32_t m_need_seq_header;  // 1 until the sequence header went out
} zq_vdec_chn_info_t;

typedef struct zq_vdec_info_s {
    zq_vdec_chn_info_t m_vdec_chn_info[ZQ_VDEC_CHN_INFO_MAX];
    int32_t m_chn_num;
} zq_vdec_info_t;

int32_t vdec_chn_param_init(zq_vdec_chn_info_t *chn_info, uint32_t chn, uint32_t width, uint32_t height,
                            const char *path);
int32_t zq_vdec_init(uint32_t chn, const kr_vdec_chn_attr_t *attr);
int32_t zq_vdec_start(uint32_t chn);
int32_t zq_vdec_stop(uint32_t chn);
int32_t zq_vdec_deinit(uint32_t chn);
int32_t zq_vdec_init_wrap(zq_vdec_info_t *vdec);
int32_t zq_vdec_uninit_wrap(zq_vdec_info_t *vdec);

// Opens the file and finds its video stream: the stream index, or -1 (the
// context is then closed and null). packet: zero-filled or used before; any
// data it still holds is released.
int32_t AV_open_stream_file(const char *path, struct AVFormatContext **format_ctx, struct AVPacket *packet);
// Fills the next stream buffer of the channel (round-robin over
// stream_buf->count blocks): the buffer index, or -1 at the end of the input
// or on a failure. read_state: the channel whose m_frame_count,
// m_stream_index, m_frame_size and m_need_seq_header are used.
int32_t AV_read_frame(struct AVFormatContext *format_ctx, struct AVPacket *packet, zq_vdec_chn_info_t *read_state,
                      zq_vp_info_t *stream_buf);
// Puts an open input back at its first packet, so that a looping reader goes
// on without closing, reopening and probing the file again (which takes a new
// descriptor and long enough to starve the decoder). packet: released. 0, or
// -1 when the input cannot seek (the caller reopens it).
int32_t AV_rewind_stream_file(struct AVFormatContext *format_ctx, struct AVPacket *packet, int32_t stream_index);

#ifdef __cplusplus
}
#endif
