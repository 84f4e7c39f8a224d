// Function wrapper over CRtspServer: C-style calls, 0 for true and -1 for false.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void *rtspsvr_wrap_instance(void);
int32_t rtspsvr_wrap_prepare(void *instance, uint16_t port);
int32_t rtspsvr_wrap_start(void *instance);
int32_t rtspsvr_wrap_stop(void *instance);
int32_t rtspsvr_wrap_reclaim(void *instance);
int32_t rtspsvr_wrap_restart(void *instance);
// The frame rate travels twice; only the second copy is used.
int32_t rtspsvr_wrap_add_sms(void *instance, const char *stream_name, int32_t audio_enable,
                             int32_t audio_type, int32_t audio_sample_rate,
                             int32_t audio_bits_per_sample, int32_t audio_channels,
                             int32_t video_enable, int32_t video_type, int32_t frame_rate,
                             const char *shm_id, const char *shm_name, int32_t stream_buf_size,
                             int32_t frame_rate2);
int32_t rtspsvr_wrap_del_sms(void *instance, const char *stream_name);
// Port the running server listens on, 0 when none runs.
int32_t rtspsvr_wrap_bound_port(void *instance);

#ifdef __cplusplus
}
#endif
