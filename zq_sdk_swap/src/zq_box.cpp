/*
 * Runs a video pipeline on several threads: a feeder per decoder channel loops over a stream file,
 * and an output thread passes pictures to the display, to zq_dlu_input_feed and to the encoder,
 * whose packets end in a ring. With one channel the decoder's picture is passed on directly; with
 * four, a further thread builds a 2x2 mosaic and trades a fixed set of pictures with the output
 * thread through two queues. The settings in g_zq_modules_info decide which parts are brought up.
 * The calls belong in the order zq_box_init_param, zq_box_init, zq_box_start, zq_box_stop,
 * zq_box_uninit.
 */
#include "zq_box.h"

#include <stdio.h>
#include <string.h>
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
#include "zq_vp.h"

zq_box_t g_zq_box;

namespace {

// Kept apart from g_zq_box because zq_box_init clears that one, while the settings made earlier by
// zq_box_init_param have to survive.
zq_modules_info_t g_zq_modules_info;

// The same number is configured in zq_box_init_param and read by mix_one and
// analyse_and_show_scaled; all three must agree.
constexpr uint32_t kVpsOutChn = 2;
constexpr uint32_t kVotFrameSize = 1920 * 1080 * 3 / 2;
// These waits also bound how long a thread goes without looking at its run flag, so raising them
// can make zq_box_stop slower.
constexpr int32_t kFrameWaitMs = 2000;
constexpr int32_t kMixGetFrameMs = 1000;
constexpr int32_t kQueueWaitMs = 100;

// How far init got; the teardown undoes these steps, newest first. The
// display, decoder and encoder teardowns also undo a half-made step of theirs.
enum init_step_t {
    // box_teardown compares these values with >=, so their order must stay the order in which
    // zq_box_init brings the parts up.
    STEP_NONE = 0,
    STEP_MODULES,
    STEP_VP,
    STEP_VOT,
    STEP_VDEC,
    STEP_VENC,
    STEP_VPS,
    STEP_DLU,
};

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

int32_t running(mThread_t *thread) { return thread->run.load(); }

void sleep_ms(uint32_t ms) { usleep(ms * 1000); }

zq_modules_info_t &mods() { return g_zq_modules_info; }

// A drained decoder refuses at once until the reopened file's first block
// arrives; without a pause the taker would spin and flood the log meanwhile.
void eos_backoff() { sleep_ms(10); }

// Bounds the loops over m_vps_info: 0 with the VPS off makes them do nothing, and the clamp keeps
// a negative or oversized setting from indexing outside the array.
int32_t vps_grp_count() {
    const zq_modules_info_t &m = mods();
    if (!m.m_vps_enable) return 0;
    return std::clamp<int32_t>(m.m_vps_grp_num, 0, ZQ_MODULES_VPS_GRP_MAX);
}

int32_t vdec_chn_count() {
    return std::clamp<int32_t>(mods().m_vdec_info.m_chn_num, 0, ZQ_BOX_VDEC_THREAD_MAX);
}

int32_t venc_chn_count() {
    return std::clamp<int32_t>(mods().m_venc_info.m_chn_num, 0, ZQ_VENC_CHN_INFO_MAX);
}

// The mosaic size is the encoder's picture.
void mosaic_size(uint32_t *width, uint32_t *height) {
    const kr_venc_chn_attr_t &a = mods().m_venc_info.m_chn_info[0].m_VencChnAttr;
    *width = a.u32PicWidth;
    *height = a.u32PicHeight;
}

// Undoes init up to (and including) step `reached`, newest first; vps_groups
// is how many VPS groups exist.
void box_teardown(int32_t reached, int32_t vps_groups) {
    zq_modules_info_t &m = mods();
    // The callback is taken off before the handle is released, and clearing the handle keeps a
    // second teardown from releasing it again.
    if (reached >= STEP_DLU && m.m_dlu_enable && m.m_dlu_handle) {
        zq_dlu_predict_callback_unregister(m.m_dlu_handle);
        zq_dlu_predict_unint(m.m_dlu_handle);
        m.m_dlu_handle = nullptr;
    }
    // Counts down over the groups that came up: when the second group fails in zq_box_init,
    // vps_groups is 1 and only group 0 is undone.
    if (reached >= STEP_VPS && m.m_vps_enable)
        for (int32_t i = vps_groups - 1; i >= 0; --i) zq_vps_uninit_wrap(&m.m_vps_info[i]);
    if (reached >= STEP_VENC && m.m_venc_enable) zq_venc_uninit_wrap(&m.m_venc_info);
    if (reached >= STEP_VDEC && m.m_vdec_enable) zq_vdec_uninit_wrap(&m.m_vdec_info);
    if (reached >= STEP_VOT && m.m_vot_enable) zq_vot_deinit();
    if (reached >= STEP_VP) zq_vp_deinit();
    if (reached >= STEP_MODULES) {
        KR_VDEC_Module_Uninit();
        KR_VENC_Module_Uninit();
    }
}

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
        // Example with next_us_ at 1000000 and a period of 33333: at 1010000 the target becomes
        // 1033333 and the wait is 23333; at 1040000 the lag exceeds a period, so the target
        // becomes 1073333. The 0 marks the first call, which also waits one period.
        if (next_us_ == 0 || now_us - next_us_ > kPeriodUs) next_us_ = now_us;
        next_us_ += kPeriodUs;
        const int64_t left_us = next_us_ - mono_clock_us();
        if (left_us > 0) usleep(useconds_t(left_us));
    }

private:
    static constexpr int64_t kPeriodUs = 1000000 / 30;
    int64_t next_us_ = 0;
};

// Plays its file in an endless loop: the outer loop opens it, the inner one sends its packets, and
// the end of the file leads back to the opening. Only a failed opening, a failed packet allocation
// or a stop request ends the thread.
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
    while (packet && running(thread) == 1) {
        chn->m_need_seq_header = 1;
        int32_t ret = AV_open_stream_file(chn->m_stream_src, &format_ctx, packet);
        chn->m_stream_index = ret;
        if (ret < 0) {
            printf("AV_open_stream_file failed, ret = %d\n", ret);
            break;
        }
        if (running(thread) != 1) break;

        bool eos = false;
        while (running(thread) == 1) {
            memset(&status, 0, sizeof(status));
            KR_VDEC_QueryStatus(chn->m_vdec_chn_id, &status);
            // With every block of the buffer still held by the decoder there is none to read the
            // next packet into, so the feeder waits 10 ms and asks again.
            if (status.u32HeldBlocks >= uint32_t(chn->m_stream_buf.count)) {
                ZQ_LOGE("vdec_chn_info->m_vdec_chn_id: %d continue", chn->m_vdec_chn_id);
                sleep_ms(10);
                continue;
            }
            pacer.wait();
            const int32_t i = AV_read_frame(format_ctx, packet, chn, &chn->m_stream_buf);
            if (i == -1) {
                eos = true;
                break;
            }
            last_block = i;
            ret = send_stream(chn->m_vdec_chn_id, chn->m_stream_buf, i, uint32_t(chn->m_frame_size),
                              uint64_t(chn->m_frame_count), 200);
            if (ret != 0) ZQ_LOGI("KR_VDEC_SendStream chn%d error, ret: %d", chn->m_vdec_chn_id, ret);
        }
        if (!eos) break;

        ZQ_LOGI("AV_read_frame eos");
        // Block -1 with size 0 tells the decoder that this pass has ended, before the file is
        // opened again.
        ret = send_stream(chn->m_vdec_chn_id, chn->m_stream_buf, -1, 0, uint64_t(chn->m_frame_count), 200);
        if (ret != 0) ZQ_LOGE("KR_VDEC_SendStream chn%d failed, ret: %d", chn->m_vdec_chn_id, ret);
        avformat_close_input(&format_ctx);
    }

    int32_t ret = send_stream(chn->m_vdec_chn_id, chn->m_stream_buf, last_block, 0,
                              uint64_t(chn->m_frame_count), 200);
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
    while (running(thread) == 1) {
        memset(&frame, 0, sizeof(frame));
        if (KR_VDEC_GetFrame(0, &frame, kFrameWaitMs) != 0) {
            ZQ_LOGE("KR_VDEC_GetFrame error!!!");
            eos_backoff();
            continue;
        }
        // The picture still belongs to the decoder: it must not be released until
        // zq_dlu_input_feed, the display and the encoder have been given it.
        zq_dlu_input_feed(box->modules->m_dlu_handle, &frame.addr);
        show(frame.addr, kVotFrameSize);
        const int32_t sent = KR_VENC_SendFrame(0, &frame, kFrameWaitMs);
        if (sent < 0) printf("KR_VENC_SendFrame error!!!\n");
        // Given back even if the encoder refused it, or the decoder would run out of pictures.
        KR_VDEC_ReleaseFrame(0, &frame);
        // A refused picture brings no packet, so drain_encoder could wait its full two seconds for
        // nothing.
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
    // If this fails the loop below is skipped and nothing enters free_queue; the output thread
    // then merely keeps timing out on mix_queue until it is stopped.
    bool ready = zq_vp_alloc(&s_mix_blocks) == 0;
    if (!ready) ZQ_LOGE("mosaic pictures of %ux%u cannot be allocated", w, h);
    for (int32_t k = 0; ready && k < ZQ_BOX_MIX_PICTURES; ++k) {
        uint8_t *base = static_cast<uint8_t *>(s_mix_blocks.vaddr[k]);
        // Chroma follows luma directly: at 1920x1080 it starts 2073600 bytes into the block, in
        // the virtual and the physical address alike.
        s_pictures[k] = {base, base + size_t(w) * h, s_mix_blocks.paddr[k], s_mix_blocks.paddr[k] + uint64_t(w) * h};
        // Black until each quadrant has its first picture.
        memset(base, 16, size_t(w) * h);
        memset(base + size_t(w) * h, 128, size_t(w) * h / 2);
        // Every picture starts out free, and from here on it is in one queue or held by one
        // thread.
        mQueueEnqueueEx(&box->free_queue, &s_pictures[k]);
    }

    kr_image_buf_t frame;
    while (ready && running(thread) == 1) {
        void *item = nullptr;
        if (mQueueDequeueTimed(&box->free_queue, kQueueWaitMs, &item) != 0) continue;
        box_picture_t *pic = static_cast<box_picture_t *>(item);
        // i advances only after a channel's picture was handled. A failed fetch goes back to
        // channel 0 on the same mosaic: if channel 2 fails, quadrants 0 and 1 are fetched and
        // overwritten again, so a mosaic goes to mix_queue only when four fetches in a row
        // succeeded.
        for (uint32_t i = 0; i < 4 && running(thread) == 1;) {
            memset(&frame, 0, sizeof(frame));
            if (KR_VDEC_GetFrame(i, &frame, kMixGetFrameMs) != 0) {
                ZQ_LOGE("KR_VDEC_GetFrame error!!!\n");
                eos_backoff();
                i = 0;
                continue;
            }
            mix_one(i, &frame, *pic, w, h, zqb);
            ++i;
        }
        // With the queue full the picture is dropped: it goes straight back.
        if (running(thread) != 1 || mQueueEnqueueEx(&box->mix_queue, pic) != 0)
            mQueueEnqueueEx(&box->free_queue, pic);
    }

    // The output thread must have ended by now, as it works on this memory; zq_box_stop keeps to
    // that order.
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
    // Serves as the encoder's time stamp: it counts mosaics taken from the queue, those the
    // encoder refused included, not time.
    uint64_t n = 0;
    while (running(thread) == 1) {
        void *item = nullptr;
        if (mQueueDequeueTimed(&box->mix_queue, kQueueWaitMs, &item) != 0) continue;
        const box_picture_t *pic = static_cast<const box_picture_t *>(item);
        const kr_image_buf_t mosaic = nv12_image(pic->luma, pic->chroma, pic->phy_luma, pic->phy_chroma, w, h, w, n);
        // The encoder comes first: a mosaic it refuses is neither fed to zq_dlu_input_feed nor
        // shown, and no packet is waited for.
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
        // Reached on both branches: a picture not handed back would shrink the pool for good, and
        // the mixing thread would at last find none free.
        mQueueEnqueueEx(&box->free_queue, item);
        n++;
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
    // Rounded down to even because NV12 stores chroma as byte pairs and halves the rows; an odd
    // column offset would swap the two components. 1920x1080 gives 960x540.
    const uint32_t qw = (width / 2) & ~1u, qh = (height / 2) & ~1u;
    // A tile larger than its quadrant (1920x1088 into 1920x1080) is cut at
    // the quadrant's edge, so no write reaches a neighbour or past the picture.
    const uint32_t cols = std::min<uint32_t>(src->addr.width, std::min(qw, s));
    const uint32_t rows = std::min<uint32_t>(src->addr.height, qh);
    // Bit 0 picks the right half and bit 1 the lower one: in 1920x1080, quadrant 2 starts at
    // column 0, row 540, and quadrant 3 at column 960, row 540.
    const size_t col0 = (quadrant & 1) ? qw : 0;
    const size_t row0 = (quadrant & 2) ? qh : 0;
    for (uint32_t r = 0; r < rows; ++r)
        memcpy(dst_luma + (row0 + r) * width + col0, src_luma + size_t(r) * s, cols);
    // Chroma has half the rows but as many bytes per row, so cols and col0 serve unchanged while
    // row 540 becomes 270.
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
        // On ZQB the mosaic is 1920x1080, otherwise 3840x2160. The encoder size set below is also
        // what mosaic_size reads, so it fixes the size of the mosaic pictures.
        const bool zqb = is_zqb();
        m.m_venc_enable = 1;
        m.m_venc_info.m_chn_num = 1;
        ret |= venc_chn_param_init(&m.m_venc_info.m_chn_info[0], 0, zqb ? 1920 : 3840, zqb ? 1080 : 2160, 30,
                                   bitrate);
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
        // The same output channel has two uses: on ZQB it shrinks each decoded picture to a
        // 960x540 tile, otherwise it shrinks the finished mosaic to 1920x1080.
        ret |= vps_chn_param_init(&vps.m_chn_info[0], kVpsOutChn, zqb ? 960 : 1920, zqb ? 540 : 1080, 30);
    } else {
        ZQ_LOGE("%d-channel is not supported!", cfg.box_chns);
        return -1;
    }
    if (cfg.alog_id != 0) {
        m.m_dlu_enable = 1;
        m.m_alog_id = cfg.alog_id;
    }
    return ret;
}

int32_t zq_box_init(void) {
    // Forgets the threads, queues and rings without releasing them, so this must not run between
    // zq_box_start and zq_box_uninit.
    memset(static_cast<void *>(&g_zq_box), 0, sizeof(g_zq_box));
    g_zq_box.modules = &g_zq_modules_info;
    zq_modules_info_t &m = mods();
    int32_t reached = STEP_NONE;
    int32_t vps_groups = 0;
    int32_t ret = 0;

    // Neither module may be released unless it came up; the other one is
    // undone here, as the teardown releases both.
    ret = KR_VDEC_Module_Init();
    if (ret != 0) {
        ZQ_LOGE("KR_VDEC_Module_Init failed, %d", ret);
        return -1;
    }
    ret = KR_VENC_Module_Init();
    if (ret != 0) {
        ZQ_LOGE("KR_VENC_Module_Init failed, %d", ret);
        KR_VDEC_Module_Uninit();
        return -1;
    }
    reached = STEP_MODULES;

    ret = zq_vp_init();
    if (ret != 0) {
        ZQ_LOGE("kr_vp_init failed, ret: %d", ret);
        goto fail;
    }
    ZQ_LOGI("zq_vp_init ok!");
    reached = STEP_VP;

    if (m.m_vot_enable) {
        reached = STEP_VOT;  // a half-made step is undone by its own teardown
        ret = zq_vot_init(&m.m_vot_info);
        if (ret != 0) {
            ZQ_LOGE("zq_vot_init failed, %d", ret);
            goto fail;
        }
        ZQ_LOGI("zq_vot_init ok!");
    }

    if (m.m_vdec_enable) {
        reached = STEP_VDEC;  // a half-made step is undone by its own teardown
        ret = zq_vdec_init_wrap(&m.m_vdec_info);
        if (ret != 0) {
            ZQ_LOGE("zq_vdec_init_wrap failed, %d", ret);
            goto fail;
        }
        ZQ_LOGI("zq_vdec_init_wrap ok!");
    }

    if (m.m_venc_enable) {
        reached = STEP_VENC;  // a half-made step is undone by its own teardown
        ret = zq_venc_init_wrap(&m.m_venc_info);
        if (ret != 0) {
            ZQ_LOGE("zq_venc_init_wrap failed, %d", ret);
            goto fail;
        }
        ZQ_LOGI("zq_venc_init_wrap ok!");
    }

    if (m.m_vps_enable) {
        KR_SYS_SetVINVPSMode(0, 3);
        reached = STEP_VPS;
        for (int32_t i = 0; i < vps_grp_count(); ++i) {
            ret = zq_vps_init_wrap(&m.m_vps_info[i]);
            if (ret != 0) {
                ZQ_LOGE("zq_vps_init_wrap failed, %d", ret);
                goto fail;
            }
            // Raised only after a group is up, so the group that failed is left out of the
            // teardown.
            vps_groups = i + 1;
        }
        ZQ_LOGI("zq_vps_init_wrap ok!");
    }
    // Set with the VPS off too, so that reached says the same for every configuration. It stops
    // here: a failed zq_dlu_sample_init returns null and leaves no handle to release.
    reached = STEP_VPS;

    if (m.m_dlu_enable) {
        ZQ_LOGI("DEBUG!");
        m.m_dlu_handle = zq_dlu_sample_init(m.m_alog_id);
        if (!m.m_dlu_handle) {
            ZQ_LOGE("zq_dlu_predict_init failed");
            goto fail;
        }
        zq_dlu_predict_callback_register(m.m_dlu_handle, zq_dlu_predict_general_result_handle, nullptr);
        ZQ_LOGI("zq_dlu_predict_init ok!");
    }
    return 0;

fail:
    box_teardown(reached, vps_groups);
    return -1;
}

int32_t zq_box_uninit(void) {
    // Asks for every step; parts that are off are skipped by their enable flags. The threads must
    // have been stopped before, as they use what is released here.
    box_teardown(STEP_DLU, vps_grp_count());
    // Only ring 0 is written by the box itself; any other would be lost here.
    for (shm_stream_t *&ring : g_zq_box.shm_streams) {
        if (ring) shm_stream_destory(ring);
        ring = nullptr;
    }
    print_debug_infos();
    return 0;
}

// Returns -3 for the VPS, -1 for a decoder and -2 for an encoder channel. It undoes nothing on
// failure, so groups, channels and feeder threads started earlier are still running when it
// returns.
int32_t zq_box_start(void) {
    zq_modules_info_t &m = mods();
    int32_t ret = 0;
    for (int32_t i = 0; i < vps_grp_count(); ++i) {
        ret = zq_vps_start(m.m_vps_info[i].m_vps_grp_id);
        if (ret != 0) {
            ZQ_LOGE("zq_vps_start failed, %d", ret);
            return -3;
        }
        ZQ_LOGI("zq_vps_start ok!");
    }
    if (m.m_vdec_enable) {
        for (int32_t i = 0; i < vdec_chn_count(); ++i) {
            zq_vdec_chn_info_t *chn = &m.m_vdec_info.m_vdec_chn_info[i];
            ret = zq_vdec_start(chn->m_vdec_chn_id);
            if (ret != 0) {
                ZQ_LOGE("zq_vdec_start failed, %d", ret);
                return -1;
            }
            ZQ_LOGI("m_vdec_chn_info: %p", static_cast<void *>(chn));
            g_zq_box.vdec_threads[i].user = chn;
            mThreadStart(vdec_send_thread, &g_zq_box.vdec_threads[i], 0);
        }
    }
    if (m.m_venc_enable) {
        for (int32_t i = 0; i < venc_chn_count(); ++i) {
            ret = zq_venc_start(m.m_venc_info.m_chn_info[i].m_venc_chn_id);
            if (ret != 0) {
                ZQ_LOGE("zq_venc_start failed, %d", ret);
                return -2;
            }
        }
    }
    if (g_zq_config.box_solution.box_chns == 1) {
        g_zq_box.output_thread.user = &g_zq_box;
        mThreadStart(stream_output_1to1_thread, &g_zq_box.output_thread, 0);
    } else if (g_zq_config.box_solution.box_chns == 4) {
        // Both queues must exist before either thread runs. free_queue has room for every picture,
        // so giving one back never finds it full.
        mQueueCreate(&g_zq_box.mix_queue, ZQ_BOX_MIX_QUEUE_SIZE);
        mQueueCreate(&g_zq_box.free_queue, ZQ_BOX_MIX_PICTURES);
        g_zq_box.mix_thread.user = &g_zq_box;
        mThreadStart(yuv_4in1_mix_thread, &g_zq_box.mix_thread, 0);
        sleep_ms(1);
        g_zq_box.output_thread.user = &g_zq_box;
        mThreadStart(stream_output_4in1_thread, &g_zq_box.output_thread, 0);
        const kr_venc_chn_attr_t &a = m.m_venc_info.m_chn_info[0].m_VencChnAttr;
        zq_dlu_predict_set_ori_hw(m.m_dlu_handle, int32_t(a.u32PicWidth), int32_t(a.u32PicHeight));
    }
    if (m.m_dlu_enable) {
        zq_dlu_predict_start(m.m_dlu_handle);
        ZQ_LOGI("zq_dlu_predict_start ok!");
    }
    print_debug_infos();
    return 0;
}

int32_t zq_box_stop(void) {
    zq_modules_info_t &m = mods();
    zq_dlu_predict_stop(m.m_dlu_handle);
    // Consumers go before producers: the output thread first, since the mixing thread frees the
    // pictures as it ends, and the feeders last, so that a thread waiting for a decoded picture
    // can still get one.
    if (m.m_venc_enable) mThreadStop(&g_zq_box.output_thread);
    // Only four-channel mode creates this queue, so it also tells whether there is a mixing
    // thread.
    if (g_zq_box.mix_queue.created) {
        mThreadStop(&g_zq_box.mix_thread);
        mQueueDestroy(&g_zq_box.mix_queue);
        mQueueDestroy(&g_zq_box.free_queue);
    }
    for (int32_t i = 0; i < ZQ_BOX_VDEC_THREAD_MAX; ++i) mThreadStop(&g_zq_box.vdec_threads[i]);
    // A channel that refuses to stop does not keep the others running: they
    // could not be destroyed by uninit otherwise.
    int32_t result = 0;
    if (m.m_venc_enable) {
        for (int32_t i = 0; i < venc_chn_count(); ++i) {
            const int32_t ret = zq_venc_stop(m.m_venc_info.m_chn_info[i].m_venc_chn_id);
            if (ret != 0) {
                ZQ_LOGE("zq_venc_stop failed, %d", ret);
                result = -1;
            }
        }
    }
    if (m.m_vdec_enable) {
        for (int32_t i = 0; i < vdec_chn_count(); ++i) {
            const int32_t ret = zq_vdec_stop(m.m_vdec_info.m_vdec_chn_info[i].m_vdec_chn_id);
            if (ret != 0) {
                ZQ_LOGE("zq_vdec_stop failed, %d", ret);
                result = -1;
            }
        }
    }
    for (int32_t i = 0; i < vps_grp_count(); ++i) zq_vps_stop(m.m_vps_info[i].m_vps_grp_id);
    return result;
}

int32_t zq_box_param_set(camera_param_id id, const void *buffer, uint32_t length) {
    // Anything else, a short buffer included, is ignored and still returns 0, so 0 does not prove
    // that a setting changed. The value is copied out because buffer need not be aligned.
    if (id == CAMERA_PARAM_BITRATE && buffer && length >= sizeof(int32_t)) {
        int32_t value = 0;
        memcpy(&value, buffer, sizeof(value));
        zq_venc_set_bitrate(0, value);
    }
    return 0;
}

int32_t zq_box_param_get(camera_param_id id, void *buffer, uint32_t *length) {
    // length is only read, as the size of buffer; it is not set to the size written.
    if (!buffer || !length) return -1;
    switch (id) {
    case CAMERA_PARAM_VENC_CHN_INFO: {
        if (*length < sizeof(zq_venc_chn_info_param_t)) return -1;
        // The caller puts the channel number into the same structure that receives the answer, so
        // it must be filled in before the call.
        zq_venc_chn_info_param_t *param = static_cast<zq_venc_chn_info_param_t *>(buffer);
        ZQ_LOGI("param->channle: %d", param->channle);
        kr_venc_chn_attr_t attr;
        const int32_t ret = zq_venc_get_chn_attr(param->channle, &attr);
        if (ret != 0) {
            param->status = 0;
            return ret;
        }
        zq_venc_fill_chn_info_param(&attr, param);
        return 0;
    }
    case CAMERA_PARAM_VENC_CHNS_STATUS: {
        if (*length < sizeof(uint32_t)) return -1;
        uint32_t status = 0;
        kr_venc_chn_attr_t attr;
        // One bit per channel whose attributes can be read: channels 0 and 2 give 1 + 4 = 5.
        for (uint32_t chn = 0; chn < ZQ_VENC_CHN_INFO_MAX; ++chn)
            if (zq_venc_get_chn_attr(chn, &attr) == 0) status |= 1u << chn;
        memcpy(buffer, &status, sizeof(status));
        ZQ_LOGI("status: %u\n", status);
        return 0;
    }
    case CAMERA_PARAM_CHIP_TYPE: {
        if (*length < 4) return -1;
        memcpy(buffer, zq_get_chip_type() != 0 ? "ZQB" : "ZQA", 4);
        return 0;
    }
    default:
        return -1;
    }
}

int32_t zq_box_push_stream(uint32_t index, const kr_venc_chn_attr_t *attr, const kr_venc_stream_t *packet) {
    if (index >= ZQ_BOX_SHM_STREAM_MAX || !attr || !packet) return -1;
    const uint32_t frame_rate = uint32_t(zq_venc_get_framerate(attr));
    // The rate is read for H.264 only; a ring of no frame records would refuse
    // every other type for good.
    const uint32_t infos = frame_rate ? frame_rate : 30;
    shm_stream_t *&ring = g_zq_box.shm_streams[index];
    // The ring is made at the first packet and keeps the name, size and rate of that moment; later
    // changes of the encoder's attributes reach only the frame records.
    if (!ring) {
        char id[64];
        char name[64];
        snprintf(id, sizeof(id), "cam_id_%s_chn%u", zq_venc_get_stream_kind(attr->enType), index);
        snprintf(name, sizeof(name), "name_%s_chn%u", zq_venc_get_stream_kind(attr->enType), index);
        ring = shm_stream_create(id, name, 10, infos, attr->u32BitStreamBufSize, SHM_STREAM_ROLE_WRITER,
                                 SHM_STREAM_TYPE_HEAP);
        if (!ring) return -1;
    }
    shm_frame_info_t info;
    memset(&info, 0, sizeof(info));
    info.type = uint32_t(attr->enType);
    const bool video = attr->enType == KR_PT_H264 || attr->enType == KR_PT_H265;
    // 1 marks a packet a reader can start from. Outside H.264 and H.265 every packet counts as
    // one; within them only those that are not KR_VENC_FRAME_NON_KEY.
    info.stream_flag = (video && packet->frame_type == KR_VENC_FRAME_NON_KEY) ? 0 : 1;
    info.stream_word = packet->index;
    info.length = packet->size;
    info.pts = packet->pts;
    info.time = uint32_t(time(nullptr));
    // The rate as read, so it can be 0 where the ring was sized with 30.
    info.frame_rate = frame_rate;
    info.width = attr->u32PicWidth;
    info.height = attr->u32PicHeight;
    return shm_stream_put(ring, &info, packet->data, packet->size);
}

}  // extern "C"
