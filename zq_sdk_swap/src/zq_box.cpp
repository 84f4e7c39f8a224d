#include "zq_box.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
}

#include "kr_sys.h"
#include "kr_vdec.h"
#include "kr_vps.h"
#include "log_ctrl.h"
#include "mono_clock.h"
#include "zq_cfg.h"
#include "zq_hard_capability.h"
#include "zq_solution_common.h"
#include "zq_vp.h"

zq_box_t g_zq_box;

namespace {

// Kept apart from g_zq_box because zq_box_init clears that one, while the settings made earlier by
// zq_box_init_param have to survive.
zq_modules_info_t g_zq_modules_info;

constexpr uint32_t kVpsOutChn = 2;
constexpr uint32_t kVotFrameSize = 1920 * 1080 * 3 / 2;
constexpr int32_t kFrameWaitMs = 2000;
constexpr int32_t kMixGetFrameMs = 1000;
constexpr int32_t kQueueWaitMs = 100;
constexpr int32_t kDrainedPauseMs = 10;

struct box_picture_t {
    uint8_t *luma;
    uint8_t *chroma;
    uint64_t phy_luma;
    uint64_t phy_chroma;
};

// The mosaic pictures; owned by the mosaic thread, lent to the output thread
// through mix_queue and given back through free_queue.
zq_vp_info_t s_mix_blocks;
// The queues carry pointers to these entries, not copies, so an entry belongs to whichever side
// took it out last.
box_picture_t s_pictures[ZQ_BOX_MIX_PICTURES];

bool is_zqb() { return zq_get_chip_type() == 1; }

zq_modules_info_t &mods() { return g_zq_modules_info; }

// A decoder with nothing to give (drained once its feeder ended, or starved)
// refuses at once: the taker pauses, and the console gets the first refusal
// of a run of them, not one line every few milliseconds for as long as it lasts.
class FetchFailures {
public:
    // True for the first failure of a run: the one to report.
    bool failed(const mThread_t *thread) {
        zq_solution_pause(thread, kDrainedPauseMs);
        const bool first = !reported_;
        reported_ = true;
        return first;
    }
    void succeeded() { reported_ = false; }

private:
    bool reported_ = false;
};

int32_t vdec_chn_count() { return std::clamp<int32_t>(mods().m_vdec_info.m_chn_num, 0, ZQ_BOX_VDEC_THREAD_MAX); }

// The mosaic size is the encoder's picture.
void mosaic_size(uint32_t *width, uint32_t *height) {
    const kr_venc_chn_attr_t &a = mods().m_venc_info.m_chn_info[0].m_VencChnAttr;
    *width = a.u32PicWidth;
    *height = a.u32PicHeight;
}

// ---- init steps (context: the pipeline record) ----

// Neither module may be released unless it came up.
int32_t make_modules(void *) {
    int32_t ret = KR_VDEC_Module_Init();
    if (ret != 0) {
        ZQ_LOGE("KR_VDEC_Module_Init failed, %d", ret);
        return ret;
    }
    ret = KR_VENC_Module_Init();
    if (ret != 0) {
        ZQ_LOGE("KR_VENC_Module_Init failed, %d", ret);
        KR_VDEC_Module_Uninit();
    }
    return ret;
}

int32_t undo_modules(void *, int32_t) {
    KR_VDEC_Module_Uninit();
    return KR_VENC_Module_Uninit();
}

int32_t make_vdec(void *ctx) {
    zq_modules_info_t *m = static_cast<zq_modules_info_t *>(ctx);
    return m->m_vdec_enable ? zq_vdec_init_wrap(&m->m_vdec_info) : ZQ_SOLUTION_SKIPPED;
}

int32_t undo_vdec(void *ctx, int32_t) {
    zq_modules_info_t *m = static_cast<zq_modules_info_t *>(ctx);
    return m->m_vdec_enable ? zq_vdec_uninit_wrap(&m->m_vdec_info) : 0;
}

int32_t make_vps(void *ctx) {
    if (!static_cast<zq_modules_info_t *>(ctx)->m_vps_enable) return ZQ_SOLUTION_SKIPPED;
    KR_SYS_SetVINVPSMode(0, 3);
    return zq_solution_make_vps(ctx);
}

int32_t make_dlu(void *ctx) {
    zq_modules_info_t *m = static_cast<zq_modules_info_t *>(ctx);
    if (m->m_dlu_enable) ZQ_LOGI("DEBUG!");
    return zq_solution_make_dlu(m, zq_dlu_predict_general_result_handle, nullptr);
}

// The display, decoder and encoder undos also clear a half-made step of theirs.
const zq_solution_step_t kBoxSteps[] = {
    {make_modules,          undo_modules,          nullptr,                        nullptr,                   0},
    {zq_solution_make_vp,   zq_solution_undo_vp,   "kr_vp_init failed, ret: %d",   "zq_vp_init ok!",          0},
    {zq_solution_make_vot,  zq_solution_undo_vot,  "zq_vot_init failed, %d",       "zq_vot_init ok!",         1},
    {make_vdec,             undo_vdec,             "zq_vdec_init_wrap failed, %d", "zq_vdec_init_wrap ok!",   1},
    {zq_solution_make_venc, zq_solution_undo_venc, "zq_venc_init_wrap failed, %d", "zq_venc_init_wrap ok!",   1},
    {make_vps,              zq_solution_undo_vps,  "zq_vps_init_wrap failed, %d",  "zq_vps_init_wrap ok!",    0},
    {make_dlu,              zq_solution_undo_dlu,  "zq_dlu_predict_init failed",   "zq_dlu_predict_init ok!", 0},
};
constexpr int32_t kBoxStepCount = int32_t(sizeof(kBoxSteps) / sizeof(kBoxSteps[0]));

const zq_solution_params_t kBoxParams = {"zq_box_param_get", ZQ_SOLUTION_SAY_LOG, 1, nullptr, 0};

// Nothing is copied: the image borrows the caller's planes, which must outlive its use. A
// 1920x1080 picture with stride 1920 gets plane sizes 2073600 and 1036800. Width, height and
// stride are stored in 16 bits, so each must stay below 65536.
kr_image_buf_t nv12_image(uint8_t *luma, uint8_t *chroma, uint64_t phy_luma, uint64_t phy_chroma, uint32_t width,
                          uint32_t height, uint32_t stride, uint64_t pts) {
    kr_image_buf_t image;
    memset(&image, 0, sizeof(image));
    image.img_format = KR_IMG_FORMAT_YUV;
    image.plane_count = 2;
    image.size[0] = stride * height;
    image.size[1] = stride * height / 2;
    image.pts = pts;
    image.addr.width = uint16_t(width);
    image.addr.height = uint16_t(height);
    image.addr.stride = uint16_t(stride);
    image.addr.vir_addr[0] = luma;
    image.addr.vir_addr[1] = chroma;
    image.addr.phy_addr[0] = phy_luma;
    image.addr.phy_addr[1] = phy_chroma;
    return image;
}

// Shows an NV12 picture whose stride is its width.
int32_t show(const kr_image_addr_t &addr, uint32_t size) {
    kr_vot_frame_t frame = {addr.vir_addr[0], addr.vir_addr[1], size, 0};
    return zq_vot_sendframe(&frame);
}

// Encoder channel 0's next packet into its ring.
void drain_encoder() {
    kr_venc_stream_t packet;
    memset(&packet, 0, sizeof(packet));
    if (KR_VENC_GetStream(0, &packet, kFrameWaitMs) < 0) {
        printf("KR_VENC_GetStream error!!!\n");
        return;
    }
    kr_venc_chn_attr_t attr;
    if (zq_venc_get_chn_attr(0, &attr) == 0) zq_box_push_stream(0, &attr, &packet);
    // Released either way: a packet kept past this point would stall the encoder for good.
    KR_VENC_ReleaseStream(0, &packet);
}

int32_t send_stream(uint32_t chn, const zq_vp_info_t &buf, int32_t block, uint32_t size, uint64_t pts,
                    int32_t timeout_ms) {
    kr_vdec_stream_t stream;
    memset(&stream, 0, sizeof(stream));
    // A negative block marks the end of the stream: block -1 has no addresses of its own, so those
    // of block 0 are filled in while block_index stays -1.
    const int32_t b = block < 0 ? 0 : block;
    stream.vir_addr = static_cast<uint8_t *>(buf.vaddr[b]);
    stream.phy_addr = buf.paddr[b];
    stream.size = size;
    stream.pts = pts;
    stream.block_index = block;
    stream.flags = 0;
    return KR_VDEC_SendStream(chn, &stream, timeout_ms);
}

// Packets go out on a 30 Hz schedule of the monotonic clock. A plain 33 ms
// sleep after each read and send made about 28 a second; a feeder that fell
// behind by more than a period starts a new schedule instead of bursting.
class FramePacer {
public:
    void wait() {
        const int64_t now_us = mono_clock_us();
        if (next_us_ == 0 || now_us - next_us_ > kPeriodUs) next_us_ = now_us;
        next_us_ += kPeriodUs;
        const int64_t left_us = next_us_ - mono_clock_us();
        if (left_us > 0) usleep(useconds_t(left_us));
    }
    // When the packet just paced was due, on the 30 Hz schedule.
    int64_t due_us() const { return next_us_; }

private:
    static constexpr int64_t kPeriodUs = 1000000 / 30;
    int64_t next_us_ = 0;
};

// Loops the file without a gap: at its end the open input is rewound and the
// next packet goes out in the slot the end took, so the decoder never runs
// dry and is never drained. Only an input that cannot seek is reopened, its
// sequence header first, sent without a slot of its own.
void *vdec_send_thread(void *arg) {
    mThread_t *thread = static_cast<mThread_t *>(arg);
    mThreadSetName(thread, "vdec_send_thread");
    zq_vdec_chn_info_t *chn = static_cast<zq_vdec_chn_info_t *>(thread->user);
    ZQ_LOGI("vdec m_stream_src: %s", chn->m_stream_src);

    AVFormatContext *format_ctx = nullptr;
    AVPacket *packet = av_packet_alloc();
    int32_t last_block = -1;
    kr_vdec_chn_status_t status;
    FramePacer pacer;
    bool played = false;
    bool retrying = false;
    bool pace = true;
    if (!packet) ZQ_LOGE("vdec chn%d: no memory for a packet", chn->m_vdec_chn_id);
    while (packet && zq_solution_running(thread)) {
        if (!format_ctx) {
            chn->m_need_seq_header = 1;
            const int32_t ret = AV_open_stream_file(chn->m_stream_src, &format_ctx, packet);
            chn->m_stream_index = ret;
            if (ret < 0) {
                if (!retrying) printf("AV_open_stream_file failed, ret = %d\n", ret);
                // A file that is there (or played a moment ago) but cannot be
                // opened: descriptors or memory are short. The feeder waits
                // and tries again instead of ending for good.
                struct stat file;
                if (!played && stat(chn->m_stream_src, &file) != 0) break;
                retrying = true;
                zq_solution_pause(thread, 1000);
                continue;
            }
            if (retrying) ZQ_LOGI("vdec chn%d: %s open again", chn->m_vdec_chn_id, chn->m_stream_src);
            retrying = false;
            played = true;
        }
        memset(&status, 0, sizeof(status));
        KR_VDEC_QueryStatus(chn->m_vdec_chn_id, &status);
        if (status.u32HeldBlocks >= uint32_t(chn->m_stream_buf.count)) {
            ZQ_LOGE("vdec_chn_info->m_vdec_chn_id: %d continue", chn->m_vdec_chn_id);
            usleep(10 * 1000);
            continue;
        }
        if (pace) pacer.wait();
        const bool header_due = chn->m_need_seq_header == 1;
        const int32_t i = AV_read_frame(format_ctx, packet, chn, &chn->m_stream_buf);
        if (i == -1) {
            ZQ_LOGD("AV_read_frame eos");
            if (AV_rewind_stream_file(format_ctx, packet, chn->m_stream_index) != 0) avformat_close_input(&format_ctx);
            pace = false;
            continue;
        }
        // A header leaves its packet for the next read: both go in one slot.
        pace = !(header_due && chn->m_need_seq_header == 0 && packet->size > 0);
        last_block = i;
        // Stamped when it was due, in microseconds: the decoded picture, the
        // encoded one and its RTSP players keep this time line.
        const int32_t ret = send_stream(chn->m_vdec_chn_id, chn->m_stream_buf, i, uint32_t(chn->m_frame_size),
                                        uint64_t(pacer.due_us()), 200);
        if (ret != 0) ZQ_LOGI("KR_VDEC_SendStream chn%d error, ret: %d", chn->m_vdec_chn_id, ret);
    }

    const int32_t ret =
        send_stream(chn->m_vdec_chn_id, chn->m_stream_buf, last_block, 0, uint64_t(chn->m_frame_count), 200);
    if (ret != 0) ZQ_LOGI("KR_VDEC_SendStream chn%d failed, ret: %d", chn->m_vdec_chn_id, ret);
    if (format_ctx) avformat_close_input(&format_ctx);
    av_packet_free(&packet);
    mThreadFinish(thread);
    return nullptr;
}

void *stream_output_1to1_thread(void *arg) {
    mThread_t *thread = static_cast<mThread_t *>(arg);
    mThreadSetName(thread, "stream_output_1to1_thread");
    zq_box_t *box = static_cast<zq_box_t *>(thread->user);
    kr_image_buf_t frame;
    FetchFailures failures;
    while (zq_solution_running(thread)) {
        memset(&frame, 0, sizeof(frame));
        if (KR_VDEC_GetFrame(0, &frame, kFrameWaitMs) != 0) {
            if (failures.failed(thread)) ZQ_LOGE("KR_VDEC_GetFrame error!!!");
            continue;
        }
        failures.succeeded();
        zq_dlu_input_feed(box->modules->m_dlu_handle, &frame.addr);
        show(frame.addr, kVotFrameSize);
        const int32_t sent = KR_VENC_SendFrame(0, &frame, kFrameWaitMs);
        if (sent < 0) printf("KR_VENC_SendFrame error!!!\n");
        KR_VDEC_ReleaseFrame(0, &frame);
        if (sent < 0) continue;
        drain_encoder();
    }
    mThreadFinish(thread);
    return nullptr;
}

// One decoded picture of channel i into quadrant i of the mosaic. On ZQB it is
// scaled to the tile size by the VPS first.
void mix_one(uint32_t i, kr_image_buf_t *frame, const box_picture_t &pic, uint32_t w, uint32_t h, bool zqb) {
    // On ZQB the 1920x1088 picture has to shrink to 960x540 to fit a tile; otherwise the mosaic is
    // 3840x2160 and takes it at full size, less the last 8 rows.
    if (zqb) {
        const uint32_t grp = mods().m_vps_info[0].m_vps_grp_id;
        zq_vps_input(grp, frame);
        kr_image_buf_t tile;
        memset(&tile, 0, sizeof(tile));
        const int32_t ret = KR_VPS_GetChnFrame(grp, kVpsOutChn, &tile, kFrameWaitMs);
        // Without a scaled tile the quadrant keeps what the reused picture held before, either
        // black or an older image.
        if (ret == 0) {
            memcpy_4in1(pic.luma, pic.chroma, w, h, &tile, i);
            KR_VPS_ReleaseChnFrame(grp, kVpsOutChn, &tile);
        } else {
            printf("KR_VPS_GetChnFrame error %d!!!\n", ret);
        }
    } else {
        memcpy_4in1(pic.luma, pic.chroma, w, h, frame, i);
    }
    KR_VDEC_ReleaseFrame(i, frame);
}

void *yuv_4in1_mix_thread(void *arg) {
    mThread_t *thread = static_cast<mThread_t *>(arg);
    mThreadSetName(thread, "yuv_4in1_mix_thread");
    zq_box_t *box = static_cast<zq_box_t *>(thread->user);
    uint32_t w = 0, h = 0;
    mosaic_size(&w, &h);
    const bool zqb = is_zqb();

    memset(&s_mix_blocks, 0, sizeof(s_mix_blocks));
    s_mix_blocks.count = ZQ_BOX_MIX_PICTURES;
    s_mix_blocks.size = w * h * 3 / 2;
    bool ready = zq_vp_alloc(&s_mix_blocks) == 0;
    if (!ready) ZQ_LOGE("mosaic pictures of %ux%u cannot be allocated", w, h);
    for (int32_t k = 0; ready && k < ZQ_BOX_MIX_PICTURES; ++k) {
        uint8_t *base = static_cast<uint8_t *>(s_mix_blocks.vaddr[k]);
        s_pictures[k] = {base, base + size_t(w) * h, s_mix_blocks.paddr[k], s_mix_blocks.paddr[k] + uint64_t(w) * h};
        // Black until each quadrant has its first picture.
        memset(base, 16, size_t(w) * h);
        memset(base + size_t(w) * h, 128, size_t(w) * h / 2);
        mQueueEnqueueEx(&box->free_queue, &s_pictures[k]);
    }

    kr_image_buf_t frame;
    FetchFailures failures;
    while (ready && zq_solution_running(thread)) {
        void *item = nullptr;
        if (mQueueDequeueTimed(&box->free_queue, kQueueWaitMs, &item) != 0) continue;
        box_picture_t *pic = static_cast<box_picture_t *>(item);
        for (uint32_t i = 0; i < 4 && zq_solution_running(thread);) {
            memset(&frame, 0, sizeof(frame));
            if (KR_VDEC_GetFrame(i, &frame, kMixGetFrameMs) != 0) {
                if (failures.failed(thread)) ZQ_LOGE("KR_VDEC_GetFrame error!!!\n");
                i = 0;
                continue;
            }
            failures.succeeded();
            mix_one(i, &frame, *pic, w, h, zqb);
            ++i;
        }
        // With the queue full the picture is dropped: it goes straight back.
        if (!zq_solution_running(thread) || mQueueEnqueueEx(&box->mix_queue, pic) != 0)
            mQueueEnqueueEx(&box->free_queue, pic);
    }

    zq_vp_free(&s_mix_blocks);
    memset(s_pictures, 0, sizeof(s_pictures));
    mThreadFinish(thread);
    return nullptr;
}

// ZQA: the 3840x2160 mosaic is scaled to 1920x1080 for the network and the display.
void analyse_and_show_scaled(zq_box_t *box, const kr_image_buf_t &mosaic) {
    const uint32_t grp = box->modules->m_vps_info[0].m_vps_grp_id;
    int32_t ret = zq_vps_input(grp, &mosaic);
    if (ret != 0) {
        ZQ_LOGE("kr_vps_input failed, %d", ret);
        return;
    }
    kr_image_buf_t scaled;
    memset(&scaled, 0, sizeof(scaled));
    ret = KR_VPS_GetChnFrame(grp, kVpsOutChn, &scaled, kFrameWaitMs);
    if (ret != 0) {
        ZQ_LOGE("KR_VPS_GetChnFrame error %d!!!", ret);
        return;
    }
    zq_dlu_input_feed(box->modules->m_dlu_handle, &scaled.addr);
    ret = show(scaled.addr, uint32_t(scaled.addr.width) * scaled.addr.height * 3 / 2);
    if (ret != 0) ZQ_LOGE("zq_vot_sendframe error %d!!!", ret);
    KR_VPS_ReleaseChnFrame(grp, kVpsOutChn, &scaled);
}

void *stream_output_4in1_thread(void *arg) {
    mThread_t *thread = static_cast<mThread_t *>(arg);
    mThreadSetName(thread, "stream_output_4in1_thread");
    zq_box_t *box = static_cast<zq_box_t *>(thread->user);
    uint32_t w = 0, h = 0;
    mosaic_size(&w, &h);
    const bool zqb = is_zqb();
    while (zq_solution_running(thread)) {
        void *item = nullptr;
        if (mQueueDequeueTimed(&box->mix_queue, kQueueWaitMs, &item) != 0) continue;
        const box_picture_t *pic = static_cast<const box_picture_t *>(item);
        // Stamped with the time the picture is taken for encoding, in microseconds:
        // the time line its players follow.
        const kr_image_buf_t mosaic = nv12_image(pic->luma, pic->chroma, pic->phy_luma, pic->phy_chroma, w, h, w,
                                                 uint64_t(mono_clock_us()));
        if (KR_VENC_SendFrame(0, &mosaic, kFrameWaitMs) < 0) {
            ZQ_LOGE("KR_VENC_SendFrame error!!!");
        } else {
            if (zqb) {
                zq_dlu_input_feed(box->modules->m_dlu_handle, &mosaic.addr);
                const int32_t ret = show(mosaic.addr, w * h * 3 / 2);
                if (ret != 0) ZQ_LOGE("zq_vot_sendframe error %d!!!", ret);
            } else {
                analyse_and_show_scaled(box, mosaic);
            }
            drain_encoder();
        }
        mQueueEnqueueEx(&box->free_queue, item);
    }
    mThreadFinish(thread);
    return nullptr;
}

}  // namespace

extern "C" {

void memcpy_4in1(uint8_t *dst_luma, uint8_t *dst_chroma, uint32_t width, uint32_t height, const kr_image_buf_t *src,
                 uint32_t quadrant) {
    if (!dst_luma || !dst_chroma || !src || quadrant > 3) return;
    const uint8_t *src_luma = src->addr.vir_addr[0];
    const uint8_t *src_chroma = src->addr.vir_addr[1];
    if (!src_luma || !src_chroma) return;
    const uint32_t s = src->addr.stride ? src->addr.stride : src->addr.width;
    const uint32_t qw = (width / 2) & ~1u, qh = (height / 2) & ~1u;
    // A tile larger than its quadrant (1920x1088 into 1920x1080) is cut at
    // the quadrant's edge, so no write reaches a neighbour or past the picture.
    const uint32_t cols = std::min<uint32_t>(src->addr.width, std::min(qw, s));
    const uint32_t rows = std::min<uint32_t>(src->addr.height, qh);
    const size_t col0 = (quadrant & 1) ? qw : 0;
    const size_t row0 = (quadrant & 2) ? qh : 0;
    for (uint32_t r = 0; r < rows; ++r) memcpy(dst_luma + (row0 + r) * width + col0, src_luma + size_t(r) * s, cols);
    for (uint32_t r = 0; r < rows / 2; ++r)
        memcpy(dst_chroma + (row0 / 2 + r) * width + col0, src_chroma + size_t(r) * s, cols);
}

int32_t zq_box_init_param(void) {
    zq_modules_info_t &m = mods();
    memset(&m, 0, sizeof(m));
    m.m_enable = 1;
    const box_solution_cfg_t &cfg = g_zq_config.box_solution;
    const uint32_t bitrate = uint32_t(cfg.venc_bitrate);
    int32_t ret = 0;
    if (cfg.box_chns == 1) {
        m.m_venc_enable = 1;
        m.m_venc_info.m_chn_num = 1;
        ret |= venc_chn_param_init(&m.m_venc_info.m_chn_info[0], 0, 1920, 1080, 30, bitrate);
        m.m_vdec_enable = 1;
        m.m_vdec_info.m_chn_num = 1;
        ret |= vdec_chn_param_init(&m.m_vdec_info.m_vdec_chn_info[0], 0, 1920, 1088, ZQ_BOX_STREAM_FILE);
        m.m_vot_enable = 1;
        ret |= vot_param_init(&m.m_vot_info, 0);
    } else if (cfg.box_chns == 4) {
        const bool zqb = is_zqb();
        m.m_venc_enable = 1;
        m.m_venc_info.m_chn_num = 1;
        ret |= venc_chn_param_init(&m.m_venc_info.m_chn_info[0], 0, zqb ? 1920 : 3840, zqb ? 1080 : 2160, 30, bitrate);
        m.m_vdec_enable = 1;
        m.m_vdec_info.m_chn_num = 4;
        for (uint32_t i = 0; i < 4; ++i)
            ret |= vdec_chn_param_init(&m.m_vdec_info.m_vdec_chn_info[i], i, 1920, 1088, ZQ_BOX_STREAM_FILE);
        m.m_vot_enable = 1;
        ret |= vot_param_init(&m.m_vot_info, 0);
        m.m_vps_enable = 1;
        m.m_vps_grp_num = 1;
        zq_vps_info_t &vps = m.m_vps_info[0];
        ret |= vps_grp_param_init(&vps, zqb ? 1920 : 3840, zqb ? 1080 : 2160);
        vps.m_chn_num = 1;
        ret |= vps_chn_param_init(&vps.m_chn_info[0], kVpsOutChn, zqb ? 960 : 1920, zqb ? 540 : 1080, 30);
    } else {
        ZQ_LOGE("%d-channel is not supported!", cfg.box_chns);
        return ZQ_SOLUTION_ERR;
    }
    if (cfg.alog_id != 0) {
        m.m_dlu_enable = 1;
        m.m_alog_id = cfg.alog_id;
    }
    return ret;
}

int32_t zq_box_init(void) {
    memset(static_cast<void *>(&g_zq_box), 0, sizeof(g_zq_box));
    g_zq_box.modules = &g_zq_modules_info;
    return zq_solution_steps_make(__func__, kBoxSteps, kBoxStepCount, &mods()) == 0 ? ZQ_SOLUTION_OK : ZQ_SOLUTION_ERR;
}

int32_t zq_box_uninit(void) {
    zq_solution_steps_undo(kBoxSteps, kBoxStepCount, &mods(), 0);
    // Only ring 0 is written by the box itself; any other would be lost here.
    zq_solution_rings_close(g_zq_box.shm_streams, ZQ_BOX_SHM_STREAM_MAX);
    print_debug_infos();
    return ZQ_SOLUTION_OK;
}

int32_t zq_box_start(void) {
    zq_modules_info_t &m = mods();
    if (zq_solution_vps_start(&m) != 0) return ZQ_BOX_ERR_VPS_START;
    if (zq_solution_vps_groups(&m) > 0) ZQ_LOGI("zq_vps_start ok!");
    if (m.m_vdec_enable) {
        for (int32_t i = 0; i < vdec_chn_count(); ++i) {
            zq_vdec_chn_info_t *chn = &m.m_vdec_info.m_vdec_chn_info[i];
            const int32_t ret = zq_vdec_start(chn->m_vdec_chn_id);
            if (ret != 0) {
                ZQ_LOGE("zq_vdec_start failed, %d", ret);
                return ZQ_BOX_ERR_VDEC_START;
            }
            ZQ_LOGI("m_vdec_chn_info: %p", static_cast<void *>(chn));
            // A thread that cannot be made (memory, the thread limit) fails the start; stop ends the rest.
            if (zq_solution_thread_start(&g_zq_box.vdec_threads[i], vdec_send_thread, chn, "vdec_send") != 0)
                return ZQ_BOX_ERR_VDEC_START;
        }
    }
    if (zq_solution_venc_start(&m) != 0) return ZQ_BOX_ERR_VENC_START;
    if (g_zq_config.box_solution.box_chns == 1) {
        if (zq_solution_thread_start(&g_zq_box.output_thread, stream_output_1to1_thread, &g_zq_box, "output") != 0)
            return ZQ_BOX_ERR_VENC_START;
    } else if (g_zq_config.box_solution.box_chns == 4) {
        mQueueCreate(&g_zq_box.mix_queue, ZQ_BOX_MIX_QUEUE_SIZE);
        mQueueCreate(&g_zq_box.free_queue, ZQ_BOX_MIX_PICTURES);
        if (zq_solution_thread_start(&g_zq_box.mix_thread, yuv_4in1_mix_thread, &g_zq_box, "mix") != 0)
            return ZQ_BOX_ERR_VENC_START;
        usleep(1000);
        if (zq_solution_thread_start(&g_zq_box.output_thread, stream_output_4in1_thread, &g_zq_box, "output") != 0)
            return ZQ_BOX_ERR_VENC_START;
        const kr_venc_chn_attr_t &a = m.m_venc_info.m_chn_info[0].m_VencChnAttr;
        zq_dlu_predict_set_ori_hw(m.m_dlu_handle, int32_t(a.u32PicWidth), int32_t(a.u32PicHeight));
    }
    if (m.m_dlu_enable) {
        zq_dlu_predict_start(m.m_dlu_handle);
        ZQ_LOGI("zq_dlu_predict_start ok!");
    }
    print_debug_infos();
    return ZQ_SOLUTION_OK;
}

int32_t zq_box_stop(void) {
    zq_modules_info_t &m = mods();
    zq_dlu_predict_stop(m.m_dlu_handle);
    if (m.m_venc_enable) mThreadStop(&g_zq_box.output_thread);
    if (g_zq_box.mix_queue.created) {
        mThreadStop(&g_zq_box.mix_thread);
        mQueueDestroy(&g_zq_box.mix_queue);
        mQueueDestroy(&g_zq_box.free_queue);
    }
    for (int32_t i = 0; i < ZQ_BOX_VDEC_THREAD_MAX; ++i) mThreadStop(&g_zq_box.vdec_threads[i]);
    // A channel that refuses to stop does not keep the others running: they
    // could not be destroyed by uninit otherwise.
    int32_t result = ZQ_SOLUTION_OK;
    if (zq_solution_venc_stop(&m, 0) != 0) result = ZQ_BOX_ERR_STOP;
    if (m.m_vdec_enable) {
        for (int32_t i = 0; i < vdec_chn_count(); ++i) {
            const int32_t ret = zq_vdec_stop(m.m_vdec_info.m_vdec_chn_info[i].m_vdec_chn_id);
            if (ret != 0) {
                ZQ_LOGE("zq_vdec_stop failed, %d", ret);
                result = ZQ_BOX_ERR_STOP;
            }
        }
    }
    zq_solution_vps_stop(&m);
    return result;
}

int32_t zq_box_param_set(camera_param_id id, const void *buffer, uint32_t length) {
    // A player's key-frame request reaches the encoder (the USB camera only accepts it).
    if (id == CAMERA_PARAM_REQUEST_IDR) return zq_venc_request_idr(uint32_t(zq_venc_idr_request_chn(buffer, length)));
    return zq_solution_param_set(id, buffer, length);
}

int32_t zq_box_param_get(camera_param_id id, void *buffer, uint32_t *length) {
    return zq_solution_param_get(&kBoxParams, id, buffer, length);
}

int32_t zq_box_push_stream(uint32_t index, const kr_venc_chn_attr_t *attr, const kr_venc_stream_t *packet) {
    return zq_solution_ring_write(g_zq_box.shm_streams, ZQ_BOX_SHM_STREAM_MAX, index, attr, packet);
}

}  // extern "C"
