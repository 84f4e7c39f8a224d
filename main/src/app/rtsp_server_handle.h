// The RTSP server module: state, the table of published sessions and the
// functions behind commands 69 to 78.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTSP_SERVER_SMS_MAX 8
#define RTSP_SERVER_DEFAULT_PORT 554

enum {
    RTSP_SERVER_STATE_UNINIT = 2,
    RTSP_SERVER_STATE_INIT = 3,
    RTSP_SERVER_STATE_START = 5,
    RTSP_SERVER_STATE_STOP = 6,
};

enum {
    RTSP_AUDIO_TYPE_LPCM = 0,
    RTSP_AUDIO_TYPE_PCMA = 1,
};

// Payload of command 77 and element of the session table; copied whole.
typedef struct rtspserver_param_s {
    char stream_name[128];  // empty marks a free table slot
    int32_t port;           // not read: the module's port setting decides
    int32_t audio_enable;
    int32_t audio_type;  // 0 LPCM, 1 PCMA
    int32_t audio_sample_rate;
    int32_t audio_channels;
    int32_t audio_bits_per_sample;
    int32_t video_enable;
    int32_t video_type;  // 0 H.264
    int32_t frame_rate;
    char shm_id[32];
    char shm_name[32];
    int32_t stream_buf_size;
} rtspserver_param_t;

#ifdef __cplusplus
static_assert(sizeof(rtspserver_param_t) == 232, "command 77 carries 232 bytes");
#else
_Static_assert(sizeof(rtspserver_param_t) == 232, "command 77 carries 232 bytes");
#endif

typedef struct rtsp_server_handle_s {
    int32_t state;
    void *instance;  // the CRtspServer singleton, opaque at this layer
    rtspserver_param_t sms[RTSP_SERVER_SMS_MAX];
} rtsp_server_handle_t;

int32_t rtspserver_param_init(rtspserver_param_t *param);
int32_t rtspserver_param_all_default(rtspserver_param_t *param);
int32_t rtspserver_param_save(rtspserver_param_t *param);

int32_t rtsp_server_init(void);
int32_t rtsp_server_uninit(void);
int32_t rtsp_server_prepare(void);
int32_t rtsp_server_start(void);
int32_t rtsp_server_stop(void);
int32_t rtsp_server_param_state_get(void);
int32_t rtsp_server_param_get(void *param, int32_t size);
int32_t rtsp_server_param_set(void *param, int32_t size);
int32_t rtsp_server_add_sms(void *param, int32_t size);
int32_t rtsp_server_del_all_sms(void);

// The port the server listens on (useful when the port setting is 0, "any
// free port"); 0 while no server runs.
int32_t rtsp_server_bound_port(void);
// Read-only view of the session table, for the state command's callers and tests.
const rtspserver_param_t *rtsp_server_sms_slot(int32_t index);

uint64_t get_system_time_ms(void);
uint64_t get_system_time_us(void);
uint64_t video_ts_convert(void);

#ifdef __cplusplus
}
#endif
