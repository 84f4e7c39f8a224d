#include "rtsp_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_live.h"
#include "auth_file.h"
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

    RtspServerMediaSession() { g_weak_ref_init(&fCurrent, nullptr); }
    ~RtspServerMediaSession() { g_weak_ref_clear(&fCurrent); }

    // The engine keeps a shared media in its cache, under the factory's key,
    // until its "unprepared" handlers ran; a request in that window would get
    // the dying media and a 503. Once the current media has begun to go down,
    // the key moves on, so that the next client gets a new media at once
    // while the old one finishes on its own (no wait, no thread held).
    uint32_t mediaKey()
    {
        std::lock_guard<std::mutex> lock(fLock);
        if (fCurrentPrepared != nullptr && fCurrentPrepared->load()) {
            // Prepared: its status never waits (only a preparing media's does).
            if (gpointer media = g_weak_ref_get(&fCurrent)) {
                GstRTSPMediaStatus status = gst_rtsp_media_get_status(GST_RTSP_MEDIA(media));
                if (status == GST_RTSP_MEDIA_STATUS_UNPREPARING || status == GST_RTSP_MEDIA_STATUS_UNPREPARED ||
                    status == GST_RTSP_MEDIA_STATUS_ERROR) {
                    fGeneration++;
                    fCurrentPrepared.reset();
                    ZQ_LOGD("<%s>: its media goes down, the next client gets a new one", name.c_str());
                }
                g_object_unref(media);
            }
        }
        return fGeneration;
    }
    // A DESCRIBE that comes while the current media plays keeps it prepared
    // until its answer is out, so that the last client leaving in the
    // meantime cannot take it down between the engine's lookup of the media
    // and its own hold on it. Null when there is nothing to keep (no media
    // yet, one preparing, or one going down: mediaKey() moves on from it).
    // The media returned carries a reference and a preparation; releaseHold().
    GstRTSPMedia *holdCurrent()
    {
        GstRTSPMedia *media = nullptr;
        {
            std::lock_guard<std::mutex> lock(fLock);
            if (fCurrentPrepared == nullptr || !fCurrentPrepared->load()) return nullptr;
            media = static_cast<GstRTSPMedia *>(g_weak_ref_get(&fCurrent));
        }
        if (media == nullptr) return nullptr;
        // The status first: a media going down holds its state lock for a while.
        if (gst_rtsp_media_get_status(media) != GST_RTSP_MEDIA_STATUS_PREPARED ||
            !gst_rtsp_media_prepare(media, nullptr)) {
            g_object_unref(media);
            return nullptr;
        }
        return media;
    }
    static void releaseHold(GstRTSPMedia *media)
    {
        if (media == nullptr) return;
        gst_rtsp_media_unprepare(media);
        g_object_unref(media);
    }

    // Called while the engine builds the media of the current key; the flag
    // returned is set once it prepared.
    std::shared_ptr<std::atomic<bool>> mediaBuilt(GstRTSPMedia *media)
    {
        std::lock_guard<std::mutex> lock(fLock);
        g_weak_ref_set(&fCurrent, media);
        fCurrentPrepared = std::make_shared<std::atomic<bool>>(false);
        return fCurrentPrepared;
    }

private:
    std::mutex fLock;
    GWeakRef fCurrent;
    std::shared_ptr<std::atomic<bool>> fCurrentPrepared;
    uint32_t fGeneration = 0;
};

namespace {

const char *const kLiveMediaKey = "pelmora-live-media";
std::atomic<void (*)(void)> s_media_down_hook{nullptr};
std::atomic<int64_t> s_nonce_lifetime_us{60 * 1000000LL};
std::atomic<int32_t> s_session_timeout_s{0};  // 0: the engine's (a minute)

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
    if (void (*hook)(void) = s_media_down_hook.load()) hook();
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
    context->prepared = session->mediaBuilt(media);
    g_object_set_data_full(G_OBJECT(media), kLiveMediaKey, context, live_media_context_free);
}

// The engine caches a shared media under the URL that asked for it, and a
// SETUP names a stream below the session ("/name/stream=0"). A client that
// sets up without a DESCRIBE on its connection (it kept the SDP) would get a
// second media of the session, whose source takes the ring over from the one
// that plays. Each factory serves one session: one key at a time, one media.
struct LiveMediaFactory {
    GstRTSPMediaFactory parent;
    RtspServerMediaSession *session;  // held by the factory's "media-configure" handler
};
struct LiveMediaFactoryClass {
    GstRTSPMediaFactoryClass parent_class;
};

G_DEFINE_TYPE(LiveMediaFactory, live_media_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

gchar *live_media_factory_gen_key(GstRTSPMediaFactory *factory, const GstRTSPUrl *)
{
    RtspServerMediaSession *session = reinterpret_cast<LiveMediaFactory *>(factory)->session;
    return g_strdup_printf("live-%u", session != nullptr ? session->mediaKey() : 0u);
}

void live_media_factory_class_init(LiveMediaFactoryClass *klass)
{
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->gen_key = live_media_factory_gen_key;
}

// The engine's media, with each stream's SDP completed by its subsession.
struct LiveMedia {
    GstRTSPMedia parent;
};
struct LiveMediaClass {
    GstRTSPMediaClass parent_class;
};

G_DEFINE_TYPE(LiveMedia, live_media, GST_TYPE_RTSP_MEDIA)

LiveMediaContext *live_context_of(GstRTSPMedia *media);

gboolean live_media_setup_sdp(GstRTSPMedia *media, GstSDPMessage *sdp, GstSDPInfo *info)
{
    if (!GST_RTSP_MEDIA_CLASS(live_media_parent_class)->setup_sdp(media, sdp, info)) return FALSE;
    LiveMediaContext *context = live_context_of(media);
    if (context == nullptr) return TRUE;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); i++) {
        GstSDPMedia *sdp_media = const_cast<GstSDPMedia *>(gst_sdp_message_get_media(sdp, i));
        const gchar *control = gst_sdp_media_get_attribute_val(sdp_media, "control");
        unsigned stream = 0;
        if (control == nullptr || sscanf(control, "stream=%u", &stream) != 1) continue;
        if (stream < context->session->subsessions.size()) {
            context->session->subsessions[stream]->completeSdpMedia(sdp_media);
        }
    }
    return TRUE;
}

void live_media_class_init(LiveMediaClass *klass) { GST_RTSP_MEDIA_CLASS(klass)->setup_sdp = live_media_setup_sdp; }

void live_media_init(LiveMedia *) {}

void live_media_factory_init(LiveMediaFactory *factory)
{
    factory->session = nullptr;
    gst_rtsp_media_factory_set_media_gtype(GST_RTSP_MEDIA_FACTORY(factory), live_media_get_type());
}

void free_session_ref(gpointer data, GClosure *)
{
    delete static_cast<std::shared_ptr<RtspServerMediaSession> *>(data);
}

LiveMediaContext *live_context_of(GstRTSPMedia *media)
{
    if (media == nullptr) return nullptr;
    return static_cast<LiveMediaContext *>(g_object_get_data(G_OBJECT(media), kLiveMediaKey));
}

// ---- SETUP orders the engine does not expect

// The transport the engine would take from a Transport header: the first
// option that parses and that the stream supports. Null when none does (the
// engine answers 461 itself).
GstRTSPTransport *chosen_transport(const char *header, GstRTSPStream *stream)
{
    gchar **options = g_strsplit(header, ",", 0);
    GstRTSPTransport *chosen = nullptr;
    for (gchar **option = options; *option != nullptr && chosen == nullptr; option++) {
        GstRTSPTransport *transport = nullptr;
        gst_rtsp_transport_new(&transport);
        if (gst_rtsp_transport_parse(*option, transport) == GST_RTSP_OK &&
            gst_rtsp_stream_is_transport_supported(stream, transport)) {
            chosen = transport;
        } else {
            gst_rtsp_transport_free(transport);
        }
    }
    g_strfreev(options);
    return chosen;
}

// Calls visit with each media of every session of `client`.
void for_each_session_media(GstRTSPClient *client, std::function<void(GstRTSPSessionMedia *)> visit)
{
    GList *none = gst_rtsp_client_session_filter(
        client,
        [](GstRTSPClient *, GstRTSPSession *sess, gpointer data) {
            GList *unused = gst_rtsp_session_filter(
                sess,
                [](GstRTSPSession *, GstRTSPSessionMedia *sessmedia, gpointer data) {
                    (*static_cast<std::function<void(GstRTSPSessionMedia *)> *>(data))(sessmedia);
                    return GST_RTSP_FILTER_KEEP;
                },
                data);
            g_list_free(unused);
            return GST_RTSP_FILTER_KEEP;
        },
        &visit);
    g_list_free(none);
}

// The interleaved channels that the transports of every session of `client` use.
std::vector<int> interleaved_channels(GstRTSPClient *client)
{
    std::vector<int> channels;
    for_each_session_media(client, [&channels](GstRTSPSessionMedia *sessmedia) {
        GstRTSPMedia *media = gst_rtsp_session_media_get_media(sessmedia);
        guint streams = media != nullptr ? gst_rtsp_media_n_streams(media) : 0;
        for (guint i = 0; i < streams; i++) {
            GstRTSPStreamTransport *transport = gst_rtsp_session_media_get_transport(sessmedia, i);
            const GstRTSPTransport *t =
                transport != nullptr ? gst_rtsp_stream_transport_get_transport(transport) : nullptr;
            if (t == nullptr || t->lower_transport != GST_RTSP_LOWER_TRANS_TCP) continue;
            channels.push_back(t->interleaved.min);
            channels.push_back(t->interleaved.max);
        }
    });
    return channels;
}

int session_media_count(GstRTSPSession *session)
{
    int count = 0;
    GList *unused = gst_rtsp_session_filter(
        session,
        [](GstRTSPSession *, GstRTSPSessionMedia *, gpointer data) {
            ++*static_cast<int *>(data);
            return GST_RTSP_FILTER_KEEP;
        },
        &count);
    g_list_free(unused);
    return count;
}

// The engine takes a SETUP of a stream that already has a transport as a
// change of that transport, in place, under a stream that may be sending on
// it: the sending callbacks and the UDP destinations of the old transport
// stay, and the next packet goes to a channel the connection never opened
// (the engine then fails its own assertion and the process ends). It also
// lets two transports of one connection share interleaved channels. Such
// requests are refused here, before the engine acts on them; a client that
// wants another transport tears the session down and sets up again.
GstRTSPStatusCode refuse_unsound_setup(GstRTSPClient *client, GstRTSPContext *ctx)
{
    if (ctx->stream == nullptr || ctx->uri == nullptr || ctx->request == nullptr) return GST_RTSP_STS_OK;
    if (ctx->session != nullptr) {
        // The engine's path of a request: the URL's path and its query.
        gchar *path = ctx->uri->query != nullptr ? g_strconcat(ctx->uri->abspath, "?", ctx->uri->query, nullptr)
                                                 : g_strdup(ctx->uri->abspath[0] != '\0' ? ctx->uri->abspath : "/");
        gint matched = 0;
        GstRTSPSessionMedia *sessmedia = gst_rtsp_session_dup_media(ctx->session, path, &matched);
        g_free(path);
        if (sessmedia == nullptr) {
            if (session_media_count(ctx->session) > 0) {
                ZQ_LOGW("SETUP of another media in a session refused (459)");
                return GST_RTSP_STS_AGGREGATE_OPERATION_NOT_ALLOWED;
            }
        } else {
            bool set_up =
                gst_rtsp_session_media_get_transport(sessmedia, gst_rtsp_stream_get_index(ctx->stream)) != nullptr;
            g_object_unref(sessmedia);
            if (set_up) {
                ZQ_LOGW("SETUP of a stream that is set up already refused (455)");
                return GST_RTSP_STS_METHOD_NOT_VALID_IN_THIS_STATE;
            }
        }
    }
    gchar *header = nullptr;
    if (gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_TRANSPORT, &header, 0) != GST_RTSP_OK) {
        return GST_RTSP_STS_OK;
    }
    GstRTSPTransport *chosen = chosen_transport(header, ctx->stream);
    if (chosen == nullptr) return GST_RTSP_STS_OK;
    GstRTSPStatusCode status = GST_RTSP_STS_OK;
    if (chosen->lower_transport == GST_RTSP_LOWER_TRANS_TCP) {
        std::vector<int> used = interleaved_channels(client);
        bool named = chosen->interleaved.min >= 0 && chosen->interleaved.max >= 0;
        // Unnamed channels are counted per session by the engine, blind to the other sessions' channels.
        bool clash = (!named && !used.empty()) || (named && chosen->interleaved.max < chosen->interleaved.min);
        for (int channel : used) {
            clash = clash || channel == chosen->interleaved.min || channel == chosen->interleaved.max;
        }
        if (clash) {
            ZQ_LOGW("SETUP with interleaved channels %d-%d, in use on the connection, refused (461)",
                    chosen->interleaved.min, chosen->interleaved.max);
            status = GST_RTSP_STS_UNSUPPORTED_TRANSPORT;
        }
    }
    gst_rtsp_transport_free(chosen);
    return status;
}

GstRTSPStatusCode on_pre_setup_request(GstRTSPClient *client, GstRTSPContext *ctx, gpointer)
{
    return refuse_unsound_setup(client, ctx);
}

// Guard hooks (below): a TCP-interleaved client starts or stops taking a
// media's packets; a reply goes out to a client.
void rtsp_client_guard_plays(gpointer guard, GstRTSPClient *client,
                             const std::shared_ptr<std::atomic<uint64_t>> &produced);
GstRTSPStatusCode rtsp_client_guard_stops(GstRTSPClient *client, GstRTSPContext *, gpointer guard);
void rtsp_client_guard_reply_sent(GstRTSPClient *client, GstRTSPContext *, gpointer message, gpointer guard);
GstRTSPStatusCode rtsp_client_guard_describes(GstRTSPClient *client, GstRTSPContext *ctx, gpointer guard);

const char *const kClientIdKey = "pelmora-client-id";

bool interleaved(GstRTSPSessionMedia *sessmedia)
{
    if (sessmedia == nullptr) return false;
    // Bounded by the streams: the engine logs a critical for an index past them,
    // and a stream not set up has no transport while a later one may.
    GstRTSPMedia *media = gst_rtsp_session_media_get_media(sessmedia);
    const guint streams = media != nullptr ? gst_rtsp_media_n_streams(media) : 0;
    for (guint i = 0; i < streams; i++) {
        GstRTSPStreamTransport *transport = gst_rtsp_session_media_get_transport(sessmedia, i);
        const GstRTSPTransport *t = transport != nullptr ? gst_rtsp_stream_transport_get_transport(transport) : nullptr;
        if (t != nullptr && t->lower_transport == GST_RTSP_LOWER_TRANS_TCP) return true;
    }
    return false;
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

    // Past kRtspMaxFirstRequests connections in their first request, the one
    // that has waited longest is closed, so that idle sockets cannot pile up.
    static constexpr size_t kMaxHeads = kRtspMaxFirstRequests;

    RtspClientGuard(int32_t max_clients, int64_t head_timeout_us)
        : fMaxClients(static_cast<size_t>(max_clients)), fHeadTimeoutUs(head_timeout_us)
    {}

    // Loop thread: a new connection. Past the client cap it is refused: its
    // first request gets 503 and the connection is closed; the clients
    // already served are not touched.
    void add(GstRTSPClient *client)
    {
        GstRTSPSessionPool *pool = gst_rtsp_session_pool_new();
        gst_rtsp_session_pool_set_max_sessions(pool, kMaxSessionsPerClient);
        gst_rtsp_client_set_session_pool(client, pool);
        int fd = -1;
        GstRTSPConnection *connection = gst_rtsp_client_get_connection(client);
        if (connection != nullptr) {
            // The engine takes any Content-Length and fills that much memory
            // with what comes. The client is attached already: its
            // connection takes the limit itself.
            gst_rtsp_client_set_content_length_limit(client, kMaxBodyBytes);
            gst_rtsp_connection_set_content_length_limit(connection, kMaxBodyBytes);
            GSocket *socket = gst_rtsp_connection_get_write_socket(connection);
            if (socket != nullptr) fd = g_socket_get_fd(socket);
        }
        g_signal_connect(client, "pre-play-request", G_CALLBACK(on_pre_play_request), this);
        g_signal_connect(client, "pre-pause-request", G_CALLBACK(rtsp_client_guard_stops), this);
        g_signal_connect(client, "pre-teardown-request", G_CALLBACK(rtsp_client_guard_stops), this);
        g_signal_connect(client, "pre-setup-request", G_CALLBACK(on_pre_setup_request), nullptr);
        g_signal_connect(client, "pre-describe-request", G_CALLBACK(rtsp_client_guard_describes), this);
        g_signal_connect(client, "send-message", G_CALLBACK(rtsp_client_guard_reply_sent), this);
        g_signal_connect(client, "closed", G_CALLBACK(on_closed), this);
        if (s_session_timeout_s.load() > 0) {
            g_signal_connect(client, "new-session", G_CALLBACK(on_new_session), nullptr);
        }
        GstRTSPClient *evicted = nullptr;
        bool refused = false;
        size_t admitted = 0;
        {
            std::lock_guard<std::mutex> lock(fLock);
            Entry entry;
            entry.client = GST_RTSP_CLIENT(g_object_ref(client));
            entry.pool = pool;
            entry.fd = fd;
            entry.id = ++fNextId;
            entry.acceptedUs = mono_clock_us();
            entry.lastProgressUs = entry.acceptedUs;
            Entry *oldest = nullptr;
            size_t heads = 0;
            for (Entry &other : fEntries) {
                if (!other.refused) admitted++;
                if (other.headDone || other.closing) continue;
                heads++;
                if (oldest == nullptr || other.acceptedUs < oldest->acceptedUs) oldest = &other;
            }
            if (heads >= kMaxHeads && oldest != nullptr) {
                oldest->closing = true;
                evicted = GST_RTSP_CLIENT(g_object_ref(oldest->client));
            }
            entry.refused = refused = admitted >= fMaxClients;
            g_object_set_data(G_OBJECT(client), kClientIdKey, GSIZE_TO_POINTER(entry.id));
            fEntries.push_back(entry);
            if (refused) fRefusedSinceLog++;
        }
        if (refused) {
            int64_t now = mono_clock_us();
            if (now - fLastRefusalLogUs >= 1000000) {
                ZQ_LOGW("%zu clients served, the cap (PELMORA_RTSP_MAX_CLIENTS): %d new client(s) refused with 503",
                        admitted, fRefusedSinceLog.exchange(0));
                fLastRefusalLogUs = now;
            }
        }
        if (evicted != nullptr) {
            ZQ_LOGW("%zu connections still in their first request: the oldest is closed", kMaxHeads);
            gst_rtsp_client_close(evicted);
            g_object_unref(evicted);
        }
    }

    // Client thread: a complete request came. True when the client is refused.
    bool requestArrived(GstRTSPClient *client)
    {
        std::lock_guard<std::mutex> lock(fLock);
        for (Entry &entry : fEntries) {
            if (entry.client != client) continue;
            entry.headDone = true;
            return entry.refused;
        }
        return false;
    }

    // Client thread: a reply goes out (a request that failed early gets one
    // without passing the gate). A refused client is closed once it is sent.
    void replySent(GstRTSPClient *client)
    {
        bool close = false;
        GstRTSPMedia *held = nullptr;
        {
            std::lock_guard<std::mutex> lock(fLock);
            for (Entry &entry : fEntries) {
                if (entry.client != client) continue;
                entry.headDone = true;
                close = entry.refused && !entry.closing;
                if (close) entry.closing = true;
                std::swap(held, entry.held);
            }
        }
        RtspServerMediaSession::releaseHold(held);
        if (!close) return;
        // The reply is written while the client's context dispatches this
        // request (its connection's source is the one dispatching); the
        // close comes on that context after it.
        GSource *current = g_main_current_source();
        GMainContext *context = current != nullptr ? g_source_get_context(current) : nullptr;
        if (context == nullptr) {
            gst_rtsp_client_close(client);
            return;
        }
        GSource *idle = g_idle_source_new();
        g_source_set_callback(
            idle,
            [](gpointer data) -> gboolean {
                gst_rtsp_client_close(GST_RTSP_CLIENT(data));
                return G_SOURCE_REMOVE;
            },
            g_object_ref(client), g_object_unref);
        g_source_attach(idle, context);
        g_source_unref(idle);
    }

    // Client thread, before a DESCRIBE looks its media up.
    void holdForReply(GstRTSPClient *client, GstRTSPMedia *media)
    {
        GstRTSPMedia *previous = media;
        {
            std::lock_guard<std::mutex> lock(fLock);
            for (Entry &entry : fEntries) {
                if (entry.client != client) continue;
                previous = entry.held;
                entry.held = media;
                break;
            }
        }
        RtspServerMediaSession::releaseHold(previous);
    }

    // Loop thread: connections that did not complete their first request in time are closed.
    void expireHeads()
    {
        std::vector<GstRTSPClient *> expired;
        {
            std::lock_guard<std::mutex> lock(fLock);
            int64_t now = mono_clock_us();
            for (Entry &entry : fEntries) {
                if (entry.headDone || entry.closing || now - entry.acceptedUs < fHeadTimeoutUs) continue;
                entry.closing = true;
                expired.push_back(GST_RTSP_CLIENT(g_object_ref(entry.client)));
            }
        }
        if (!expired.empty()) {
            ZQ_LOGI("%zu connection(s) sent no complete request within %lld ms (PELMORA_RTSP_HEAD_TIMEOUT_MS), closed",
                    expired.size(), static_cast<long long>(fHeadTimeoutUs / 1000));
        }
        for (GstRTSPClient *client : expired) {
            gst_rtsp_client_close(client);
            g_object_unref(client);
        }
    }

    // Called with the id of each client that closes.
    void setClosedHook(std::function<void(uint64_t)> hook) { fClosedHook = std::move(hook); }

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
    // No request of a player carries more (parameters, an SDP).
    static constexpr guint kMaxBodyBytes = 64 * 1024;

    struct Entry {
        GstRTSPClient *client = nullptr;
        GstRTSPSessionPool *pool = nullptr;
        int fd = -1;
        uint64_t id = 0;
        int64_t acceptedUs = 0;
        bool headDone = false;  // its first complete request came
        bool refused = false;   // past the client cap
        GstRTSPMedia *held = nullptr;  // kept prepared until the next reply (holdCurrent)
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
        RtspServerMediaSession::releaseHold(entry.held);
        entry.held = nullptr;
        g_signal_handlers_disconnect_by_data(entry.client, guard);
        g_object_unref(entry.pool);
        g_object_unref(entry.client);
    }

    static void on_new_session(GstRTSPClient *, GstRTSPSession *session, gpointer)
    {
        gst_rtsp_session_set_timeout(session, static_cast<guint>(s_session_timeout_s.load()));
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
        if (have) {
            if (guard->fClosedHook) guard->fClosedHook(found.id);
            release(found, guard);
        }
    }

    const size_t fMaxClients;
    const int64_t fHeadTimeoutUs;
    std::function<void(uint64_t)> fClosedHook;  // set before the first client
    std::atomic<int> fRefusedSinceLog{0};
    std::atomic<int64_t> fLastRefusalLogUs{0};
    std::mutex fLock;
    std::vector<Entry> fEntries;
    uint64_t fNextId = 0;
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

void rtsp_client_guard_reply_sent(GstRTSPClient *client, GstRTSPContext *, gpointer, gpointer guard)
{
    static_cast<RtspClientGuard *>(guard)->replySent(client);
}

// A DESCRIBE (or a SETUP, from the gate) of a published session keeps the
// session's playing media prepared until its answer (RtspServerMediaSession::holdCurrent).
GstRTSPStatusCode rtsp_client_guard_describes(GstRTSPClient *client, GstRTSPContext *ctx, gpointer guard)
{
    if (ctx->uri == nullptr || ctx->uri->abspath == nullptr) return GST_RTSP_STS_OK;
    GstRTSPMountPoints *mounts = gst_rtsp_client_get_mount_points(client);
    if (mounts == nullptr) return GST_RTSP_STS_OK;
    gint matched = 0;
    GstRTSPMediaFactory *factory = gst_rtsp_mount_points_match(mounts, ctx->uri->abspath, &matched);
    g_object_unref(mounts);
    if (factory == nullptr) return GST_RTSP_STS_OK;
    GstRTSPMedia *held = nullptr;
    if (G_TYPE_CHECK_INSTANCE_TYPE(factory, live_media_factory_get_type())) {
        RtspServerMediaSession *session = reinterpret_cast<LiveMediaFactory *>(factory)->session;
        if (session != nullptr) held = session->holdCurrent();
    }
    g_object_unref(factory);
    if (held != nullptr) static_cast<RtspClientGuard *>(guard)->holdForReply(client, held);
    return GST_RTSP_STS_OK;
}

}  // namespace

// ---- the gate every request passes

// The engine asks its authentication object about each request right after
// parsing it, before any method runs: the one place that sees every request.
// Here it marks a connection's first request, turns away the clients past
// the cap, and, when PELMORA_AUTH_FILE names credentials, asks for digest
// authentication on every method but OPTIONS.
//
// The digest is checked here rather than by the engine's own, which never
// lets an unused nonce go stale, keeps every nonce it hands out until a
// later one comes 30 s after, and compares responses with strcmp.
// Nonces: 128 random bits, bound to the connection that first uses one
// (replayed on another connection: 401), unused ones stale after a minute
// (401 with stale=TRUE), at most kMaxOpenNonces unused.
class RtspGateState {
public:
    static constexpr const char *kRealm = "pelmora_camera";
    static constexpr size_t kMaxAuthorizationBytes = 4096;
    static constexpr size_t kMaxOpenNonces = 1024;
    static constexpr size_t kMaxNoncesPerClient = 4;

    RtspGateState(RtspClientGuard *guard, std::shared_ptr<const auth_file> users)
        : fGuard(guard), fUsers(std::move(users)), fToken(gst_rtsp_token_new_empty())
    {}
    ~RtspGateState() { gst_rtsp_token_unref(fToken); }

    bool locked() const { return fUsers != nullptr; }

    // GST_RTSP_AUTH_CHECK_URL: false once a reply went out.
    bool checkRequest(GstRTSPContext *ctx)
    {
        if (ctx->client == nullptr || ctx->request == nullptr || ctx->response == nullptr) return false;
        if (fGuard != nullptr && fGuard->requestArrived(ctx->client)) {
            reply(ctx, GST_RTSP_STS_SERVICE_UNAVAILABLE, nullptr);
            return false;
        }
        if (!locked() || ctx->method == GST_RTSP_OPTIONS) return admitted(ctx);
        uint64_t client = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(ctx->client), kClientIdKey));
        Verdict verdict = verify(ctx, client);
        if (verdict == Verdict::Ok) {
            ctx->token = fToken;  // borrowed: the engine takes no reference
            return admitted(ctx);
        }
        if (verdict == Verdict::Malformed) {
            reply(ctx, GST_RTSP_STS_BAD_REQUEST, nullptr);
            return false;
        }
        std::string challenge = std::string("Digest realm=\"") + kRealm + "\", nonce=\"" + issueNonce() + "\"";
        if (verdict == Verdict::Stale) challenge += ", stale=TRUE";
        reply(ctx, GST_RTSP_STS_UNAUTHORIZED, challenge.c_str());
        return false;
    }

    // A client closed: the nonces it used go with it.
    void forgetClient(uint64_t client)
    {
        std::lock_guard<std::mutex> lock(fLock);
        fBound.erase(client);
    }

private:
    enum class Verdict { Ok, Malformed, Denied, Stale };

    // A SETUP without DESCRIBE looks its media up as a DESCRIBE does, and the
    // engine emits nothing before that lookup: the same hold is taken here,
    // so that the last client leaving meanwhile cannot take the media down
    // between the lookup and its preparation (503).
    bool admitted(GstRTSPContext *ctx)
    {
        if (fGuard != nullptr && ctx->method == GST_RTSP_SETUP) rtsp_client_guard_describes(ctx->client, ctx, fGuard);
        return true;
    }

    struct OpenNonce {
        int64_t issuedUs;
        uint64_t order;
    };

    static void reply(GstRTSPContext *ctx, GstRTSPStatusCode code, const char *challenge)
    {
        gst_rtsp_message_init_response(ctx->response, code, gst_rtsp_status_as_text(code), ctx->request);
        if (challenge != nullptr) gst_rtsp_message_add_header(ctx->response, GST_RTSP_HDR_WWW_AUTHENTICATE, challenge);
        gst_rtsp_client_send_message(ctx->client, ctx->session, ctx->response);
    }

    std::string issueNonce()
    {
        uint8_t bytes[16];
        if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
            for (uint8_t &byte : bytes) byte = static_cast<uint8_t>(g_random_int());
        }
        char text[sizeof(bytes) * 2 + 1];
        for (size_t i = 0; i < sizeof(bytes); i++) snprintf(text + 2 * i, 3, "%02x", bytes[i]);
        std::lock_guard<std::mutex> lock(fLock);
        while (fOpen.size() >= kMaxOpenNonces && !fOpenOrder.empty()) {
            fOpen.erase(fOpenOrder.begin()->second);
            fOpenOrder.erase(fOpenOrder.begin());
        }
        uint64_t order = ++fNextOrder;
        fOpen[text] = OpenNonce{mono_clock_us(), order};
        fOpenOrder[order] = text;
        return text;
    }

    // Takes `nonce` for `client`: Ok when it is the client's or fresh (then it becomes the client's).
    Verdict takeNonce(const std::string &nonce, uint64_t client)
    {
        std::lock_guard<std::mutex> lock(fLock);
        auto bound = fBound.find(client);
        if (bound != fBound.end() &&
            std::find(bound->second.begin(), bound->second.end(), nonce) != bound->second.end()) {
            return Verdict::Ok;
        }
        auto open = fOpen.find(nonce);
        if (open == fOpen.end()) return Verdict::Denied;  // never issued, or another connection's
        bool stale = mono_clock_us() - open->second.issuedUs > s_nonce_lifetime_us.load();
        fOpenOrder.erase(open->second.order);
        fOpen.erase(open);
        if (stale) return Verdict::Stale;
        std::vector<std::string> &mine = fBound[client];
        if (mine.size() >= kMaxNoncesPerClient) mine.erase(mine.begin());
        mine.push_back(nonce);
        return Verdict::Ok;
    }

    Verdict verify(GstRTSPContext *ctx, uint64_t client)
    {
        gchar *value = nullptr;
        if (gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &value, 0) != GST_RTSP_OK ||
            value == nullptr) {
            return Verdict::Denied;
        }
        gchar *second = nullptr;
        if (gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &second, 1) == GST_RTSP_OK) {
            return Verdict::Malformed;
        }
        std::string_view text(value);
        if (text.size() > kMaxAuthorizationBytes) return Verdict::Malformed;
        for (unsigned char c : text) {
            if ((c < 0x20 && c != '\t') || c >= 0x7f) return Verdict::Malformed;
        }
        // Basic and other schemes are not offered.
        if (g_ascii_strncasecmp(value, "Digest", 6) != 0 || (value[6] != '\0' && value[6] != ' ' && value[6] != '\t')) {
            return Verdict::Denied;
        }

        std::map<std::string, std::string> params;
        bool duplicate = false;
        GstRTSPAuthCredential **credentials =
            gst_rtsp_message_parse_auth_credentials(ctx->request, GST_RTSP_HDR_AUTHORIZATION);
        for (GstRTSPAuthCredential **credential = credentials; credential != nullptr && *credential != nullptr;
             credential++) {
            if ((*credential)->scheme != GST_RTSP_AUTH_DIGEST) continue;
            for (GstRTSPAuthParam **param = (*credential)->params; param != nullptr && *param != nullptr; param++) {
                if ((*param)->name == nullptr) continue;
                std::string name = (*param)->name;
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
                duplicate = duplicate || params.count(name) != 0;
                params[name] = (*param)->value != nullptr ? (*param)->value : "";
            }
            break;
        }
        if (credentials != nullptr) gst_rtsp_auth_credentials_free(credentials);
        if (duplicate) return Verdict::Malformed;
        for (const char *required : {"username", "realm", "nonce", "uri", "response"}) {
            if (params[required].empty()) return Verdict::Malformed;
        }
        if (params.count("algorithm") != 0 && g_ascii_strcasecmp(params["algorithm"].c_str(), "MD5") != 0) {
            return Verdict::Denied;
        }
        if (params["realm"] != kRealm) return Verdict::Denied;
        Verdict nonce = takeNonce(params["nonce"], client);
        if (nonce != Verdict::Ok) return nonce;
        const auth_user *user = auth_file_find(*fUsers, params["username"]);
        gchar *expected = gst_rtsp_generate_digest_auth_response(
            nullptr, gst_rtsp_method_as_text(ctx->method), kRealm, params["username"].c_str(),
            user != nullptr ? user->password.c_str() : "", params["uri"].c_str(), params["nonce"].c_str());
        bool match = expected != nullptr && auth_equal(params["response"], expected) && user != nullptr;
        g_free(expected);
        return match ? Verdict::Ok : Verdict::Denied;
    }

    RtspClientGuard *const fGuard;
    const std::shared_ptr<const auth_file> fUsers;  // null: open camera
    GstRTSPToken *const fToken;
    std::mutex fLock;
    std::map<std::string, OpenNonce> fOpen;      // issued, not used yet
    std::map<uint64_t, std::string> fOpenOrder;  // oldest first
    uint64_t fNextOrder = 0;
    std::map<uint64_t, std::vector<std::string>> fBound;  // by client id
};

namespace {

struct RtspGate {
    GstRTSPAuth parent;
    RtspGateState *state;
};
struct RtspGateClass {
    GstRTSPAuthClass parent_class;
};

G_DEFINE_TYPE(RtspGate, rtsp_gate, GST_TYPE_RTSP_AUTH)

gboolean rtsp_gate_check(GstRTSPAuth *auth, GstRTSPContext *ctx, const gchar *check)
{
    RtspGateState *state = reinterpret_cast<RtspGate *>(auth)->state;
    if (state == nullptr || ctx == nullptr) return FALSE;
    if (g_str_equal(check, GST_RTSP_AUTH_CHECK_URL)) return state->checkRequest(ctx);
    // As without an authentication object: clients do not choose the server's side of a transport.
    if (g_str_equal(check, GST_RTSP_AUTH_CHECK_TRANSPORT_CLIENT_SETTINGS)) return FALSE;
    // Media factories: the request passed the URL check, which set the token when credentials are asked.
    if (g_str_has_prefix(check, "auth.check.media.factory.")) return !state->locked() || ctx->token != nullptr;
    return TRUE;
}

void rtsp_gate_finalize(GObject *object)
{
    delete reinterpret_cast<RtspGate *>(object)->state;
    G_OBJECT_CLASS(rtsp_gate_parent_class)->finalize(object);
}

void rtsp_gate_class_init(RtspGateClass *klass)
{
    GST_RTSP_AUTH_CLASS(klass)->check = rtsp_gate_check;
    G_OBJECT_CLASS(klass)->finalize = rtsp_gate_finalize;
}

void rtsp_gate_init(RtspGate *gate) { gate->state = nullptr; }

GstRTSPAuth *rtsp_gate_new(RtspClientGuard *guard, std::shared_ptr<const auth_file> users)
{
    RtspGate *gate = static_cast<RtspGate *>(g_object_new(rtsp_gate_get_type(), nullptr));
    gate->state = new RtspGateState(guard, std::move(users));
    return GST_RTSP_AUTH(gate);
}

int32_t max_clients_setting()
{
    struct rlimit limit;
    int64_t descriptors = -1;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        descriptors = static_cast<int64_t>(limit.rlim_cur);
    }
    return setting_int("PELMORA_RTSP_MAX_CLIENTS", rtsp_max_clients_default(descriptors), 1, 1 << 20);
}

int32_t head_timeout_setting() { return setting_int("PELMORA_RTSP_HEAD_TIMEOUT_MS", 10000, 1, 3600 * 1000); }

}  // namespace

void rtsp_server_set_media_down_hook(void (*hook)(void)) { s_media_down_hook = hook; }

void rtsp_server_set_nonce_lifetime_ms(int32_t ms)
{
    s_nonce_lifetime_us = ms > 0 ? static_cast<int64_t>(ms) * 1000 : 60 * 1000000LL;
}

void rtsp_server_set_session_timeout_s(int32_t seconds) { s_session_timeout_s = seconds > 0 ? seconds : 0; }

int32_t rtsp_max_clients_default(int64_t descriptor_limit)
{
    // Each client holds a descriptor; the rest of the program (the engine's
    // threads and pipelines, connections in their first request, the
    // WebSocket pages, files) keeps kReserve for itself.
    constexpr int64_t kReserve = 384;
    constexpr int64_t kCeiling = 4096;
    if (descriptor_limit < 0) return kCeiling;
    return static_cast<int32_t>(std::clamp<int64_t>(descriptor_limit - kReserve, 16, kCeiling));
}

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

int CRtspServer::OnHeadDeadlines(void *self)
{
    CRtspServer *server = static_cast<CRtspServer *>(self);
    if (server->m_clients != nullptr) server->m_clients->expireHeads();
    return G_SOURCE_CONTINUE;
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
    // The engine's default queue of 5 unaccepted connections makes the
    // eighth of a burst of players wait a second for its SYN to be resent.
    gst_rtsp_server_set_backlog(server, 256);

    // A client whose first DESCRIBE waits for a key frame must not hold up the others.
    GstRTSPThreadPool *threads = gst_rtsp_server_get_thread_pool(server);
    gst_rtsp_thread_pool_set_max_threads(threads, 64);
    g_object_unref(threads);

    int32_t max_clients = max_clients_setting();
    m_clients = std::make_shared<RtspClientGuard>(max_clients, static_cast<int64_t>(head_timeout_setting()) * 1000);
    g_signal_connect(server, "client-connected", G_CALLBACK(on_client_connected), m_clients.get());
    std::shared_ptr<const auth_file> users = auth_file_current();
    GstRTSPAuth *gate = rtsp_gate_new(m_clients.get(), users);
    RtspGateState *gate_state = reinterpret_cast<RtspGate *>(gate)->state;
    m_clients->setClosedHook([gate_state](uint64_t client) { gate_state->forgetClient(client); });
    gst_rtsp_server_set_auth(server, gate);
    g_object_unref(gate);
    ZQ_LOGI("RTSP: at most %d clients; %s", max_clients,
            users != nullptr ? "digest authentication from PELMORA_AUTH_FILE"
                             : "open to every client (no PELMORA_AUTH_FILE)");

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
    GSource *heads = g_timeout_source_new(100);
    g_source_set_callback(heads, OnHeadDeadlines, this, nullptr);
    m_headsId = g_source_attach(heads, m_scheduler);
    g_source_unref(heads);

    m_rtspServer = server;
    m_boundPort = gst_rtsp_server_get_bound_port(server);
    ZQ_LOGI("CRtspServer Start At Port: %d\n", m_boundPort.load());
    m_stopped = false;
    ReportStart(true);

    g_main_loop_run(m_env);

    for (unsigned *id : {&m_housekeepingId, &m_headsId}) {
        GSource *timer = g_main_context_find_source_by_id(m_scheduler, *id);
        if (timer != nullptr) g_source_destroy(timer);
        *id = 0;
    }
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
            if (auto audio =
                    LPCMAudioLiveServerMediaSubsession::createNew(bits, static_cast<uint8_t>(index), channels)) {
                session->subsessions.push_back(audio);
            }
        } else if (audio_type == 1) {
            if (auto audio =
                    PCMAAudioLiveServerMediaSubsession::createNew(bits, static_cast<uint8_t>(index), channels)) {
                session->subsessions.push_back(audio);
            }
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
        reinterpret_cast<LiveMediaFactory *>(factory)->session = session.get();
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
        // Its clients are closed, as the withdrawn session ends their streams.
        gst_rtsp_server_client_filter(
            m_rtspServer,
            [](GstRTSPServer *, GstRTSPClient *client, gpointer data) {
                RtspServerMediaSession *withdrawn = static_cast<RtspServerMediaSession *>(data);
                bool plays = false;
                for_each_session_media(client, [withdrawn, &plays](GstRTSPSessionMedia *sessmedia) {
                    LiveMediaContext *context = live_context_of(gst_rtsp_session_media_get_media(sessmedia));
                    if (context != nullptr && context->session.get() == withdrawn) plays = true;
                });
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
