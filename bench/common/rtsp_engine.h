// The plain engine the RTSP benchmarks measure the module beside.
#pragma once

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <chrono>
#include <string>
#include <thread>

namespace sim_bench {

// gst-rtsp-server alone with one shared live appsrc ("src0") at
// /stream_chn0.h264 on a free port, its main loop on a thread of its own.
// `configure` is the factory's media-configure handler, called with `data`:
// it finds the appsrc and feeds it. gst_init must have run.
class PlainRtspEngine {
public:
    PlainRtspEngine(GCallback configure, gpointer data) {
        fContext = g_main_context_new();
        fLoop = g_main_loop_new(fContext, FALSE);
        fServer = gst_rtsp_server_new();
        gst_rtsp_server_set_service(fServer, "0");
        GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(fServer);
        GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(factory,
                                          "( appsrc name=src0 is-live=true do-timestamp=true format=time "
                                          "caps=video/x-h264,stream-format=byte-stream,alignment=au "
                                          "! rtph264pay name=pay0 pt=96 config-interval=0 )");
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        g_signal_connect(factory, "media-configure", configure, data);
        gst_rtsp_mount_points_add_factory(mounts, "/stream_chn0.h264", factory);
        g_object_unref(mounts);
        fListen = gst_rtsp_server_create_source(fServer, nullptr, nullptr);
        g_source_attach(fListen, fContext);
        fPort = gst_rtsp_server_get_bound_port(fServer);
        fRunner = std::thread([this] {
            g_main_context_push_thread_default(fContext);
            g_main_loop_run(fLoop);
            g_main_context_pop_thread_default(fContext);
        });
    }
    ~PlainRtspEngine() {
        g_main_context_invoke(
            fContext,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop *>(loop));
                return G_SOURCE_REMOVE;
            },
            fLoop);
        fRunner.join();
        g_source_destroy(fListen);
        g_source_unref(fListen);
        g_object_unref(fServer);
        g_main_loop_unref(fLoop);
        g_main_context_unref(fContext);
    }
    PlainRtspEngine(const PlainRtspEngine &) = delete;
    PlainRtspEngine &operator=(const PlainRtspEngine &) = delete;

    int port() const { return fPort; }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(fPort) + "/stream_chn0.h264"; }

    // Drops every client and gives the media half a second to wind down;
    // the feed may stop after this.
    void remove_clients() {
        gst_rtsp_server_client_filter(
            fServer, [](GstRTSPServer *, GstRTSPClient *, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

private:
    GMainContext *fContext = nullptr;
    GMainLoop *fLoop = nullptr;
    GstRTSPServer *fServer = nullptr;
    GSource *fListen = nullptr;
    int fPort = 0;
    std::thread fRunner;
};

}  // namespace sim_bench
