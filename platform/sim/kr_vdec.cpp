// VDEC block of the simulator: H.264 decoding with libavcodec on one worker
// per receiving channel. Input blocks are copied when sent and count as held
// until decoded; the decoder stalls while its output pictures are not taken,
// so the held count grows as on the board. Pictures come out NV12 with width
// and height rounded up to 16 (a 1080-line stream gives 1088 lines).
#include "kr_vdec.h"

#include <stdio.h>
#include <string.h>

#include <unordered_set>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "sim_core.h"

namespace zq_sim {

namespace {

constexpr uint32_t kHeldLimitExtra = 8;  // blocks accepted beyond the picture buffers

// A block of size 0 carries no data and marks the end of the stream.
struct Block {
    std::vector<uint8_t> data;  // with the decoder's padding behind it
    // Kept apart from data.size(), which also counts the padding.
    size_t size = 0;
    uint64_t pts = 0;
};

// Shared by the API callers and the worker. The one condition variable serves senders waiting for
// room, the worker waiting for input and readers waiting for pictures, hence notify_all
// throughout.
struct Chn {
    uint32_t id = 0;
    kr_vdec_chn_attr_t attr{};
    bool alive = true;
    bool receiving = false;
    // Set by the worker once an end block is drained with nothing queued behind it; cleared by a
    // start and by each block sent.
    bool at_eos = false;
    std::deque<Block> input;
    // 1 while the worker decodes a block it has taken from input, else 0. Added to the queue
    // length, it keeps that block counted as held.
    uint32_t in_progress = 0;
    std::deque<PicRef> output;
    // The priv pointers of pictures given out by KR_VDEC_GetFrame and not yet released.
    std::unordered_set<void *> held;
    uint32_t recv_blocks = 0, decoded = 0, errors = 0;
    std::mutex lock;
    std::condition_variable cv;
    std::thread worker;
    // Atomic because the worker also reads it without the lock.
    std::atomic<bool> run{false};
    ~Chn() {
        // Gives back pictures the caller never released. No lock is needed: the last reference is
        // gone, so no other thread uses the channel.
        for (void *h : held) hold_release(h, hold_owner(KR_ID_VDEC, id, 0));
    }
    uint32_t pic_buffers() const {
        // A count of 0 means 3 buffers.
        uint32_t n = attr.u32FrameBufCnt ? attr.u32FrameBufCnt : 3;
        return std::min<uint32_t>(n, 16);
    }
};
using ChnRef = std::shared_ptr<Chn>;

CodecBlock<Chn, KR_VDEC_CHN_MAX> &vdec() {
    static auto *s = new CodecBlock<Chn, KR_VDEC_CHN_MAX>;
    return *s;
}

ChnRef find_chn(uint32_t chn) { return vdec().find(chn); }

// Lives on the worker's stack and is touched by that thread alone, so it needs no lock. Each
// worker begins with a fresh one: no reference pictures carry over and frame_id starts again.
struct Decoder {
    AVCodecContext *ctx = nullptr;
    AVPacket *pkt = nullptr;
    AVFrame *frame = nullptr;
    SwsContext *sws = nullptr;
    uint32_t frame_id = 0;
    bool open() {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec) return false;
        ctx = avcodec_alloc_context3(codec);
        if (!ctx) return false;
        // With frame threading libavcodec would hold pictures back until further packets arrive.
        ctx->thread_count = 1;
        if (avcodec_open2(ctx, codec, nullptr) < 0) return false;
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
        return pkt && frame;
    }
    ~Decoder() {
        // The libavcodec free functions accept null pointers, so this also cleans up after open()
        // failed halfway.
        avcodec_free_context(&ctx);
        av_packet_free(&pkt);
        av_frame_free(&frame);
        if (sws) sws_freeContext(sws);
    }
};

// The decoded picture in a 16-aligned NV12 picture of ours; the rows and
// columns added by the alignment repeat the last ones.
PicRef to_nv12(Decoder &d, const AVFrame *f) {
    uint32_t w = uint32_t(f->width), h = uint32_t(f->height);
    // The chroma fill below reads the last pair and the last row, at (w & ~1) - 2 and h / 2 - 1,
    // which would be negative for smaller pictures.
    if (w < 2 || h < 2) return nullptr;
    // For 1920x1080 the width stays 1920 and the height becomes (1080 + 15) & ~15 = 1088.
    uint32_t aw = (w + 15) & ~15u, ah = (h + 15) & ~15u;
    PicRef pic = pic_alloc(aw, ah);
    if (!pic) return nullptr;
    // libswscale interleaves the chroma with SIMD: faster than a plain loop.
    d.sws = sws_getCachedContext(d.sws, int(w), int(h), AVPixelFormat(f->format), int(w), int(h), AV_PIX_FMT_NV12,
                                 SWS_POINT, nullptr, nullptr, nullptr);
    // The context is reused while size and format stay the same and replaced when the stream
    // changes them.
    if (!d.sws) return nullptr;
    uint8_t *dst[4] = {pic->y, pic->uv, nullptr, nullptr};
    int dst_stride[4] = {int(pic->stride), int(pic->stride), 0, 0};
    sws_scale(d.sws, f->data, f->linesize, 0, int(h), dst, dst_stride);
    for (uint32_t r = 0; r < h; ++r) {
        uint8_t *row = pic->y + size_t(r) * pic->stride;
        if (aw > w) memset(row + w, row[w - 1], aw - w);
    }
    // Must follow the loop above: line h - 1 is already widened, so copying aw bytes fills the
    // corner too. At 1080 lines, rows 1080 to 1087 repeat row 1079.
    for (uint32_t r = h; r < ah; ++r) memcpy(pic->y + size_t(r) * pic->stride, pic->y + size_t(h - 1) * pic->stride, aw);
    for (uint32_t r = 0; r < h / 2; ++r) {
        uint8_t *row = pic->uv + size_t(r) * pic->stride;
        // Steps by pairs so that the two chroma components stay in their places. With w = 1366 and
        // aw = 1376, bytes 1366 to 1375 repeat the pair at 1364 and 1365.
        for (uint32_t c = w & ~1u; c + 1 < aw; c += 2) {
            row[c] = row[(w & ~1u) - 2];
            row[c + 1] = row[(w & ~1u) - 1];
        }
    }
    // The same for chroma at half height, again after the widening: for 1080 lines, rows 540 to
    // 543 repeat row 539.
    for (uint32_t r = h / 2; r < ah / 2; ++r)
        memcpy(pic->uv + size_t(r) * pic->stride, pic->uv + size_t(h / 2 - 1) * pic->stride, aw);
    // The time stamp given to KR_VDEC_SendStream travels through the packet and comes back with
    // the picture, which may leave the decoder later and in another order than its block.
    pic->pts = uint64_t(f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts);
    pic->frame_id = ++d.frame_id;
    return pic;
}

void emit(Chn &c, const PicRef &pic) {
    // Asked anew for each picture, so a binding made or removed in mid-stream takes effect at the
    // next one. Bound pictures never enter output and so do not stall the decoder. c.lock is not
    // held during deliver, which runs code of other blocks.
    if (is_bound(KR_ID_VDEC, c.id)) {
        deliver(Endpoint{KR_ID_VDEC, c.id, 0}, pic);  // bound: the pictures go there only
        std::lock_guard<std::mutex> lk(c.lock);
        ++c.decoded;
        return;
    }
    {
        std::lock_guard<std::mutex> lk(c.lock);
        c.output.push_back(pic);
        ++c.decoded;
    }
    c.cv.notify_all();
}

// Empties the decoder after each packet, so that it can accept the next one. A packet may give no
// picture or several, and output can therefore pass the limit that work() tests before taking a
// block.
void drain(Chn &c, Decoder &d) {
    while (avcodec_receive_frame(d.ctx, d.frame) == 0) {
        PicRef pic = to_nv12(d, d.frame);
        // The picture is already copied, so the decoder gets its buffer back before delivery.
        av_frame_unref(d.frame);
        // A picture that could not be converted is dropped and not counted as decoded.
        if (pic) emit(c, pic);
    }
}

// The reference is taken by value, so the channel outlives the worker's use of it.
void work(ChnRef c) {
    name_thread("vdec", c->id);
    Decoder d;
    if (!d.open()) {
        fprintf(stderr, "zq_sim: vdec chn %u: cannot open the H.264 decoder\n", c->id);
        return;
    }
    while (c->run.load()) {
        Block block;
        {
            std::unique_lock<std::mutex> lk(c->lock);
            // Wait for input, and for room: taken-out pictures use buffers too.
            c->cv.wait_for(lk, std::chrono::milliseconds(50), [&] {
                return !c->run.load() ||
                       (!c->input.empty() && c->output.size() + c->held.size() < c->pic_buffers() + 2);
            });
            if (!c->run.load()) break;
            // Needed because the wait also ends on its timeout, with the condition still false.
            if (c->input.empty() || c->output.size() + c->held.size() >= c->pic_buffers() + 2) continue;
            block = std::move(c->input.front());
            c->input.pop_front();
            // Set in the same locked section as the pop, so the held count does not dip in
            // between.
            c->in_progress = 1;
        }
        if (block.size == 0) {
            // A null packet makes the decoder give out the pictures it kept for reordering. After
            // that it takes no input until it is flushed, so the flush is what lets another stream
            // follow on the channel.
            avcodec_send_packet(d.ctx, nullptr);  // end of stream: out with what is left
            drain(*c, d);
            avcodec_flush_buffers(d.ctx);
            std::lock_guard<std::mutex> lk(c->lock);
            // Set only after the last pictures are out. If more blocks are already queued the end
            // is not reported, since further pictures may follow.
            c->at_eos = c->input.empty();
        } else {
            // The packet only points into block, which stays alive until this pass of the loop
            // ends.
            d.pkt->data = block.data.data();
            d.pkt->size = int(block.size);
            d.pkt->pts = int64_t(block.pts);
            d.pkt->dts = AV_NOPTS_VALUE;
            int r = avcodec_send_packet(d.ctx, d.pkt);
            // A damaged block is counted and decoding goes on; pictures that are ready are still
            // drained.
            if (r < 0) {
                std::lock_guard<std::mutex> lk(c->lock);
                ++c->errors;
            }
            drain(*c, d);
        }
        {
            std::lock_guard<std::mutex> lk(c->lock);
            c->in_progress = 0;
        }
        // Wakes senders waiting for room and, after an end block, readers waiting for at_eos.
        c->cv.notify_all();
    }
}

template <typename Fn>
int32_t with_chn(uint32_t chn, Fn fn) {
    return vdec().with_chn(chn, fn);
}

// Shared by create and set. Zero is valid in three fields: the pixel format, the buffer count (3
// is used) and the stream buffer size (no limit per block). Whichever format is given, the
// pictures are NV12.
int32_t check_attr(const kr_vdec_chn_attr_t *a) {
    if (a->enType != KR_PT_H264) return KR_ERR_NOT_SUPPORT;
    if (a->enPixelFormat != 0 && a->enPixelFormat != KR_PIXEL_FORMAT_NV12) return KR_ERR_ILLEGAL_PARAM;
    if (a->u32FrameBufCnt > 16 || a->u32StreamBufSize > (64u << 20)) return KR_ERR_ILLEGAL_PARAM;
    return 0;
}

}  // namespace

void vdec_reset() { vdec().reset(); }

}  // namespace zq_sim

using namespace zq_sim;

extern "C" {

int32_t KR_VDEC_Module_Init(void) {
    return call(__func__, {}, [] { return vdec().module_init(); });
}

int32_t KR_VDEC_Module_Uninit(void) {
    return call(__func__, {}, [] { return vdec().module_uninit(KR_ID_VDEC); });
}

int32_t KR_VDEC_CreateChn(uint32_t chn, const kr_vdec_chn_attr_t *attr) {
    return call(__func__, {chn, attr ? attr->enType : 0, attr ? attr->u32StreamBufSize : 0}, [&]() -> int32_t {
        if (chn >= KR_VDEC_CHN_MAX) return KR_ERR_INVALID_ID;
        if (!attr) return KR_ERR_NULL_PTR;
        if (int32_t r = check_attr(attr)) return r;
        return vdec().create(chn, [&] {
            auto c = std::make_shared<Chn>();
            // emit() and the destructor build endpoints and hold owners from this id, so it must
            // equal the channel number.
            c->id = chn;
            c->attr = *attr;
            return c;
        });
    });
}

int32_t KR_VDEC_SetChnAttr(uint32_t chn, const kr_vdec_chn_attr_t *attr) {
    return call(__func__, {chn}, [&]() -> int32_t {
        if (!attr) return KR_ERR_NULL_PTR;
        if (int32_t r = check_attr(attr)) return r;
        return with_chn(chn, [&](Chn &c) -> int32_t {
            // The attributes set the limits that the worker and the senders wait on, so they stay
            // fixed while receiving.
            if (c.receiving) return KR_ERR_NOT_PERM;
            c.attr = *attr;
            return 0;
        });
    });
}

int32_t KR_VDEC_GetChnAttr(uint32_t chn, kr_vdec_chn_attr_t *attr) {
    return call(__func__, {chn}, [&]() -> int32_t {
        if (!attr) return KR_ERR_NULL_PTR;
        return with_chn(chn, [&](Chn &c) { return *attr = c.attr, 0; });
    });
}

int32_t KR_VDEC_DestroyChn(uint32_t chn) {
    return call(__func__, {chn}, [&] { return vdec().destroy(KR_ID_VDEC, chn); });
}

int32_t KR_VDEC_StartRecvStream(uint32_t chn) {
    // Clearing at_eos makes KR_VDEC_GetFrame wait for new pictures instead of reporting the end of
    // the previous run.
    return call(__func__, {chn}, [&] { return vdec().start(chn, work, [](Chn &c) { c.at_eos = false; }); });
}

int32_t KR_VDEC_StopRecvStream(uint32_t chn) {
    return call(__func__, {chn}, [&] { return vdec().stop(chn); });
}

int32_t KR_VDEC_SendStream(uint32_t chn, const kr_vdec_stream_t *stream, int32_t timeout_ms) {
    return call_frame(__func__, {chn, stream ? stream->size : 0, stream ? stream->block_index : 0, timeout_ms},
                      [&]() -> int32_t {
                          if (chn >= KR_VDEC_CHN_MAX) return KR_ERR_INVALID_ID;
                          if (!stream) return KR_ERR_NULL_PTR;
                          ChnRef c = find_chn(chn);
                          if (!c) return KR_ERR_UNEXIST;
                          // The block is checked and copied before the channel is locked for
                          // queueing, so a large copy does not hold up the worker. The caller may
                          // reuse its buffer as soon as the call returns.
                          Block block;
                          block.size = stream->size;
                          block.pts = stream->pts;
                          if (stream->size) {
                              uint32_t limit;
                              {
                                  std::lock_guard<std::mutex> lk(c->lock);
                                  limit = c->attr.u32StreamBufSize;
                              }
                              if (limit && stream->size > limit) return KR_ERR_ILLEGAL_PARAM;
                              const uint8_t *src = stream->vir_addr;
                              // A virtual address takes precedence. Otherwise the physical one is
                              // looked up and its offset carried over: 0x400 bytes into a block
                              // becomes vir + 0x400.
                              if (!src && stream->phy_addr) {
                                  MemBlock *b = mem_find_phy(stream->phy_addr, stream->size);
                                  if (b) src = b->vir + (stream->phy_addr - b->phy);
                              }
                              if (!src) return KR_ERR_ILLEGAL_PARAM;
                              // libavcodec may read past the end of its input, so it requires this
                              // many zeroed bytes behind the data.
                              block.data.resize(size_t(stream->size) + AV_INPUT_BUFFER_PADDING_SIZE);
                              memcpy(block.data.data(), src, stream->size);
                              memset(block.data.data() + stream->size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
                          }
                          std::unique_lock<std::mutex> lk(c->lock);
                          if (!c->receiving) return KR_ERR_NOT_PERM;
                          Deadline deadline(timeout_ms);
                          // With the default 3 buffers, 3 + 8 = 11 blocks can be held, the one
                          // being decoded included. A stop also ends the wait.
                          bool room = deadline.wait(lk, c->cv, [&] {
                              return !c->receiving ||
                                     c->input.size() + c->in_progress < c->pic_buffers() + kHeldLimitExtra;
                          });
                          // Tested again because the lock was released while waiting and the
                          // channel may have been stopped.
                          if (!c->receiving) return KR_ERR_NOT_PERM;
                          if (!room) return KR_ERR_BUSY;
                          c->input.push_back(std::move(block));
                          // Anything queued, even another end block, cancels an end already
                          // reached until the worker gets to it.
                          c->at_eos = false;
                          ++c->recv_blocks;
                          lk.unlock();
                          c->cv.notify_all();
                          return 0;
                      });
}

int32_t KR_VDEC_QueryStatus(uint32_t chn, kr_vdec_chn_status_t *status) {
    return call_frame(__func__, {chn}, [&]() -> int32_t {
        if (!status) return KR_ERR_NULL_PTR;
        return with_chn(chn, [&](Chn &c) -> int32_t {
            memset(status, 0, sizeof(*status));
            // Includes the block being decoded, so 0 means that the decoder is done with
            // everything sent.
            status->u32HeldBlocks = uint32_t(c.input.size()) + c.in_progress;
            // Counts only pictures still waiting here, not those the caller has taken out.
            status->u32LeftPics = uint32_t(c.output.size());
            status->u32RecvBlocks = c.recv_blocks;
            status->u32DecodedPics = c.decoded;
            status->u32ErrorBlocks = c.errors;
            status->bStartRecvStream = c.receiving;
            return 0;
        });
    });
}

int32_t KR_VDEC_GetFrame(uint32_t chn, kr_image_buf_t *frame, int32_t timeout_ms) {
    return call_frame(__func__, {chn, timeout_ms}, [&]() -> int32_t {
        if (chn >= KR_VDEC_CHN_MAX) return KR_ERR_INVALID_ID;
        if (!frame) return KR_ERR_NULL_PTR;
        ChnRef c = find_chn(chn);
        if (!c) return KR_ERR_UNEXIST;
        std::unique_lock<std::mutex> lk(c->lock);
        // A caller that never releases pictures is stopped here, with the default 3 buffers at 11
        // held.
        if (c->held.size() >= c->pic_buffers() + 8) return KR_ERR_BUSY;
        Deadline deadline(timeout_ms);
        bool got = deadline.wait(lk, c->cv, [&] { return !c->alive || !c->output.empty() || c->at_eos; });
        if (!c->alive) return KR_ERR_UNEXIST;
        // Waiting pictures are handed out before the end is reported. With none left, a satisfied
        // wait can only mean end of stream, since a dead channel was ruled out just above.
        if (c->output.empty()) return got ? KR_ERR_EOS : KR_ERR_TIMEOUT;
        PicRef pic = c->output.front();
        c->output.pop_front();
        pic_to_image(pic, frame, int32_t(chn), hold_owner(KR_ID_VDEC, chn, 0));
        // KR_VDEC_ReleaseFrame recognises the picture by this pointer, so the caller must keep
        // priv unchanged.
        c->held.insert(frame->priv);
        lk.unlock();
        c->cv.notify_all();
        return 0;
    });
}

int32_t KR_VDEC_ReleaseFrame(uint32_t chn, kr_image_buf_t *frame) {
    return call_frame(__func__, {chn}, [&]() -> int32_t {
        if (!frame) return KR_ERR_NULL_PTR;
        int32_t r = with_chn(chn, [&](Chn &c) -> int32_t {
            // Erasing first refuses a pointer that this channel did not give out or that was
            // already released, before hold_release sees it.
            if (!c.held.erase(frame->priv)) return KR_ERR_ILLEGAL_PARAM;
            hold_release(frame->priv, hold_owner(KR_ID_VDEC, chn, 0));
            frame->priv = nullptr;
            return 0;
        });
        if (r == 0)
            if (ChnRef c = find_chn(chn)) c->cv.notify_all();
        return r;
    });
}

}  // extern "C"
