// The video box on the simulator, each figure beside its baseline in the same
// run:
//  - one channel: CPU seconds per second of video of the whole box (feeder,
//    decoder, display, encoder, ring) against plain libavcodec decoding plus
//    libx264 encoding of the same file with the channel's settings in one
//    thread, paced at 30 pictures a second as the box is (goal: within 1.15x);
//  - four channels on ZQB: the same against four plain decodes, four scalings
//    to 960x540, the mosaic copy and one 1080p encode;
//  - latency from the feeder's read of a packet to the arrival of its picture
//    at an RTSP client on loopback (median and 99th percentile), reads gated
//    one at a time; each arrival is paired with the latest read before it.
// A busy machine moves the CPU figures by a fifth from run to run: compare the
// medians of the repetitions.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "../common/bench_run_folder.h"
#include "kr_venc.h"
#include "mono_clock.h"
#include "rtsp_test_client.h"
#include "sdk_cmd.h"
#include "shm_stream.h"
#include "test_program.h"
#include "websocket_msg.h"
#include "zq_box.h"
#include "zq_cfg.h"
#include "zq_sim.h"
#include "zq_vdec.h"
#include "zq_venc.h"

extern char **environ;

namespace fs = std::filesystem;

// ---- gated, timed file reads -------------------------------------------------

extern "C" int32_t __real_AV_read_frame(AVFormatContext *, AVPacket *, zq_vdec_chn_info_t *, zq_vp_info_t *);

namespace {

struct ReadGate {
    std::mutex lock;
    std::condition_variable cv;
    bool gated = false;
    int tokens = 0;
    std::vector<int64_t> read_us;  // when each gated read was made
};

ReadGate &gate() {
    static ReadGate *g = new ReadGate;
    return *g;
}

}  // namespace

// A picture read (not the sequence header) waits for a token while gated and
// notes when it was read.
extern "C" int32_t __wrap_AV_read_frame(AVFormatContext *fmt, AVPacket *packet, zq_vdec_chn_info_t *st,
                                        zq_vp_info_t *buf) {
    ReadGate &g = gate();
    if (st && st->m_need_seq_header == 0) {
        std::unique_lock<std::mutex> lk(g.lock);
        g.cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return !g.gated || g.tokens > 0; });
        if (g.gated && g.tokens > 0) g.tokens--;
    }
    const bool picture = st && st->m_need_seq_header == 0;
    const int32_t ret = __real_AV_read_frame(fmt, packet, st, buf);
    std::lock_guard<std::mutex> lk(g.lock);
    if (picture && g.gated) g.read_us.push_back(mono_clock_us());
    return ret;
}

namespace {

double process_cpu() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}
double thread_cpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}
double wall() { return double(mono_clock_us()) / 1e6; }

constexpr int kSeconds = 4;
constexpr int kRepetitions = 3;

// A run folder with the scene's stream file, the model files and a board of
// the ZQB chip; the working directory is its bin/.
using sim_bench::RunFolder;

RunFolder &run_folder() {
    static RunFolder *folder = new RunFolder("/tmp/pelmora_box_bench_XXXXXX");
    return *folder;
}

void configure_box(int32_t chns, int32_t alog_id) {
    memset(&g_zq_config, 0, sizeof(g_zq_config));
    g_zq_config.solution_id = 2;
    g_zq_config.box_solution = {chns, 8192, alog_id};
}

// CPU seconds per second of video of the running box, over kSeconds; a ring
// reader takes the packets as RTSP would.
double box_cpu_per_video_second(kr_venc_chn_attr_t *attr_out) {
    kr_venc_chn_attr_t attr = {};
    zq_venc_get_chn_attr(0, &attr);
    if (attr_out) *attr_out = attr;
    shm_stream_t *reader = shm_stream_create("bench_reader", "name_h264_chn0", 10,
                                             uint32_t(zq_venc_get_framerate(&attr)), attr.u32BitStreamBufSize,
                                             SHM_STREAM_ROLE_READER, SHM_STREAM_TYPE_HEAP);
    // Warm-up: the first second fills the decoder and the encoder.
    const double warm = wall() + 1.0;
    while (wall() < warm) usleep(10000);
    int packets = 0;
    const double c0 = process_cpu(), end = wall() + kSeconds;
    while (wall() < end) {
        if (!reader || shm_stream_wait(reader, 50) != 0) continue;
        shm_frame_info_t info;
        uint8_t *data = nullptr;
        uint32_t length = 0;
        if (shm_stream_get(reader, &info, &data, &length) == 0) ++packets;
    }
    const double cpu = process_cpu() - c0;
    if (reader) shm_stream_destory(reader);
    return packets > 0 ? cpu / (packets / 30.0) : 0;
}

// ---- baseline: plain libavcodec and libx264 in one thread --------------------

struct Plain {
    AVFormatContext *fmt = nullptr;
    int stream = -1;
    AVCodecContext *dec = nullptr;
    AVCodecContext *enc = nullptr;
    AVFrame *frame = av_frame_alloc();
    AVPacket *in = av_packet_alloc();
    AVPacket *out = av_packet_alloc();

    // The encoder as the simulated VENC opens it for the box's channel.
    Plain(const fs::path &file, const kr_venc_chn_attr_t &a) {
        if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) != 0) return;
        avformat_find_stream_info(fmt, nullptr);
        stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const AVCodec *d = avcodec_find_decoder(AV_CODEC_ID_H264);
        dec = avcodec_alloc_context3(d);
        avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar);
        dec->thread_count = 1;
        avcodec_open2(dec, d, nullptr);
        const AVCodec *e = avcodec_find_encoder_by_name("libx264");
        enc = avcodec_alloc_context3(e);
        enc->width = int(a.u32PicWidth);
        enc->height = int(a.u32PicHeight);
        enc->pix_fmt = AV_PIX_FMT_NV12;
        enc->time_base = AVRational{1, 30};
        enc->framerate = AVRational{30, 1};
        enc->gop_size = int(zq_venc_get_gop(&a) ? zq_venc_get_gop(&a) : 30);
        enc->max_b_frames = 0;
        enc->thread_count = 1;
        const kr_venc_cbr_t &c = a.stRcAttr.stH264Cbr;
        const int64_t bps = int64_t(c.u32BitRate) * 1000;
        enc->bit_rate = enc->rc_max_rate = bps;
        enc->rc_buffer_size = int(bps * std::max<uint32_t>(100, std::min<uint32_t>(c.u32VbvBufferSize, 3000)) / 1000);
        enc->qmin = int(std::min(c.u32MinIQp, c.u32MinPQp));
        enc->qmax = int(std::max(c.u32MaxIQp, c.u32MaxPQp));
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "preset", "ultrafast", 0);
        av_dict_set(&opts, "tune", "zerolatency", 0);
        av_dict_set(&opts, "x264-params", "scenecut=0:repeat-headers=1:aud=0:sliced-threads=0:threads=1:log=-1", 0);
        avcodec_open2(enc, e, &opts);
        av_dict_free(&opts);
    }
    ~Plain() {
        av_frame_free(&frame);
        av_packet_free(&in);
        av_packet_free(&out);
        avcodec_free_context(&dec);
        avcodec_free_context(&enc);
        avformat_close_input(&fmt);
    }
    // The next decoded picture, the file played again at its end.
    bool next_picture() {
        for (int tries = 0; tries < 1000; ++tries) {
            if (avcodec_receive_frame(dec, frame) == 0) return true;
            if (av_read_frame(fmt, in) < 0) {
                av_seek_frame(fmt, stream, 0, AVSEEK_FLAG_BACKWARD);
                avcodec_flush_buffers(dec);
                continue;
            }
            if (in->stream_index == stream) avcodec_send_packet(dec, in);
            av_packet_unref(in);
        }
        return false;
    }
    void encode(AVFrame *picture, int64_t pts) {
        picture->pts = pts;
        avcodec_send_frame(enc, picture);
        while (avcodec_receive_packet(enc, out) == 0) av_packet_unref(out);
    }
};

// Converts decoded 4:2:0 planar pictures to NV12, as the decoder hands them on.
struct Nv12 {
    AVFrame *pic = av_frame_alloc();
    SwsContext *sws = nullptr;
    Nv12(int w, int h, int src_w, int src_h) {
        pic->format = AV_PIX_FMT_NV12;
        pic->width = w;
        pic->height = h;
        av_frame_get_buffer(pic, 32);
        sws = sws_getContext(src_w, src_h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr,
                             nullptr, nullptr);
    }
    ~Nv12() {
        sws_freeContext(sws);
        av_frame_free(&pic);
    }
    void from(const AVFrame *src) {
        av_frame_make_writable(pic);
        sws_scale(sws, src->data, src->linesize, 0, src->height, pic->data, pic->linesize);
    }
};

// Plain decoding of `decodes` copies of the file and one encode per picture
// time, paced at 30 a second; four decodes are scaled to the quadrants of a
// mosaic first. CPU seconds of this thread per second of video.
double plain_cpu_per_video_second(const fs::path &file, const kr_venc_chn_attr_t &attr, int decodes) {
    std::vector<std::unique_ptr<Plain>> players;
    for (int i = 0; i < decodes; ++i) players.push_back(std::make_unique<Plain>(file, attr));
    if (!players[0]->enc || !players[0]->dec) return 0;
    const int w = int(attr.u32PicWidth), h = int(attr.u32PicHeight);
    const int tile_w = decodes == 1 ? w : w / 2, tile_h = decodes == 1 ? h : h / 2;
    Nv12 mosaic(w, h, w, h);
    std::vector<std::unique_ptr<Nv12>> tiles;
    for (int i = 0; i < decodes; ++i) tiles.push_back(std::make_unique<Nv12>(tile_w, tile_h, 1920, 1080));
    const int frames = kSeconds * 30;
    const double c0 = thread_cpu(), w0 = wall();
    for (int n = 0; n < frames; ++n) {
        const double wait = w0 + n / 30.0 - wall();
        if (wait > 0) usleep(useconds_t(wait * 1e6));
        for (int i = 0; i < decodes; ++i) {
            if (!players[i]->next_picture()) return 0;
            tiles[i]->from(players[i]->frame);
        }
        if (decodes == 1) {
            players[0]->encode(tiles[0]->pic, n);
            continue;
        }
        av_frame_make_writable(mosaic.pic);
        for (int q = 0; q < 4; ++q) {
            const AVFrame *t = tiles[q]->pic;
            const int x0 = (q & 1) * tile_w, y0 = (q & 2) / 2 * tile_h;
            for (int r = 0; r < tile_h; ++r)
                memcpy(mosaic.pic->data[0] + size_t(y0 + r) * mosaic.pic->linesize[0] + x0,
                       t->data[0] + size_t(r) * t->linesize[0], size_t(tile_w));
            for (int r = 0; r < tile_h / 2; ++r)
                memcpy(mosaic.pic->data[1] + size_t(y0 / 2 + r) * mosaic.pic->linesize[1] + x0,
                       t->data[1] + size_t(r) * t->linesize[1], size_t(tile_w));
        }
        players[0]->encode(mosaic.pic, n);
    }
    return (thread_cpu() - c0) / kSeconds;
}

void box_against_plain(benchmark::State &state, int32_t chns, int decodes) {
    RunFolder &folder = run_folder();
    if (folder.root.empty()) {
        state.SkipWithError("no run folder");
        return;
    }
    for (auto _ : state) {
        zq_sim_reset();
        configure_box(chns, 0);
        if (zq_box_init_param() != 0 || zq_box_init() != 0 || zq_box_start() != 0) {
            state.SkipWithError("the box did not start");
            return;
        }
        kr_venc_chn_attr_t attr = {};
        const double box = box_cpu_per_video_second(&attr);
        zq_box_stop();
        zq_box_uninit();
        // Right after, on the same machine load.
        const double plain = plain_cpu_per_video_second(folder.clip(), attr, decodes);
        state.counters["box_cpu_s_per_video_s"] = box;
        state.counters["plain_cpu_s_per_video_s"] = plain;
        state.counters["ratio"] = plain > 0 ? box / plain : 0;
    }
}

void BM_BoxOneChannel(benchmark::State &state) { box_against_plain(state, 1, 1); }
BENCHMARK(BM_BoxOneChannel)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BoxFourChannelsZQB(benchmark::State &state) { box_against_plain(state, 4, 4); }
BENCHMARK(BM_BoxFourChannelsZQB)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kSecond)->UseRealTime();

// ---- packet read to RTSP client -------------------------------------------------

void BM_PacketReadToRtspClient(benchmark::State &state) {
    RunFolder &folder = run_folder();
    if (folder.root.empty()) {
        state.SkipWithError("no run folder");
        return;
    }
    const int port = test_support::free_port();
    setenv("PELMORA_RTSP_PORT", std::to_string(port).c_str(), 1);
    zq_sim_reset();
    configure_box(1, 3);
    sdk_globle_prerare();
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_INIT, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_PREPARE, nullptr);
    if (websocket_msg_start_app("{\"solution_id\":2}") != 0) {
        state.SkipWithError("the camera did not start");
        return;
    }
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/stream_chn0.h264";
    RtspTestClient client;
    std::string session;
    if (client.connect(port)) session = client.describeAndSetup(url);
    if (session.empty() || client.play(url, session).status != 200) {
        state.SkipWithError("no RTSP session");
        return;
    }
    client.readRtp(1000);
    ReadGate &g = gate();
    {
        std::lock_guard<std::mutex> lk(g.lock);
        g.gated = true;
        g.tokens = 0;
    }
    client.readRtp(300);  // what was under way when the gate closed
    std::vector<double> latencies_ms;
    for (auto _ : state) {
        for (int i = 0; i < 150; ++i) {
            {
                std::lock_guard<std::mutex> lk(g.lock);
                g.tokens = 1;
            }
            g.cv.notify_all();
            rtp_stats_t got = client.readRtp(1000, 1);
            if (got.frames == 0) continue;
            // A frame belongs to the latest read before it arrived: with the
            // feeder asleep in its pacing when a token comes, the picture of
            // the previous read can still be on its way.
            int64_t read_us = 0;
            {
                std::lock_guard<std::mutex> lk(g.lock);
                for (int64_t t : g.read_us)
                    if (t <= got.first_frame_us) read_us = t;
            }
            if (read_us > 0) latencies_ms.push_back((got.first_frame_us - read_us) / 1000.0);
        }
    }
    {
        std::lock_guard<std::mutex> lk(g.lock);
        g.gated = false;
    }
    g.cv.notify_all();
    client.close();
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_DEL_ALL_SMS, nullptr);
    sdk_cmd_impl(SDK_CMD_CAMERA_STOP, nullptr);
    sdk_cmd_impl(SDK_CMD_CAMERA_UNINIT, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_STOP, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_UNINIT, nullptr);
    if (latencies_ms.empty()) {
        state.SkipWithError("no frame arrived");
        return;
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    state.counters["median_ms"] = latencies_ms[latencies_ms.size() / 2];
    state.counters["p99_ms"] = latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
    state.counters["samples"] = double(latencies_ms.size());
}
BENCHMARK(BM_PacketReadToRtspClient)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
