// Baselines shared by the benchmarks of the simulated camera: CPU and wall
// clocks, the F37's sensor pictures as the simulator draws them, and plain
// libx264 with the simulator's encoder settings on those pictures.
#pragma once

#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "kr_mipi.h"
#include "kr_sensor.h"
#include "kr_sys.h"
#include "kr_vin.h"
#include "zq_sim.h"

namespace sim_bench {

inline double cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

inline double thread_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

inline double wall_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

using Pictures = std::vector<std::vector<uint8_t>>;

inline void f37_up() {
    kr_sensor_info_t info = SENSOR_1LANE_F37_30FPS_10BIT_LINEAR_INFO;
    uint32_t host = info.mipi_host_index;
    KR_MIPI_InitSensor(0, &info);
    KR_MIPI_SetMipiAttr(host, &MIPI_1LANE_SENSOR_F37_30FPS_10BIT_LINEAR_ATTR);
    KR_SYS_SetVINVPSMode(0, 3);
    KR_VIN_CreatePipe(0, &PIPE_ATTR_F37_LINEAR_BASE);
    KR_VIN_SetMipiBindDev(0, host);
    KR_VIN_SetDevVCNumber(0, 0);
    KR_VIN_SetDevAttr(0, &DEV_ATTR_F37_LINEAR_BASE);
    KR_VIN_SetPipeAttr(0, &PIPE_ATTR_F37_LINEAR_BASE);
    KR_VIN_SetChnAttr(0, 1);
    KR_VIN_SetDevBindPipe(0, 0);
    KR_VIN_EnableChn(0, 1);
}

// Sensor pictures, as the F37 pipe draws them, for the baselines.
inline Pictures sensor_pictures(int count) {
    zq_sim_reset();
    f37_up();
    KR_VIN_StartPipe(0);
    KR_VIN_EnableDev(0);
    Pictures out;
    while (int(out.size()) < count) {
        kr_image_buf_t b{};
        if (KR_VIN_GetChnFrame(0, 0, &b, 2000) != 0) break;
        std::vector<uint8_t> pic(1920 * 1080 * 3 / 2);
        memcpy(pic.data(), b.addr.vir_addr[0], 1920 * 1080);
        memcpy(pic.data() + 1920 * 1080, b.addr.vir_addr[1], 1920 * 1080 / 2);
        out.push_back(std::move(pic));
        KR_VIN_ReleaseChnFrame(0, 0, &b);
    }
    zq_sim_reset();
    return out;
}

// CPU seconds of libx264 alone encoding `frames` of the pictures (repeated
// as needed) with the simulator's settings for the channel above: ultrafast,
// zero latency, one thread, no B-frames, a key frame every 30, CBR 4096 kbit/s
// with a 3 s buffer, QP 10..51. `paced`: one picture every 1/30 s, as a live
// source gives them (an encoder woken per picture finds colder caches than
// one encoding back to back). `frame_us` receives each picture's encode time.
inline double plain_x264_cpu(const Pictures &pictures, int frames, bool paced,
                             std::vector<double> *frame_us = nullptr) {
    if (pictures.empty()) return 0;
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return 0;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->width = 1920;
    ctx->height = 1080;
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    ctx->time_base = AVRational{1, 30};
    ctx->framerate = AVRational{30, 1};
    ctx->gop_size = 30;
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    ctx->bit_rate = ctx->rc_max_rate = 4096000;
    ctx->rc_buffer_size = 4096000 * 3;
    ctx->qmin = 10;
    ctx->qmax = 51;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "x264-params", "scenecut=0:repeat-headers=1:sliced-threads=0:threads=1:log=-1", 0);
    int opened = avcodec_open2(ctx, codec, &opts);
    av_dict_free(&opts);
    if (opened < 0) {
        avcodec_free_context(&ctx);
        return 0;
    }
    AVFrame *f = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    double c0 = thread_cpu_seconds(), w0 = wall_seconds();
    for (int i = 0; i < frames; ++i) {
        if (paced) {
            double wait = w0 + i / 30.0 - wall_seconds();
            if (wait > 0) usleep(useconds_t(wait * 1e6));
        }
        const std::vector<uint8_t> &pic = pictures[size_t(i) % pictures.size()];
        uint8_t *data = const_cast<uint8_t *>(pic.data());
        f->format = AV_PIX_FMT_NV12;
        f->width = 1920;
        f->height = 1080;
        f->data[0] = data;
        f->data[1] = data + 1920 * 1080;
        f->linesize[0] = f->linesize[1] = 1920;
        // Referenced, not copied, as the simulator hands its pictures over.
        f->buf[0] = av_buffer_create(data, int(pic.size()), [](void *, uint8_t *) {}, nullptr,
                                     AV_BUFFER_FLAG_READONLY);
        f->pts = i;
        const double t0 = wall_seconds();
        avcodec_send_frame(ctx, f);
        av_frame_unref(f);
        while (avcodec_receive_packet(ctx, pkt) == 0) av_packet_unref(pkt);
        if (frame_us) frame_us->push_back((wall_seconds() - t0) * 1e6);
    }
    double cpu = thread_cpu_seconds() - c0;
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return cpu;
}

}  // namespace sim_bench
