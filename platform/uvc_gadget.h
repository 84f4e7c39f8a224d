// UVC gadget library: the board's USB device port as a USB video class
// camera. The library negotiates format and frame size with the host, asks
// its user for frames at its frame rate while the host streams and hands each
// frame back once it was sent. All callbacks run on the library's own thread,
// one after the other. Calls return 0 or more on success, negative on failure.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// FourCC codes of the formats offered.
#define UVC_FOURCC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))
enum {
    UVC_FMT_H264 = UVC_FOURCC('H', '2', '6', '4'),
    UVC_FMT_MJPG = UVC_FOURCC('M', 'J', 'P', 'G'),
    UVC_FMT_NV12 = UVC_FOURCC('N', 'V', '1', '2'),
    UVC_FMT_H265 = UVC_FOURCC('H', '2', '6', '5'),
};

// Parameter record. uvc_gadget_user_params_init fills the defaults; the byte
// offsets of the members are part of the interface.
typedef struct uvc_gadget_user_params_s {
    uint32_t max_width;      // 0: largest frame size offered; 0 = the sensor's
    uint32_t max_height;     // 4
    uint32_t fps;            // 8: frames asked for per second (default 30)
    uint32_t format_mask;    // 12: formats offered, bit 0 H264, 1 MJPG, 2 NV12, 3 H265 (default all)
    uint32_t bulk_mode;      // 16: 1 bulk endpoint, 0 isochronous (default 1)
    uint32_t max_packet;     // 20: bytes of one USB payload transfer (default 3072)
    uint32_t nbufs;          // 24: frames queued towards the host at once (default 4)
    uint32_t width;          // 28: frame size committed before the host chooses (default 640x480 MJPG)
    uint32_t height;         // 32
    uint32_t fourcc;         // 36
    uint32_t trace;          // 40: 1 logs every request of the host (default 1)
    uint32_t reserved[5];
} uvc_gadget_user_params_t;

// What the callbacks read: the committed format and the stream state.
// Written by the library on its thread only.
typedef struct uvc_context_s {
    uint32_t fcc;            // committed FourCC (UVC_FMT_*)
    uint32_t width;
    uint32_t height;
    uint32_t stream_on;      // state word: non-zero while the host streams
    uint32_t fps;
    void *priv;              // the library's own
} uvc_context_t;

// is_on: non-zero when the host turns the stream on, 0 when it ends.
typedef int32_t (*uvc_streamon_handler_t)(uvc_context_t *ctx, int32_t is_on, void *user);
// Called at the frame rate while the stream is on. Set *buf, *len and *entity
// for a frame, or leave *buf null for none; a negative result sends nothing.
typedef int32_t (*uvc_prepare_data_handler_t)(uvc_context_t *ctx, void **buf, int32_t *len, void **entity,
                                              void *user);
// Called once for every frame handed out, after it was sent (or dropped).
typedef int32_t (*uvc_release_data_handler_t)(uvc_context_t *ctx, void **entity, void *user);

int32_t uvc_gadget_user_params_init(uvc_gadget_user_params_t *params);
// uvc_dev, v4l2_dev: device names; null for the library's defaults.
int32_t uvc_gadget_init(uvc_context_t **ctx, const char *uvc_dev, const char *v4l2_dev,
                        const uvc_gadget_user_params_t *params);
int32_t uvc_set_streamon_handler(uvc_context_t *ctx, uvc_streamon_handler_t handler, void *user);
int32_t uvc_set_prepare_data_handler(uvc_context_t *ctx, uvc_prepare_data_handler_t handler, void *user);
int32_t uvc_set_release_data_handler(uvc_context_t *ctx, uvc_release_data_handler_t handler, void *user);
// Starts serving the host on the library's thread.
int32_t uvc_gadget_start(uvc_context_t *ctx);
// Ends serving: a stream that is on is turned off (handler called) first.
int32_t uvc_gadget_stop(uvc_context_t *ctx);
void uvc_gadget_deinit(uvc_context_t *ctx);

#ifdef __cplusplus
}
#endif
