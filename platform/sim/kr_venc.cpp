// VENC block of the simulator. Each receiving channel has a worker that
// encodes its queued pictures with libavcodec (libx264 / libx265 with one
// thread, no B-frames, key frames placed by the channel itself; mjpeg for
// MJPEG and JPEG) and queues one packet per picture, shaped as the board's
// encoder gives it: one Annex-B access unit with 4-byte start codes, parameter
// sets in front of every key frame, no SEI or delimiters.
#include "kr_venc.h"

#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <unordered_set>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "sim_core.h"

namespace zq_sim {

namespace {

// Used where the channel record gives no buffer count of its own.
constexpr uint32_t kDefaultBuffers = 3;
constexpr uint32_t kMaxBuffers = 16;

// One encoded picture. It lives on the heap: the worker creates it, push_packet() queues it,
// GetStream lends it to the caller and ReleaseStream deletes it.
struct Packet {
    std::vector<uint8_t> data;
    uint64_t pts = 0;
    uint32_t index = 0;
    uint32_t frame_type = KR_VENC_FRAME_KEY;
};

// Encoder state, touched by the channel's worker only.
struct Encoder {
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    // The fields from here to rc_mode record what the open context was built for; ensure_encoder()
    // compares them with the wanted settings to choose between keeping the context and reopening
    // it.
    int32_t type = 0;
    uint32_t width = 0, height = 0;
    uint32_t fps = 0, gop = 0;
    int32_t rc_mode = -1;
    // Pictures encoded since the last key frame, that one included. 0 means none has come out of
    // this context yet, which makes encode() place a key frame first.
    uint32_t since_key = 0;
    // Counts pictures as the time stamp given to libavcodec. It is not reset when the encoder is
    // reopened and is unrelated to the pts callers see on packets.
    int64_t frame_no = 0;
    std::vector<uint8_t> vps, sps, pps;  // latest parameter sets
    std::vector<uint8_t> u, v;            // planar chroma for the JPEG encoder
    bool failed = false;
    ~Encoder() { close(); }
    // Can be called repeatedly: the libav free functions accept null and set the pointer to null,
    // and ensure_encoder() relies on that null ctx to see that nothing is open. Parameter sets and
    // chroma buffers stay.
    void close() {
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
        av_packet_free(&pkt);
    }
};

// State shared by the API calls and the worker. lock guards the settings, counters and queues. cv
// serves three kinds of waiter, namely the worker, senders waiting for room and readers waiting
// for a packet, so wake-ups use notify_all; notify_one could wake the wrong one.
struct Channel {
    uint32_t id = 0;
    kr_venc_chn_attr_t attr{};
    kr_venc_chn_param_t param{};
    kr_venc_ref_param_t ref{};
    bool alive = true;
    bool receiving = false;
    int32_t recv_left = -1;  // pictures still accepted; -1 without end
    // Accumulator of the frame-rate control in queue_picture(); it stays below the source rate
    // between pictures.
    uint32_t rate_acc = 0;
    bool rc_dirty = false;    // rate control changed: apply before the next picture
    bool force_key = false;
    uint32_t packet_index = 0;
    std::deque<PicRef> input;
    // Finished packets not yet fetched. The raw pointers here and in held are owned by the
    // channel, and a packet is in one of the two containers at a time.
    std::deque<Packet *> output;
    // Packets lent out by GetStream. They still count towards the limit that stalls the worker.
    std::unordered_set<Packet *> held;
    // Event descriptor that is readable while output has packets; push_packet() and
    // pop_packet_locked() keep the two in step.
    int efd = -1;
    std::mutex lock;
    std::condition_variable cv;
    // Has to be joined before the channel is destroyed, since destroying a joinable std::thread
    // ends the process.
    std::thread worker;
    // Atomic because the worker's loop condition reads it without the lock.
    std::atomic<bool> run{false};
    // Frees packets that were never fetched as well as those never released, so stream data a
    // caller still points to ends with the channel.
    ~Channel() {
        for (Packet *p : output) delete p;
        for (Packet *p : held) delete p;
        if (efd >= 0) ::close(efd);
    }
    // Number of pictures that may wait for the worker: 0 in the record gives 3, and larger
    // requests are capped at 16.
    uint32_t input_depth() const {
        uint32_t n = attr.u32FrameBufferCount ? attr.u32FrameBufferCount : kDefaultBuffers;
        return std::min(n, kMaxBuffers);
    }
    uint32_t output_depth() const {
        uint32_t n = attr.u32BitStreamBufferCount ? attr.u32BitStreamBufferCount : kDefaultBuffers;
        return std::min(n, kMaxBuffers);
    }
};
using ChannelRef = std::shared_ptr<Channel>;

// The block is allocated once and not deleted, so no destructor runs for it at process exit while
// channel threads might still use it.
CodecBlock<Channel, KR_VENC_CHN_MAX> &venc() {
    static auto *s = new CodecBlock<Channel, KR_VENC_CHN_MAX>;
    return *s;
}

ChannelRef find_chn(uint32_t chn) { return venc().find(chn); }

bool is_video(int32_t type) { return type == KR_PT_H264 || type == KR_PT_H265; }

// Relies on each video codec's modes being numbered in one run from CBR to QPMAP. MJPEG and JPEG
// pass with whatever mode is set, as this check does not apply to them.
bool mode_fits(int32_t type, int32_t mode) {
    if (type == KR_PT_H264) return mode >= KR_VENC_RC_MODE_H264CBR && mode <= KR_VENC_RC_MODE_H264QPMAP;
    if (type == KR_PT_H265) return mode >= KR_VENC_RC_MODE_H265CBR && mode <= KR_VENC_RC_MODE_H265QPMAP;
    return true;
}

// Checks the parts of a record that do not depend on rate-control values. Returns 0 when it is
// acceptable.
int32_t check_attr(const kr_venc_chn_attr_t *a) {
    if (a->enType != KR_PT_H264 && a->enType != KR_PT_H265 && a->enType != KR_PT_MJPEG && a->enType != KR_PT_JPEG)
        return KR_ERR_NOT_SUPPORT;
    // Odd sizes are refused because NV12 has one chroma sample pair for each 2x2 block of luma.
    if (a->u32PicWidth < 16 || a->u32PicHeight < 16 || a->u32PicWidth > 8192 || a->u32PicHeight > 8192 ||
        (a->u32PicWidth & 1) || (a->u32PicHeight & 1))
        return KR_ERR_ILLEGAL_PARAM;
    // A pixel format left at 0 is accepted like NV12.
    if (a->enPixelFormat != 0 && a->enPixelFormat != KR_PIXEL_FORMAT_NV12) return KR_ERR_ILLEGAL_PARAM;
    if (a->u32FrameBufferCount > kMaxBuffers || a->u32BitStreamBufferCount > kMaxBuffers) return KR_ERR_ILLEGAL_PARAM;
    if (!mode_fits(a->enType, a->stRcAttr.enRcMode)) return KR_ERR_ILLEGAL_PARAM;
    return 0;
}

// Checks the values of a rate-control record against its mode. It runs before fill_rc_defaults(),
// so zeros that the defaults later replace have to pass here.
int32_t check_rc(int32_t type, const kr_venc_rc_attr_t *rc) {
    if (type == KR_PT_MJPEG) {
        if (rc->enRcMode != KR_VENC_RC_MODE_MJPEGFIXQP) return KR_ERR_ILLEGAL_PARAM;
        if (rc->stMjpegFixQp.u32QualityFactor > 100 || rc->stMjpegFixQp.u32FrameRate > 240) return KR_ERR_ILLEGAL_PARAM;
        return 0;
    }
    if (!mode_fits(type, rc->enRcMode)) return KR_ERR_ILLEGAL_PARAM;
    switch (rc->enRcMode) {
    case KR_VENC_RC_MODE_H264CBR: case KR_VENC_RC_MODE_H264AVBR:
    case KR_VENC_RC_MODE_H265CBR: case KR_VENC_RC_MODE_H265AVBR: {
        // The H.265 modes are read through the stH264 members too, here and in the functions
        // below, so both codecs' records must keep the same layout.
        const kr_venc_cbr_t &c = rc->stH264Cbr;
        // A maximum QP left at 0 passes only together with a minimum of 0, because the default of
        // 51 is filled in later. A minimum of 10 with a maximum of 0 is refused.
        if (c.u32BitRate > 700000 || c.u32FrameRate > 240 || c.u32MaxIQp > 51 || c.u32MaxPQp > 51 ||
            c.u32MinIQp > c.u32MaxIQp || c.u32MinPQp > c.u32MaxPQp)
            return KR_ERR_ILLEGAL_PARAM;
        return 0;
    }
    case KR_VENC_RC_MODE_H264VBR: case KR_VENC_RC_MODE_H265VBR:
        return (rc->stH264Vbr.u32IntraQp > 51 || rc->stH264Vbr.u32FrameRate > 240) ? KR_ERR_ILLEGAL_PARAM : 0;
    case KR_VENC_RC_MODE_H264FIXQP: case KR_VENC_RC_MODE_H265FIXQP:
        return (rc->stH264FixQp.u32IQp > 51 || rc->stH264FixQp.u32PQp > 51 || rc->stH264FixQp.u32FrameRate > 240)
                   ? KR_ERR_ILLEGAL_PARAM
                   : 0;
    default:
        return rc->stH264QpMap.u32FrameRate > 240 ? KR_ERR_ILLEGAL_PARAM : 0;
    }
}

// The rate control a new channel starts with: the record's own values, the
// mode's defaults where the record leaves a value at 0.
void fill_rc_defaults(kr_venc_chn_attr_t *a) {
    // Works in place and replaces zeros only, so running it again on a filled record changes
    // nothing.
    kr_venc_rc_attr_t &rc = a->stRcAttr;
    if (a->enType == KR_PT_MJPEG) {
        rc.enRcMode = KR_VENC_RC_MODE_MJPEGFIXQP;
        if (!rc.stMjpegFixQp.u32FrameRate) rc.stMjpegFixQp.u32FrameRate = 30;
        if (!rc.stMjpegFixQp.u32QualityFactor) rc.stMjpegFixQp.u32QualityFactor = 90;
        return;
    }
    // JPEG channels leave here untouched; their quality comes from jpeg_quality in the channel
    // record.
    if (!is_video(a->enType)) return;
    switch (rc.enRcMode) {
    case KR_VENC_RC_MODE_H264CBR: case KR_VENC_RC_MODE_H264AVBR:
    case KR_VENC_RC_MODE_H265CBR: case KR_VENC_RC_MODE_H265AVBR: {
        kr_venc_cbr_t &c = rc.stH264Cbr;
        if (!c.u32IntraPeriod) c.u32IntraPeriod = 30;
        if (!c.u32BitRate) c.u32BitRate = 2000;
        if (!c.u32FrameRate) c.u32FrameRate = 30;
        if (!c.u32MaxIQp) c.u32MaxIQp = 51;
        if (!c.u32MaxPQp) c.u32MaxPQp = 51;
        if (!c.u32MaxBQp) c.u32MaxBQp = 51;
        if (!c.u32VbvBufferSize) c.u32VbvBufferSize = 3000;
        break;
    }
    case KR_VENC_RC_MODE_H264VBR: case KR_VENC_RC_MODE_H265VBR:
        if (!rc.stH264Vbr.u32IntraPeriod) rc.stH264Vbr.u32IntraPeriod = 30;
        if (!rc.stH264Vbr.u32IntraQp) rc.stH264Vbr.u32IntraQp = 32;
        if (!rc.stH264Vbr.u32FrameRate) rc.stH264Vbr.u32FrameRate = 30;
        break;
    case KR_VENC_RC_MODE_H264FIXQP: case KR_VENC_RC_MODE_H265FIXQP:
        if (!rc.stH264FixQp.u32IntraPeriod) rc.stH264FixQp.u32IntraPeriod = 30;
        if (!rc.stH264FixQp.u32FrameRate) rc.stH264FixQp.u32FrameRate = 30;
        if (!rc.stH264FixQp.u32IQp) rc.stH264FixQp.u32IQp = 30;
        if (!rc.stH264FixQp.u32PQp) rc.stH264FixQp.u32PQp = 32;
        break;
    default:
        if (!rc.stH264QpMap.u32IntraPeriod) rc.stH264QpMap.u32IntraPeriod = 30;
        if (!rc.stH264QpMap.u32FrameRate) rc.stH264QpMap.u32FrameRate = 30;
        break;
    }
}

// Frame rate and key-frame period of a rate-control record.
void rc_rate(const kr_venc_rc_attr_t &rc, uint32_t *fps, uint32_t *gop) {
    uint32_t f = 30, g = 30;
    switch (rc.enRcMode) {
    case KR_VENC_RC_MODE_H264CBR: case KR_VENC_RC_MODE_H264AVBR:
    case KR_VENC_RC_MODE_H265CBR: case KR_VENC_RC_MODE_H265AVBR:
        f = rc.stH264Cbr.u32FrameRate, g = rc.stH264Cbr.u32IntraPeriod; break;
    case KR_VENC_RC_MODE_H264VBR: case KR_VENC_RC_MODE_H265VBR:
        f = rc.stH264Vbr.u32FrameRate, g = rc.stH264Vbr.u32IntraPeriod; break;
    case KR_VENC_RC_MODE_H264FIXQP: case KR_VENC_RC_MODE_H265FIXQP:
        f = rc.stH264FixQp.u32FrameRate, g = rc.stH264FixQp.u32IntraPeriod; break;
    case KR_VENC_RC_MODE_MJPEGFIXQP:
        // A period of 1, since an MJPEG picture stands alone.
        f = rc.stMjpegFixQp.u32FrameRate, g = 1; break;
    default:
        f = rc.stH264QpMap.u32FrameRate, g = rc.stH264QpMap.u32IntraPeriod; break;
    }
    *fps = f ? f : 30;
    *gop = g ? g : 30;
}

// Maps quality 1..100 to the MJPEG quantiser scale 31..1, where lower is better; 0 counts as 90.
// For 90 the integer division gives 1 + 10 * 30 / 99 = 4, for 100 it gives 1 and for 1 it gives
// 31. The clamp catches values above 100.
int32_t qscale_of_quality(uint32_t quality) {
    if (quality == 0) quality = 90;
    return std::max(1, std::min(31, int32_t(1 + (100 - int32_t(quality)) * 30 / 99)));
}

// Bit-rate settings of a CBR / AVBR record, which libx264 can change between
// frames without a restart.
void set_bitrate(AVCodecContext *ctx, const kr_venc_cbr_t &c, bool constant) {
    // The record counts in units of 1000 bits per second. The 64-bit product matters: the highest
    // rate check_rc() accepts, 700000, gives 700,000,000, and multiplying that by vbv_ms below
    // would overflow 32 bits.
    int64_t bps = int64_t(c.u32BitRate) * 1000;
    ctx->bit_rate = bps;
    if (constant) {
        // The buffer is given as a time, held to 100..3000 ms, and turned into bits. At 2000
        // kbit/s and 3000 ms it becomes 2,000,000 * 3000 / 1000 = 6,000,000 bits; the result is
        // capped at INT32_MAX because rc_buffer_size is an int.
        uint32_t vbv_ms = std::max<uint32_t>(100, std::min<uint32_t>(c.u32VbvBufferSize, 3000));
        ctx->rc_max_rate = bps;
        ctx->rc_buffer_size = int(std::min<int64_t>(INT32_MAX, bps * vbv_ms / 1000));
    } else {
        // With no peak rate and no buffer the encoder treats bit_rate as an average to reach, not
        // as a ceiling.
        ctx->rc_max_rate = 0;
        ctx->rc_buffer_size = 0;
    }
}

// Opens libx264 or libx265 for the channel's size and rate control. e is changed only on success,
// so after a failure e.ctx stays null and the next picture tries again.
bool open_video(Encoder &e, const kr_venc_chn_attr_t &a) {
    const char *name = a.enType == KR_PT_H264 ? "libx264" : "libx265";
    const AVCodec *codec = avcodec_find_encoder_by_name(name);
    if (!codec) return false;
    uint32_t fps, gop;
    rc_rate(a.stRcAttr, &fps, &gop);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (!ctx) return false;
    // Takes the channel's size, not the picture's. The two agree for video because prepare()
    // brings pictures to the channel's size.
    ctx->width = int(a.u32PicWidth);
    ctx->height = int(a.u32PicHeight);
    // H.265 needs separate chroma planes here; encode() looks at pix_fmt to decide whether it has
    // to split the NV12 chroma.
    ctx->pix_fmt = a.enType == KR_PT_H264 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    // One tick per picture, matching encode(), which numbers pictures 0, 1, 2 and so on as their
    // pts.
    ctx->time_base = AVRational{1, int(fps)};
    ctx->framerate = AVRational{int(fps), 1};
    ctx->gop_size = 1 << 20;  // key frames are placed by the channel
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    const kr_venc_rc_attr_t &rc = a.stRcAttr;
    std::string qp;
    switch (rc.enRcMode) {
    case KR_VENC_RC_MODE_H264CBR: case KR_VENC_RC_MODE_H265CBR:
        set_bitrate(ctx, rc.stH264Cbr, true);
        ctx->qmin = int(std::min(rc.stH264Cbr.u32MinIQp, rc.stH264Cbr.u32MinPQp));
        ctx->qmax = int(std::max(rc.stH264Cbr.u32MaxIQp, rc.stH264Cbr.u32MaxPQp));
        break;
    case KR_VENC_RC_MODE_H264AVBR: case KR_VENC_RC_MODE_H265AVBR:
        set_bitrate(ctx, rc.stH264Cbr, false);
        break;
    case KR_VENC_RC_MODE_H264VBR: case KR_VENC_RC_MODE_H265VBR:
        // VBR runs at constant quality with the intra QP as the rate factor; the default record
        // gives "crf=32".
        qp = "crf=" + std::to_string(rc.stH264Vbr.u32IntraQp);
        break;
    case KR_VENC_RC_MODE_H264FIXQP: case KR_VENC_RC_MODE_H265FIXQP:
        // The encoder takes a single constant QP, which applies to P frames; it derives the
        // I-frame QP from that, so u32IQp is not passed on.
        qp = "qp=" + std::to_string(rc.stH264FixQp.u32PQp);
        break;
    default:
        qp = "qp=30";  // the QP map itself is not applied
        break;
    }
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "forced-idr", "1", 0);
    std::string params;
    if (a.enType == KR_PT_H264) {
        // scenecut=0 stops the encoder from adding key frames of its own, which would upset the
        // count in since_key. repeat-headers=1 puts the parameter sets in the stream, where
        // shape_video() picks them up.
        params = "scenecut=0:repeat-headers=1:aud=0:sliced-threads=0:threads=1:log=-1";
    } else {
        params = "scenecut=0:repeat-headers=1:aud=0:bframes=0:frame-threads=1:pools=none:log-level=none";
    }
    if (!qp.empty()) params += ":" + qp;
    av_dict_set(&opts, a.enType == KR_PT_H264 ? "x264-params" : "x265-params", params.c_str(), 0);
    int r = avcodec_open2(ctx, codec, &opts);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed on success
    // and failure alike.
    av_dict_free(&opts);
    if (r < 0) {
        avcodec_free_context(&ctx);
        return false;
    }
    e.ctx = ctx;
    e.fps = fps;
    e.gop = gop;
    return true;
}

// Opens the MJPEG encoder used for both MJPEG and JPEG channels, at the size of the prepared
// picture, which for a JPEG snapshot may be smaller than the channel's.
bool open_jpeg(Encoder &e, uint32_t w, uint32_t h, uint32_t fps) {
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) return false;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (!ctx) return false;
    ctx->width = int(w);
    ctx->height = int(h);
    ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
    ctx->time_base = AVRational{1, int(fps ? fps : 30)};
    // Makes the encoder take its quantiser from the quality of each frame. That is why a new
    // quality needs no reopening.
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return false;
    }
    e.ctx = ctx;
    e.fps = fps;
    e.gop = 1;
    // Sized once for the planes that encode() fills without resizing; ensure_encoder() reopens
    // when the picture size changes, so they keep matching.
    e.u.resize(size_t(w / 2) * (h / 2));
    e.v.resize(size_t(w / 2) * (h / 2));
    return true;
}

// (Re)opens the encoder for this picture size and rate control.
bool ensure_encoder(Encoder &e, const kr_venc_chn_attr_t &a, uint32_t w, uint32_t h, bool rc_changed) {
    uint32_t fps, gop;
    rc_rate(a.stRcAttr, &fps, &gop);
    if (e.ctx && e.type == a.enType && e.width == w && e.height == h) {
        if (!rc_changed) return true;
        // The frame rate must be the same because it went into the time base at opening, which
        // cannot change on a running encoder. A bit rate going from 2000 to 4000 passes here,
        // while 30 to 25 frames per second leads to a reopen.
        if (a.enType == KR_PT_H264 && e.rc_mode == a.stRcAttr.enRcMode && e.fps == fps &&
            (e.rc_mode == KR_VENC_RC_MODE_H264CBR || e.rc_mode == KR_VENC_RC_MODE_H264AVBR)) {
            set_bitrate(e.ctx, a.stRcAttr.stH264Cbr, e.rc_mode == KR_VENC_RC_MODE_H264CBR);
            // Takes effect at the next key-frame decision. If since_key is already at or above a
            // shortened period, the next picture becomes a key frame.
            e.gop = gop;
            return true;
        }
        // Nothing to pass to the context: encode() reads the quality from the attributes for each
        // picture.
        if (!is_video(a.enType)) {
            e.fps = fps;
            return true;
        }
    }
    // Also frees the frame and packet, which are allocated anew below once the context is open.
    e.close();
    e.failed = false;
    bool ok = is_video(a.enType) ? open_video(e, a) : open_jpeg(e, w, h, fps);
    if (!ok) {
        if (!e.failed) fprintf(stderr, "zq_sim: cannot open the encoder of type %d at %ux%u\n", a.enType, w, h);
        e.failed = true;
        return false;
    }
    e.frame = av_frame_alloc();
    e.pkt = av_packet_alloc();
    e.type = a.enType;
    e.width = w;
    e.height = h;
    e.rc_mode = a.stRcAttr.enRcMode;
    // Makes the first picture of the new context a key frame, since it has no earlier picture to
    // refer to.
    e.since_key = 0;
    return e.frame && e.pkt;
}

// Splits an Annex-B buffer into NAL units (without start codes).
template <typename Fn>
void for_each_nal(const uint8_t *p, size_t n, Fn fn) {
    // start is the offset of the current unit's first byte; SIZE_MAX means that no start code has
    // been found yet, and bytes before the first one are skipped.
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= n) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            if (start != SIZE_MAX) {
                // A 4-byte start code is found at its last three bytes, so its leading zero first
                // counts as part of the unit before it. Stripping trailing zeros removes it, which
                // loses nothing because a NAL unit does not end in a zero byte.
                size_t end = i;
                while (end > start && p[end - 1] == 0) --end;
                if (end > start) fn(p + start, end - start);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // The last unit runs to the end of the buffer. Units passed to fn have at least one byte, so
    // fn may read the header byte without a check.
    if (start != SIZE_MAX && start < n) fn(p + start, n - start);
}

void append_nal(std::vector<uint8_t> &out, const uint8_t *nal, size_t n) {
    // Written in the 4-byte form whatever length the encoder used.
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), nal, nal + n);
}

// The board's access unit: parameter sets (from this packet or the last ones
// seen) before a key frame's slices, slices only otherwise.
Packet *shape_video(Encoder &e, const uint8_t *data, size_t size) {
    bool h264 = e.type == KR_PT_H264;
    bool key = false;
    // Slices are collected apart because whether parameter sets go in front is known only after
    // the whole packet has been read.
    std::vector<uint8_t> slices;
    for_each_nal(data, size, [&](const uint8_t *nal, size_t n) {
        // The type is in the low 5 bits of the H.264 header byte and in bits 1 to 6 of the first
        // H.265 one. 0x65 & 0x1f is 5, an IDR slice; (0x40 >> 1) & 0x3f is 32, a VPS.
        int type = h264 ? (nal[0] & 0x1f) : ((nal[0] >> 1) & 0x3f);
        if (h264) {
            // 7 is an SPS, 8 a PPS, 5 an IDR slice and 1 a slice of another picture. Units of
            // other types, such as SEI, are left out.
            if (type == 7) e.sps.assign(nal, nal + n);
            else if (type == 8) e.pps.assign(nal, nal + n);
            else if (type == 5 || type == 1) {
                key |= type == 5;
                append_nal(slices, nal, n);
            }
        } else {
            // 32, 33 and 34 are VPS, SPS and PPS. Types up to 21 are slices, and 16 to 21 among
            // them belong to pictures at which decoding can start. Higher types, such as SEI, are
            // left out.
            if (type == 32) e.vps.assign(nal, nal + n);
            else if (type == 33) e.sps.assign(nal, nal + n);
            else if (type == 34) e.pps.assign(nal, nal + n);
            else if (type <= 21) {
                key |= type >= 16;
                append_nal(slices, nal, n);
            }
        }
    });
    // A packet with parameter sets alone yields nothing, but the sets stay in e for the next key
    // frame.
    if (slices.empty()) return nullptr;
    auto *pkt = new Packet;
    if (key) {
        // A decoder needs them in this order, as the SPS refers to the VPS and the PPS to the SPS.
        if (!h264 && !e.vps.empty()) append_nal(pkt->data, e.vps.data(), e.vps.size());
        if (!e.sps.empty()) append_nal(pkt->data, e.sps.data(), e.sps.size());
        if (!e.pps.empty()) append_nal(pkt->data, e.pps.data(), e.pps.size());
    }
    pkt->data.insert(pkt->data.end(), slices.begin(), slices.end());
    pkt->frame_type = key ? KR_VENC_FRAME_KEY : KR_VENC_FRAME_NON_KEY;
    return pkt;
}

// Called by libavutil when the last reference to the buffer goes. It deletes the PicRef made in
// encode() and not the pixels, which belong to the picture.
void release_picture(void *opaque, uint8_t *) { delete static_cast<PicRef *>(opaque); }

// keep: the picture's owner reference, when its planes lie in one block.
Packet *encode(Encoder &e, const kr_venc_chn_attr_t &a, const Picture &pic, const PicRef &keep, bool force_key) {
    AVFrame *f = e.frame;
    // Drops what an earlier call may have left behind: when avcodec_send_frame fails, encode()
    // returns with the frame still holding its picture.
    av_frame_unref(f);
    f->width = int(pic.width);
    f->height = int(pic.height);
    f->pts = e.frame_no++;
    if (is_video(a.enType)) {
        f->format = e.ctx->pix_fmt;
        if (e.ctx->pix_fmt == AV_PIX_FMT_NV12) {
            f->data[0] = pic.y;
            f->data[1] = pic.uv;
            f->linesize[0] = f->linesize[1] = int(pic.stride);
            // A reference to our picture, or libavcodec would copy it first.
            if (keep) {
                // The buffer covers luma and chroma as one run of stride * height * 3 / 2 bytes,
                // 3,110,400 for a 1920x1080 picture with a stride of 1920. That is why the worker
                // passes keep only when uv directly follows y. The PicRef on the heap keeps the
                // picture alive for as long as libavcodec refers to it.
                f->buf[0] = av_buffer_create(pic.y, int(size_t(pic.stride) * pic.height * 3 / 2), release_picture,
                                             new PicRef(keep), AV_BUFFER_FLAG_READONLY);
            }
        } else {
            // Splits the interleaved U, V pairs into two planes of half width and height. The
            // frame gets no buffer reference, so libavcodec copies the planes while taking it, and
            // the vectors can be reused for the next picture.
            size_t cw = pic.width / 2, ch = pic.height / 2;
            e.u.resize(cw * ch);
            e.v.resize(cw * ch);
            for (size_t r = 0; r < ch; ++r) {
                const uint8_t *src = pic.uv + r * pic.stride;
                for (size_t c = 0; c < cw; ++c) {
                    e.u[r * cw + c] = src[2 * c];
                    e.v[r * cw + c] = src[2 * c + 1];
                }
            }
            f->data[0] = pic.y;
            f->data[1] = e.u.data();
            f->data[2] = e.v.data();
            f->linesize[0] = int(pic.stride);
            f->linesize[1] = f->linesize[2] = int(cw);
        }
        // With a period of 30, a key frame sets since_key to 1 and the 29 pictures after it raise
        // it to 30, so the 31st is a key frame again. A forced key frame restarts the count.
        bool key = force_key || e.since_key == 0 || e.since_key >= e.gop;
        f->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        e.since_key = key ? 1 : e.since_key + 1;
    } else {
        f->format = AV_PIX_FMT_YUVJ420P;
        size_t cw = pic.width / 2, ch = pic.height / 2;
        for (size_t r = 0; r < ch; ++r) {
            const uint8_t *src = pic.uv + r * pic.stride;
            for (size_t c = 0; c < cw; ++c) {
                e.u[r * cw + c] = src[2 * c];
                e.v[r * cw + c] = src[2 * c + 1];
            }
        }
        f->data[0] = pic.y;
        f->data[1] = e.u.data();
        f->data[2] = e.v.data();
        f->linesize[0] = int(pic.stride);
        f->linesize[1] = f->linesize[2] = int(cw);
        // MJPEG takes its quality from the rate control, JPEG from the channel record itself.
        uint32_t quality = a.enType == KR_PT_MJPEG ? a.stRcAttr.stMjpegFixQp.u32QualityFactor : a.jpeg_quality;
        // libavcodec expects the quantiser scaled by FF_QP2LAMBDA; quality 90 gives 4 * 118 = 472.
        f->quality = qscale_of_quality(quality) * FF_QP2LAMBDA;
        f->pict_type = AV_PICTURE_TYPE_I;
    }
    Packet *out = nullptr;
    if (avcodec_send_frame(e.ctx, f) < 0) return nullptr;
    // Single-threaded without B-frames: one picture in, one packet out.
    while (avcodec_receive_packet(e.ctx, e.pkt) == 0) {
        if (!out) {
            if (is_video(a.enType)) {
                out = shape_video(e, e.pkt->data, size_t(e.pkt->size));
            } else {
                out = new Packet;
                out->data.assign(e.pkt->data, e.pkt->data + e.pkt->size);
                out->frame_type = KR_VENC_FRAME_KEY;
            }
        }
        av_packet_unref(e.pkt);
    }
    // Lets go of the picture now, not at the next call, which may be a long time away.
    av_frame_unref(f);
    return out;
}

// The picture the encoder takes: the channel's size (cropped as configured,
// padded when smaller); a JPEG snapshot keeps its own size up to the channel's.
PicRef prepare(const kr_venc_chn_attr_t &a, const PicRef &in) {
    PicRef src = in;
    if (a.stCropCfg.bEnable) {
        const kr_rect_t &r = a.stCropCfg.stRect;
        // Offsets are made even, so 101 becomes 100, because an odd one would fall inside a chroma
        // pair. Negative offsets count as 0.
        uint32_t x = uint32_t(std::max(0, r.x)) & ~1u, y = uint32_t(std::max(0, r.y)) & ~1u;
        // A rectangle that starts outside the picture, or covers it completely, leaves the picture
        // as it is.
        if (x < in->width && y < in->height && (x || y || r.width < in->width || r.height < in->height)) {
            auto view = std::make_shared<Picture>();
            *view = Picture{};
            // 0 means the full width, and the result is cut at the right edge: 640 wanted at x =
            // 1600 of a 1920-wide picture leaves 320. The height below is handled alike.
            view->width = std::min<uint32_t>(r.width ? r.width : in->width, in->width - x) & ~1u;
            view->height = std::min<uint32_t>(r.height ? r.height : in->height, in->height - y) & ~1u;
            view->stride = in->stride;
            view->y = in->y + size_t(y) * in->stride + x;
            // Chroma has half as many rows, hence y / 2, but its rows are as many bytes wide as
            // luma because U and V alternate, so x is not halved.
            view->uv = in->uv + size_t(y / 2) * in->stride + x;
            view->pts = in->pts;
            view->frame_id = in->frame_id;
            view->view = true;
            if (view->width >= 2 && view->height >= 2) src = view;
        }
    }
    if (a.enType == KR_PT_JPEG) {
        // With a 1920x1080 channel, a 640x360 picture stays 640x360 and a 2560x1440 one comes out
        // as 1920x1080.
        uint32_t w = std::min(src->width, a.u32PicWidth) & ~1u, h = std::min(src->height, a.u32PicHeight) & ~1u;
        if (w == src->width && h == src->height) return src;  // read in place; the source is held
        return pic_own(src, w, h);
    }
    if (src->width == a.u32PicWidth && src->height == a.u32PicHeight) return src;
    return pic_own(src, a.u32PicWidth, a.u32PicHeight);
}

// Call with c.lock held. The event is written only when the queue stops being empty, so its
// counter is 1 however many packets wait.
void push_packet(Channel &c, Packet *pkt) {
    bool was_empty = c.output.empty();
    c.output.push_back(pkt);
    if (was_empty) {
        uint64_t one = 1;
        ssize_t n = write(c.efd, &one, sizeof(one));
        (void)n;
    }
}

// Call with c.lock held and output not empty. Reading the event sets its counter back to 0, so a
// poll on the descriptor stops reporting data once the last packet is taken.
void pop_packet_locked(Channel &c) {
    c.output.pop_front();
    if (c.output.empty()) {
        uint64_t value;
        ssize_t n = read(c.efd, &value, sizeof(value));
        (void)n;
    }
}

// The worker thread. It takes a picture under the lock, then prepares and encodes it without the
// lock so that API calls are not held up, and locks again to queue the packet. The reference
// passed by value keeps the channel alive while the thread runs.
void work(ChannelRef c) {
    name_thread("venc", c->id);
    // Lives as long as this run of the thread, so receiving that is started again begins with a
    // new encoder and a key frame.
    Encoder e;
    while (c->run.load()) {
        PicRef pic;
        kr_venc_chn_attr_t attr;
        bool rc_changed, force_key;
        {
            std::unique_lock<std::mutex> lk(c->lock);
            // The 50 ms limit has run checked again even when no wake-up arrives.
            c->cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return !c->input.empty() || !c->run.load(); });
            if (c->input.empty()) continue;
            pic = c->input.front();
            c->input.pop_front();
            // Settings and flags are copied together with the picture, so that one picture is
            // encoded with one consistent set. A request that arrives during encoding stays for
            // the next picture.
            attr = c->attr;
            rc_changed = c->rc_dirty;
            c->rc_dirty = false;
            force_key = c->force_key;
            c->force_key = false;
        }
        c->cv.notify_all();  // room for SendFrame
        PicRef in = prepare(attr, pic);
        if (!in) continue;
        if (!ensure_encoder(e, attr, in->width, in->height, rc_changed)) continue;
        // encode() may hand the planes to libavcodec without a copy only if the picture owns its
        // memory and chroma follows luma directly. Otherwise an empty reference is passed and
        // libavcodec makes its own copy.
        bool one_block = !in->view && in->block && in->uv == in->y + size_t(in->stride) * in->height;
        Packet *pkt = encode(e, attr, *in, one_block ? in : PicRef(), force_key);
        if (!pkt) continue;
        // A buffer size of 0 means no limit.
        if (attr.u32BitStreamBufSize && pkt->data.size() > attr.u32BitStreamBufSize) {
            // Larger than the channel's stream buffer: the board drops it; the
            // next picture starts a new key frame so that decoding recovers.
            fprintf(stderr, "zq_sim: venc chn %u packet of %zu bytes over the %u-byte buffer, dropped\n", c->id,
                    pkt->data.size(), attr.u32BitStreamBufSize);
            delete pkt;
            std::lock_guard<std::mutex> lk(c->lock);
            c->force_key = true;
            continue;
        }
        pkt->pts = attr.bEnableUserPts ? in->pts : board_time_us();
        std::unique_lock<std::mutex> lk(c->lock);
        // A full stream buffer stalls the encoder, as on the board.
        c->cv.wait(lk, [&] { return !c->run.load() || c->output.size() + c->held.size() < c->output_depth() + 2; });
        // Receiving was stopped during the wait, so the packet in hand is discarded.
        if (!c->run.load()) {
            delete pkt;
            break;
        }
        // Numbered when queued, so packets dropped for their size leave no gap in the index.
        pkt->index = c->packet_index++;
        push_packet(*c, pkt);
        lk.unlock();
        c->cv.notify_all();
    }
}

// Takes a picture for the channel; false when it is not receiving or full.
bool queue_picture(Channel &c, const PicRef &pic, bool drop_oldest) {
    if (!c.receiving || c.recv_left == 0) return false;
    int32_t src = c.param.s32SrcFrameRate, dst = c.param.s32DstFrameRate;
    // Adds the target rate per picture and lets one through whenever the sum reaches the source
    // rate. From 30 to 10 the sum goes 10, 20, 30, so each third picture passes; from 25 to 15
    // three out of five do. Rates of 0, or a target not below the source, switch this off.
    if (src > 0 && dst > 0 && dst < src) {
        c.rate_acc += uint32_t(dst);
        if (c.rate_acc < uint32_t(src)) return true;  // dropped by the frame-rate control
        c.rate_acc -= uint32_t(src);
    }
    // A full queue gives up its oldest picture for pictures from venc_accept(), while SendFrame
    // waits for room beforehand.
    if (c.input.size() >= c.input_depth()) {
        if (!drop_oldest) return false;
        c.input.pop_front();
    }
    c.input.push_back(pic);
    // Pictures left out by the frame-rate control returned earlier and do not use up the requested
    // number.
    if (c.recv_left > 0) --c.recv_left;
    return true;
}

}  // namespace

// Hands a picture to the channel without waiting for room: when the worker falls behind, waiting
// pictures are replaced and the source is not held up. Unknown channels and those not receiving
// ignore it.
void venc_accept(uint32_t chn, const PicRef &pic) {
    ChannelRef c = find_chn(chn);
    if (!c) return;
    {
        std::lock_guard<std::mutex> lk(c->lock);
        if (!queue_picture(*c, pic, true)) return;
    }
    c->cv.notify_all();
}

void venc_reset() { venc().reset(); }

}  // namespace zq_sim

using namespace zq_sim;

namespace {

template <typename Fn>
int32_t with_chn(uint32_t chn, Fn fn) {
    return venc().with_chn(chn, fn);
}

// A Get call that copies one record of the channel out.
template <typename Record>
int32_t get_record(const char *name, uint32_t chn, Record *out, Record Channel::*member) {
    return call(name, {chn}, [&]() -> int32_t {
        if (!out) return KR_ERR_NULL_PTR;
        return with_chn(chn, [&](Channel &c) { return *out = c.*member, 0; });
    });
}

}  // namespace

extern "C" {

int32_t KR_VENC_Module_Init(void) {
    return call(__func__, {}, [] { return venc().module_init(); });
}

int32_t KR_VENC_Module_Uninit(void) {
    return call(__func__, {}, [] { return venc().module_uninit(KR_ID_VENC); });
}

int32_t KR_VENC_CreateChn(uint32_t chn, const kr_venc_chn_attr_t *attr) {
    return call(__func__, {chn, attr ? attr->enType : 0, attr ? attr->u32PicWidth : 0, attr ? attr->u32PicHeight : 0},
                [&]() -> int32_t {
                    if (chn >= KR_VENC_CHN_MAX) return KR_ERR_INVALID_ID;
                    if (!attr) return KR_ERR_NULL_PTR;
                    kr_venc_chn_attr_t a = *attr;
                    // MJPEG has a single mode, so at creation the caller's value is overwritten;
                    // SetChnAttr refuses a wrong one.
                    if (a.enType == KR_PT_MJPEG) a.stRcAttr.enRcMode = KR_VENC_RC_MODE_MJPEGFIXQP;
                    if (int32_t r = check_attr(&a)) return r;
                    fill_rc_defaults(&a);
                    return venc().create(chn, [&]() -> ChannelRef {
                        auto c = std::make_shared<Channel>();
                        c->id = chn;
                        c->attr = a;
                        // Non-blocking, so the read in pop_packet_locked(), which runs with the
                        // channel locked, cannot stall.
                        c->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
                        return c->efd < 0 ? nullptr : c;
                    });
                });
}

int32_t KR_VENC_DestroyChn(uint32_t chn) {
    return call(__func__, {chn}, [&] { return venc().destroy(KR_ID_VENC, chn); });
}

int32_t KR_VENC_SetChnAttr(uint32_t chn, const kr_venc_chn_attr_t *attr) {
    return call(__func__, {chn}, [&]() -> int32_t {
        if (!attr) return KR_ERR_NULL_PTR;
        kr_venc_chn_attr_t a = *attr;
        if (a.enType == KR_PT_MJPEG && a.stRcAttr.enRcMode != KR_VENC_RC_MODE_MJPEGFIXQP) return KR_ERR_ILLEGAL_PARAM;
        if (int32_t r = check_attr(&a)) return r;
        if (int32_t r = check_rc(a.enType, &a.stRcAttr); r && is_video(a.enType)) return r;
        return with_chn(chn, [&](Channel &c) -> int32_t {
            // The picture size is fixed while the channel receives and may change once it is
            // stopped.
            if (c.receiving && (a.enType != c.attr.enType || a.u32PicWidth != c.attr.u32PicWidth ||
                                a.u32PicHeight != c.attr.u32PicHeight))
                return KR_ERR_NOT_PERM;
            if (a.enType != c.attr.enType) return KR_ERR_NOT_PERM;  // the codec comes with the channel
            fill_rc_defaults(&a);
            c.attr = a;
            // The worker applies the new record with the next picture it takes; ensure_encoder()
            // then decides whether a reopen is needed.
            c.rc_dirty = true;
            return 0;
        });
    });
}

int32_t KR_VENC_GetChnAttr(uint32_t chn, kr_venc_chn_attr_t *attr) {
    return get_record(__func__, chn, attr, &Channel::attr);
}

int32_t KR_VENC_GetRcParam(uint32_t chn, kr_venc_rc_attr_t *rc) {
    return call(__func__, {chn}, [&]() -> int32_t {
        if (!rc) return KR_ERR_NULL_PTR;
        return with_chn(chn, [&](Channel &c) -> int32_t {
            *rc = c.attr.stRcAttr;
            return 0;
        });
    });
}

int32_t KR_VENC_SetRcParam(uint32_t chn, const kr_venc_rc_attr_t *rc) {
    return call(__func__, {chn, rc ? rc->enRcMode : -1}, [&]() -> int32_t {
        if (!rc) return KR_ERR_NULL_PTR;
        return with_chn(chn, [&](Channel &c) -> int32_t {
            if (c.attr.enType == KR_PT_JPEG) return 0;  // a snapshot channel has no rate control
            if (int32_t r = check_rc(c.attr.enType, rc)) return r;
            c.attr.stRcAttr = *rc;
            // Runs on the stored record because the defaults depend on the channel's type as well
            // as on the mode.
            fill_rc_defaults(&c.attr);
            c.rc_dirty = true;
            return 0;
        });
    });
}

int32_t KR_VENC_GetChnParam(uint32_t chn, kr_venc_chn_param_t *param) {
    return get_record(__func__, chn, param, &Channel::param);
}

int32_t KR_VENC_SetChnParam(uint32_t chn, const kr_venc_chn_param_t *param) {
    return call(__func__, {chn, param ? param->s32SrcFrameRate : 0, param ? param->s32DstFrameRate : 0},
                [&]() -> int32_t {
                    if (!param) return KR_ERR_NULL_PTR;
                    if (param->s32SrcFrameRate < 0 || param->s32DstFrameRate < 0 || param->s32SrcFrameRate > 240 ||
                        param->s32DstFrameRate > 240)
                        return KR_ERR_ILLEGAL_PARAM;
                    return with_chn(chn, [&](Channel &c) {
                        c.param = *param;
                        // A sum left from a higher source rate would let too many pictures
                        // through: with 200 left over and a new rate of 30 to 10, several in a row
                        // would pass.
                        c.rate_acc = 0;
                        return 0;
                    });
                });
}

int32_t KR_VENC_GetRefParam(uint32_t chn, kr_venc_ref_param_t *param) {
    return get_record(__func__, chn, param, &Channel::ref);
}

int32_t KR_VENC_SetRefParam(uint32_t chn, const kr_venc_ref_param_t *param) {
    return call(__func__, {chn}, [&]() -> int32_t {
        if (!param) return KR_ERR_NULL_PTR;
        return with_chn(chn, [&](Channel &c) -> int32_t {
            if (!is_video(c.attr.enType)) return KR_ERR_NOT_SUPPORT;
            c.ref = *param;  // kept; every P frame still references the last picture
            return 0;
        });
    });
}

int32_t KR_VENC_SetRoiAttr(uint32_t chn, const kr_venc_roi_attr_t *roi) {
    return call(__func__, {chn}, [&]() -> int32_t {
        if (!roi) return KR_ERR_NULL_PTR;
        return with_chn(chn, [&](Channel &c) -> int32_t {
            if (!is_video(c.attr.enType)) return KR_ERR_NOT_SUPPORT;
            // One map entry per 16x16 block, with partial blocks counted as whole ones: 1920x1080
            // needs 120 * 68 = 8160 entries.
            uint32_t blocks = ((c.attr.u32PicWidth + 15) / 16) * ((c.attr.u32PicHeight + 15) / 16);
            if (roi->bEnable && (!roi->u8RoiMapArray || roi->u32RoiMapArrayCount < blocks)) return KR_ERR_ILLEGAL_PARAM;
            return 0;  // accepted; the software encoder does not weight regions
        });
    });
}

int32_t KR_VENC_SetJpegEncodeMode(uint32_t chn, int32_t mode) {
    return call(__func__, {chn, mode}, [&]() -> int32_t {
        // The mode is checked for range and channel type but not stored.
        if (mode < 0 || mode > 1) return KR_ERR_ILLEGAL_PARAM;
        return with_chn(chn, [&](Channel &c) -> int32_t {
            return c.attr.enType == KR_PT_JPEG || c.attr.enType == KR_PT_MJPEG ? 0 : KR_ERR_NOT_SUPPORT;
        });
    });
}

int32_t KR_VENC_RequestIDR(uint32_t chn) {
    return call(__func__, {chn}, [&] {
        // The worker takes the flag with the next picture, so several requests before then give
        // one key frame. It has no effect on JPEG and MJPEG, whose pictures are all key frames.
        return with_chn(chn, [&](Channel &c) { return c.force_key = true, 0; });
    });
}

int32_t KR_VENC_StartRecvFrame(uint32_t chn, const kr_venc_recv_param_t *param) {
    return call(__func__, {chn, param ? param->s32RecvPicNum : 0}, [&]() -> int32_t {
        if (!param) return KR_ERR_NULL_PTR;
        return venc().start(chn, work, [&](Channel &c) {
            // 0 and negative counts both mean no end. They have to become -1 because a recv_left
            // of 0 stands for a used-up count and refuses pictures.
            c.recv_left = param->s32RecvPicNum > 0 ? param->s32RecvPicNum : -1;
            c.rate_acc = 0;
        });
    });
}

int32_t KR_VENC_StopRecvFrame(uint32_t chn) {
    return call(__func__, {chn}, [&] { return venc().stop(chn); });
}

int32_t KR_VENC_GetFd(uint32_t chn, int32_t *fd) {
    return call_frame(__func__, {chn}, [&]() -> int32_t {
        if (!fd) return KR_ERR_NULL_PTR;
        // The descriptor stays the channel's own and is closed with it, so the caller may poll it
        // but must not close it.
        return with_chn(chn, [&](Channel &c) { return *fd = c.efd, 0; });
    });
}

int32_t KR_VENC_SendFrame(uint32_t chn, const kr_image_buf_t *frame, int32_t timeout_ms) {
    return call_frame(__func__, {chn, timeout_ms}, [&]() -> int32_t {
        if (chn >= KR_VENC_CHN_MAX) return KR_ERR_INVALID_ID;
        if (!frame) return KR_ERR_NULL_PTR;
        ChannelRef c = find_chn(chn);
        if (!c) return KR_ERR_UNEXIST;
        PicRef pic = pic_from_image(frame);
        if (!pic) return KR_ERR_ILLEGAL_PARAM;
        kr_venc_chn_attr_t attr;
        {
            std::lock_guard<std::mutex> lk(c->lock);
            if (!c->receiving) return KR_ERR_NOT_PERM;
            attr = c->attr;
        }
        // The caller may reuse its memory as soon as we return: take a copy now.
        if (pic->view) {
            pic = prepare(attr, pic);
            if (pic && pic->view) pic = pic_own(pic, pic->width, pic->height);
            if (!pic) return KR_ERR_NOMEM;
        }
        std::unique_lock<std::mutex> lk(c->lock);
        Deadline deadline(timeout_ms);
        // Stopping also ends the wait, which is why receiving is tested before the timeout result.
        // Sleeping callers notice a stop only if cv is notified.
        bool room = deadline.wait(lk, c->cv, [&] { return !c->receiving || c->input.size() < c->input_depth(); });
        if (!c->receiving) return KR_ERR_NOT_PERM;
        if (!room) return KR_ERR_BUSY;
        if (c->recv_left == 0) return KR_ERR_NOT_PERM;
        // The lock has been held since the wait ended, so receiving, the remaining count and the
        // free place still stand and the result needs no check.
        queue_picture(*c, pic, false);
        lk.unlock();
        c->cv.notify_all();
        return 0;
    });
}

int32_t KR_VENC_GetStream(uint32_t chn, kr_venc_stream_t *stream, int32_t timeout_ms) {
    return call_frame(__func__, {chn, timeout_ms}, [&]() -> int32_t {
        if (chn >= KR_VENC_CHN_MAX) return KR_ERR_INVALID_ID;
        if (!stream) return KR_ERR_NULL_PTR;
        ChannelRef c = find_chn(chn);
        if (!c) return KR_ERR_UNEXIST;
        std::unique_lock<std::mutex> lk(c->lock);
        Deadline deadline(timeout_ms);
        bool got = deadline.wait(lk, c->cv, [&] { return !c->alive || !c->output.empty(); });
        // Tested before the timeout, so a reader woken by the channel's end gets that error and
        // not a packet.
        if (!c->alive) return KR_ERR_UNEXIST;
        if (!got) return KR_ERR_TIMEOUT;
        Packet *p = c->output.front();
        pop_packet_locked(*c);
        // Queued plus held packets stay the same in number, so no room appears for the worker and
        // no wake-up is needed here; ReleaseStream does that.
        c->held.insert(p);
        memset(stream, 0, sizeof(*stream));
        // Points into the packet without a copy. The data stays valid until ReleaseStream or the
        // end of the channel.
        stream->data = p->data.data();
        stream->size = uint32_t(p->data.size());
        stream->pts = p->pts;
        stream->index = p->index;
        stream->frame_type = p->frame_type;
        // Identifies the packet on release, so the caller has to pass it back unchanged.
        stream->priv = p;
        return 0;
    });
}

int32_t KR_VENC_ReleaseStream(uint32_t chn, kr_venc_stream_t *stream) {
    return call_frame(__func__, {chn}, [&]() -> int32_t {
        if (!stream) return KR_ERR_NULL_PTR;
        int32_t r = with_chn(chn, [&](Channel &c) -> int32_t {
            Packet *p = static_cast<Packet *>(stream->priv);
            // The pointer is only looked up, not followed, before it is known to be one of the
            // channel's held packets. A second release with the same record finds null here and is
            // refused.
            if (!c.held.erase(p)) return KR_ERR_ILLEGAL_PARAM;
            delete p;
            return 0;
        });
        if (r == 0) {
            stream->priv = nullptr;
            // Looked up again because the channel may have been destroyed in the meantime, in
            // which case there is nobody to wake.
            if (ChannelRef c = find_chn(chn)) c->cv.notify_all();  // the encoder may be waiting for room
        }
        return r;
    });
}

}  // extern "C"
