// The IPC camera (solution 0): one or two sensor pipelines, each sensor input
// -> VPS group -> H.264 encoder with a timestamp overlay, its packets written
// into a stream ring for RTSP and the page; VPS channel 1 feeds the network,
// and with one sensor VPS channel 3 feeds the display. Channel 32 encodes the
// JPEG snapshots.
#pragma once

#include <stdint.h>

#include "kr_venc.h"
#include "mthread.h"
#include "shm_stream.h"
#include "solution_impl.h"
#include "zq_modules_info.h"
#include "zq_solution_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZQ_IPC_STREAM_WRITER_MAX = ZQ_SOLUTION_RING_MAX,  // one ring writer per encoder channel 0..31
    ZQ_IPC_VENC_CHN_LIMIT = 63,                       // more entries than this ends the stream thread
};

typedef struct zq_ipc_s {
    zq_modules_info_t *modules;
    shm_stream_t *stream_writer[ZQ_IPC_STREAM_WRITER_MAX];
    uint32_t jpeg_chn;
    mThread_t venc_thread[ZQ_MODULES_PIPELINE_MAX];
    mThread_t rgn_thread[ZQ_MODULES_PIPELINE_MAX];
    mThread_t dlu_thread[ZQ_MODULES_PIPELINE_MAX];
    mThread_t vot_thread;
} zq_ipc_t;

extern zq_modules_info_t g_zq_modules_info[ZQ_MODULES_PIPELINE_MAX];
extern zq_ipc_t g_zq_ipc;

// Solution operations.
int32_t zq_ipc_init_param(void);
int32_t zq_ipc_init(void);
int32_t zq_ipc_uninit(void);
int32_t zq_ipc_start(void);
int32_t zq_ipc_stop(void);
int32_t zq_ipc_param_set(camera_param_id id, const void *buffer, uint32_t length);
int32_t zq_ipc_param_get(camera_param_id id, void *buffer, uint32_t *length);

// Pieces of init and uninit.
int32_t zq_jpeg_venc_init(void);
int32_t zq_ipc_init_pipeline(zq_modules_info_t *info, int32_t k);
int32_t zq_ipc_uninit_pipeline(zq_modules_info_t *info);

// Thread bodies (mThread_t descriptors).
void *zq_venc_get_stream_proc(void *descriptor);
void *send_yuv_to_dlu(void *descriptor);
void *send_yuv_to_vot(void *descriptor);

// Writes one packet of encoder channel chn into the channel's ring, creating
// the ring ("name_%s_chn%d") with the first packet; the result of the put.
int32_t zq_venc_use_stream(uint32_t chn, const kr_venc_chn_attr_t *attr, const kr_venc_stream_t *packet);

#ifdef __cplusplus
}
#endif
