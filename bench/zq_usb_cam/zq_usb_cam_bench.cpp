// The USB camera on the simulated board streaming 1920x1080 from the F37 to a
// host on the UVC socket, for MJPEG, H.264 and NV12:
//  - frames delivered per second (the sensor gives 30);
//  - CPU per frame of the whole process, of the encoder worker
//    (zq_sim_venc0) and of the UVC library's thread (zq_sim_uvc0, which runs
//    the solution's callbacks and writes to the socket);
//  - the delay from the library's request to the host's receipt of the whole
//    frame, median and 99th percentile (a request waits for the encoder's or
//    the VPS's next picture), and the median of the transfer alone (from the
//    frame in hand to its receipt);
// and, in the same run right after each stream, the baseline: plain
// libavcodec (libx264 with the simulator's settings, or mjpeg at the same
// quality) encoding the same pictures, which the host took as NV12 first.
// For NV12 the baseline is copying each picture once.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "uvc_host_client.h"
#include "zq_cfg.h"
#include "zq_sim.h"
#include "zq_usb_cam.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr int kSeconds = 4;
constexpr int kBaselinePictures = 30;

using Pictures = std::vector<std::vector<uint8_t>>;

double process_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU seconds so far of the process's threads of that name (utime + stime of
// /proc/self/task/<id>/stat, in clock ticks).
double named_thread_cpu(const char *name)
{
    double total = 0;
    DIR *dir = opendir("/proc/self/task");
    while (dirent *e = dir ? readdir(dir) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (stat.substr(open + 1, close - open - 1) != name) continue;
        // Fields after the name: state is field 3; utime and stime are 14 and 15.
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; i++) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        total += double(utime + stime) / sysconf(_SC_CLK_TCK);
    }
    if (dir) closedir(dir);
    return total;
}

struct camera_t {
    std::filesystem::path dir;
    std::string socket;
    bool up = false;

    camera_t()
    {
        char pattern[] = "/tmp/bench_zq_usb_cam.XXXXXX";
        dir = mkdtemp(pattern);
        std::filesystem::copy(std::filesystem::path(PELMORA_SOURCE_DIR) / "tools/board/default", dir / "board",
                              std::filesystem::copy_options::recursive);
        socket = (dir / "uvc.sock").string();
        setenv("ZQ_SIM_SYSROOT", (dir / "board").c_str(), 1);
        setenv("ZQ_SIM_BOARD", (dir / "board/board.txt").c_str(), 1);
        setenv("ZQ_SIM_UVC_SOCKET", socket.c_str(), 1);
        zq_sim_reset();
        memset(&g_zq_config, 0, sizeof g_zq_config);
        g_zq_config.solution_id = 1;
        snprintf(g_zq_config.usb_cam_solution.pipeline.sensor_name, 32, "F37");
        up = zq_usb_cam_init_param() == 0 && zq_usb_cam_init() == 0 && zq_usb_cam_start() == 0;
    }
    ~camera_t()
    {
        zq_usb_cam_stop();
        zq_usb_cam_uninit();
        zq_sim_reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The pictures the host receives as NV12, for the baselines.
Pictures host_pictures(camera_t &cam, int count)
{
    Pictures pictures;
    uvc_host::client_t host;
    if (!host.connect(cam.socket, 5000) || !host.start("NV12", kWidth, kHeight, 5000)) return pictures;
    for (int i = 0; i < count; i++) {
        uvc_host::frame_t f;
        if (!host.next_frame(&f, 5000)) break;
        pictures.push_back(std::move(f.data));
    }
    host.stop(5000);
    host.bye(2000);
    return pictures;
}

// CPU seconds per picture of libavcodec alone encoding the pictures from NV12
// (for mjpeg the conversion to planar chroma counts, as the simulator's encoder
// does it too). `paced`: one picture every 1/30 s, as a live encoder gets them.
double plain_encode_cpu(const Pictures &pictures, const char *encoder, bool paced)
{
    const AVCodec *codec = avcodec_find_encoder_by_name(encoder);
    if (!codec || pictures.empty()) return 0;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    const bool mjpeg = strcmp(encoder, "mjpeg") == 0;
    ctx->width = kWidth;
    ctx->height = kHeight;
    ctx->pix_fmt = mjpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_NV12;
    ctx->time_base = AVRational{1, 30};
    ctx->framerate = AVRational{30, 1};
    ctx->thread_count = 1;
    ctx->max_b_frames = 0;
    AVDictionary *opts = nullptr;
    if (!mjpeg) {
        ctx->gop_size = 60;
        ctx->bit_rate = ctx->rc_max_rate = 12000000;
        ctx->rc_buffer_size = 12000000 * 3;
        av_dict_set(&opts, "preset", "ultrafast", 0);
        av_dict_set(&opts, "tune", "zerolatency", 0);
        av_dict_set(&opts, "x264-params", "scenecut=0:repeat-headers=1:sliced-threads=0:threads=1:log=-1", 0);
    } else {
        ctx->flags |= AV_CODEC_FLAG_QSCALE;
        ctx->global_quality = FF_QP2LAMBDA * 8;
    }
    if (avcodec_open2(ctx, codec, &opts) < 0) {
        av_dict_free(&opts);
        avcodec_free_context(&ctx);
        return 0;
    }
    av_dict_free(&opts);
    AVFrame *f = av_frame_alloc();
    f->format = ctx->pix_fmt;
    f->width = kWidth;
    f->height = kHeight;
    av_frame_get_buffer(f, 0);
    AVPacket *pkt = av_packet_alloc();
    double cpu = 0;
    const int64_t start = mono_clock_us();
    for (size_t i = 0; i < pictures.size(); i++) {
        if (paced) {
            const int64_t wait = start + int64_t(i) * 1000000 / 30 - mono_clock_us();
            if (wait > 0) usleep((useconds_t)wait);
        }
        const double c0 = thread_cpu_seconds();
        const uint8_t *pic = pictures[i].data();
        av_frame_make_writable(f);
        for (uint32_t r = 0; r < kHeight; r++) memcpy(f->data[0] + r * f->linesize[0], pic + r * kWidth, kWidth);
        const uint8_t *uv = pic + kWidth * kHeight;
        for (uint32_t r = 0; r < kHeight / 2; r++) {
            if (mjpeg) {
                for (uint32_t c = 0; c < kWidth / 2; c++) {
                    f->data[1][r * f->linesize[1] + c] = uv[r * kWidth + 2 * c];
                    f->data[2][r * f->linesize[2] + c] = uv[r * kWidth + 2 * c + 1];
                }
            } else {
                memcpy(f->data[1] + r * f->linesize[1], uv + r * kWidth, kWidth);
            }
        }
        f->pts = (int64_t)i;
        avcodec_send_frame(ctx, f);
        while (avcodec_receive_packet(ctx, pkt) == 0) av_packet_unref(pkt);
        cpu += thread_cpu_seconds() - c0;
    }
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return cpu / pictures.size();
}

double plain_copy_cpu(const Pictures &pictures)
{
    std::vector<uint8_t> out(kWidth * kHeight * 3 / 2);
    const double c0 = thread_cpu_seconds();
    for (const auto &p : pictures) {
        memcpy(out.data(), p.data(), std::min(out.size(), p.size()));
        benchmark::DoNotOptimize(out.data());
    }
    return (thread_cpu_seconds() - c0) / pictures.size();
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * (v.size() - 1) + 0.5))];
}

void BM_UsbCamStream1080p(benchmark::State &state, const char *fourcc, const char *baseline)
{
    camera_t cam;
    if (!cam.up) {
        state.SkipWithError("the USB camera did not come up");
        return;
    }
    const Pictures pictures = host_pictures(cam, kBaselinePictures);
    for (auto _ : state) {
        uvc_host::client_t host;
        if (!host.connect(cam.socket, 5000) || !host.start(fourcc, kWidth, kHeight, 5000)) {
            state.SkipWithError("the host could not start the stream");
            return;
        }
        uvc_host::frame_t f;
        host.next_frame(&f, 5000);  // the stream is running
        std::vector<double> delays, transfers;
        const double cpu0 = process_cpu_seconds(), venc0 = named_thread_cpu("zq_sim_venc0"),
                     uvc0 = named_thread_cpu("zq_sim_uvc0");
        const int64_t t0 = mono_clock_us();
        while (mono_clock_us() - t0 < kSeconds * 1000000LL && host.next_frame(&f, 3000)) {
            delays.push_back((f.received_us - f.request_us) / 1000.0);
            transfers.push_back((f.received_us - f.ready_us) / 1000.0);
        }
        const double wall = (mono_clock_us() - t0) / 1e6;
        const double frames = std::max<double>(1, delays.size());
        const double cpu = process_cpu_seconds() - cpu0;
        const double venc = named_thread_cpu("zq_sim_venc0") - venc0;
        const double uvc = named_thread_cpu("zq_sim_uvc0") - uvc0;
        host.stop(5000);
        host.bye(2000);
        const double plain = baseline ? plain_encode_cpu(pictures, baseline, false) : plain_copy_cpu(pictures);
        const double paced = baseline ? plain_encode_cpu(pictures, baseline, true) : plain;
        state.counters["fps"] = delays.size() / wall;
        state.counters["cpu_ms_per_frame"] = cpu * 1e3 / frames;
        state.counters["venc_ms_per_frame"] = venc * 1e3 / frames;
        state.counters["uvc_ms_per_frame"] = uvc * 1e3 / frames;
        state.counters["plain_ms_per_frame"] = plain * 1e3;
        state.counters["plain_paced_ms_per_frame"] = paced * 1e3;
        state.counters["venc_vs_plain"] = plain > 0 ? venc / frames / plain : 0;
        state.counters["venc_vs_paced"] = paced > 0 ? venc / frames / paced : 0;
        state.counters["transfer_median_ms"] = percentile(transfers, 0.5);
        state.counters["delay_median_ms"] = percentile(delays, 0.5);
        state.counters["delay_p99_ms"] = percentile(delays, 0.99);
    }
}

BENCHMARK_CAPTURE(BM_UsbCamStream1080p, MJPG, "MJPG", "mjpeg")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UsbCamStream1080p, H264, "H264", "libx264")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UsbCamStream1080p, NV12, "NV12", nullptr)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
