/*
 * Drives H.264 decoder channels and feeds them from a stream file read through libavformat. The
 * wraps allocate each channel's stream blocks and create the channel, and later take both down;
 * starting and stopping are separate calls. A reader opens the file, keeps the returned stream
 * index in the channel's read state and then calls AV_read_frame repeatedly. The caller's AVPacket
 * carries state between those calls: a non-empty packet has been read but not yet delivered, which
 * lets the sequence header go out first without losing the packet behind it.
 */
#include "zq_vdec.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "log_ctrl.h"
#include "nalu.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
// Each avcC set swaps its 2-byte length for a 4-byte start code and so grows by 2 bytes. At most
// 31 + 255 sets fit in a record, which makes 572 bytes of growth.
constexpr uint32_t kHeaderSlack = 1024;  // room for the start codes of an avcC record

// Annex-B parameter sets out of an AVC decoder configuration record. Every
// length is checked against the record and the output, so a record that lies
// about its sizes is refused instead of read or written past its end.
class AvccParser {
public:
    AvccParser(const uint8_t *data, size_t size, std::vector<uint8_t> &out) : data_(data), size_(size), out_(out) {}

    // Header length, or -1 when the record runs past its data or the output.
    int64_t parse() {
        // The first count sits in the low 5 bits of byte 5, so 0xE1 announces one SPS.
        if (size_ < 6) return -1;
        pos_ = 6;
        if (!copy_sets(data_[5] & 0x1F)) return -1;
        // The PPS count byte must be present even if it says 0.
        if (pos_ >= size_) return -1;
        if (!copy_sets(data_[pos_++])) return -1;
        return int64_t(used_);
    }

private:
    // Copies count sets, each stored as a big-endian 16-bit length followed by its bytes: 00 19
    // announces 25 bytes and puts 29 into the output. Both positions persist between calls, so the
    // PPS call goes on where the SPS call stopped.
    bool copy_sets(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            if (pos_ + 2 > size_) return false;
            const size_t len = (size_t(data_[pos_]) << 8) | data_[pos_ + 1];
            pos_ += 2;
            // The check above keeps pos_ at or below size_, so the subtraction cannot wrap.
            if (len > size_ - pos_ || used_ + sizeof(kStartCode) + len > out_.size()) return false;
            memcpy(out_.data() + used_, kStartCode, sizeof(kStartCode));
            memcpy(out_.data() + used_ + sizeof(kStartCode), data_ + pos_, len);
            used_ += sizeof(kStartCode) + len;
            pos_ += len;
        }
        return true;
    }

    const uint8_t *data_;
    size_t size_;
    // Sized by the caller beforehand; the parser writes into it but does not grow it.
    std::vector<uint8_t> &out_;
    size_t pos_ = 0;
    size_t used_ = 0;
};

// A start code within the first bytes, leading zeros allowed.
bool has_start_code_near_begin(const uint8_t *data, size_t size) {
    // Requires three readable bytes at each position: an input of 4 bytes is tried at positions 0
    // and 1 only.
    for (size_t pos = 0; pos <= 3 && pos + 2 < size; ++pos)
        if (find_start_code2(data + pos)) return true;
    return false;
}

void buffer_too_small(int32_t need, uint32_t have) {
    printf("The external stream buffer is too small!avpacket.size:%d, mmz_size:%d\n", need, have);
}

// Copies the held packet into block i and marks the packet consumed.
int32_t deliver_packet(AVPacket *packet, zq_vdec_chn_info_t *st, zq_vp_info_t *buf, int32_t i) {
    if (buf->size < uint32_t(packet->size)) {
        buffer_too_small(packet->size, buf->size);
        return -1;
    }
    memcpy(buf->vaddr[i], packet->data, size_t(packet->size));
    // Taken before the unref, which resets packet->size to 0. That zero is what makes the next
    // AV_read_frame call fetch a new packet.
    st->m_frame_size = packet->size;
    av_packet_unref(packet);
    st->m_frame_count++;
    return i;
}

// Reads the next packet of the channel's stream into packet; -1 at the end or
// on an error (with its message). Packets of other streams (audio of an MP4)
// would corrupt the decoder input and are skipped.
int32_t read_packet(AVFormatContext *fmt, AVPacket *packet, int32_t stream_index) {
    for (;;) {
        int32_t ret = av_read_frame(fmt, packet);
        if (ret < 0) {
            if (ret == AVERROR_EOF || (fmt->pb && avio_feof(fmt->pb)))
                printf("There is no more input data, %d!\n", packet->size);
            else
                printf("Failed to av_read_frame error(0x%08x)\n", ret);
            return -1;
        }
        // A negative index accepts packets of every stream.
        if (stream_index < 0 || packet->stream_index == stream_index) return 0;
        av_packet_unref(packet);
    }
}

}  // namespace

extern "C" {

int32_t vdec_chn_param_init(zq_vdec_chn_info_t *chn_info, uint32_t chn, uint32_t width, uint32_t height,
                            const char *path) {
    if (!chn_info) return -1;
    // One NV12 frame, e.g. 3110400 bytes for 1920x1080. It sizes the channel's stream buffer and
    // each block, so it is also the largest packet AV_read_frame can place.
    const uint32_t picture = width * height * 3 / 2;
    // Clears the read state as well, leaving stream index 0 and no header pending. A file reader
    // must afterwards store the index from AV_open_stream_file and set m_need_seq_header to 1 to
    // get the header.
    memset(chn_info, 0, sizeof(*chn_info));
    kr_vdec_chn_attr_t &a = chn_info->m_chn_attr;
    a.enType = KR_PT_H264;
    a.enMode = 1;
    a.u32Priority = 1;
    a.u32StreamBufSize = picture;
    a.u32FrameBufCnt = 3;
    a.enOutputOrder = 1;
    a.u32RefFrameNum = 3;
    a.u32Reserved = 0;
    a.bCropEnable = 0;
    a.bRotateEnable = 0;
    a.enPixelFormat = KR_PIXEL_FORMAT_NV12;
    // Paths longer than 127 characters are cut to fit.
    snprintf(chn_info->m_stream_src, sizeof(chn_info->m_stream_src), "%s", path ? path : "");
    chn_info->m_vdec_chn_id = chn;
    chn_info->m_enable = 1;
    chn_info->m_stream_buf.count = ZQ_VDEC_STREAM_BUF_COUNT;
    chn_info->m_stream_buf.size = picture;
    return 0;
}

int32_t zq_vdec_init(uint32_t chn, const kr_vdec_chn_attr_t *attr) {
    int32_t ret = KR_VDEC_CreateChn(chn, attr);
    if (ret != 0) {
        printf("KR_VDEC_CreateChn failed %x\n", ret);
        return ret;
    }
    ret = KR_VDEC_SetChnAttr(chn, attr);
    if (ret != 0) {
        printf("KR_VDEC_SetChnAttr failed %x\n", ret);
        return ret;
    }
    ZQ_LOGI("ok!\n");
    return 0;
}

int32_t zq_vdec_start(uint32_t chn) {
    int32_t ret = KR_VDEC_StartRecvStream(chn);
    if (ret != 0)
        printf("KR_VDEC_StartRecvStream failed %x\n", ret);
    else
        ZQ_LOGI("ok!\n");
    return ret;
}

int32_t zq_vdec_stop(uint32_t chn) {
    int32_t ret = KR_VDEC_StopRecvStream(chn);
    if (ret != 0)
        printf("KR_VDEC_StopRecvStream failed %x\n", ret);
    else
        ZQ_LOGI("ok!\n");
    return ret;
}

int32_t zq_vdec_deinit(uint32_t chn) {
    int32_t ret = KR_VDEC_DestroyChn(chn);
    if (ret == 0) ZQ_LOGI("ok!\n");
    return ret;
}

int32_t zq_vdec_init_wrap(zq_vdec_info_t *vdec) {
    if (!vdec) return -1;
    // Limits the loop to the array; a zero or negative count does nothing and returns 0.
    const int32_t n = vdec->m_chn_num > ZQ_VDEC_CHN_INFO_MAX ? ZQ_VDEC_CHN_INFO_MAX : vdec->m_chn_num;
    for (int32_t i = 0; i < n; ++i) {
        zq_vdec_chn_info_t &c = vdec->m_vdec_chn_info[i];
        zq_vp_alloc(&c.m_stream_buf);
        int32_t ret = zq_vdec_init(c.m_vdec_chn_id, &c.m_chn_attr);
        if (ret != 0) {
            printf("zq_vdec_init failed, %d\n", ret);
            // The uninit wrap stops at this channel (it was never created),
            // so its buffers would be lost if not freed here.
            zq_vp_free(&c.m_stream_buf);
            return -1;
        }
        printf("start vdec chn%d ok!\n", c.m_vdec_chn_id);
    }
    return 0;
}

int32_t zq_vdec_uninit_wrap(zq_vdec_info_t *vdec) {
    if (!vdec) return -1;
    const int32_t n = vdec->m_chn_num > ZQ_VDEC_CHN_INFO_MAX ? ZQ_VDEC_CHN_INFO_MAX : vdec->m_chn_num;
    for (int32_t i = 0; i < n; ++i) {
        zq_vdec_chn_info_t &c = vdec->m_vdec_chn_info[i];
        // The channel goes before its blocks, so no existing channel is left with freed stream
        // memory.
        int32_t ret = zq_vdec_deinit(c.m_vdec_chn_id);
        if (ret != 0) {
            printf("zq_vdec_deinit failed, %d\n", ret);
            return -1;
        }
        zq_vp_free(&c.m_stream_buf);
    }
    return 0;
}

int32_t AV_open_stream_file(const char *path, AVFormatContext **format_ctx, AVPacket *packet) {
    if (!path || !format_ctx || !packet) return -1;
    *format_ctx = nullptr;
    // A failed open leaves the context null by itself; the later failures have to close it.
    if (avformat_open_input(format_ctx, path, nullptr, nullptr) != 0) {
        printf("avformat_open_input failed\n");
        return -1;
    }
    if (avformat_find_stream_info(*format_ctx, nullptr) < 0) {
        printf("avformat_find_stream_info failed\n");
        avformat_close_input(format_ctx);
        return -1;
    }
    printf("probesize: %ld\n", (long)(*format_ctx)->probesize);
    av_dump_format(*format_ctx, 0, path, 0);
    int32_t ret = av_find_best_stream(*format_ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (ret < 0) {
        printf("av_find_best_stream failed, ret: %d\n", ret);
        avformat_close_input(format_ctx);
        return -1;
    }
    // Resets the packet to its defaults and drops what a previous pass left in it.
    av_packet_unref(packet);
    return ret;
}

int32_t AV_rewind_stream_file(AVFormatContext *format_ctx, AVPacket *packet, int32_t stream_index) {
    if (!format_ctx || !packet || stream_index < 0 || unsigned(stream_index) >= format_ctx->nb_streams) return -1;
    // A packet still held from before the seek would otherwise be delivered after it. The
    // channel's read state is not touched: block rotation continues, and the header is repeated
    // only if the caller sets m_need_seq_header again.
    av_packet_unref(packet);
    const AVStream *stream = format_ctx->streams[stream_index];
    // Streams need not begin at 0. The value is in the stream's own time base, which av_seek_frame
    // expects when given a stream index.
    const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    // A container seeks by time; a raw elementary stream has no time index
    // before it was read through, but seeks by byte.
    if (av_seek_frame(format_ctx, stream_index, start, AVSEEK_FLAG_BACKWARD) >= 0) return 0;
    if (format_ctx->iformat->flags & AVFMT_NO_BYTE_SEEK || !format_ctx->pb) return -1;
    return av_seek_frame(format_ctx, -1, 0, AVSEEK_FLAG_BYTE) >= 0 ? 0 : -1;
}

int32_t AV_read_frame(AVFormatContext *format_ctx, AVPacket *packet, zq_vdec_chn_info_t *st, zq_vp_info_t *buf) {
    if (!format_ctx || !packet || !st || !buf || buf->count <= 0 || buf->count > ZQ_VP_BLOCK_MAX) return -1;
    // Reads only when nothing is held. After a header call the packet is still full, so this step
    // is skipped and that packet is delivered.
    if (packet->size == 0 && read_packet(format_ctx, packet, st->m_stream_index) != 0) return -1;

    // Headers and packets both advance the count: with 5 blocks, a count of 7 selects block 2. A
    // block is reused after count further deliveries, so its data must be consumed by then.
    const int32_t i = st->m_frame_count % buf->count;
    if (!buf->vaddr[i]) {
        printf("The external stream buffer %d is not allocated!\n", i);
        return -1;
    }
    if (st->m_need_seq_header == 0) return deliver_packet(packet, st, buf, i);

    if (st->m_stream_index < 0 || unsigned(st->m_stream_index) >= format_ctx->nb_streams) return -1;
    const AVCodecParameters *par = format_ctx->streams[st->m_stream_index]->codecpar;
    const uint8_t *extra = par->extradata;
    const size_t extra_size = par->extradata_size > 0 ? size_t(par->extradata_size) : 0;

    std::vector<uint8_t> header;
    try {
        header.assign(extra_size + kHeaderSlack, 0);
    } catch (const std::bad_alloc &) {
        printf("Failed to mallock seqHeader\n");
        return -1;
    }
    size_t header_len = 0;
    // An avcC record starts with version byte 1, whereas Annex-B data starts with a zero byte.
    if (extra && extra_size > 1 && extra[0] == 1) {
        int64_t len = AvccParser(extra, extra_size, header).parse();
        if (len < 0) {
            printf("Failed to build seqHeader: the avcC record runs past its %zu bytes\n", extra_size);
            return -1;
        }
        header_len = size_t(len);
    } else if (extra && extra_size >= 4) {
        if (!has_start_code_near_begin(extra, extra_size)) {
            printf("Failed to build seqHeader\n");
            return -1;
        }
        // Already Annex-B, so it is passed on unchanged.
        memcpy(header.data(), extra, extra_size);
        header_len = extra_size;
    }

    // The header is a one-time delivery; from here on the held packet is next in line.
    st->m_need_seq_header = 0;
    if (buf->size < uint32_t(packet->size)) {
        buffer_too_small(packet->size, buf->size);
        return -1;
    }
    // Without usable extradata there is nothing to put in front, and the packet goes out in this
    // same call.
    if (header_len == 0) return deliver_packet(packet, st, buf, i);
    if (header_len > buf->size) {
        buffer_too_small(int32_t(header_len), buf->size);
        return -1;
    }
    memcpy(buf->vaddr[i], header.data(), header_len);
    // The packet is deliberately not released here; the next call places it in the following
    // block.
    st->m_frame_size = int32_t(header_len);
    st->m_frame_count++;
    return i;
}

}  // extern "C"
