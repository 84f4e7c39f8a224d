/*
 * Turns flat function calls into method calls on the process's one CRtspServer, so that callers
 * handle it only as an opaque pointer. A caller first obtains that pointer from
 * rtspsvr_wrap_instance and passes it back on later calls. Each of those rejects a null pointer,
 * casts the rest back and folds the bool outcome into a status code; the port query returns its
 * number directly. Nothing else is kept here, so the server's own call order applies unchanged.
 */
#include "rtsp_svr_wrap.h"

#include "rtsp_server.h"

namespace {
CRtspServer *s_wrap_instance = nullptr;

// The cast is unchecked, so the pointer must be the one rtspsvr_wrap_instance returned, not just
// any non-null value.
CRtspServer *server_of(void *instance) { return static_cast<CRtspServer *>(instance); }
int32_t result_of(bool ok) { return ok ? 0 : -1; }
}  // namespace

void *rtspsvr_wrap_instance(void)
{
    if (s_wrap_instance == nullptr) {
        s_wrap_instance = CRtspServer::GetInstance();
    }
    return s_wrap_instance;
}

int32_t rtspsvr_wrap_prepare(void *instance, uint16_t port)
{
    if (instance == nullptr) return -1;
    return result_of(server_of(instance)->Create(port));
}

int32_t rtspsvr_wrap_start(void *instance)
{
    if (instance == nullptr) return -1;
    return result_of(server_of(instance)->Start());
}

int32_t rtspsvr_wrap_stop(void *instance)
{
    if (instance == nullptr) return -1;
    return result_of(server_of(instance)->Stop());
}

int32_t rtspsvr_wrap_reclaim(void *instance)
{
    if (instance == nullptr) return -1;
    return result_of(server_of(instance)->Destory());
}

int32_t rtspsvr_wrap_restart(void *instance)
{
    if (instance == nullptr) return -1;
    return result_of(server_of(instance)->Restart());
}

int32_t rtspsvr_wrap_add_sms(void *instance, const char *stream_name, int32_t audio_enable,
                             int32_t audio_type, int32_t audio_sample_rate,
                             int32_t audio_bits_per_sample, int32_t audio_channels,
                             int32_t video_enable, int32_t video_type, int32_t frame_rate,
                             const char *shm_id, const char *shm_name, int32_t stream_buf_size,
                             int32_t frame_rate2)
{
    if (instance == nullptr) return -1;
    // Any non-zero enable flag counts as true, so 2 enables a stream just as 1 does.
    return result_of(server_of(instance)->DynamicAddSms(
        stream_name, audio_enable != 0, audio_type, audio_sample_rate, audio_bits_per_sample,
        audio_channels, video_enable != 0, video_type, frame_rate, shm_id, shm_name,
        stream_buf_size, frame_rate2));
}

int32_t rtspsvr_wrap_del_sms(void *instance, const char *stream_name)
{
    if (instance == nullptr) return -1;
    return result_of(server_of(instance)->DynamicDelSms(stream_name));
}

int32_t rtspsvr_wrap_bound_port(void *instance)
{
    // Null yields 0 rather than -1, the same answer as for a server that is not running.
    if (instance == nullptr) return 0;
    return server_of(instance)->BoundPort();
}
