// The USB camera solution: one sensor, scaled by VPS to the frame size the USB
// host asks for and handed to it through the UVC gadget library as H.264 or
// MJPEG from encoder channel 0, or as raw NV12 frames.
#pragma once

#include <stdint.h>

#include "mthread.h"
#include "solution_impl.h"
#include "uvc_gadget.h"
#include "zq_modules_info.h"
#include "zq_solution_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZQ_USB_CAM_PT_NV12 = 28,  // raw NV12 beside the encoder payload types
    ZQ_USB_CAM_HEIGHT_MIN = 240,
};

typedef struct zq_usb_cam_s {
    zq_modules_info_t *modules;
    mThread_t rgn_thread;  // user: the pipeline's timestamp-overlay record
    mThread_t vot_thread;  // user: the pipeline record
    uvc_context_t *uvc_ctx;
    uint32_t width;  // negotiated at the last stream-on
    uint32_t height;
    int32_t payload_type;  // 96 H.264, 1002 MJPEG, 28 NV12, 265 H.265; 0 nothing to send
    int32_t venc_chn;      // always 0
    int32_t streaming;     // 1 between an accepted stream-on and its stream-off
} zq_usb_cam_t;

extern zq_usb_cam_t g_zq_usb_cam;

int32_t zq_usb_cam_init_param(void);
int32_t zq_usb_cam_init(void);
int32_t zq_usb_cam_uninit(void);
int32_t zq_usb_cam_start(void);
int32_t zq_usb_cam_stop(void);
int32_t zq_usb_cam_param_set(camera_param_id id, const void *buffer, uint32_t length);
int32_t zq_usb_cam_param_get(camera_param_id id, void *buffer, uint32_t *length);

int32_t zq_guvc_init(zq_usb_cam_t *usb_cam);
int32_t zq_guvc_uninit(zq_usb_cam_t *usb_cam);
int32_t zq_guvc_start(zq_usb_cam_t *usb_cam);
int32_t zq_guvc_stop(zq_usb_cam_t *usb_cam);

// Callbacks of the UVC gadget library; user is &g_zq_usb_cam.
int32_t uvc_streamon_off(uvc_context_t *ctx, int32_t is_on, void *user);
int32_t uvc_get_frame(uvc_context_t *ctx, void **buf, int32_t *len, void **entity, void *user);
int32_t uvc_release_frame(uvc_context_t *ctx, void **entity, void *user);

int32_t zq_uvc_venc_init(zq_usb_cam_t *usb_cam);
int32_t send_dlu_result_to_usb_host(const char *text, void *user);

#ifdef __cplusplus
}
#endif
