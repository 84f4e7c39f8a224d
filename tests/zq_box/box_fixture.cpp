/*
 * Brings the box up against a simulated board in its own run folder, and turns the H.264 it makes
 * into luma pictures that tests can compare. SetUp prepares the folder, working directory,
 * simulator and global g_zq_config before a test calls bring_up, and TearDown undoes them even if
 * the test stopped halfway. Clips are generated by an external program once per kind and length,
 * then copied from a cache shared by the whole process. Pictures come from a file or from the live
 * stream ring, both through the same Decoder, and can then be scaled and measured against each
 * other.
 */
#include "box_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "kr_venc.h"
#include "shm_stream.h"
#include "zq_cfg.h"
#include "zq_venc.h"

extern char **environ;

namespace box_test {

std::vector<Call> journal() { return test_support::sim_journal(); }

// Results follow journal order, not the order of names. With a journal of A, B, A, names {B, A}
// and from 1, the result is B, A. A negative from counts as 0, and one past the end gives an empty
// list.
std::vector<std::string> journal_names_in(const std::vector<std::string> &names, int32_t from) {
    std::vector<std::string> out;
    const std::vector<Call> calls = journal();
    for (size_t i = size_t(std::max(0, from)); i < calls.size(); ++i)
        for (const std::string &n : names)
            if (calls[i].name == n) out.push_back(n);
    return out;
}

namespace {

// Runs a program to its end, killed after timeout_s; true on exit status 0.
bool run_program(std::vector<std::string> args, int timeout_s) {
    // These pointers refer into the strings of args, so args must stay unchanged until the spawn.
    // posix_spawn does not search PATH, so the first argument has to be a path.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // Polls every 10 ms, 100 times per second of timeout, so 120 s allows 12000 polls.
    for (int i = 0; i < timeout_s * 100; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    // Reaps the killed child so that it does not remain a zombie.
    waitpid(pid, nullptr, 0);
    return false;
}

struct ClipCache {
    std::mutex lock;
    test_support::temp_dir_t dir{"pelmora_box_clips"};
    std::map<std::string, fs::path> made;
};

ClipCache &clips() {
    // Initialised once even if first calls race, and never deleted, so the reference stays valid
    // until the process ends.
    static ClipCache *cache = new ClipCache;
    return *cache;
}

}  // namespace

void copy_clip(const fs::path &to, bool still, int frames) {
    ClipCache &cache = clips();
    // Held through generation as well as lookup, so two callers cannot make the same clip at once.
    std::lock_guard<std::mutex> guard(cache.lock);
    const std::string key = std::string(still ? "still" : "moving") + std::to_string(frames);
    auto it = cache.made.find(key);
    if (it == cache.made.end()) {
        fs::path file = cache.dir.path() / (key + ".h264");
        std::vector<std::string> args = {std::string(PELMORA_BINARY_DIR) + "/tools/scene_clip/scene_clip",
                                         file.string(), "--frames", std::to_string(frames)};
        if (still) args.push_back("--still");
        // A failure here returns from copy_clip before the cache entry is added and before
        // anything is copied, so a later call tries again.
        ASSERT_TRUE(run_program(args, 120)) << "scene_clip could not make " << file;
        it = cache.made.emplace(key, file).first;
    }
    fs::copy_file(it->second, to, fs::copy_options::overwrite_existing);
}

namespace {

// Copies row by row because linesize can exceed the width through padding. A 1920-wide frame with
// 1984-byte lines still ends up packed at 1920 bytes per row, which the index arithmetic in
// luma_mad relies on.
Picture luma_of(const AVFrame *frame) {
    Picture p;
    p.width = frame->width;
    p.height = frame->height;
    p.y.resize(size_t(p.width) * p.height);
    for (int r = 0; r < p.height; ++r)
        memcpy(p.y.data() + size_t(r) * p.width, frame->data[0] + size_t(r) * frame->linesize[0], size_t(p.width));
    return p;
}

struct CodecDelete {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameDelete {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketDelete {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};

// An H.264 decoder fed Annex-B access units.
class Decoder {
public:
    Decoder() {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx_.reset(avcodec_alloc_context3(codec));
        // A context that fails to open is dropped, which makes each later feed return 0.
        if (ctx_ && avcodec_open2(ctx_.get(), codec, nullptr) != 0) ctx_.reset();
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
    }
    // Pictures decoded from this unit; the latest is kept.
    int feed(const uint8_t *data, size_t size) {
        // av_new_packet allocates the zeroed padding that the decoder may read past the end of the
        // data, which the caller's buffer need not have.
        if (!ctx_ || av_new_packet(packet_.get(), int(size)) != 0) return 0;
        memcpy(packet_->data, data, size);
        int got = 0;
        if (avcodec_send_packet(ctx_.get(), packet_.get()) == 0) {
            // One unit can yield no picture yet or several, so this drains until the decoder has
            // nothing more to give.
            while (avcodec_receive_frame(ctx_.get(), frame_.get()) == 0) {
                latest = luma_of(frame_.get());
                ++got;
            }
        }
        av_packet_unref(packet_.get());
        return got;
    }
    Picture latest;

private:
    std::unique_ptr<AVCodecContext, CodecDelete> ctx_;
    std::unique_ptr<AVFrame, FrameDelete> frame_;
    std::unique_ptr<AVPacket, PacketDelete> packet_;
};

}  // namespace

// Returns the first picture that decodes, or an empty one if none does.
Picture decode_file_picture(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Decoder decoder;
    // The parser cuts the file into access units for the decoder.
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecParserContext *parser = av_parser_init(codec->id);
    std::unique_ptr<AVCodecContext, CodecDelete> ctx(avcodec_alloc_context3(codec));
    Picture out;
    if (!parser || !ctx) return out;
    const uint8_t *data = bytes.data();
    size_t left = bytes.size();
    while (left > 0 && out.width == 0) {
        uint8_t *unit = nullptr;
        int unit_size = 0;
        // The parser can consume bytes without completing a unit, so the input advances by used
        // whether or not unit_size is set.
        int used = av_parser_parse2(parser, ctx.get(), &unit, &unit_size, data, int(left), AV_NOPTS_VALUE,
                                    AV_NOPTS_VALUE, 0);
        if (used <= 0) break;
        data += used;
        left -= size_t(used);
        if (unit_size > 0 && decoder.feed(unit, size_t(unit_size)) > 0) out = decoder.latest;
    }
    av_parser_close(parser);
    return out;
}

Picture scale_luma(const Picture &in, int width, int height) {
    Picture out;
    out.width = width;
    out.height = height;
    // The new bytes are zero, so without a scaler context the result is a black picture of the
    // requested size.
    out.y.resize(size_t(width) * height);
    SwsContext *sws = sws_getContext(in.width, in.height, AV_PIX_FMT_GRAY8, width, height, AV_PIX_FMT_GRAY8,
                                     SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) return out;
    const uint8_t *src[1] = {in.y.data()};
    const int src_stride[1] = {in.width};
    uint8_t *dst[1] = {out.y.data()};
    const int dst_stride[1] = {width};
    sws_scale(sws, src, src_stride, 0, in.height, dst, dst_stride);
    sws_freeContext(sws);
    return out;
}

// Mean absolute difference over a w by h window: differences of 3 and 5 in a 2 by 1 window give
// 4.0. A window past the right or bottom edge gives 1e9, far above the real maximum of 255.
// Offsets must not be negative and the area must not be zero.
double luma_mad(const Picture &a, int ax, int ay, const Picture &b, int bx, int by, int w, int h) {
    if (ax + w > a.width || ay + h > a.height || bx + w > b.width || by + h > b.height) return 1e9;
    uint64_t sum = 0;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            sum += uint64_t(std::abs(int(a.y[size_t(ay + r) * a.width + ax + c]) -
                                     int(b.y[size_t(by + r) * b.width + bx + c])));
    return double(sum) / (double(w) * h);
}

Picture decode_ring_picture(int pictures, int timeout_ms) {
    Picture none;
    kr_venc_chn_attr_t attr = {};
    if (zq_venc_get_chn_attr(0, &attr) != 0) return none;
    shm_stream_t *reader =
        shm_stream_create("box_test_reader", "name_h264_chn0", 10, uint32_t(zq_venc_get_framerate(&attr)),
                          attr.u32BitStreamBufSize, SHM_STREAM_ROLE_READER, SHM_STREAM_TYPE_HEAP);
    if (!reader) return none;
    // Requested once the reader exists, because a fresh decoder needs an IDR picture to start
    // from.
    KR_VENC_RequestIDR(0);
    Decoder decoder;
    int decoded = 0;
    std::vector<uint8_t> unit;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (decoded < pictures && std::chrono::steady_clock::now() < deadline) {
        // The short wait lets the loop check the deadline again when no data arrives.
        if (shm_stream_wait(reader, 100) != 0) continue;
        shm_frame_info_t info;
        uint8_t *data = nullptr;
        uint32_t length = 0;
        if (shm_stream_get(reader, &info, &data, &length) != 0) continue;
        unit.assign(data, data + length);
        // Checked after the copy, so a unit is decoded only if the reader was still intact once
        // its bytes had been taken.
        if (!shm_stream_intact(reader)) continue;
        decoded += decoder.feed(unit.data(), unit.size());
    }
    shm_stream_destory(reader);
    return decoded >= pictures ? decoder.latest : none;
}

void BoxTest::SetUp() {
    ASSERT_TRUE(run_.make()) << run_.why();
    root_ = run_.root();
    run_.export_board();
    ASSERT_TRUE(cwd_.enter(run_.bin()));
    zq_sim_reset();
    zq_sim_journal_clear();
    configure(1, 0);
}

void BoxTest::TearDown() {
    // Injected faults go first, since the stop and uninit that follow are expected to return 0.
    zq_sim_fault_clear_all();
    tear_down_box();
    zq_sim_journal_frames(0);
    zq_sim_reset();
    test_support::run_folder_t::unexport_board();
    EXPECT_TRUE(cwd_.leave());
}

void BoxTest::configure(int32_t chns, int32_t alog_id, Chip chip) {
    // Clears whatever an earlier call set, so a test can configure again from a known state.
    memset(&g_zq_config, 0, sizeof(g_zq_config));
    g_zq_config.solution_id = 2;
    g_zq_config.box_solution.box_chns = chns;
    g_zq_config.box_solution.venc_bitrate = 8192;
    g_zq_config.box_solution.alog_id = alog_id;
    // Needs root_ to be set. The temporary stream closes at the end of the statement, so the file
    // is complete before the box reads it.
    std::ofstream(root_ / "board/sys/class/socinfo/chip_id") << (chip == Chip::ZQB ? "0xab37300" : "0xab36300");
}

void BoxTest::remove_clip() { fs::remove(root_ / "test_data" / "1080P_test.h264"); }

void BoxTest::install_clip(bool still, int frames) {
    copy_clip(root_ / "test_data" / "1080P_test.h264", still, frames);
}

void BoxTest::bring_up() {
    ASSERT_EQ(zq_box_init_param(), 0);
    ASSERT_EQ(zq_box_init(), 0);
    // Each flag is set only after its step succeeds. If start fails, tear_down_box skips the stop
    // and still runs uninit.
    initialised_ = true;
    ASSERT_EQ(zq_box_start(), 0);
    started_ = true;
}

void BoxTest::tear_down_box() {
    printed_by([&] {
        if (started_) {
            EXPECT_EQ(zq_box_stop(), 0);
        }
        if (initialised_) {
            EXPECT_EQ(zq_box_uninit(), 0);
        }
    });
    // Cleared so that a test may tear the box down itself and TearDown then does nothing more to
    // it.
    started_ = false;
    initialised_ = false;
}

}  // namespace box_test
