// CPU seconds per second of video of the simulator's two heavy paths, each
// beside its baseline in the same run:
//  - the IPC camera's F37 pipeline (sensor -> VPS channels 2, 1 and 3 -> one
//    1080p30 H.264 channel with the timestamp overlay, channel 1 taken as the
//    inference feed takes it, channel 3 shown on the display), against a plain
//    libx264 encode (same settings) of the same sensor pictures, also measured
//    right after each pipeline round so that both see the same machine load;
//    the pipeline's cost is split by the simulator's worker threads (sensor,
//    VPS, encoder) and the rest (the solution's threads, wake-ups);
//  - one 1080p30 decode through VDEC, against plain libavcodec decoding of the
//    same packets.
// A busy machine moves these figures by a fifth from run to run: compare the
// medians of the repetitions, or pass --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <ctype.h>
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "kr_mipi.h"
#include "kr_rgn.h"
#include "kr_sensor.h"
#include "kr_sys.h"
#include "kr_vdec.h"
#include "kr_venc.h"
#include "kr_vin.h"
#include "kr_vot.h"
#include "kr_vps.h"
#include "zq_sim.h"
#include "../common/sim_x264_baseline.h"

namespace {

using namespace sim_bench;


// The length of the measured window also sets the work of the baselines: 4 * 30 = 120 pictures,
// and a generated stream of 4 seconds.
constexpr int kSeconds = 4;
constexpr int kRepetitions = 3;

// CPU seconds the live threads of this process have used, by simulator block
// (the worker threads are named "zq_sim_<block><n>"); "" for every other thread.
std::map<std::string, double> thread_cpu() {
    std::map<std::string, double> out;
    // The kernel lists one folder per live thread here. A thread that has ended is gone together
    // with its time, so the difference of two snapshots holds only for threads that live through
    // both.
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return out;
    const double tick = 1.0 / double(sysconf(_SC_CLK_TCK));
    while (struct dirent *e = readdir(dir)) {
        // Thread folders are named by number; this passes over "." and "..".
        if (!isdigit(uint8_t(e->d_name[0]))) continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(base + "/comm"), name);
        double seconds = 0;
        std::ifstream sched(base + "/schedstat");  // nanoseconds on the CPU
        // The first field of schedstat is the time spent on the CPU. The extraction fails when the
        // file is absent or empty, which leads to the fallback.
        if (!(sched >> seconds)) {
            // Without scheduler statistics: user and system ticks of stat.
            std::string stat;
            std::getline(std::ifstream(base + "/stat"), stat);
            // The thread name stands in parentheses and may itself hold spaces or parentheses, so
            // parsing starts after the last one.
            size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            unsigned long long utime = 0, stime = 0;
            // Eleven fields are skipped after the name, from the state to the major faults of
            // children; user and system time follow. A line that doesn't yield both drops the
            // thread from the sum.
            if (sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                       &stime) != 2)
                continue;
            // Ticks become nanoseconds here, so that the division below fits both sources. At 100
            // ticks a second, 5 ticks are 0.05 s or 5e7 ns.
            seconds = double(utime + stime) * tick * 1e9;
        }
        std::string group;
        if (name.rfind("zq_sim_", 0) == 0) {
            // The prefix is 7 characters long, and trailing digits go as well: "zq_sim_venc0"
            // counts under "venc".
            group = name.substr(7);
            while (!group.empty() && isdigit(uint8_t(group.back()))) group.pop_back();
        }
        out[group] += seconds / 1e9;
    }
    closedir(dir);
    return out;
}


// Two seconds of the F37's pictures for the baselines, taken once.
const Pictures &f37_pictures() {
    // The pictures are made on the first call. The benchmarks call this before their loops, so the
    // making is not timed.
    static const Pictures pictures = sensor_pictures(60);
    return pictures;
}

kr_venc_chn_attr_t h264_1080p() {
    kr_venc_chn_attr_t a{};
    a.enType = KR_PT_H264;
    a.u32PicWidth = 1920;
    a.u32PicHeight = 1080;
    a.enPixelFormat = KR_PIXEL_FORMAT_NV12;
    a.u32FrameBufferCount = 3;
    a.u32BitStreamBufferCount = 3;
    // The size is rounded down to a multiple of 4096: 1920 * 1080 = 2073600 becomes 506 * 4096 =
    // 2072576.
    a.u32BitStreamBufSize = (1920 * 1080) & ~4095u;
    a.bEnableUserPts = 1;
    a.stRcAttr.enRcMode = KR_VENC_RC_MODE_H264CBR;
    kr_venc_cbr_t &c = a.stRcAttr.stH264Cbr;
    // At 30 pictures a second, a period of 30 gives one intra picture per second.
    c.u32IntraPeriod = 30;
    c.u32IntraQp = 30;
    c.u32BitRate = 4096;
    c.u32FrameRate = 30;
    c.u32VbvBufferSize = 3000;
    c.u32MinIQp = c.u32MinPQp = c.u32MinBQp = 10;
    c.u32MaxIQp = c.u32MaxPQp = c.u32MaxBQp = 51;
    return a;
}

kr_vps_chn_attr_t chn_1080p() {
    kr_vps_chn_attr_t a{};
    a.width = 1920;
    a.height = 1080;
    a.enScale = 1;
    a.frameDepth = 1;
    a.srcFrameRate = a.dstFrameRate = 30;
    return a;
}

// The IPC camera's single-F37 pipeline, running at the sensor's pace.
void BM_F37Pipeline(benchmark::State &state) {
    const Pictures &pictures = f37_pictures();
    for (auto _ : state) {
        zq_sim_reset();
        KR_VENC_Module_Init();
        f37_up();
        kr_vps_grp_attr_t grp{1920, 1080, 1, {}};
        KR_VPS_CreateGrp(0, &grp);
        // Channel 2 goes to the encoder, 1 to the inference feed and 3 to the display. All three
        // have the same 1080p settings, so no channel changes the picture size.
        for (uint32_t chn : {2u, 1u, 3u}) {
            kr_vps_chn_attr_t a = chn_1080p();
            KR_VPS_SetChnAttr(0, chn, &a);
            KR_VPS_EnableChn(0, chn);
        }
        kr_venc_chn_attr_t venc = h264_1080p();
        KR_VENC_CreateChn(0, &venc);
        KR_VENC_SetChnAttr(0, &venc);
        kr_venc_recv_param_t recv{};
        KR_VENC_StartRecvFrame(0, &recv);
        // Only the sensor-to-VPS and the channel 2-to-encoder links are bound. Channels 1 and 3
        // have no binding; the feed and display threads below fetch their frames by call.
        kr_sys_bind_t vin{KR_ID_VIN, 0, 0}, vps_in{KR_ID_VPS, 0, 0}, vps2{KR_ID_VPS, 0, 2}, enc{KR_ID_VENC, 0, 0};
        KR_SYS_Bind(&vin, &vps_in);
        KR_SYS_Bind(&vps2, &enc);
        kr_rgn_attr_t rattr{0, 0, 16, 480, 100};
        kr_rgn_chn_t rchn{0, 3};
        kr_rgn_chn_attr_t rat{};
        rat.show = 1;
        rat.x = rat.y = 50;
        KR_RGN_Create(0, &rattr);
        KR_RGN_AttachToChn(0, &rchn, &rat);
        kr_vot_pub_attr_t pub{0x108080, 1, 0, {}};
        KR_VOT_SetPubAttr(0, &pub);
        KR_VOT_Enable(0);
        kr_vot_layer_attr_t layer{};
        layer.width = 1920;
        layer.height = 1080;
        KR_VOT_SetVideoLayerAttr(0, &layer);
        KR_VOT_EnableVideoLayer(0);
        kr_vot_chn_attr_t vchn{2, 1920, 1080, 0, 0, 1920, 1080, {}};
        KR_VOT_SetChnAttr(0, 0, &vchn);
        KR_VOT_EnableChn(0, 0);
        // The source is enabled last, once the bindings, the overlay and the display are set up,
        // so the first pictures already meet the complete pipeline.
        KR_VPS_StartGrp(0);
        KR_VIN_StartPipe(0);
        KR_VIN_EnableDev(0);

        // The threads below poll this flag, and the counters are atomic because the stream thread
        // writes them while the main thread reads them.
        std::atomic<bool> run{true};
        std::atomic<uint64_t> packets{0}, bytes{0};
        // The solution's threads: encoder stream, inference feed, display, timestamp.
        std::thread stream([&] {
            int32_t fd = -1;
            KR_VENC_GetFd(0, &fd);
            while (run) {
                fd_set set;
                FD_ZERO(&set);
                FD_SET(fd, &set);
                // select changes the set and may change the timeout, so both are built anew on
                // each pass. The limit of 100 ms lets the loop notice a cleared run flag even when
                // no packet comes.
                struct timeval tv = {0, 100000};
                if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
                kr_venc_stream_t s{};
                if (KR_VENC_GetStream(0, &s, 0) != 0) continue;
                ++packets;
                bytes += s.size;
                KR_VENC_ReleaseStream(0, &s);
            }
        });
        std::thread feed([&] {
            while (run) {
                kr_image_buf_t b{};
                // The frame is given back at once, so this thread adds the cost of taking a frame
                // but no inference work.
                if (KR_VPS_GetChnFrame(0, 1, &b, 300) == 0) KR_VPS_ReleaseChnFrame(0, 1, &b);
            }
        });
        std::thread display([&] {
            while (run) {
                kr_image_buf_t b{};
                if (KR_VPS_GetChnFrame(0, 3, &b, 300) != 0) continue;
                kr_vot_frame_t f{b.addr.vir_addr[0], b.addr.vir_addr[1], 1920 * 1080 * 3 / 2, 0};
                KR_VOT_SendFrame(0, 0, &f, -1);
                // f points into the planes of b, so the buffer is given back only after the
                // display call has returned.
                KR_VPS_ReleaseChnFrame(0, 3, &b);
            }
        });
        std::thread stamp([&] {
            // The width and height match the region created above. Half a byte per pixel makes 480
            // * 100 / 2 = 24000 bytes.
            std::vector<uint8_t> buf(480 * 100 / 2, 0xff);
            char text[32];
            kr_rgn_draw_word_t draw{buf.data(), 480, 100, {0, 0}, text, 1, 3, 0};
            // The bitmap shares its memory with the draw request, so the text has to be drawn
            // before the bitmap is set.
            kr_rgn_bitmap_t bm{0, 480, 100, buf.data()};
            time_t last = 0;
            while (run) {
                time_t now = time(nullptr);
                if (now > last) {
                    struct tm tm;
                    localtime_r(&now, &tm);
                    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
                    // The second is marked as done only when both calls succeed; otherwise the
                    // next pass, 100 ms later, tries again. As last starts at 0, the first stamp
                    // is drawn without waiting for a new second.
                    if (KR_RGN_DrawWord(0, &draw) == 0 && KR_RGN_SetBitMap(0, &bm) == 0) last = now;
                }
                usleep(100000);
            }
        });
        usleep(1000000);  // warm up: first key frame, background cache
        // All starting values are read after the warm-up, so set-up work is left out of every
        // difference below.
        uint64_t p0 = packets, b0 = bytes;
        uint64_t shown0 = zq_sim_vot_frame_count();
        // The thread snapshots lie just outside the process readings: this one comes before c0,
        // the closing one after cpu. The per-thread window is thus slightly longer than the
        // process window.
        auto threads0 = thread_cpu();
        double c0 = cpu_seconds(), w0 = wall_seconds();
        usleep(kSeconds * 1000000);
        double cpu = cpu_seconds() - c0, wall = wall_seconds() - w0;
        auto threads = thread_cpu();
        uint64_t n = packets - p0, shown = zq_sim_vot_frame_count() - shown0;
        // The threads are stopped only after the readings. They are joined before the reset
        // because they still use the channels; each leaves its wait within a few hundred
        // milliseconds.
        run = false;
        stream.join();
        feed.join();
        display.join();
        stamp.join();
        // Video time comes from the packets delivered, not from the clock: 120 packets are 4 s,
        // and 90 packets in the same window are 3 s. An encoder that falls behind thus shows a
        // higher cost per second of video.
        double video = n / 30.0;
        auto per_video = [&](double seconds) { return video > 0 ? seconds / video : 0; };
        // A group that is missing from a snapshot is inserted as 0 by the map, so the subtraction
        // still works.
        auto used = [&](const char *group) { return threads[group] - threads0[group]; };
        double encoder = used("venc"), vps = used("vps"), sensor = used("vin");
        state.counters["cpu_s_per_video_s"] = per_video(cpu);
        state.counters["encoder_thread"] = per_video(encoder);
        state.counters["outside_encoder"] = per_video(cpu - encoder);
        state.counters["vps_thread"] = per_video(vps);
        state.counters["sensor_thread"] = per_video(sensor);
        // What remains is the time of the solution's four threads, this thread and any other
        // thread not named after one of the three blocks.
        state.counters["rest"] = per_video(cpu - encoder - vps - sensor);
        state.counters["fps"] = n / wall;
        state.counters["shown_fps"] = shown / wall;
        // For example, 2048000 bytes in 4 s are 16384 kbit, or 4096 kbit/s.
        state.counters["kbit_s"] = (bytes - b0) * 8 / 1000.0 / wall;
        zq_sim_reset();
        // The baselines under the same load, straight after.
        double plain = plain_x264_cpu(pictures, kSeconds * 30, false) / kSeconds;
        // The flag paces the encode like a live source, so these 120 pictures take about 4 s of
        // wall time; the result is still CPU time per second of video.
        double paced = plain_x264_cpu(pictures, kSeconds * 30, true) / kSeconds;
        state.counters["plain_x264"] = plain;
        state.counters["plain_x264_paced"] = paced;
        state.counters["ratio_to_plain"] = plain > 0 ? per_video(cpu) / plain : 0;
        state.counters["ratio_to_paced"] = paced > 0 ? per_video(cpu) / paced : 0;
    }
}
// One iteration already holds a fixed window, so the library must not choose the count. The
// reported real time also covers set-up, warm-up and both baselines; the counters carry the
// result.
BENCHMARK(BM_F37Pipeline)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kSecond)->UseRealTime();

// Baseline: libx264 alone with the simulator's settings on the same pictures.
void BM_PlainX264Encode(benchmark::State &state) {
    const Pictures &pictures = f37_pictures();
    for (auto _ : state) {
        int frames = kSeconds * 30;
        state.counters["cpu_s_per_video_s"] = plain_x264_cpu(pictures, frames, false) / (frames / 30.0);
    }
}
BENCHMARK(BM_PlainX264Encode)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kSecond)->UseRealTime();

// The packets are kept after the first success, so both decode benchmarks work on the same data.
// After a failure the list stays empty and the next call tries again. Callers get a copy.
std::vector<std::vector<uint8_t>> stream_packets() {
    static std::vector<std::vector<uint8_t>> packets;
    if (!packets.empty()) return packets;
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/zq_sim_bench_XXXXXX";
    if (!mkdtemp(dir)) return packets;
    std::string file = std::string(dir) + "/in.h264";
    std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t " +
                      std::to_string(kSeconds) +
                      " -pix_fmt yuv420p -threads 1 -c:v libx264 -preset veryfast -b:v 8M '" + file + "' < /dev/null";
    if (system(cmd.c_str()) == 0) {
        AVFormatContext *fmt = nullptr;
        if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) == 0) {
            AVPacket *pkt = av_packet_alloc();
            while (av_read_frame(fmt, pkt) >= 0) {
                // The bytes are copied because the unref on the next line gives up the packet's
                // data.
                packets.emplace_back(pkt->data, pkt->data + pkt->size);
                av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
            avformat_close_input(&fmt);
        }
    }
    // The clean-up also runs when ffmpeg or the reading failed. The file goes first, since rmdir
    // removes only an empty folder.
    unlink(file.c_str());
    rmdir(dir);
    return packets;
}

// One 1080p30 stream through VDEC as fast as it goes, pictures taken and released.
void BM_VdecDecode1080p(benchmark::State &state) {
    auto packets = stream_packets();
    if (packets.empty()) {
        state.SkipWithError("ffmpeg could not make the stream");
        return;
    }
    for (auto _ : state) {
        zq_sim_reset();
        KR_VDEC_Module_Init();
        kr_vdec_chn_attr_t a{};
        a.enType = KR_PT_H264;
        a.enMode = 1;
        // The height is 1080 rounded up to whole macroblocks of 16 lines: 68 * 16 = 1088.
        a.u32StreamBufSize = 1920 * 1088 * 3 / 2;
        a.u32FrameBufCnt = 3;
        a.enPixelFormat = KR_PIXEL_FORMAT_NV12;
        KR_VDEC_CreateChn(0, &a);
        KR_VDEC_StartRecvStream(0);
        std::atomic<size_t> got{0};
        // Pictures are taken on a second thread because the sending loop only sends. The thread
        // ends when it has as many pictures as there are packets, or when a fetch fails, so a
        // short output can't hold up the join.
        std::thread taker([&] {
            while (got < packets.size()) {
                kr_image_buf_t f{};
                if (KR_VDEC_GetFrame(0, &f, 1000) != 0) break;
                ++got;
                KR_VDEC_ReleaseFrame(0, &f);
            }
        });
        double c0 = cpu_seconds();
        for (size_t i = 0; i < packets.size(); ++i) {
            kr_vdec_stream_t s{};
            s.vir_addr = packets[i].data();
            s.size = uint32_t(packets[i].size());
            s.pts = i;
            s.block_index = int32_t(i % 5);
            // A packet that is not accepted is sent again until it is, so no packet is skipped and
            // the decoder sees the whole stream.
            while (KR_VDEC_SendStream(0, &s, 200) != 0) {
            }
        }
        // The stream ends with a zeroed packet that has no address and no size.
        kr_vdec_stream_t eos{};
        KR_VDEC_SendStream(0, &eos, 200);
        taker.join();
        // The time is read after the join, so it includes the pictures still taken after the last
        // packet was sent. It covers the whole process, with the sending and taking threads.
        double cpu = cpu_seconds() - c0;
        // The divisor is the pictures received, not the packets sent: 120 pictures count as 4 s of
        // video.
        state.counters["cpu_s_per_video_s"] = cpu / (got / 30.0);
        state.counters["pictures"] = double(got);
        zq_sim_reset();
    }
}
BENCHMARK(BM_VdecDecode1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Baseline: libavcodec alone on the same packets (planar output, no copy).
void BM_PlainAvcodecDecode1080p(benchmark::State &state) {
    auto packets = stream_packets();
    if (packets.empty()) {
        state.SkipWithError("ffmpeg could not make the stream");
        return;
    }
    for (auto _ : state) {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        AVCodecContext *ctx = avcodec_alloc_context3(codec);
        // A single thread keeps libavcodec from spreading the work or delaying pictures through
        // frame threading.
        ctx->thread_count = 1;
        avcodec_open2(ctx, codec, nullptr);
        AVPacket *pkt = av_packet_alloc();
        AVFrame *f = av_frame_alloc();
        size_t frames = 0;
        double c0 = cpu_seconds();
        for (auto &p : packets) {
            // libavcodec may read past the end of its input, so each packet is copied into a
            // buffer with zeroed padding. This copy is inside the measured time.
            std::vector<uint8_t> padded(p.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            memcpy(padded.data(), p.data(), p.size());
            pkt->data = padded.data();
            pkt->size = int(p.size());
            // The packet has no reference-counted buffer, so libavcodec makes its own copy of the
            // data where it must keep it, and padded may go at the end of this pass.
            avcodec_send_packet(ctx, pkt);
            // A packet can yield no picture or several. Taking all that are ready also keeps the
            // decoder from refusing the next packet because its output is full.
            while (avcodec_receive_frame(ctx, f) == 0) {
                ++frames;
                av_frame_unref(f);
            }
        }
        // A null packet starts the flush: pictures held back for reordering come out in the loop
        // below and count as well.
        avcodec_send_packet(ctx, nullptr);
        while (avcodec_receive_frame(ctx, f) == 0) {
            ++frames;
            av_frame_unref(f);
        }
        double cpu = cpu_seconds() - c0;
        state.counters["cpu_s_per_video_s"] = cpu / (frames / 30.0);
        av_frame_free(&f);
        // The data pointer still names a padded buffer that is gone, but the packet never owned
        // it, so this frees only the packet itself.
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
}
BENCHMARK(BM_PlainAvcodecDecode1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
