// The video box's per-packet path: AV_read_frame filling stream buffers from
// an MP4 (avcC header, bounds checks, round-robin), against the bare
// libavformat loop that copies each packet into the same buffers.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "zq_vdec.h"

namespace {

// Encodes a test clip with the ffmpeg command line into a fresh temporary directory and removes
// both when destroyed. An empty `file` marks failure, which the benchmarks check before doing
// anything else.
struct Clip {
    std::string dir, file;
    Clip() {
        char tmpl[] = "/tmp/zq_wrappers_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        file = dir + "/clip.mp4";
        // 4 s at 30 pictures a second gives 120 pictures; `-bf 0` leaves out B-frames, so packets
        // are stored in display order.
        std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 4 "
                          "-pix_fmt yuv420p -threads 1 -c:v libx264 -preset ultrafast -b:v 8M -bf 0 '" +
                          file + "'";
        if (system(cmd.c_str()) != 0) file.clear();
    }
    ~Clip() {
        if (!file.empty()) unlink(file.c_str());
        // rmdir takes only an empty directory, so the clip has to be unlinked first.
        if (!dir.empty()) rmdir(dir.c_str());
    }
};
// The static is built on the first call and shared, so both benchmarks read the same clip and it
// is encoded once per run.
const Clip &clip() {
    static Clip c;
    return c;
}

// One 4:2:0 picture with the height rounded up from 1080 to a multiple of 16: 1920 * 1088 * 3 / 2
// = 3133440 bytes.
constexpr uint32_t kBlock = 1920 * 1088 * 3 / 2;

void BM_AV_read_frame(benchmark::State &state) {
    if (clip().file.empty()) return state.SkipWithError("ffmpeg not usable");
    std::vector<std::vector<uint8_t>> blocks(5, std::vector<uint8_t>(kBlock));
    zq_vp_info_t bufs = {};
    bufs.count = 5;
    bufs.size = kBlock;
    // `bufs` only points into `blocks`, which must stay alive and unresized while packets are
    // read.
    for (int i = 0; i < 5; ++i) bufs.vaddr[i] = blocks[i].data();
    AVPacket *pkt = av_packet_alloc();
    int64_t packets = 0;
    // The open prints its probe lines once per pass; keep them out of the timing noise.
    av_log_set_level(AV_LOG_QUIET);
    for (auto _ : state) {
        AVFormatContext *fmt = nullptr;
        zq_vdec_chn_info_t chn = {};
        chn.m_need_seq_header = 1;
        // The swap sits inside the timed loop and must be undone in each pass, as the benchmark
        // library reports on stdout by default.
        FILE *saved = stdout;
        stdout = fopen("/dev/null", "w");
        chn.m_stream_index = AV_open_stream_file(clip().file.c_str(), &fmt, pkt);
        while (AV_read_frame(fmt, pkt, &chn, &bufs) >= 0) ++packets;
        fclose(stdout);
        stdout = saved;
        avformat_close_input(&fmt);
    }
    av_packet_free(&pkt);
    state.SetItemsProcessed(packets);
}
BENCHMARK(BM_AV_read_frame)->Unit(benchmark::kMillisecond);

// Opening, probing and closing are timed here as well, to match the other benchmark.
void BM_baseline_libavformat_copy(benchmark::State &state) {
    if (clip().file.empty()) return state.SkipWithError("ffmpeg not usable");
    std::vector<std::vector<uint8_t>> blocks(5, std::vector<uint8_t>(kBlock));
    AVPacket *pkt = av_packet_alloc();
    int64_t packets = 0;
    av_log_set_level(AV_LOG_QUIET);
    for (auto _ : state) {
        AVFormatContext *fmt = nullptr;
        avformat_open_input(&fmt, clip().file.c_str(), nullptr, nullptr);
        avformat_find_stream_info(fmt, nullptr);
        int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        int64_t n = 0;
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == idx && uint32_t(pkt->size) <= kBlock) {
                // Packets 0 to 4 fill blocks 0 to 4 and packet 5 overwrites block 0.
                memcpy(blocks[n % 5].data(), pkt->data, size_t(pkt->size));
                ++n;
            }
            // Skipped packets hold a reference too, so this runs for every packet read.
            av_packet_unref(pkt);
        }
        packets += n;
        avformat_close_input(&fmt);
    }
    av_packet_free(&pkt);
    state.SetItemsProcessed(packets);
}
BENCHMARK(BM_baseline_libavformat_copy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
