/*
 * Produces one JPEG from a live H.264 channel. Each call opens its own reader on the channel's
 * shared-memory ring, skips frames until one can start decoding, feeds the decoder until a picture
 * comes out, and hands that picture to encode_jpeg(), which converts and compresses it. Calls
 * share nothing but a counter that keeps their reader ids apart. Readers and FFmpeg objects are
 * held by unique_ptr, so each early return releases them.
 */
#include "onvif_snapshot.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <vector>

#include "nalu.h"
#include "shm_stream.h"
#include "zq_solution_common.h"

namespace {

std::atomic<uint32_t> s_reader_count{0};

// FFmpeg's free functions take the address of a pointer and clear it; passing the by-value
// parameter satisfies that without touching the unique_ptr.
struct codec_delete {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct frame_delete {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct packet_delete {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct sws_delete {
    void operator()(SwsContext *s) const { sws_freeContext(s); }
};
struct reader_delete {
    void operator()(shm_stream_t *s) const { shm_stream_destory(s); }
};
using codec_ptr = std::unique_ptr<AVCodecContext, codec_delete>;
using frame_ptr = std::unique_ptr<AVFrame, frame_delete>;

// The monotonic clock keeps the deadline right when the wall clock is set during a wait.
long long now_ms() {
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// True at the first NAL unit of type 5 (IDR slice) or 7 (sequence parameter set), the points from
// which H.264 decoding can begin.
bool starts_picture(const uint8_t *data, uint32_t length) {
    uint32_t at = 0;
    while (at < length) {
        nalu_t nalu = {};
        int32_t step = get_annexb_nalu(data + at, length - at, &nalu);
        // A step of zero or less ends the scan, which also guarantees that `at` moves forward on
        // each round.
        if (step <= 0) return false;
        if (nalu.nal_unit_type == 5 || nalu.nal_unit_type == 7) return true;
        at += static_cast<uint32_t>(step);
    }
    return false;
}

int32_t encode_jpeg(const AVFrame *picture, std::string *jpeg, std::string *why) {
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    codec_ptr encoder(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
    frame_ptr full(av_frame_alloc());
    std::unique_ptr<AVPacket, packet_delete> packet(av_packet_alloc());
    if (encoder == nullptr || full == nullptr || packet == nullptr) {
        *why = "FFmpeg's JPEG encoder is not available";
        return -1;
    }
    encoder->width = picture->width;
    encoder->height = picture->height;
    encoder->pix_fmt = AV_PIX_FMT_YUVJ420P;
    encoder->time_base = AVRational{1, 25};
    // Selects constant quality instead of a bit rate. The quantiser is 3, scaled by FF_QP2LAMBDA
    // to FFmpeg's lambda units; a lower number means finer quality and a larger file.
    encoder->flags |= AV_CODEC_FLAG_QSCALE;
    encoder->global_quality = FF_QP2LAMBDA * 3;
    if (avcodec_open2(encoder.get(), codec, nullptr) < 0) {
        *why = "FFmpeg's JPEG encoder cannot be opened";
        return -1;
    }
    // Full-range samples, as JPEG expects.
    std::unique_ptr<SwsContext, sws_delete> scale(
        sws_getContext(picture->width, picture->height, static_cast<AVPixelFormat>(picture->format), picture->width,
                       picture->height, AV_PIX_FMT_YUVJ420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
    // av_frame_get_buffer sizes its planes from these three fields, so they are set first.
    full->format = AV_PIX_FMT_YUVJ420P;
    full->width = picture->width;
    full->height = picture->height;
    if (scale == nullptr || av_frame_get_buffer(full.get(), 0) < 0) {
        *why = "no memory for the snapshot";
        return -1;
    }
    sws_scale(scale.get(), picture->data, picture->linesize, 0, picture->height, full->data, full->linesize);
    full->quality = encoder->global_quality;
    full->pts = 0;
    // The null frame tells the encoder that no more input follows, so it must release the packet
    // for this single picture now.
    if (avcodec_send_frame(encoder.get(), full.get()) < 0 || avcodec_send_frame(encoder.get(), nullptr) < 0 ||
        avcodec_receive_packet(encoder.get(), packet.get()) < 0) {
        *why = "the JPEG encoder gave no picture";
        return -1;
    }
    jpeg->assign(reinterpret_cast<const char *>(packet->data), static_cast<size_t>(packet->size));
    return 0;
}

}  // namespace

int32_t onvif_snapshot_jpeg(const onvif_channel &channel, std::string *jpeg, std::string *why) {
    char id[SHM_STREAM_ID_LEN];
    char name[SHM_STREAM_NAME_LEN];
    char prefix[16];
    // The modulo keeps the number to five digits, so the longest id is 5 + 5 + 3 = 13 characters
    // and fits the 16 bytes with its terminator. Call 100003 gives "onvif3_id".
    snprintf(prefix, sizeof prefix, "onvif%u_id", s_reader_count.fetch_add(1) % 100000);
    const int32_t type = static_cast<int32_t>(channel.type);
    if (zq_stream_ring_name(prefix, type, channel.chn, id, sizeof id) != 0 ||
        zq_stream_ring_name("name", type, channel.chn, name, sizeof name) != 0) {
        *why = "the channel's stream has no ring name";
        return -1;
    }
    // The same ring shape every other reader of the channel opens.
    const float rate = channel.frame_rate;
    // The negated comparison also catches NaN, which becomes 0 like a negative rate. 29.97 gives
    // 29 and 5000 gives 1000; unbounded values could not be converted to an integer with a defined
    // result.
    const uint32_t infos = !(rate >= 0.0f) ? 0 : rate > 1000.0f ? 1000 : static_cast<uint32_t>(rate);
    std::unique_ptr<shm_stream_t, reader_delete> reader(
        shm_stream_create(id, name, 10, infos, channel.stream_buf_size, SHM_STREAM_ROLE_READER, SHM_STREAM_TYPE_HEAP));
    if (reader == nullptr) {
        *why = "the channel's stream cannot be read now";
        return -1;
    }
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    codec_ptr decoder(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
    frame_ptr picture(av_frame_alloc());
    std::unique_ptr<AVPacket, packet_delete> packet(av_packet_alloc());
    if (decoder == nullptr || picture == nullptr || packet == nullptr) {
        *why = "FFmpeg's H.264 decoder is not available";
        return -1;
    }
    // Frame threading would hold pictures back until later frames arrive; one thread with low
    // delay lets the picture out as early as possible.
    decoder->thread_count = 1;
    decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        *why = "FFmpeg's H.264 decoder cannot be opened";
        return -1;
    }
    std::vector<uint8_t> copy;
    bool started = false;
    const long long deadline = now_ms() + ONVIF_SNAPSHOT_WAIT_MS;
    while (now_ms() < deadline) {
        // Waits in slices of 100 ms so the deadline is checked regularly even when the channel is
        // silent.
        if (shm_stream_wait(reader.get(), 100) != 0) continue;
        shm_frame_info_t info = {};
        uint8_t *data = nullptr;
        uint32_t length = 0;
        if (shm_stream_get(reader.get(), &info, &data, &length) != 0 || data == nullptr || length == 0) continue;
        // The data lies in the ring, where the writer keeps going. Copying first and asking
        // afterwards whether the frame was intact proves the copy is whole; the other order would
        // not.
        copy.assign(data, data + length);
        // A frame the writer began to overwrite is lost; decoding starts anew.
        if (shm_stream_intact(reader.get()) == 0) {
            started = false;
            avcodec_flush_buffers(decoder.get());
            continue;
        }
        if (!started && !starts_picture(copy.data(), length)) continue;
        started = true;
        // av_new_packet adds the zeroed padding that FFmpeg's decoders may read past the end,
        // which the vector lacks.
        if (av_new_packet(packet.get(), static_cast<int>(length)) < 0) break;
        memcpy(packet->data, copy.data(), length);
        int sent = avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        // After a decoding error the following frames may refer to a lost one, so the loop waits
        // for the next starting point.
        if (sent < 0) {
            started = false;
            continue;
        }
        // No picture yet is not an error: the loop feeds the next frame until one comes out or
        // time runs out.
        if (avcodec_receive_frame(decoder.get(), picture.get()) == 0) {
            if (picture->width != static_cast<int>(channel.width) ||
                picture->height != static_cast<int>(channel.height)) {
                *why = "the channel's picture changed its size";
                return -1;
            }
            return encode_jpeg(picture.get(), jpeg, why);
        }
    }
    *why = "no key frame came from the channel in time";
    return -1;
}
