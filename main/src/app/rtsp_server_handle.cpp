/*
 * Keeps the state of the one RTSP server and a table of its published sessions, and passes each
 * operation on to the rtspsvr_wrap calls. The functions share a static handle: init clears it and
 * fetches the instance, prepare hands over the port, start and stop move the state, and uninit
 * withdraws the recorded sessions before the instance is reclaimed. Nothing here takes a lock, so
 * callers must not change the state or the table from two threads at once. The clock helpers at
 * the end do not touch the handle.
 */
#include "rtsp_server_handle.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "log_ctrl.h"
#include "mono_clock.h"
#include "rtsp_svr_wrap.h"
#include "setting.h"

static rtsp_server_handle_t s_rtsp_server_handle;

namespace {

// PELMORA_RTSP_PORT moves the listening port for a user who cannot bind 554;
// 0 asks for any free port (tests read it back with rtsp_server_bound_port).
uint16_t rtsp_port_setting()
{
    // The bounds are those of uint16_t, so a value within them survives the cast unchanged.
    return static_cast<uint16_t>(setting_int("PELMORA_RTSP_PORT", RTSP_SERVER_DEFAULT_PORT, 0, 65535));
}

// The first byte alone decides, so zeroing a record is enough to free its slot.
bool slot_used(const rtspserver_param_t &slot) { return slot.stream_name[0] != '\0'; }

}  // namespace

int32_t rtspserver_param_save(rtspserver_param_t *param)
{
    (void)param;  // hook for a persistent copy; nothing keeps one
    return 0;
}

int32_t rtspserver_param_all_default(rtspserver_param_t *param)
{
    if (param == nullptr) return -1;
    // shm_id, shm_name and stream_buf_size are not set here and keep what the caller had in them.
    snprintf(param->stream_name, sizeof(param->stream_name), "%s", "venc0_stream.264");
    param->port = RTSP_SERVER_DEFAULT_PORT;
    param->audio_enable = 0;
    param->audio_type = RTSP_AUDIO_TYPE_PCMA;
    param->audio_sample_rate = 8000;
    param->audio_channels = 1;
    param->audio_bits_per_sample = 16;
    param->video_enable = 1;
    param->video_type = 0;
    param->frame_rate = 30;
    return rtspserver_param_save(param);
}

int32_t rtspserver_param_init(rtspserver_param_t *param)
{
    if (param == nullptr) return -1;
    rtspserver_param_all_default(param);
    return 0;
}

int32_t rtsp_server_init(void)
{
    rtsp_server_handle_t *handle = &s_rtsp_server_handle;
    // Wipes the session table too, without withdrawing anything, so sessions of an earlier run
    // must be deleted before init is called again.
    memset(handle, 0, sizeof(*handle));
    handle->instance = rtspsvr_wrap_instance();
    ZQ_LOGI("handle->instance:%p", handle->instance);
    handle->state = RTSP_SERVER_STATE_INIT;
    return 0;
}

int32_t rtsp_server_prepare(void)
{
    rtsp_server_handle_t *handle = &s_rtsp_server_handle;
    rtspsvr_wrap_prepare(handle->instance, rtsp_port_setting());
    // Back to INIT, which lets the next rtsp_server_add_sms start the server by itself.
    handle->state = RTSP_SERVER_STATE_INIT;
    return 0;
}

int32_t rtsp_server_start(void)
{
    rtsp_server_handle_t *handle = &s_rtsp_server_handle;
    if (handle->state == RTSP_SERVER_STATE_START) {
        ZQ_LOGW("rtsp server alread start!");
        return 0;
    }
    rtspsvr_wrap_start(handle->instance);
    handle->state = RTSP_SERVER_STATE_START;
    return 0;
}

int32_t rtsp_server_stop(void)
{
    rtsp_server_handle_t *handle = &s_rtsp_server_handle;
    if (handle->state == RTSP_SERVER_STATE_STOP) {
        ZQ_LOGW("rtsp server alread stop!");
        return 0;
    }
    rtspsvr_wrap_stop(handle->instance);
    handle->state = RTSP_SERVER_STATE_STOP;
    ZQ_LOGI("rtsp_server_stop");
    return 0;
}

int32_t rtsp_server_uninit(void)
{
    rtsp_server_handle_t *handle = &s_rtsp_server_handle;
    // Sessions still recorded are withdrawn first, so that none outlives the
    // server objects it was published on.
    rtsp_server_del_all_sms();
    rtspsvr_wrap_reclaim(handle->instance);
    handle->state = RTSP_SERVER_STATE_UNINIT;
    return 0;
}

// Reads 0 before the first init, since the static handle starts zeroed; 0 is none of the named
// states.
int32_t rtsp_server_param_state_get(void) { return s_rtsp_server_handle.state; }

int32_t rtsp_server_param_get(void *param, int32_t size)
{
    (void)param;
    (void)size;
    return 0;
}

int32_t rtsp_server_param_set(void *param, int32_t size)
{
    (void)param;
    (void)size;
    return 0;
}

int32_t rtsp_server_add_sms(void *param, int32_t size)
{
    rtsp_server_handle_t *handle = &s_rtsp_server_handle;
    // A longer payload passes and only its first 232 bytes are used; a shorter one would make the
    // memcpy below read past its end.
    if (param == nullptr || size < static_cast<int32_t>(sizeof(rtspserver_param_t))) {
        ZQ_LOGE("bad session record %p size:%d", param, size);
        return 0;
    }
    // The payload is the sender's memory: work on a copy whose texts are
    // certainly terminated.
    rtspserver_param_t record;
    memcpy(&record, param, sizeof(record));
    record.stream_name[sizeof(record.stream_name) - 1] = '\0';
    record.shm_id[sizeof(record.shm_id) - 1] = '\0';
    record.shm_name[sizeof(record.shm_name) - 1] = '\0';

    // Only INIT starts the server here; one that was stopped on purpose stays stopped.
    if (handle->state == RTSP_SERVER_STATE_INIT) {
        rtsp_server_start();
    }
    rtspsvr_wrap_add_sms(handle->instance, record.stream_name, record.audio_enable,
                         record.audio_type, record.audio_sample_rate,
                         record.audio_bits_per_sample, record.audio_channels, record.video_enable,
                         record.video_type, record.frame_rate, record.shm_id, record.shm_name,
                         record.stream_buf_size, record.frame_rate);
    printf("out rtsp_server_add_sms framerate:%d\n", record.frame_rate);
    // The first free slot records the session, because rtsp_server_del_all_sms withdraws by the
    // name stored here.
    for (rtspserver_param_t &slot : handle->sms) {
        if (!slot_used(slot)) {
            slot = record;
            break;
        }
    }
    return 0;
}

int32_t rtsp_server_del_all_sms(void)
{
    rtsp_server_handle_t *handle = &s_rtsp_server_handle;
    for (int32_t i = 0; i < RTSP_SERVER_SMS_MAX; i++) {
        rtspserver_param_t &slot = handle->sms[i];
        if (!slot_used(slot)) continue;
        rtspsvr_wrap_del_sms(handle->instance, slot.stream_name);
        printf("%d: delete StreamName:%s\n", i, slot.stream_name);
        // Cleared last, since the two calls above still need the name.
        memset(&slot, 0, sizeof(slot));
    }
    return 0;
}

int32_t rtsp_server_bound_port(void) { return rtspsvr_wrap_bound_port(s_rtsp_server_handle.instance); }

const rtspserver_param_t *rtsp_server_sms_slot(int32_t index)
{
    // Valid indexes are 0 to 7; a free slot is returned too, with an empty name.
    if (index < 0 || index >= RTSP_SERVER_SMS_MAX) return nullptr;
    return &s_rtsp_server_handle.sms[index];
}

uint64_t get_system_time_ms(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Widened to 64 bits before multiplying, as microseconds since 1970 do not fit 32 bits.
    // Example: 2 s and 345678 us make 2345678 us, cut to 2345 ms. This is wall time, so it can
    // jump when the clock is set, unlike the two helpers below.
    return (static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec)) / 1000u;
}

uint64_t get_system_time_us(void) { return static_cast<uint64_t>(mono_clock_us()); }

// 90 kHz RTP ticks of the monotonic clock.
uint64_t video_ts_convert(void) { return static_cast<uint64_t>(mono_clock_us()) * 9u / 100u; }
