// The one RTSP server of the process: GStreamer's RTSP server driven by a main
// loop on a thread of its own. Sessions are published and withdrawn at run time.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GstRTSPServer GstRTSPServer;

class RtspServerMediaSession;
class RtspClientGuard;

// MPEG-4 audio sampling-frequency index of a rate (0, 96 kHz, for rates not listed).
int32_t rtsp_sampling_frequency_index(int32_t rate);
// The rate of an index, 0 for the unused indexes 13 to 15 and out-of-range values.
uint32_t rtsp_sampling_frequency(int32_t index);

// Runs (when set) while a media of a session goes down, before the engine
// lets go of it: a test holds it there to meet a client with that window.
void rtsp_server_set_media_down_hook(void (*hook)(void));
// How long a digest nonce that was handed out stays usable (0: a minute, the
// default); tests shorten it to meet a stale one.
void rtsp_server_set_nonce_lifetime_ms(int32_t ms);
// The timeout of sessions set up from now on (0: the engine's, a minute);
// tests shorten it to see sessions of closed connections expire.
void rtsp_server_set_session_timeout_s(int32_t seconds);

// Connections still in their first request, at most: past it the oldest is closed.
constexpr size_t kRtspMaxFirstRequests = 128;

// The default of PELMORA_RTSP_MAX_CLIENTS under a descriptor limit (-1: none).
int32_t rtsp_max_clients_default(int64_t descriptor_limit);

class CRtspServer {
public:
    static CRtspServer *GetInstance();

    bool Create(uint16_t port);
    bool Start();
    bool Stop();
    bool Destory();
    bool Restart();
    bool DynamicAddSms(const char *stream_name, bool audio_enable, int32_t audio_type,
                       int32_t audio_sample_rate, int32_t audio_bits_per_sample,
                       int32_t audio_channels, bool video_enable, int32_t video_type,
                       int32_t frame_rate_unused, const char *shm_id, const char *shm_name,
                       int32_t stream_buf_size, int32_t frame_rate);
    bool DynamicDelSms(const char *stream_name);
    static void *ThreadRtspServerProcImpl(void *arg);

    // The port the running server listens on, 0 when none runs.
    int32_t BoundPort() const { return m_boundPort.load(); }
    // Sessions published on the running server.
    int32_t SessionCount();

private:
    CRtspServer();
    ~CRtspServer() = default;
    CRtspServer(const CRtspServer &) = delete;
    CRtspServer &operator=(const CRtspServer &) = delete;

    void ThreadRtspServer();
    bool RunOnLoop(const std::function<void()> &work);
    void TearDownServer();
    void ReportStart(bool listening);
    static int OnHousekeeping(void *self);
    static int OnHeadDeadlines(void *self);

    std::atomic<bool> m_stopped{true};
    std::atomic<char> m_watch{0};
    GMainContext *m_scheduler = nullptr;  // the loop's own context
    GMainLoop *m_env = nullptr;
    GstRTSPServer *m_rtspServer = nullptr;  // owned while the server runs
    pthread_t m_thread{};
    uint16_t m_port = 0;

    static CRtspServer *instance;

    bool m_threadStarted = false;
    std::atomic<int32_t> m_boundPort{0};
    std::mutex m_startLock;
    std::condition_variable m_startCond;
    int m_startResult = 0;  // 0 pending, 1 listening, -1 failed
    void *m_listenSource = nullptr;  // GSource of the listening socket
    // Loop thread only.
    std::map<std::string, std::shared_ptr<RtspServerMediaSession>> m_sessions;
    std::shared_ptr<RtspClientGuard> m_clients;
    unsigned m_housekeepingId = 0;
    unsigned m_headsId = 0;
};
