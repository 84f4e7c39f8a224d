#include "rtsp_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "audio_live.h"
#include "h264_video_live.h"
#include "log_ctrl.h"
#include "mono_clock.h"
#include "setting.h"

CRtspServer *CRtspServer::instance = nullptr;

// ---- sampling rates

namespace {

struct sampling_rate_index_t {
    int32_t rate;
    int32_t index;
};

const sampling_rate_index_t s_sampling_rate_index[] = {
    {88200, 1}, {64000, 2}, {48000, 3}, {44100, 4}, {32000, 5}, {24000, 6}, {22050, 7},
    {16000, 8}, {12000, 9}, {11025, 10}, {8000, 11}, {7350, 12}, {0, 13},
};

const uint32_t samplingFrequencyTable[16] = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
    16000, 12000, 11025, 8000, 7350, 0, 0, 0,
};

}  // namespace

int32_t rtsp_sampling_frequency_index(int32_t rate)
{
    for (const sampling_rate_index_t &row : s_sampling_rate_index) {
        if (row.rate == rate) return row.index;
    }
    return 0;
}

uint32_t rtsp_sampling_frequency(int32_t index)
{
    if (index < 0 || index >= 16) return 0;
    return samplingFrequencyTable[index];
}

// ---- published sessions

// One published session: its name and its streams. The engine's factory for
// it (owned by the mount points) holds a reference, as does each media built.
class RtspServerMediaSession {
public:
    std::string name;
    std::vector<std::shared_ptr<LiveServerMediaSubsession>> subsessions;

    ~RtspServerMediaSession()
    {
        for (Built &built : fMedias) {
            g_weak_ref_clear(built.media);
            delete built.media;
        }
    }

    // The engine keeps a shared media in its cache until its "unprepared"
    // handlers ran; a DESCRIBE in that window gets the dying media and a 503.
    // Medias are listed from their build until those handlers are done; the
    // flag returned is set once the media prepared.
    std::shared_ptr<std::atomic<bool>> mediaBuilt(GstRTSPMedia *media)
    {
        Built built;
        built.media = new GWeakRef;
        g_weak_ref_init(built.media, media);
        built.prepared = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard<std::mutex> lock(fLock);
        fMedias.push_back(built);
        return built.prepared;
    }
    // `media` null: forgets every media already finalized.
    void mediaGone(GstRTSPMedia *media)
    {
        std::lock_guard<std::mutex> lock(fLock);
        for (auto it = fMedias.begin(); it != fMedias.end();) {
            GObject *held = static_cast<GObject *>(g_weak_ref_get(it->media));
            bool gone = media == nullptr ? held == nullptr : held == G_OBJECT(media);
            if (held != nullptr) g_object_unref(held);
            if (gone) {
                g_weak_ref_clear(it->media);
                delete it->media;
                it = fMedias.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Waits (bounded, on the asking client's thread) while a media of this
    // session is going down. A media still preparing is not asked: its status
    // would wait for the preparation, which is not what the request waits for.
    void waitForDyingMedia()
    {
        for (int i = 0; i < 200; i++) {
            std::vector<GstRTSPMedia *> medias;
            {
                std::lock_guard<std::mutex> lock(fLock);
                for (Built &built : fMedias) {
                    if (!built.prepared->load()) continue;
                    gpointer media = g_weak_ref_get(built.media);
                    if (media != nullptr) medias.push_back(GST_RTSP_MEDIA(media));
                }
            }
            bool dying = false;
            for (GstRTSPMedia *media : medias) {
                GstRTSPMediaStatus status = gst_rtsp_media_get_status(media);
                dying = dying || status == GST_RTSP_MEDIA_STATUS_UNPREPARING ||
                        status == GST_RTSP_MEDIA_STATUS_UNPREPARED;
                g_object_unref(media);
            }
            if (!dying) {
                if (i > 0) ZQ_LOGD("waited %d ms for the last media of <%s> to go", i * 10, name.c_str());
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ZQ_LOGW("a media of <%s> is still going down", name.c_str());
    }

private:
    struct Built {
        GWeakRef *media = nullptr;
        std::shared_ptr<std::atomic<bool>> prepared;
    };
    std::mutex fLock;
    std::vector<Built> fMedias;
};

namespace {

const char *const kLiveMediaKey = "pelmora-live-media";

// What one built media of a session holds: one source per stream, and the
// RTP bytes its payloaders produced (what a client that keeps up has taken).
struct LiveMediaContext {
    std::shared_ptr<RtspServerMediaSession> session;
    std::vector<std::shared_ptr<LiveFramedSource>> sources;  // index = stream index, may hold null
    std::shared_ptr<std::atomic<uint64_t>> produced = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> prepared;

    void retire()
    {
        for (std::shared_ptr<LiveFramedSource> &source : sources) {
            if (source != nullptr) source->retire();
        }
    }
};

void live_media_context_free(gpointer data)
{
    LiveMediaContext *context = static_cast<LiveMediaContext *>(data);
    context->session->mediaGone(nullptr);
    context->retire();
    delete context;
}

void on_media_prepared(GstRTSPMedia *, gpointer data)
{
    LiveMediaContext *context = static_cast<LiveMediaContext *>(data);
    if (context->prepared != nullptr) *context->prepared = true;
    for (std::shared_ptr<LiveFramedSource> &source : static_cast<LiveMediaContext *>(data)->sources) {
        if (source != nullptr) source->mediaPrepared();
    }
}

void on_media_unprepared(GstRTSPMedia *, gpointer data)
{
    // The last client left: the sources stop. They are joined and give their
    // ring slots back when the media goes (or when the next media of the
    // session starts): waiting here would keep the dying media in the
    // engine's cache, where a client that comes right now would get it.
    for (std::shared_ptr<LiveFramedSource> &source : static_cast<LiveMediaContext *>(data)->sources) {
        if (source != nullptr) source->stopGettingFrames();
    }
}

GstPadProbeReturn count_produced(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    uint64_t bytes = 0;
    if (GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info); buffer != nullptr && GST_IS_BUFFER(buffer)) {
        bytes = gst_buffer_get_size(buffer);
    } else if (GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
               list != nullptr && GST_IS_BUFFER_LIST(list)) {
        bytes = gst_buffer_list_calculate_size(list);
    }
    static_cast<std::atomic<uint64_t> *>(data)->fetch_add(bytes, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

void on_media_gone(GstRTSPMedia *media, gpointer data)
{
    static_cast<LiveMediaContext *>(data)->session->mediaGone(media);
}

// Runs on an engine thread when the first client (or the first DESCRIBE) needs
// the session's media: one source per stream, shared by every client.
void on_media_configure(GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer data)
{
    std::shared_ptr<RtspServerMediaSession> session =
        *static_cast<std::shared_ptr<RtspServerMediaSession> *>(data);
    LiveMediaContext *context = new LiveMediaContext();
    context->session = session;
    GstElement *bin = gst_rtsp_media_get_element(media);
    for (size_t i = 0; i < session->subsessions.size(); i++) {
        char name[32];
        snprintf(name, sizeof(name), "src%zu", i);
        GstElement *appsrc = bin != nullptr ? gst_bin_get_by_name(GST_BIN(bin), name) : nullptr;
        std::shared_ptr<LiveFramedSource> source;
        if (appsrc != nullptr) {
            source = session->subsessions[i]->attachSource(appsrc);
            gst_object_unref(appsrc);
        }
        context->sources.push_back(source);
        snprintf(name, sizeof(name), "pay%zu", i);
        GstElement *pay = bin != nullptr ? gst_bin_get_by_name(GST_BIN(bin), name) : nullptr;
        GstPad *pad = pay != nullptr ? gst_element_get_static_pad(pay, "src") : nullptr;
        if (pad != nullptr) {
            // The counter outlives the probe: the context, which holds it, goes with the media.
            gst_pad_add_probe(pad,
                              static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              count_produced, context->produced.get(), nullptr);
            gst_object_unref(pad);
        }
        if (pay != nullptr) gst_object_unref(pay);
    }
    if (bin != nullptr) gst_object_unref(bin);
    g_signal_connect(media, "prepared", G_CALLBACK(on_media_prepared), context);
    g_signal_connect(media, "unprepared", G_CALLBACK(on_media_unprepared), context);
    // After the engine's own handler, which takes the media out of its cache.
    g_signal_connect_after(media, "unprepared", G_CALLBACK(on_media_gone), context);
    context->prepared = session->mediaBuilt(media);
    g_object_set_data_full(G_OBJECT(media), kLiveMediaKey, context, live_media_context_free);
}

// The engine caches a shared media under the URL that asked for it, and a
// SETUP names a stream below the session ("/name/stream=0"). A client that
// sets up without a DESCRIBE on its connection (it kept the SDP) would get a
// second media of the session, whose source takes the ring over from the one
// that plays. Each factory serves one session: one key, one media.
struct LiveMediaFactory {
    GstRTSPMediaFactory parent;
};
struct LiveMediaFactoryClass {
    GstRTSPMediaFactoryClass parent_class;
};

G_DEFINE_TYPE(LiveMediaFactory, live_media_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

gchar *live_media_factory_gen_key(GstRTSPMediaFactory *, const GstRTSPUrl *) { return g_strdup("live"); }

void live_media_factory_class_init(LiveMediaFactoryClass *klass)
{
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->gen_key = live_media_factory_gen_key;
}

void live_media_factory_init(LiveMediaFactory *) {}

void free_session_ref(gpointer data, GClosure *)
{
    delete static_cast<std::shared_ptr<RtspServerMediaSession> *>(data);
}

LiveMediaContext *live_context_of(GstRTSPMedia *media)
{
    if (media == nullptr) return nullptr;
    return static_cast<LiveMediaContext *>(g_object_get_data(G_OBJECT(media), kLiveMediaKey));
}

// Published sessions by URL path, for the request hooks on the engine's threads.
std::mutex s_published_lock;
std::map<std::string, std::weak_ptr<RtspServerMediaSession>> s_published;

void publish(const std::string &path, const std::shared_ptr<RtspServerMediaSession> &session)
{
    std::lock_guard<std::mutex> lock(s_published_lock);
    if (session != nullptr) {
        s_published[path] = session;
    } else {
        s_published.erase(path);
    }
}

// DESCRIBE or SETUP: a request that comes while the session's media goes
// down waits until the engine has let go of it, and gets a new one.
GstRTSPStatusCode on_pre_media_request(GstRTSPClient *, GstRTSPContext *ctx, gpointer)
{
    if (ctx->uri == nullptr || ctx->uri->abspath == nullptr) return GST_RTSP_STS_OK;
    std::shared_ptr<RtspServerMediaSession> session;
    {
        std::lock_guard<std::mutex> lock(s_published_lock);
        // SETUP names a stream below the session ("/name/stream=0"): the longest published prefix.
        std::string path = ctx->uri->abspath;
        for (;;) {
            auto found = s_published.find(path);
            if (found != s_published.end()) {
                session = found->second.lock();
                break;
            }
            size_t slash = path.rfind('/');
            if (slash == 0 || slash == std::string::npos) break;
            path.resize(slash);
        }
    }
    if (session != nullptr) session->waitForDyingMedia();
    return GST_RTSP_STS_OK;
}

// Guard hooks (below): a TCP-interleaved client starts or stops taking a media's packets.
void rtsp_client_guard_plays(gpointer guard, GstRTSPClient *client,
                             const std::shared_ptr<std::atomic<uint64_t>> &produced);
GstRTSPStatusCode rtsp_client_guard_stops(GstRTSPClient *client, GstRTSPContext *, gpointer guard);

bool interleaved(GstRTSPSessionMedia *sessmedia)
{
    if (sessmedia == nullptr) return false;
    for (guint i = 0;; i++) {
        GstRTSPStreamTransport *transport = gst_rtsp_session_media_get_transport(sessmedia, i);
        if (transport == nullptr) return false;
        const GstRTSPTransport *t = gst_rtsp_stream_transport_get_transport(transport);
        if (t != nullptr && t->lower_transport == GST_RTSP_LOWER_TRANS_TCP) return true;
    }
}

// A client's PLAY: each stream's source skips to the live edge and asks for a key frame.
GstRTSPStatusCode on_pre_play_request(GstRTSPClient *client, GstRTSPContext *ctx, gpointer guard)
{
    GstRTSPMedia *media = ctx->media;
    if (media == nullptr && ctx->sessmedia != nullptr) {
        media = gst_rtsp_session_media_get_media(ctx->sessmedia);
    }
    LiveMediaContext *context = live_context_of(media);
    if (context == nullptr) return GST_RTSP_STS_OK;
    if (interleaved(ctx->sessmedia)) rtsp_client_guard_plays(guard, client, context->produced);
    gchar *range = nullptr;
    if (ctx->request == nullptr ||
        gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_RANGE, &range, 0) != GST_RTSP_OK) {
        range = nullptr;
    }
    for (size_t i = 0; i < context->sources.size() && i < context->session->subsessions.size(); i++) {
        if (range != nullptr) context->session->subsessions[i]->seekStream(range);
        if (context->sources[i] != nullptr) {
            context->session->subsessions[i]->startStream(context->sources[i].get());
        }
    }
    return GST_RTSP_STS_OK;
}

std::string server_address()
{
    std::string address = "127.0.0.1";
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return address;
    for (struct ifaddrs *item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(item->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) continue;
        if (strncmp(text, "127.", 4) == 0) continue;
        address = text;
        break;
    }
    freeifaddrs(list);
    return address;
}

uint16_t rtp_port_base_setting()
{
    return static_cast<uint16_t>(setting_int("PELMORA_RTP_PORT_BASE", 6970, 1024, 65000));
}

}  // namespace

// ---- clients

// Every connected client, tracked for what the engine does not do on its
// own: sessions belong to the connection that set them up (each client gets
// its own session pool, so that another connection naming the session gets
// 454), and a TCP-interleaved client that cannot keep up is closed after a
// bound instead of having its stream queued for it. The engine keeps up to
// ten seconds of packets for a slow connection and then silently stops
// sending to it, the connection left open: a player that reads, only slower
// than the stream, saw ever older pictures and then none.
// A client is closed when its connection made no progress for kStallUs, or
// when it lags the stream by more than what the stream produced in the last
// kLagTicks seconds (at least kMinLagBytes). The close is abortive, so that a
// client does not drain megabytes of stale packets before it learns it.
class RtspClientGuard {
public:
    static constexpr int64_t kStallUs = 3000000;
    static constexpr int kLagTicks = 3;
    static constexpr uint64_t kMinLagBytes = 256 * 1024;

    void add(GstRTSPClient *client)
    {
        GstRTSPSessionPool *pool = gst_rtsp_session_pool_new();
        gst_rtsp_session_pool_set_max_sessions(pool, kMaxSessionsPerClient);
        gst_rtsp_client_set_session_pool(client, pool);
        int fd = -1;
        GstRTSPConnection *connection = gst_rtsp_client_get_connection(client);
        if (connection != nullptr) {
            GSocket *socket = gst_rtsp_connection_get_write_socket(connection);
            if (socket != nullptr) fd = g_socket_get_fd(socket);
        }
        g_signal_connect(client, "pre-play-request", G_CALLBACK(on_pre_play_request), this);
        g_signal_connect(client, "pre-pause-request", G_CALLBACK(rtsp_client_guard_stops), this);
        g_signal_connect(client, "pre-teardown-request", G_CALLBACK(rtsp_client_guard_stops), this);
        g_signal_connect(client, "pre-describe-request", G_CALLBACK(on_pre_media_request), nullptr);
        g_signal_connect(client, "pre-setup-request", G_CALLBACK(on_pre_media_request), nullptr);
        g_signal_connect(client, "closed", G_CALLBACK(on_closed), this);
        std::lock_guard<std::mutex> lock(fLock);
        Entry entry;
        entry.client = GST_RTSP_CLIENT(g_object_ref(client));
        entry.pool = pool;
        entry.fd = fd;
        entry.lastProgressUs = mono_clock_us();
        fEntries.push_back(entry);
    }

    // Client thread: the client takes `produced`'s packets from now on (null: none).
    void plays(GstRTSPClient *client, const std::shared_ptr<std::atomic<uint64_t>> &produced)
    {
        std::lock_guard<std::mutex> lock(fLock);
        for (Entry &entry : fEntries) {
            if (entry.client != client) continue;
            entry.produced = produced;
            entry.producedAtPlay = produced != nullptr ? produced->load() : 0;
            entry.ackedAtPlay = bytesAcked(entry.fd);
            entry.producedTicks.assign(kLagTicks, entry.producedAtPlay);
        }
    }

    // Loop thread, once a second.
    void housekeeping()
    {
        std::vector<GstRTSPClient *> stalled;
        std::vector<GstRTSPSessionPool *> pools;
        {
            std::lock_guard<std::mutex> lock(fLock);
            int64_t now = mono_clock_us();
            for (Entry &entry : fEntries) {
                pools.push_back(GST_RTSP_SESSION_POOL(g_object_ref(entry.pool)));
                if (entry.fd < 0 || entry.closing) continue;
                int unsent = 0;
                struct tcp_info info;
                socklen_t info_len = sizeof(info);
                if (ioctl(entry.fd, SIOCOUTQ, &unsent) != 0 ||
                    getsockopt(entry.fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) != 0) {
                    continue;
                }
                if (unsent == 0 || info.tcpi_bytes_acked != entry.bytesAcked) {
                    entry.bytesAcked = info.tcpi_bytes_acked;
                    entry.lastProgressUs = now;
                }
                const char *why = nullptr;
                if (now - entry.lastProgressUs > kStallUs) {
                    why = "read nothing for 3 s";
                } else if (lags(entry, info.tcpi_bytes_acked)) {
                    why = "lags the stream by more than 3 s";
                }
                if (why != nullptr) {
                    ZQ_LOGW("client %p %s, closed", static_cast<void *>(entry.client), why);
                    entry.closing = true;
                    // Abortive: what is still queued towards it is stale.
                    struct linger abort_close = {1, 0};
                    setsockopt(entry.fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof(abort_close));
                    stalled.push_back(GST_RTSP_CLIENT(g_object_ref(entry.client)));
                }
            }
        }
        // Sessions expire only when someone looks. Outside the lock: a client
        // whose last session expires closes, and its "closed" comes back here.
        for (GstRTSPSessionPool *pool : pools) {
            gst_rtsp_session_pool_cleanup(pool);
            g_object_unref(pool);
        }
        for (GstRTSPClient *client : stalled) {
            gst_rtsp_client_close(client);
            g_object_unref(client);
        }
    }

    size_t count()
    {
        std::lock_guard<std::mutex> lock(fLock);
        return fEntries.size();
    }

    // Server going down: whatever did not close yet is let go.
    void releaseAll()
    {
        std::vector<Entry> entries;
        {
            std::lock_guard<std::mutex> lock(fLock);
            entries.swap(fEntries);
        }
        for (Entry &entry : entries) release(entry, this);
    }

    ~RtspClientGuard() { releaseAll(); }

private:
    static constexpr guint kMaxSessionsPerClient = 16;

    struct Entry {
        GstRTSPClient *client = nullptr;
        GstRTSPSessionPool *pool = nullptr;
        int fd = -1;
        uint64_t bytesAcked = 0;
        int64_t lastProgressUs = 0;
        bool closing = false;
        // While it plays over its connection: the media's counter, both
        // counts at the PLAY, the counter at the last kLagTicks ticks.
        std::shared_ptr<std::atomic<uint64_t>> produced;
        uint64_t producedAtPlay = 0;
        uint64_t ackedAtPlay = 0;
        std::vector<uint64_t> producedTicks;
        size_t tick = 0;
    };

    static uint64_t bytesAcked(int fd)
    {
        struct tcp_info info;
        socklen_t info_len = sizeof(info);
        if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) != 0) return 0;
        return info.tcpi_bytes_acked;
    }

    // What the client still has to take, against what the stream produced
    // in the last kLagTicks ticks. Replies and RTCP count as taken: a lag is
    // never overstated.
    static bool lags(Entry &entry, uint64_t acked)
    {
        if (entry.produced == nullptr || entry.producedTicks.empty()) return false;
        uint64_t produced = entry.produced->load(std::memory_order_relaxed);
        uint64_t oldest = entry.producedTicks[entry.tick];
        entry.producedTicks[entry.tick] = produced;
        entry.tick = (entry.tick + 1) % entry.producedTicks.size();
        uint64_t owed = produced - entry.producedAtPlay;
        uint64_t taken = acked - entry.ackedAtPlay;
        uint64_t lag = owed > taken ? owed - taken : 0;
        return lag > std::max<uint64_t>(produced - oldest, kMinLagBytes);
    }

    static void release(Entry &entry, RtspClientGuard *guard)
    {
        g_signal_handlers_disconnect_by_data(entry.client, guard);
        g_object_unref(entry.pool);
        g_object_unref(entry.client);
    }

    static void on_closed(GstRTSPClient *client, gpointer data)
    {
        RtspClientGuard *guard = static_cast<RtspClientGuard *>(data);
        Entry found;
        bool have = false;
        {
            std::lock_guard<std::mutex> lock(guard->fLock);
            for (auto it = guard->fEntries.begin(); it != guard->fEntries.end(); ++it) {
                if (it->client == client) {
                    found = *it;
                    have = true;
                    guard->fEntries.erase(it);
                    break;
                }
            }
        }
        if (have) release(found, guard);
    }

    std::mutex fLock;
    std::vector<Entry> fEntries;
};

namespace {

void on_client_connected(GstRTSPServer *, GstRTSPClient *client, gpointer data)
{
    static_cast<RtspClientGuard *>(data)->add(client);
}

void rtsp_client_guard_plays(gpointer guard, GstRTSPClient *client,
                             const std::shared_ptr<std::atomic<uint64_t>> &produced)
{
    static_cast<RtspClientGuard *>(guard)->plays(client, produced);
}

GstRTSPStatusCode rtsp_client_guard_stops(GstRTSPClient *client, GstRTSPContext *, gpointer guard)
{
    static_cast<RtspClientGuard *>(guard)->plays(client, nullptr);
    return GST_RTSP_STS_OK;
}

}  // namespace

// ---- the server

CRtspServer::CRtspServer() = default;

CRtspServer *CRtspServer::GetInstance()
{
    if (instance == nullptr) instance = new CRtspServer();
    return instance;
}

bool CRtspServer::Create(uint16_t port)
{
    m_port = port;
    if (m_env != nullptr && m_scheduler != nullptr) {
        ZQ_LOGE("CRtspServer is already Create yet");
        return false;
    }
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr)) {
        ZQ_LOGE("GStreamer cannot be initialised");
        return false;
    }
    m_scheduler = g_main_context_new();
    m_env = g_main_loop_new(m_scheduler, FALSE);
    return true;
}

bool CRtspServer::Start()
{
    if (m_env == nullptr || m_scheduler == nullptr) {
        ZQ_LOGE("CRtspServer is not Create yet, call Create first!");
        return false;
    }
    if (!m_stopped) {
        ZQ_LOGE("CRtspServer is already start, call Start error!");
        return false;
    }
    m_watch = 0;
    {
        std::lock_guard<std::mutex> lock(m_startLock);
        m_startResult = 0;
    }
    if (pthread_create(&m_thread, nullptr, ThreadRtspServerProcImpl, this) != 0) {
        ZQ_LOGE("ThreadRtspServerProcImpl false!\n");
        return false;
    }
    m_threadStarted = true;
    // The thread either listens or reports that it cannot: Start never waits for ever.
    int result = 0;
    {
        std::unique_lock<std::mutex> lock(m_startLock);
        m_startCond.wait_for(lock, std::chrono::seconds(10), [this] { return m_startResult != 0; });
        result = m_startResult;
    }
    if (result == 1) return true;
    if (result == 0) {
        // Queued on the context, so that it also ends a loop that starts only now.
        g_main_context_invoke(m_scheduler, [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop *>(loop));
                return G_SOURCE_REMOVE;
            }, m_env);
    }
    pthread_join(m_thread, nullptr);
    m_threadStarted = false;
    if (m_rtspServer != nullptr) {
        // The thread came up after all, too late: it is gone again, and so is its server.
        m_clients.reset();
        g_object_unref(m_rtspServer);
        m_rtspServer = nullptr;
    }
    m_boundPort = 0;
    m_stopped = true;
    return false;
}

void CRtspServer::ReportStart(bool listening)
{
    std::lock_guard<std::mutex> lock(m_startLock);
    m_startResult = listening ? 1 : -1;
    m_startCond.notify_all();
}

void *CRtspServer::ThreadRtspServerProcImpl(void *arg)
{
    static_cast<CRtspServer *>(arg)->ThreadRtspServer();
    return nullptr;
}

int CRtspServer::OnHousekeeping(void *self)
{
    CRtspServer *server = static_cast<CRtspServer *>(self);
    if (server->m_clients != nullptr) server->m_clients->housekeeping();
    return G_SOURCE_CONTINUE;
}

void CRtspServer::ThreadRtspServer()
{
    g_main_context_push_thread_default(m_scheduler);
    GstRTSPServer *server = gst_rtsp_server_new();
    char service[8];
    snprintf(service, sizeof(service), "%u", static_cast<unsigned>(m_port));
    gst_rtsp_server_set_service(server, service);

    // A client whose first DESCRIBE waits for a key frame must not hold up the others.
    GstRTSPThreadPool *threads = gst_rtsp_server_get_thread_pool(server);
    gst_rtsp_thread_pool_set_max_threads(threads, 64);
    g_object_unref(threads);

    m_clients = std::make_shared<RtspClientGuard>();
    g_signal_connect(server, "client-connected", G_CALLBACK(on_client_connected), m_clients.get());

    GError *error = nullptr;
    GSource *listen = gst_rtsp_server_create_source(server, nullptr, &error);
    if (listen == nullptr) {
        ZQ_LOGE("m_rtspServer create error, port:%d", m_port);
        if (error != nullptr) {
            ZQ_LOGE("%s", error->message);
            g_error_free(error);
        }
        g_object_unref(server);
        m_clients.reset();
        g_main_context_pop_thread_default(m_scheduler);
        ReportStart(false);
        return;
    }
    g_source_attach(listen, m_scheduler);
    m_listenSource = listen;
    GSource *housekeeping = g_timeout_source_new(1000);
    g_source_set_callback(housekeeping, OnHousekeeping, this, nullptr);
    m_housekeepingId = g_source_attach(housekeeping, m_scheduler);
    g_source_unref(housekeeping);

    m_rtspServer = server;
    m_boundPort = gst_rtsp_server_get_bound_port(server);
    ZQ_LOGI("CRtspServer Start At Port: %d\n", m_boundPort.load());
    m_stopped = false;
    ReportStart(true);

    g_main_loop_run(m_env);

    GSource *timer = g_main_context_find_source_by_id(m_scheduler, m_housekeepingId);
    if (timer != nullptr) g_source_destroy(timer);
    m_housekeepingId = 0;
    g_source_destroy(listen);
    g_source_unref(listen);
    m_listenSource = nullptr;
    g_main_context_pop_thread_default(m_scheduler);
}

bool CRtspServer::RunOnLoop(const std::function<void()> &work)
{
    if (g_main_context_is_owner(m_scheduler)) {
        work();
        return true;
    }
    struct Call {
        std::function<void()> work;
        std::mutex lock;
        std::condition_variable cond;
        bool done = false;
    };
    std::shared_ptr<Call> call = std::make_shared<Call>();
    call->work = work;
    GSource *source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            std::shared_ptr<Call> &call = *static_cast<std::shared_ptr<Call> *>(data);
            call->work();
            std::lock_guard<std::mutex> lock(call->lock);
            call->done = true;
            call->cond.notify_all();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Call>(call),
        [](gpointer data) { delete static_cast<std::shared_ptr<Call> *>(data); });
    g_source_attach(source, m_scheduler);
    g_source_unref(source);
    std::unique_lock<std::mutex> lock(call->lock);
    return call->cond.wait_for(lock, std::chrono::seconds(10), [&] { return call->done; });
}

// Loop thread: withdraws every session and closes every client.
void CRtspServer::TearDownServer()
{
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(m_rtspServer);
    for (auto &item : m_sessions) {
        std::string path = "/" + item.first;
        gst_rtsp_mount_points_remove_factory(mounts, path.c_str());
        publish(path, nullptr);
    }
    g_object_unref(mounts);
    m_sessions.clear();
    gst_rtsp_server_client_filter(
        m_rtspServer,
        [](GstRTSPServer *, GstRTSPClient *, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
}

bool CRtspServer::Stop()
{
    if (m_stopped) {
        ZQ_LOGE("CRtspServer is stop, call stop error!");
        return false;
    }
    RunOnLoop([this] { TearDownServer(); });
    // Clients close on their own threads; their media and sources go with them.
    for (int i = 0; i < 300 && (m_clients->count() != 0 || LiveFramedSource::liveSources() != 0); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_watch = 1;
    RunOnLoop([this] { g_main_loop_quit(m_env); });
    pthread_join(m_thread, nullptr);
    m_threadStarted = false;
    m_thread = pthread_t{};
    m_clients->releaseAll();
    m_clients.reset();
    g_object_unref(m_rtspServer);
    m_rtspServer = nullptr;
    m_boundPort = 0;
    m_stopped = true;
    return true;
}

bool CRtspServer::Destory()
{
    if (!m_stopped) Stop();
    if (m_env == nullptr && m_scheduler == nullptr) {
        ZQ_LOGE("CRtspServer is already Destory yet, call Destory error!");
        return false;
    }
    if (m_env != nullptr) {
        g_main_loop_unref(m_env);
        m_env = nullptr;
    }
    if (m_scheduler != nullptr) {
        g_main_context_unref(m_scheduler);
        m_scheduler = nullptr;
    }
    return true;
}

bool CRtspServer::Restart()
{
    if (!Stop()) return false;
    return Start();
}

bool CRtspServer::DynamicAddSms(const char *stream_name, bool audio_enable, int32_t audio_type,
                                int32_t audio_sample_rate, int32_t audio_bits_per_sample,
                                int32_t audio_channels, bool video_enable, int32_t video_type,
                                int32_t frame_rate_unused, const char *shm_id, const char *shm_name,
                                int32_t stream_buf_size, int32_t frame_rate)
{
    (void)frame_rate_unused;
    if (m_env == nullptr || m_scheduler == nullptr || m_stopped || m_rtspServer == nullptr) {
        ZQ_LOGE("no running server to publish <%s> on", stream_name != nullptr ? stream_name : "");
        return false;
    }
    if (stream_name == nullptr || stream_name[0] == '\0') {
        ZQ_LOGE("a session needs a name");
        return false;
    }

    std::shared_ptr<RtspServerMediaSession> session = std::make_shared<RtspServerMediaSession>();
    session->name = stream_name;
    if (video_enable && video_type == 0) {
        session->subsessions.push_back(H264VideoLiveServerMediaSubsession::createNew(
            shm_id, shm_name, stream_buf_size, frame_rate));
    }
    if (audio_enable) {
        int32_t index = rtsp_sampling_frequency_index(audio_sample_rate);
        uint8_t bits = static_cast<uint8_t>(audio_bits_per_sample);
        uint8_t channels = static_cast<uint8_t>(audio_channels);
        if (rtsp_sampling_frequency(index) == 0) {
            // Index 13 stands for no rate: no stream can be timed with it.
            ZQ_LOGE("sampling rate %d gives no usable rate, no audio", audio_sample_rate);
        } else if (audio_type == 0) {
            session->subsessions.push_back(
                LPCMAudioLiveServerMediaSubsession::createNew(bits, static_cast<uint8_t>(index), channels));
        } else if (audio_type == 1) {
            session->subsessions.push_back(
                PCMAAudioLiveServerMediaSubsession::createNew(bits, static_cast<uint8_t>(index), channels));
        }
    }

    std::string launch = "(";
    for (size_t i = 0; i < session->subsessions.size(); i++) {
        launch += " " + session->subsessions[i]->createNewRTPSink(static_cast<int>(i));
    }
    launch += " )";

    uint16_t rtp_base = rtp_port_base_setting();
    bool published = RunOnLoop([this, session, launch, rtp_base] {
        GstRTSPMediaFactory *factory = GST_RTSP_MEDIA_FACTORY(g_object_new(live_media_factory_get_type(), nullptr));
        gst_rtsp_media_factory_set_launch(factory, launch.c_str());
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        gst_rtsp_media_factory_set_protocols(
            factory, static_cast<GstRTSPLowerTrans>(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
        GstRTSPAddressPool *pool = gst_rtsp_address_pool_new();
        gst_rtsp_address_pool_add_range(pool, GST_RTSP_ADDRESS_POOL_ANY_IPV4,
                                        GST_RTSP_ADDRESS_POOL_ANY_IPV4, rtp_base,
                                        static_cast<guint16>(rtp_base + 999), 0);
        gst_rtsp_media_factory_set_address_pool(factory, pool);
        g_object_unref(pool);
        g_signal_connect_data(factory, "media-configure", G_CALLBACK(on_media_configure),
                              new std::shared_ptr<RtspServerMediaSession>(session), free_session_ref,
                              static_cast<GConnectFlags>(0));

        std::string path = "/" + session->name;
        GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(m_rtspServer);
        // A name published again replaces the session before it.
        gst_rtsp_mount_points_add_factory(mounts, path.c_str(), factory);  // takes the factory
        g_object_unref(mounts);
        m_sessions[session->name] = session;
        publish(path, session);
    });
    if (!published) return false;

    char url[256];
    if (m_boundPort == 554) {
        snprintf(url, sizeof(url), "rtsp://%s/%s", server_address().c_str(), stream_name);
    } else {
        snprintf(url, sizeof(url), "rtsp://%s:%d/%s", server_address().c_str(), m_boundPort.load(),
                 stream_name);
    }
    ZQ_LOGI("Play <%s> stream using the URL %s", stream_name, url);
    return true;
}

bool CRtspServer::DynamicDelSms(const char *stream_name)
{
    if (m_env == nullptr || m_scheduler == nullptr || m_stopped || m_rtspServer == nullptr) {
        ZQ_LOGE("no running server to withdraw <%s> from", stream_name != nullptr ? stream_name : "");
        return false;
    }
    if (stream_name == nullptr) return true;
    std::string name = stream_name;
    RunOnLoop([this, name] {
        auto found = m_sessions.find(name);
        if (found == m_sessions.end()) return;
        std::shared_ptr<RtspServerMediaSession> session = found->second;
        m_sessions.erase(found);
        std::string path = "/" + name;
        GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(m_rtspServer);
        gst_rtsp_mount_points_remove_factory(mounts, path.c_str());
        g_object_unref(mounts);
        publish(path, nullptr);
        // Its clients are closed, as the withdrawn session ends their streams.
        gst_rtsp_server_client_filter(
            m_rtspServer,
            [](GstRTSPServer *, GstRTSPClient *client, gpointer data) {
                bool plays = false;
                struct Probe {
                    RtspServerMediaSession *session;
                    bool *plays;
                } probe = {static_cast<RtspServerMediaSession *>(data), &plays};
                GList *none = gst_rtsp_client_session_filter(
                    client,
                    [](GstRTSPClient *, GstRTSPSession *sess, gpointer data) {
                        GList *unused = gst_rtsp_session_filter(
                            sess,
                            [](GstRTSPSession *, GstRTSPSessionMedia *sessmedia, gpointer data) {
                                Probe *probe = static_cast<Probe *>(data);
                                LiveMediaContext *context =
                                    live_context_of(gst_rtsp_session_media_get_media(sessmedia));
                                if (context != nullptr && context->session.get() == probe->session) {
                                    *probe->plays = true;
                                }
                                return GST_RTSP_FILTER_KEEP;
                            },
                            data);
                        g_list_free(unused);
                        return GST_RTSP_FILTER_KEEP;
                    },
                    &probe);
                g_list_free(none);
                return plays ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
            },
            session.get());
    });
    return true;
}

int32_t CRtspServer::SessionCount()
{
    if (m_stopped || m_scheduler == nullptr) return 0;
    int32_t count = 0;
    RunOnLoop([this, &count] { count = static_cast<int32_t>(m_sessions.size()); });
    return count;
}
