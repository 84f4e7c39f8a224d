// What the camera solutions share: result codes, the init step list with its
// undo, thread pacing, the encoder-to-ring writer and its ring names, the
// display pump, the sensor lookup and the parameter answers that are the same
// for every solution. A solution keeps only its description and its threads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kr_venc.h"
#include "mthread.h"
#include "shm_stream.h"
#include "solution_impl.h"
#include "zq_modules_info.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of the solutions' operations. -1 is the common failure; start and
// stop name the step that failed with the values their callers know.
enum {
    ZQ_SOLUTION_OK = 0,
    ZQ_SOLUTION_ERR = -1,
    ZQ_IPC_ERR_VPS_START = -3001,
    ZQ_IPC_ERR_VENC_START = -3002,
    ZQ_IPC_ERR_VIN_START = -3003,
    ZQ_IPC_ERR_VENC_STOP = -4001,
    ZQ_USB_CAM_ERR_VPS_START = -3,
    ZQ_USB_CAM_ERR_VIN_START = -3003,
    ZQ_BOX_ERR_VDEC_START = -1,
    ZQ_BOX_ERR_VENC_START = -2,
    ZQ_BOX_ERR_VPS_START = -3,
    ZQ_BOX_ERR_STOP = -1,  // an encoder or decoder channel did not stop
    // Frame requests of the UVC gadget library: -EINVAL and -ENOMEM.
    ZQ_USB_CAM_ERR_FRAME = -22,
    ZQ_USB_CAM_ERR_NOMEM = -12,
};

enum {
    ZQ_SOLUTION_RING_MAX = 32,            // one ring per encoder channel 0..31
    ZQ_SOLUTION_RING_USERS = 10,          // readers a ring takes
    ZQ_SOLUTION_RING_INFOS_DEFAULT = 30,  // frame records of a ring whose encoder reports no rate
    ZQ_SOLUTION_FRAME_WAIT_MS = 300,      // a display or network fetch; a stop is seen after one
    ZQ_SOLUTION_RETRY_MS = 100,           // pause after a failed fetch
    ZQ_SOLUTION_SENSOR_NAME_MAX = 31,     // characters of a configured sensor name that count
};

// ---- init steps ---------------------------------------------------------------
// An init is a list of steps; each knows its undo. A failing step undoes the
// steps made before it, last first; an uninit undoes every step. A step's
// make returns 0 (made), ZQ_SOLUTION_SKIPPED (its block is not in use) or the
// failure.
enum { ZQ_SOLUTION_SKIPPED = 1 };

typedef struct zq_solution_step_s {
    int32_t (*make)(void *ctx);
    // after_failure is 1 while a failed init is undone, 0 in an uninit.
    int32_t (*undo)(void *ctx, int32_t after_failure);
    const char *failed;      // logged (error) with the failure; null: make says it
    const char *made;        // logged (info) once made; null: nothing
    int32_t undo_if_failed;  // 1: the undo also clears what a failed make left behind
} zq_solution_step_t;

// Makes the steps in order, logging under the name of owner; 0, or the
// failing step's result after undoing.
int32_t zq_solution_steps_make(const char *owner, const zq_solution_step_t *steps, int32_t count, void *ctx);
// Undoes the first `made` steps, last first, each one even when one before
// it failed; the last failure or 0.
int32_t zq_solution_steps_undo(const zq_solution_step_t *steps, int32_t made, void *ctx, int32_t after_failure);
// Logs text (a step's line, with one number) under the name of owner.
void zq_solution_say_step(int32_t level, const char *owner, const char *text, int32_t value);

// Steps of the hardware blocks of a pipeline record (ctx: zq_modules_info_t),
// each skipped while its block is not enabled. The VPS steps visit
// m_vps_grp_num groups (entry 0 when it is 0).
int32_t zq_solution_make_vin(void *ctx);
int32_t zq_solution_undo_vin(void *ctx, int32_t after_failure);
int32_t zq_solution_make_vps(void *ctx);
int32_t zq_solution_undo_vps(void *ctx, int32_t after_failure);
int32_t zq_solution_make_venc(void *ctx);
int32_t zq_solution_undo_venc(void *ctx, int32_t after_failure);
int32_t zq_solution_make_vot(void *ctx);
int32_t zq_solution_undo_vot(void *ctx, int32_t after_failure);
int32_t zq_solution_make_vin_bind(void *ctx);
int32_t zq_solution_undo_vin_bind(void *ctx, int32_t after_failure);
// The region of the record; ok_text (one %d: the handle) is logged once made.
int32_t zq_solution_make_rgn(zq_modules_info_t *info, const char *owner, const char *ok_text);
int32_t zq_solution_undo_rgn(void *ctx, int32_t after_failure);
// The record's engine, its results going to callback with user.
int32_t zq_solution_make_dlu(zq_modules_info_t *info, zq_dlu_result_callback_t callback, void *user);
int32_t zq_solution_undo_dlu(void *ctx, int32_t after_failure);
// The video memory pool (no context).
int32_t zq_solution_make_vp(void *ctx);
int32_t zq_solution_undo_vp(void *ctx, int32_t after_failure);

// Start and stop of the record's blocks; each logs its failure and returns it.
int32_t zq_solution_vps_start(const zq_modules_info_t *info);
void zq_solution_vps_stop(const zq_modules_info_t *info);
int32_t zq_solution_venc_start(const zq_modules_info_t *info);
// Stops every encoder channel; with stop_at_failure the first failure ends it.
int32_t zq_solution_venc_stop(const zq_modules_info_t *info, int32_t stop_at_failure);
// Entries of the record's tables that are in use, bounded by the tables.
int32_t zq_solution_vps_groups(const zq_modules_info_t *info);
int32_t zq_solution_venc_chns(const zq_modules_info_t *info);

// ---- threads ------------------------------------------------------------------
int32_t zq_solution_running(const mThread_t *thread);
// Waits up to ms, returning early once the thread is asked to stop.
void zq_solution_pause(const mThread_t *thread, int32_t ms);
// A fetch that fails at once (a channel that does not exist, a drained
// decoder) would spin the thread and flood the console without this.
void zq_solution_fetch_failed(const mThread_t *thread);
// Starts body on thread with user; a failure is logged with `what`.
int32_t zq_solution_thread_start(mThread_t *thread, mThreadBody body, void *user, const char *what);

// ---- stream rings ---------------------------------------------------------------
// "<prefix>_<kind>_chn<chn>" with the kind text of the payload type
// ("h264", "jpeg", "other"): prefix "name" gives the ring, "cam_id", "rtsp_id"
// or "ws<n>_id" an id. -1 when it does not fit into size bytes.
int32_t zq_stream_ring_name(const char *prefix, int32_t payload_type, uint32_t chn, char *out, size_t size);
// Writes one packet of encoder channel chn into rings[chn], creating the ring
// with the channel's first packet (a failed creation is tried again with the
// next one). Channels at or above count are refused. The result of the put:
// a ring without readers refuses the frame.
int32_t zq_solution_ring_write(shm_stream_t **rings, uint32_t count, uint32_t chn, const kr_venc_chn_attr_t *attr,
                               const kr_venc_stream_t *packet);
// Destroys every ring made and clears its slot.
void zq_solution_rings_close(shm_stream_t **rings, uint32_t count);

// ---- frame pumps ------------------------------------------------------------------
// Takes each frame of VPS group grp, channel chn while the thread runs, hands
// it to sink and releases it; the caller names and finishes the thread.
typedef void (*zq_solution_frame_sink_t)(const kr_image_buf_t *frame, void *sink_ctx);
void zq_solution_vps_pump(mThread_t *thread, uint32_t grp, uint32_t chn, zq_solution_frame_sink_t sink, void *sink_ctx);
// The pump into the display, frame_size bytes of NV12 a frame.
void zq_solution_display_pump(mThread_t *thread, uint32_t grp, uint32_t chn, uint32_t frame_size);

// ---- encoder channels --------------------------------------------------------------
// A zeroed attribute record for a channel of payload type at width x height
// of NV12 into buffers the encoder does not own.
void zq_solution_venc_attr_init(kr_venc_chn_attr_t *attr, int32_t type, uint32_t width, uint32_t height,
                                uint32_t frame_buffers, uint32_t stream_buffers);

// ---- sensors ----------------------------------------------------------------------
// Fills vin from the preset of the configured sensor name (its first 31
// characters) that the sensor table offers to the solution, and moves the
// sensor to the I2C bus on which it answers. -1, logged, for a name without one.
int32_t zq_solution_sensor_init_param(const char *configured, uint32_t solution_id, zq_vin_info_t *vin);

// ---- parameters -------------------------------------------------------------------
// How a solution reports the encoder read-outs: the IPC camera prints them,
// the video box logs them.
typedef enum zq_solution_say_e {
    ZQ_SOLUTION_SAY_PRINT = 0,
    ZQ_SOLUTION_SAY_LOG = 1,
} zq_solution_say_t;

// What a solution's param_get answers beside the chip type.
typedef struct zq_solution_params_s {
    const char *owner;  // the function named in the log lines
    zq_solution_say_t say;
    int32_t venc_info;                // 1: answers the encoder channel info and status
    const camera_param_id *accepted;  // get ids accepted without effect
    uint32_t accepted_count;
} zq_solution_params_t;

int32_t zq_solution_param_get(const zq_solution_params_t *params, camera_param_id id, void *buffer, uint32_t *length);
// The four bytes of "ZQA" or "ZQB"; -1 without room for them.
int32_t zq_solution_get_chip_type(void *buffer, const uint32_t *length);
// Encoder channel 0's bit rate from a 4-byte value; -1, logged, for a shorter one.
int32_t zq_solution_set_bitrate(const void *buffer, uint32_t length);
// A set as the table gives it to every solution: the bit rate (a short value
// logged and ignored); every other id accepted.
int32_t zq_solution_param_set(camera_param_id id, const void *buffer, uint32_t length);

#ifdef __cplusplus
}
#endif
