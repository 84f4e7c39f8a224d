/*
 * Sets up, runs and reconfigures encoder channels for H.264, H.265, MJPEG and JPEG. A channel is
 * created first, then its rate-control record is read back and overlaid with the defaults for its
 * payload type and mode, and the completed attributes are set before the start. Changes to
 * profile, mode or ROI tear the channel down and go through the same path again, while bit rate
 * and frame rate are changed on the existing channel. Two pieces of state are kept per channel
 * number, each under its own mutex: the QP and ROI maps, and the time of the last forced key
 * frame.
 */
#include "zq_venc.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>

#include "log_ctrl.h"
#include "mono_clock.h"

namespace {

// Rate-control parameter sets in field order of kr_venc_cbr_t.
constexpr kr_venc_cbr_t kAvbrH264 = {50, 30, 0, 25, 45, 3000, 0, 28, 51, 28, 51, 28, 51, 1, 2, 3, 0};
// Serves both H.265 CBR and AVBR; h265_rc_defaults writes the caller's bit rate into the copy.
constexpr kr_venc_cbr_t kCbrH265 = {30, 30, 0, 30, 45, 3000, 0, 22, 45, 22, 45, 22, 45, 0, 2, 10, 0};
// Carries its own bit rate, unlike the other sets, because zq_venc_setrcattr writes it without
// asking the caller for one.
constexpr kr_venc_cbr_t kRcAttrCbr = {50, 30, 8192, 25, 45, 3000, 0, 28, 51, 28, 51, 28, 51, 1, 2, 3, 0};
// A base only: venc_chn_param_init fills in bit rate and frame rate.
constexpr kr_venc_cbr_t kDefaultCbr = {30, 30, 0, 0, 30, 3000, 0, 10, 51, 10, 51, 10, 51, 0, 2, 3, 0};

// Both maps are uniform, with this one value in every block.
constexpr uint8_t kQpMapValue = 30;
constexpr uint8_t kRoiMapValue = 51;

// The SDK keeps pointing at a QP or ROI map for the life of the channel. A
// channel number can only be created again after its channel was destroyed, so
// a new map for that number retires the previous one: maps never pile up over
// reconfigurations, and the one in use stays valid.
enum MapKind { kQpMap = 0, kRoiMap = 1 };
struct ChannelMaps {
    std::mutex lock;
    // Indexed by MapKind, then channel number, so a channel can own one map of each kind at once.
    std::unique_ptr<uint8_t[]> maps[2][KR_VENC_CHN_MAX];
};
ChannelMaps &channel_maps() {
    static ChannelMaps *maps = new ChannelMaps;  // outlives every channel, also at exit
    return *maps;
}

// Rounds each side up to whole blocks, so partial blocks at the edges count too: 1920x1080 gives
// 120 x 68 = 8160.
uint32_t blocks16(uint32_t width, uint32_t height) { return ((width + 15) / 16) * ((height + 15) / 16); }

// A map of one byte per 16x16 block, owned per channel (see ChannelMaps).
uint8_t *new_block_map(MapKind kind, uint32_t chn, uint32_t count, uint8_t value) {
    // Keeps the channel number inside the maps array. A picture with a zero side has no blocks and
    // gets no map.
    if (chn >= KR_VENC_CHN_MAX || count == 0) return nullptr;
    std::unique_ptr<uint8_t[]> map(new (std::nothrow) uint8_t[count]);
    if (!map) return nullptr;
    memset(map.get(), value, count);
    ChannelMaps &m = channel_maps();
    std::lock_guard<std::mutex> g(m.lock);
    // Frees the map formerly held for this channel. Callers must therefore have destroyed the old
    // channel first, since the SDK reads the map through a plain pointer.
    m.maps[kind][chn] = std::move(map);
    return m.maps[kind][chn].get();
}

// Rounds the pixel count down to a multiple of 4096: 1920x1080 is 2073600 and becomes 2072576,
// while 640x480 is 307200 and stays as it is.
uint32_t stream_buf_size(uint32_t width, uint32_t height) { return (width * height) & ~4095u; }

// Picks a size by pixel count, with the limits belonging to the smaller class. 704x576 (405504)
// gives 2097152, 1920x1080 (2073600) gives 2150400, 2560x1440 gives 4194304, and 3840x2160 gives
// the caller's largest.
uint32_t vlc_size(uint32_t width, uint32_t height, uint32_t largest) {
    uint32_t p = width * height;
    if (p > 4091136) return largest;
    if (p > 2073600) return 4194304;
    if (p <= 405504) return 2097152;
    return 2150400;
}

// Fills a QP-map set; -1 when the map cannot be had.
int32_t fill_qpmap(uint32_t chn, const kr_venc_chn_attr_t *attr, kr_venc_qpmap_t *set) {
    uint32_t count = blocks16(attr->u32PicWidth, attr->u32PicHeight);
    // Called on a channel that was just created. The creation succeeded, so no earlier channel of
    // this number can still be using the map replaced here.
    uint8_t *map = new_block_map(kQpMap, chn, count, kQpMapValue);
    if (!map) return -1;
    set->u32IntraPeriod = 30;
    set->u32FrameRate = 30;
    set->u8QpMapArray = map;
    set->u32QpMapArrayCount = count;
    printf("zq_venc_h264qpmap %d\n", kQpMapValue);
    return 0;
}

// Overwrites the whole rate-control record in attr, so callers must save whatever they want to
// keep beforehand.
int32_t read_rc_defaults(uint32_t chn, kr_venc_chn_attr_t *attr) {
    if (KR_VENC_GetRcParam(chn, &attr->stRcAttr) != 0) {
        printf("KR_VENC_GetRcParam failed.\n");
        return -1;
    }
    return 0;
}

// How much of the caller's record survives depends on the mode: CBR keeps its full set, AVBR only
// the bit rate, and VBR, FIXQP and QPMAP nothing but the mode. An unlisted mode ends up with the
// values read from the encoder.
int32_t h264_rc_defaults(uint32_t chn, kr_venc_chn_attr_t *attr) {
    kr_venc_rc_attr_t &rc = attr->stRcAttr;
    const int32_t mode = rc.enRcMode;
    const kr_venc_cbr_t kept = rc.stH264Cbr;  // the caller's set (CBR and AVBR share its shape)
    if (read_rc_defaults(chn, attr) != 0) return -1;
    // The read replaced the mode too, so the requested one is put back.
    rc.enRcMode = mode;
    switch (mode) {
    case KR_VENC_RC_MODE_H264CBR:
        rc.stH264Cbr = kept;
        break;
    case KR_VENC_RC_MODE_H264VBR:
        rc.stH264Vbr = kr_venc_vbr_t{30, 35, 30, 0};
        break;
    case KR_VENC_RC_MODE_H264AVBR:
        rc.stH264AVbr = kAvbrH264;
        rc.stH264AVbr.u32BitRate = kept.u32BitRate;
        break;
    case KR_VENC_RC_MODE_H264FIXQP:
        rc.stH264FixQp = kr_venc_fixqp_t{30, 30, 35, 35, 35};
        break;
    case KR_VENC_RC_MODE_H264QPMAP:
        if (fill_qpmap(chn, attr, &rc.stH264QpMap) != 0) return -1;
        break;
    default:
        break;
    }
    printf(" vencChnAttr->stRcAttr.enRcMode = %d\n", mode);
    return 0;
}

// Differs from the H.264 variant in that CBR also keeps only the caller's bit rate; the remaining
// CBR fields come from the table.
int32_t h265_rc_defaults(uint32_t chn, kr_venc_chn_attr_t *attr) {
    kr_venc_rc_attr_t &rc = attr->stRcAttr;
    const int32_t mode = rc.enRcMode;
    // Saved before the read overwrites it, and taken through the CBR set for AVBR as well.
    const uint32_t bitrate = rc.stH265Cbr.u32BitRate;
    if (read_rc_defaults(chn, attr) != 0) return -1;
    rc.enRcMode = mode;
    switch (mode) {
    case KR_VENC_RC_MODE_H265CBR:
        rc.stH265Cbr = kCbrH265;
        rc.stH265Cbr.u32BitRate = bitrate;
        break;
    case KR_VENC_RC_MODE_H265VBR:
        rc.stH265Vbr = kr_venc_vbr_t{30, 32, 30, 0};
        break;
    case KR_VENC_RC_MODE_H265AVBR:
        rc.stH265AVbr = kCbrH265;
        rc.stH265AVbr.u32BitRate = bitrate;
        // The one difference from the CBR branch.
        rc.stH265AVbr.bHvsQpEnable = 1;
        break;
    case KR_VENC_RC_MODE_H265FIXQP:
        rc.stH265FixQp = kr_venc_fixqp_t{30, 30, 35, 35, 35};
        break;
    case KR_VENC_RC_MODE_H265QPMAP:
        if (fill_qpmap(chn, attr, &rc.stH265QpMap) != 0) return -1;
        break;
    default:
        break;
    }
    printf(" m_VencChnAttr->stRcAttr.enRcMode = %d\n", mode);
    return 0;
}

// Fixed QP is the mode used here whatever the caller asked for. It is set again after the read
// because the read replaces the record.
int32_t mjpeg_rc_defaults(uint32_t chn, kr_venc_chn_attr_t *attr) {
    attr->stRcAttr.enRcMode = KR_VENC_RC_MODE_MJPEGFIXQP;
    if (read_rc_defaults(chn, attr) != 0) return -1;
    attr->stRcAttr.enRcMode = KR_VENC_RC_MODE_MJPEGFIXQP;
    attr->stRcAttr.stMjpegFixQp = kr_venc_mjpeg_fixqp_t{30, 50};
    return 0;
}

// Rate-control defaults by payload type; types without a row (JPEG) keep the
// record as it is.
struct RcDefaultsRow {
    int32_t type;
    // Runs after the channel was created, because it reads the parameters of that channel.
    int32_t (*fill)(uint32_t chn, kr_venc_chn_attr_t *attr);
};
constexpr RcDefaultsRow kRcDefaults[] = {
    {KR_PT_H264, h264_rc_defaults},
    {KR_PT_H265, h265_rc_defaults},
    {KR_PT_MJPEG, mjpeg_rc_defaults},
};

struct PostfixRow {
    int32_t type;
    const char *suffix;
};
constexpr PostfixRow kPostfixes[] = {
    {KR_PT_H264, ".h264"}, {KR_PT_H265, ".h265"}, {KR_PT_JPEG, ".jpg"}, {KR_PT_MJPEG, ".mjp"}, {230, ".mp4"},
};

// Gate for the getters below: in both modes the values are read through stH264Cbr. For anything
// else the bit-rate and GOP getters report 0.
bool is_h264_cbr_like(const kr_venc_chn_attr_t *attr) {
    return attr->enType == KR_PT_H264 && (attr->stRcAttr.enRcMode == KR_VENC_RC_MODE_H264CBR ||
                                          attr->stRcAttr.enRcMode == KR_VENC_RC_MODE_H264AVBR);
}

// Reconfiguration starts from a channel that no longer exists.
int32_t stop_and_destroy(uint32_t chn) {
    if (KR_VENC_StopRecvFrame(chn) != 0) {
        printf("KR_VENC_StopRecvFrame %d failed\n", chn);
        return -1;
    }
    // Reached only after a successful stop; if stopping fails, the channel is left in existence.
    if (KR_VENC_DestroyChn(chn) != 0) {
        printf("KR_VENC_DestroyChn %d failed\n", chn);
        return -1;
    }
    return 0;
}

// Limits a stored count to the array: a negative one becomes 0 and one that is too large becomes
// ZQ_VENC_CHN_INFO_MAX.
int32_t entries_in_use(const zq_venc_info_t *venc) {
    if (venc->m_chn_num < 0) return 0;
    return venc->m_chn_num > ZQ_VENC_CHN_INFO_MAX ? ZQ_VENC_CHN_INFO_MAX : venc->m_chn_num;
}

// Recreates the channel with attr; the start's result is left to the caller.
int32_t recreate(uint32_t chn, kr_venc_chn_attr_t *attr) {
    // Once this succeeds the old channel is gone, so a later failure returns -1 without bringing
    // the former configuration back.
    if (stop_and_destroy(chn) != 0) return -1;
    if (zq_venc_initattr(chn, attr) != 0) {
        printf("zq_venc_initattr failed\n");
        return -1;
    }
    if (KR_VENC_SetChnAttr(chn, attr) != 0) {
        printf("KR_VENC_SetChnAttr failed\n");
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int32_t zq_venc_common_init(void) {
    int32_t ret = KR_VENC_Module_Init();
    if (ret != 0) printf("KR_VENC_Module_Init: %d\n", ret);
    return ret;
}

int32_t zq_venc_common_deinit(void) { return KR_VENC_Module_Uninit(); }

// attr is both input and output: it creates the channel and then receives the rate-control
// defaults. Creation has to come first because the defaults are based on what the channel reports.
// The result is not yet sent to the encoder; zq_venc_init and recreate do that with
// KR_VENC_SetChnAttr.
int32_t zq_venc_initattr(uint32_t chn, kr_venc_chn_attr_t *attr) {
    if (!attr) return -1;
    int32_t ret = KR_VENC_CreateChn(chn, attr);
    if (ret != 0) {
        printf("KR_VENC_CreateChn %d failed, %d.\n", chn, ret);
        return -1;
    }
    for (const RcDefaultsRow &row : kRcDefaults)
        if (row.type == attr->enType) return row.fill(chn, attr) == 0 ? 0 : -1;
    return 0;
}

int32_t zq_venc_init(uint32_t chn, kr_venc_chn_attr_t *attr) {
    if (zq_venc_initattr(chn, attr) != 0) {
        printf("zq_venc_initattr failed\n");
        return -1;
    }
    // Sends the record again, now with the defaults filled in; creation saw only the caller's
    // version.
    int32_t ret = KR_VENC_SetChnAttr(chn, attr);
    if (ret != 0) {
        printf("KR_VENC_SetChnAttr failed, s32Ret: %d\n", ret);
        return -1;
    }
    return 0;
}

int32_t zq_venc_start(uint32_t chn) {
    kr_venc_recv_param_t param = {};
    if (KR_VENC_StartRecvFrame(chn, &param) != 0) {
        printf("KR_VENC_StartRecvFrame failed\n");
        return -1;
    }
    return 0;
}

int32_t zq_venc_stop(uint32_t chn) {
    if (KR_VENC_StopRecvFrame(chn) != 0) {
        printf("KR_VENC_StopRecvFrame failed\n");
        return -1;
    }
    ZQ_LOGI("ok!\n");
    return 0;
}

int32_t zq_venc_deinit(uint32_t chn) {
    if (KR_VENC_DestroyChn(chn) != 0) {
        printf("KR_VENC_DestroyChn failed\n");
        return -1;
    }
    ZQ_LOGI("ok!\n");
    return 0;
}

int32_t zq_venc_get_chn_attr(uint32_t chn, kr_venc_chn_attr_t *attr) { return KR_VENC_GetChnAttr(chn, attr); }

// Reads, changes and writes back the record so that the other rate-control values stay as they
// are. Only H.264 CBR and AVBR take the new rate; in other modes the record goes back unchanged
// and the call still returns 0.
int32_t zq_venc_set_bitrate(uint32_t chn, int32_t bitrate) {
    ZQ_LOGI("bitrate = %d", bitrate);
    kr_venc_rc_attr_t rc = {};
    int32_t ret = KR_VENC_GetRcParam(chn, &rc);
    if (ret != 0) {
        ZQ_LOGE("KR_VENC_GetRcParam failed: %d", ret);
        return ret;
    }
    if (rc.enRcMode == KR_VENC_RC_MODE_H264CBR) rc.stH264Cbr.u32BitRate = (uint32_t)bitrate;
    if (rc.enRcMode == KR_VENC_RC_MODE_H264AVBR) rc.stH264AVbr.u32BitRate = (uint32_t)bitrate;
    ret = KR_VENC_SetRcParam(chn, &rc);
    if (ret != 0) {
        ZQ_LOGE("KR_VENC_SetRcParam failed: %d", ret);
        return ret;
    }
    return 0;
}

namespace {
// Last forced key frame per channel; 0: none yet.
std::mutex s_idr_lock;
int64_t s_idr_last_us[KR_VENC_CHN_MAX] = {};
}  // namespace

// Grants at most one key frame per channel and interval. If the last one was at 5000000, a request
// one microsecond short of the interval is refused and one exactly at it is granted. A refusal
// does not move the stored time, so constant requests cannot postpone the next key frame.
int32_t zq_venc_idr_allowed(uint32_t chn, int64_t now_us) {
    if (chn >= KR_VENC_CHN_MAX) return 0;
    std::lock_guard<std::mutex> lock(s_idr_lock);
    int64_t &last = s_idr_last_us[chn];
    // A time earlier than the stored one is let through, so a clock that went backwards cannot
    // block requests.
    if (last != 0 && now_us - last < ZQ_VENC_IDR_INTERVAL_US && now_us >= last) return 0;
    // Zero is reserved for "none yet", so a request at time 0 is stored as 1.
    last = now_us != 0 ? now_us : 1;
    return 1;
}

// Returns 0 both when a key frame was requested and when a recent one makes it unnecessary; -1
// means a bad channel or an SDK failure.
int32_t zq_venc_request_idr(uint32_t chn) {
    if (chn >= KR_VENC_CHN_MAX) return -1;
    // A crowd of joiners shares one key frame instead of flooding the bit rate.
    if (!zq_venc_idr_allowed(chn, mono_clock_us())) return 0;
    const int32_t ret = KR_VENC_RequestIDR(chn);
    if (ret != 0) {
        ZQ_LOGW("KR_VENC_RequestIDR chn%u failed: %d", chn, ret);
        return -1;
    }
    return 0;
}

// Takes the channel from the first 32-bit word of a parameter buffer. Two words must be present
// although the second is not examined.
int32_t zq_venc_idr_request_chn(const void *buffer, uint32_t length) {
    uint32_t words[2] = {};
    if (!buffer || length < sizeof(words)) return -1;
    // Copied rather than cast, since the buffer comes without any promise of alignment.
    memcpy(words, buffer, sizeof(words));
    return words[0] < KR_VENC_CHN_MAX ? (int32_t)words[0] : -1;
}

// Covers H.264 in CBR, AVBR and QPMAP mode; a null attr, another type or another mode gives 0.
float zq_venc_get_framerate(const kr_venc_chn_attr_t *attr) {
    if (!attr || attr->enType != KR_PT_H264) return 0.0f;
    if (is_h264_cbr_like(attr)) return (float)attr->stRcAttr.stH264Cbr.u32FrameRate;
    if (attr->stRcAttr.enRcMode == KR_VENC_RC_MODE_H264QPMAP) return (float)attr->stRcAttr.stH264QpMap.u32FrameRate;
    return 0.0f;
}

uint32_t zq_venc_get_bitrate(const kr_venc_chn_attr_t *attr) {
    return attr && is_h264_cbr_like(attr) ? attr->stRcAttr.stH264Cbr.u32BitRate : 0;
}

uint32_t zq_venc_get_gop(const kr_venc_chn_attr_t *attr) {
    return attr && is_h264_cbr_like(attr) ? attr->stRcAttr.stH264Cbr.u32IntraPeriod : 0;
}

// Some fields are written only for certain types: JPEG and MJPEG leave bit_rate, gop and
// h264_profile untouched, so the caller should pass a cleared record. For H.265 the rate, GOP and
// bit-rate getters yield 0.
void zq_venc_fill_chn_info_param(const kr_venc_chn_attr_t *attr, zq_venc_chn_info_param_t *info) {
    if (!attr || !info) return;
    const bool video = attr->enType == KR_PT_H264 || attr->enType == KR_PT_H265;
    info->status = 1;
    info->type = (uint32_t)attr->enType;
    info->mirror_flip = (uint32_t)attr->enMirrorFlip;
    info->mirror_flip2 = (uint32_t)attr->enMirrorFlip;
    info->frame_rate = zq_venc_get_framerate(attr);
    if (video) info->bit_rate = zq_venc_get_bitrate(attr);
    info->stream_buf_size = attr->u32BitStreamBufSize;
    if (attr->enType == KR_PT_H264) info->h264_profile = (uint32_t)attr->h264_profile;
    if (video) info->gop = zq_venc_get_gop(attr);
    info->width = attr->u32PicWidth;
    info->height = attr->u32PicHeight;
    info->rc_mode = (uint32_t)attr->stRcAttr.enRcMode;
}

// Returns string literals, which the caller must not free. Both video types share one label, so it
// cannot tell H.264 from H.265, and MJPEG falls under "other".
const char *zq_venc_get_stream_kind(int32_t type) {
    switch (type) {
    case KR_PT_H264:
    case KR_PT_H265:
        return "h264";
    case KR_PT_JPEG:
        return "jpeg";
    default:
        return "other";
    }
}

int32_t zq_venc_get_file_postfix(int32_t type, char *out) {
    for (const PostfixRow &row : kPostfixes) {
        if (row.type != type) continue;
        // Copies the terminator too, so out needs at least 6 bytes, the length of ".h264" plus
        // one. A known type with a null out gives -1 without a message.
        if (out) memcpy(out, row.suffix, strlen(row.suffix) + 1);
        return out ? 0 : -1;
    }
    printf("payload type err!\n");
    return -1;
}

int32_t zq_venc_save_stream(int32_t type, FILE *file, const kr_venc_stream_t *packet) {
    if (type == KR_PT_H264) return zq_venc_save_h264(file, packet);
    return -1;
}

int32_t zq_venc_save_h264(FILE *file, const kr_venc_stream_t *packet) {
    // An empty packet may have null data; it writes nothing and still flushes.
    if (!file || !packet || (!packet->data && packet->size)) return -1;
    // A short write (full disk) is a failure, so that the caller does not lose
    // packets silently.
    if (packet->size && fwrite(packet->data, 1, packet->size, file) != packet->size) return -1;
    // stdio may hold the bytes back until now, so a write error can first show up in the flush.
    return fflush(file) == 0 ? 0 : -1;
}

int32_t venc_chn_param_init(zq_venc_chn_info_t *info, uint32_t chn, uint32_t width, uint32_t height,
                            uint32_t fps, uint32_t bitrate) {
    if (!info) return -1;
    memset(info, 0, sizeof(*info));
    // The entry is described as bound to channel 2 of VPS group 0; callers with another source
    // change these fields afterwards.
    info->m_vps_grp_id = 0;
    info->m_vps_chn_id = 2;
    info->m_is_bind = 1;
    info->m_venc_chn_id = chn;
    info->m_enable = 1;
    info->m_save_to_file = 0;

    kr_venc_chn_attr_t &a = info->m_VencChnAttr;
    a.enType = KR_PT_H264;
    a.u32PicWidth = width;
    a.u32PicHeight = height;
    a.enPixelFormat = KR_PIXEL_FORMAT_NV12;
    a.u32FrameBufferCount = 3;
    a.u32BitStreamBufferCount = 3;
    a.bExternalFreamBuffer = 1;
    a.u32BitStreamBufSize = stream_buf_size(width, height);
    a.enRotation = 0;
    a.enMirrorFlip = 0;
    a.stCropCfg.bEnable = 0;
    a.bEnableUserPts = 1;
    a.s32BufJoint = 0;
    a.s32BufJointSize = 8000000;
    a.h264_profile = 0;
    a.h264_level = 0;
    a.vlc_buf_size = vlc_size(width, height, 8388608);

    a.stRcAttr.enRcMode = KR_VENC_RC_MODE_H264CBR;
    // h264_rc_defaults keeps this set for CBR, so the bit rate and frame rate given here reach the
    // encoder. After a switch to AVBR only the bit rate would.
    a.stRcAttr.stH264Cbr = kDefaultCbr;
    a.stRcAttr.stH264Cbr.u32BitRate = bitrate;
    a.stRcAttr.stH264Cbr.u32FrameRate = fps;

    a.stGopAttr.s32DecodingRefreshType = 2;
    a.stGopAttr.u32GopPresetIdx = 6;
    return 0;
}

// Creates every entry in use without looking at m_enable, and starts none of them. It stops at the
// first failure, with the channels before it still created.
int32_t zq_venc_init_wrap(zq_venc_info_t *venc) {
    if (!venc) return -1;
    const int32_t n = entries_in_use(venc);
    for (int32_t i = 0; i < n; ++i) {
        zq_venc_chn_info_t &e = venc->m_chn_info[i];
        int32_t ret = zq_venc_init(e.m_venc_chn_id, &e.m_VencChnAttr);
        if (ret != 0) {
            printf("zq_venc_init failed, %d\n", ret);
            return -1;
        }
    }
    ZQ_LOGI("ok!");
    return 0;
}

// Stops at the first channel that cannot be destroyed, leaving the entries after it untouched.
int32_t zq_venc_uninit_wrap(zq_venc_info_t *venc) {
    if (!venc) return -1;
    const int32_t n = entries_in_use(venc);
    for (int32_t i = 0; i < n; ++i) {
        uint32_t chn = venc->m_chn_info[i].m_venc_chn_id;
        int32_t ret = zq_venc_deinit(chn);
        if (ret != 0) {
            printf("zq_venc_deinit chn%d failed, %d\n", chn, ret);
            return -1;
        }
    }
    return 0;
}

// Adds to out[0] instead of setting it, so the caller must clear the array, which needs one word
// more than the entries in use. Ids keep their entry's position: with entries 0 and 2 enabled,
// out[0] grows by 2, out[1] and out[3] are written and out[2] is left alone.
int32_t zq_venc_get_en_chn_info_wrap(const zq_venc_info_t *venc, uint32_t *out) {
    if (!venc || !out) return -1;
    const int32_t n = entries_in_use(venc);
    for (int32_t i = 0; i < n; ++i) {
        if (!venc->m_chn_info[i].m_enable) continue;
        out[0]++;
        out[i + 1] = venc->m_chn_info[i].m_venc_chn_id;
    }
    return 0;
}

// Needs an existing channel, as the stop is the first step. Any failure after the teardown means
// the channel is not running.
int32_t zq_venc_reinit(uint32_t chn, kr_venc_chn_attr_t *attr) {
    if (stop_and_destroy(chn) != 0) return -1;
    if (zq_venc_init(chn, attr) != 0) {
        printf("zq_venc_init failed\n");
        return -1;
    }
    if (zq_venc_start(chn) != 0) {
        printf("zq_venc_start failed\n");
        return -1;
    }
    return 0;
}


// Does not choose a profile itself: the caller puts it into attr->h264_profile beforehand, and
// rebuilding the channel applies it.
int32_t zq_venc_seth264_profile(uint32_t chn, kr_venc_chn_attr_t *attr) {
    if (recreate(chn, attr) != 0) return -1;
    zq_venc_start(chn);
    return 0;
}

int32_t zq_venc_set_rcmode(uint32_t chn, kr_venc_chn_attr_t *attr) {
    if (recreate(chn, attr) != 0) return -1;
    // Here a failed start is passed on to the caller.
    return zq_venc_start(chn);
}

int32_t zq_venc_setroi(uint32_t chn, kr_venc_chn_attr_t *attr) {
    // Checked before the teardown, so a null attr leaves the present channel as it was.
    if (!attr) return -1;
    if (stop_and_destroy(chn) != 0) return -1;
    if (zq_venc_initattr(chn, attr) != 0) {
        printf("zq_venc_initattr failed\n");
        return -1;
    }
    kr_venc_roi_attr_t roi = {};
    roi.bEnable = 1;
    roi.u32RoiMapArrayCount = blocks16(attr->u32PicWidth, attr->u32PicHeight);
    // Comes after the destroy above, because storing the new map frees the previous one. For
    // 1280x720 the map has 80 x 45 = 3600 entries.
    roi.u8RoiMapArray = new_block_map(kRoiMap, chn, roi.u32RoiMapArrayCount, kRoiMapValue);
    if (!roi.u8RoiMapArray || KR_VENC_SetRoiAttr(chn, &roi) != 0) {
        printf("KR_VENC_SetRoiAttr %d failed, %dx%d\n", chn, attr->u32PicWidth, attr->u32PicHeight);
        printf("zq_venc_setroi failed\n");
        return -1;
    }
    KR_VENC_SetChnAttr(chn, attr);
    zq_venc_start(chn);
    return 0;
}

// Starts from the channel's present parameters so that only the two frame rates change. SDK error
// codes are returned as they are.
int32_t zq_set_vencfps(uint32_t chn, int32_t src_fps, int32_t dst_fps) {
    kr_venc_chn_param_t param = {};
    int32_t ret = KR_VENC_GetChnParam(chn, &param);
    if (ret != 0) return ret;
    param.s32SrcFrameRate = src_fps;
    param.s32DstFrameRate = dst_fps;
    return KR_VENC_SetChnParam(chn, &param);
}

int32_t zq_venc_setRefParam(uint32_t chn, uint32_t base, uint32_t enhance) {
    kr_venc_ref_param_t param = {};
    KR_VENC_GetRefParam(chn, &param);
    // Always switched on; this function offers no way to turn it off again.
    param.bEnable = 1;
    param.u32Base = base;
    param.u32Enhance = enhance;
    return KR_VENC_SetRefParam(chn, &param);
}

int32_t zq_venc_setjpegmode(uint32_t chn, int32_t mode) { return KR_VENC_SetJpegEncodeMode(chn, mode); }

// Shortens the key-frame distance to 15 frames, half a second at 30 fps, for H.264 and H.265 CBR.
// Other modes are written back as read.
int32_t zq_venc_set_rcmodes(uint32_t chn) {
    kr_venc_rc_attr_t rc = {};
    int32_t ret = KR_VENC_GetRcParam(chn, &rc);
    if (ret != 0) return ret;
    if (rc.enRcMode == KR_VENC_RC_MODE_H264CBR) {
        printf("xxxxxxxxxh264xxxxxxxxx\n");
        rc.stH264Cbr.u32IntraPeriod = 15;
    } else if (rc.enRcMode == KR_VENC_RC_MODE_H265CBR) {
        printf("xxxxxxxxxh265xxxxxxxxx\n");
        rc.stH265Cbr.u32IntraPeriod = 15;
    }
    return KR_VENC_SetRcParam(chn, &rc);
}

int32_t zq_venc_setrcattr(uint32_t chn) {
    kr_venc_rc_attr_t rc = {};
    if (KR_VENC_GetRcParam(chn, &rc) != 0) {
        printf("KR_VENC_GetRcParam failed.\n");
        return -1;
    }
    printf("stRcParam.enRcMode: %d\n", rc.enRcMode);
    // Replaces the complete H.264 CBR set while the mode stays as read. The table's bit rate takes
    // over too, so a rate set earlier with zq_venc_set_bitrate has to be set again.
    rc.stH264Cbr = kRcAttrCbr;
    if (KR_VENC_SetRcParam(chn, &rc) != 0) {
        printf("KR_VENC_SetRcParam failed.\n");
        return -1;
    }
    return 0;
}

int32_t VencChnAttrInit(kr_venc_chn_attr_t *attr, int32_t type, uint32_t width, uint32_t height,
                        int32_t pixel_format) {
    if (!attr) return -1;
    memset(attr, 0, sizeof(*attr));
    attr->enType = type;
    attr->u32PicWidth = width;
    attr->u32PicHeight = height;
    attr->enPixelFormat = pixel_format;
    attr->bEnableUserPts = 1;
    attr->s32BufJoint = 0;
    attr->s32BufJointSize = 8000000;
    attr->bExternalFreamBuffer = 1;
    attr->u32BitStreamBufSize = stream_buf_size(width, height);
    attr->vlc_buf_size = vlc_size(width, height, 8089600);
    // No rate control is chosen for these two: MJPEG gets its mode and set when the channel is
    // created, and JPEG keeps the zeroed record.
    if (type == KR_PT_JPEG || type == KR_PT_MJPEG) {
        attr->u32FrameBufferCount = 2;
        attr->u32BitStreamBufferCount = 1;
        attr->jpeg_quality = 30;
        attr->stCropCfg.bEnable = 0;
        attr->stCropCfg.stRect = kr_rect_t{1920, 1080, 1920, 1080};
    } else {
        attr->u32FrameBufferCount = 3;
        attr->u32BitStreamBufferCount = 4;
    }
    if (type == KR_PT_H265) {
        attr->stRcAttr.enRcMode = KR_VENC_RC_MODE_H265VBR;
        // Used for creating the channel; h265_rc_defaults then puts its own VBR set in place
        // before the attributes are set.
        attr->stRcAttr.stH265Vbr = kr_venc_vbr_t{60, 20, 30, 1};
    } else if (type == KR_PT_H264) {
        // Only the mode is chosen, and the CBR set is still all zero. Since h264_rc_defaults keeps
        // the caller's CBR set, the caller must fill in bit rate, frame rate and the rest before
        // creating the channel.
        attr->stRcAttr.enRcMode = KR_VENC_RC_MODE_H264CBR;
    }
    attr->stGopAttr.s32DecodingRefreshType = 2;
    attr->stGopAttr.u32GopPresetIdx = 6;
    return 0;
}

void print_h264cvb_attr(const kr_venc_cbr_t *cbr) {
    if (!cbr) return;
    printf("u32IntraPeriod: %u\n", cbr->u32IntraPeriod);
    printf("u32IntraQp: %u\n", cbr->u32IntraQp);
    printf("u32BitRate: %u\n", cbr->u32BitRate);
    printf("u32FrameRate: %u\n", cbr->u32FrameRate);
    printf("u32InitialRcQp: %u\n", cbr->u32InitialRcQp);
    printf("u32VbvBufferSize: %u\n", cbr->u32VbvBufferSize);
    printf("bMbLevelRcEnable: %u\n", cbr->bMbLevelRcEnable);
    printf("u32MinIQp: %u\n", cbr->u32MinIQp);
    printf("u32MaxIQp: %u\n", cbr->u32MaxIQp);
    printf("u32MinPQp: %u\n", cbr->u32MinPQp);
    printf("u32MaxPQp: %u\n", cbr->u32MaxPQp);
    printf("u32MinBQp: %u\n", cbr->u32MinBQp);
    printf("u32MaxBQp: %u\n", cbr->u32MaxBQp);
    printf("bHvsQpEnable: %u\n", cbr->bHvsQpEnable);
    printf("s32HvsQpScale: %d\n", cbr->s32HvsQpScale);
    printf("u32MaxDeltaQp: %u\n", cbr->u32MaxDeltaQp);
    printf("bQpMapEnable: %u\n", cbr->bQpMapEnable);
}

void print_venc_chn_attr(const kr_venc_chn_attr_t *attr) {
    if (!attr) return;
    printf("VENC channle attr:\n");
    printf("enType: %d\n", attr->enType);
    printf("u32PicWidth: %u\n", attr->u32PicWidth);
    printf("u32PicHeight: %u\n", attr->u32PicHeight);
    printf("enMirrorFlip: %d\n", attr->enMirrorFlip);
    printf("enRotation: %d\n", attr->enRotation);
    printf("bEnable: %d\n", attr->stCropCfg.bEnable);
    printf("bEnableUserPts: %d\n", attr->bEnableUserPts);
    printf("s32BufJoint: %d\n", attr->s32BufJoint);
    printf("s32BufJointSize: %d\n", attr->s32BufJointSize);
    printf("enPixelFormat: %d\n", attr->enPixelFormat);
    printf("u32BitStreamBufferCount: %u\n", attr->u32BitStreamBufferCount);
    printf("u32FrameBufferCount: %u\n", attr->u32FrameBufferCount);
    printf("bExternalFreamBuffer: %d\n", attr->bExternalFreamBuffer);
    printf("vlc_buf_size: %u\n", attr->vlc_buf_size);
    printf("u32BitStreamBufSize: %u\n", attr->u32BitStreamBufSize);
    printf("enRcMode: %d\n", attr->stRcAttr.enRcMode);
    // The set is printed only in the mode it belongs to; for other modes the mode number alone
    // appears.
    if (attr->stRcAttr.enRcMode == KR_VENC_RC_MODE_H264CBR) print_h264cvb_attr(&attr->stRcAttr.stH264Cbr);
    printf("h264_profile: %d\n", attr->h264_profile);
    printf("h264_level: %d\n", attr->h264_level);
    printf("u32GopPresetIdx: %u\n", attr->stGopAttr.u32GopPresetIdx);
    printf("s32DecodingRefreshType: %d\n", attr->stGopAttr.s32DecodingRefreshType);
}

}  // extern "C"
