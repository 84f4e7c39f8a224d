// The video box (solution 2): an H.264 file decoded in a loop on one or four
// decoder channels, shown on the display, analysed, tiled into a 2x2 mosaic
// with four channels, re-encoded and written into the ring of encoder
// channel 0 for RTSP and the web page.
#pragma once

#include <stdint.h>

#include "kr_venc.h"
#include "mqueue.h"
#include "mthread.h"
#include "shm_stream.h"
#include "solution_impl.h"
#include "zq_modules_info.h"
#include "zq_solution_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZQ_BOX_SHM_STREAM_MAX = ZQ_SOLUTION_RING_MAX,
    ZQ_BOX_VDEC_THREAD_MAX = 8,
    ZQ_BOX_MIX_QUEUE_SIZE = 2,
    ZQ_BOX_MIX_PICTURES = 5,
};

#define ZQ_BOX_STREAM_FILE "../test_data/1080P_test.h264"

typedef struct zq_box_s {
    zq_modules_info_t *modules;
    shm_stream_t *shm_streams[ZQ_BOX_SHM_STREAM_MAX];  // by encoder channel; only 0 is used
    mThread_t output_thread;
    mThread_t vdec_threads[ZQ_BOX_VDEC_THREAD_MAX];  // user: the channel's zq_vdec_chn_info_t
    mThread_t mix_thread;
    mQueue_t mix_queue;  // finished mosaic pictures, for the output thread
    // Pictures the output thread is done with. The mosaic thread only fills
    // pictures taken from here, so it never rewrites one still being encoded,
    // shown or analysed.
    mQueue_t free_queue;
} zq_box_t;

extern zq_box_t g_zq_box;

int32_t zq_box_init_param(void);
int32_t zq_box_init(void);
int32_t zq_box_uninit(void);
int32_t zq_box_start(void);
int32_t zq_box_stop(void);
int32_t zq_box_param_set(camera_param_id id, const void *buffer, uint32_t length);
int32_t zq_box_param_get(camera_param_id id, void *buffer, uint32_t *length);

// Writes one packet of encoder channel index (0..31, others refused) into its
// ring, creating the ring on first use; the result of the put.
int32_t zq_box_push_stream(uint32_t index, const kr_venc_chn_attr_t *attr, const kr_venc_stream_t *packet);

// Copies an NV12 picture into quadrant q (0 top-left, 1 top-right, 2
// bottom-left, 3 bottom-right) of a width x height NV12 mosaic of stride
// width. Rows and columns beyond the quadrant are left out.
void memcpy_4in1(uint8_t *dst_luma, uint8_t *dst_chroma, uint32_t width, uint32_t height, const kr_image_buf_t *src,
                 uint32_t quadrant);

#ifdef __cplusplus
}
#endif
