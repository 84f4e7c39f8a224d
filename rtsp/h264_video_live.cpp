#include "h264_video_live.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "log_ctrl.h"
#include "nalu.h"
#include "sdk_cmd.h"
#include "shm_stream.h"

namespace {

enum {
    NAL_SLICE = 1,
    NAL_IDR = 5,
    NAL_SPS = 7,
    NAL_PPS = 8,
};

const uint8_t kStartCode[4] = {0, 0, 0, 1};

// A client that played within this time after the media prepared continues
// from the frames after the key frame that prepared it (a stream without a
// gap); a later one starts at the live edge with the next key frame.
constexpr int64_t kContinuousPlayUs = 500000;

// Command 22's payload, the camera's 60-byte encoder channel record: its
// leading words as far as the bit rate (kbit/s).
struct venc_chn_info_payload_t {
    uint32_t status;  // 1 when the channel could be read
    uint32_t channle;
    uint32_t type;
    uint32_t mirror_flip;
    uint32_t mirror_flip2;
    float frame_rate;
    uint32_t bit_rate;
    uint32_t rest[8];
};
static_assert(sizeof(venc_chn_info_payload_t) == 60, "command 22 carries 60 bytes");

// The encoder channel of a ring named "..._chn%d" (0 when the name ends otherwise).
uint32_t ring_channel(const char *shm_name)
{
    const char *at = shm_name != nullptr ? strstr(shm_name, "_chn") : nullptr;
    if (at == nullptr) return 0;
    char *end = nullptr;
    unsigned long chn = strtoul(at + 4, &end, 10);
    return end != at + 4 && *end == '\0' && chn < 64 ? static_cast<uint32_t>(chn) : 0;
}

void append_unit(std::vector<uint8_t> *out, const std::vector<uint8_t> &unit)
{
    out->insert(out->end(), kStartCode, kStartCode + sizeof(kStartCode));
    out->insert(out->end(), unit.begin(), unit.end());
}

}  // namespace

// ---- parameter sets

bool H264ParameterSets::known()
{
    std::lock_guard<std::mutex> lock(fLock);
    return !fSps.empty() && !fPps.empty();
}

bool H264ParameterSets::get(std::vector<uint8_t> *sps, std::vector<uint8_t> *pps)
{
    std::lock_guard<std::mutex> lock(fLock);
    if (fSps.empty() || fPps.empty()) return false;
    *sps = fSps;
    *pps = fPps;
    return true;
}

bool H264ParameterSets::update(const std::vector<uint8_t> &sps, const std::vector<uint8_t> &pps)
{
    std::lock_guard<std::mutex> lock(fLock);
    if (sps == fSps && pps == fPps) return false;
    fSps = sps;
    fPps = pps;
    return true;
}

// ---- framer

std::unique_ptr<H264VideoLiveDiscreteFramer> H264VideoLiveDiscreteFramer::createNew()
{
    return std::unique_ptr<H264VideoLiveDiscreteFramer>(new H264VideoLiveDiscreteFramer());
}

void H264VideoLiveDiscreteFramer::beginAccessUnit()
{
    fAccessUnit.clear();
    fAccessUnitSize = 0;
    fHasIdr = false;
    fPictureEndMarker = false;
}

void H264VideoLiveDiscreteFramer::afterGettingFrame(const uint8_t *nal, uint32_t frame_size)
{
    uint8_t nal_unit_type = frame_size == 0 ? 0xFF : (nal[0] & 0x1F);
    // Does the unit begin with a start code? A unit header is never 00, so
    // only a unit that begins 00 00 goes to the scanner, with the bytes it
    // needs to see a four-byte code and the unit byte behind it (no dump of
    // every good unit on the console).
    nalu_t head;
    if (frame_size >= 4 && nal[0] == 0 && nal[1] == 0 &&
        get_annexb_nalu(nal, frame_size < 5 ? frame_size : 5, &head) >= 0) {
        fprintf(stderr, "H264or5VideoStreamDiscreteFramer error: MPEG 'start code' seen in the input\n");
    } else if (nal_unit_type == NAL_SPS) {
        saveCopyOfSPS(nal, frame_size);
    } else if (nal_unit_type == NAL_PPS) {
        saveCopyOfPPS(nal, frame_size);
    }
    fPictureEndMarker = nal_unit_type >= 1 && nal_unit_type <= 5;
    if (nal_unit_type == NAL_IDR) fHasIdr = true;
    if (frame_size == 0) return;
    fAccessUnit.push_back(unit_t{nal, frame_size});
    fAccessUnitSize += sizeof(kStartCode) + frame_size;
}

GstBuffer *H264VideoLiveDiscreteFramer::takeAccessUnit(bool *has_idr)
{
    *has_idr = fHasIdr;
    GstBuffer *buffer = nullptr;
    GstMapInfo map;
    if (fAccessUnitSize != 0) buffer = gst_buffer_new_allocate(nullptr, fAccessUnitSize, nullptr);
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        uint8_t *out = map.data;
        for (const unit_t &unit : fAccessUnit) {
            memcpy(out, kStartCode, sizeof(kStartCode));
            memcpy(out + sizeof(kStartCode), unit.data, unit.size);
            out += sizeof(kStartCode) + unit.size;
        }
        gst_buffer_unmap(buffer, &map);
    }
    beginAccessUnit();
    return buffer;
}

void H264VideoLiveDiscreteFramer::abandonAccessUnit() { beginAccessUnit(); }

// ---- source

std::shared_ptr<H264MainVideoSource> H264MainVideoSource::createNew(const char *shm_id, const char *shm_name,
                                                                    int32_t stream_buf_size, int32_t frame_rate,
                                                                    std::shared_ptr<H264ParameterSets> parameter_sets)
{
    std::shared_ptr<H264MainVideoSource> source(new H264MainVideoSource());
    source->fFramer = H264VideoLiveDiscreteFramer::createNew();
    source->fChannel = ring_channel(shm_name);
    source->fFrameRate = frame_rate;
    source->fParameterSets =
        parameter_sets != nullptr ? std::move(parameter_sets) : std::make_shared<H264ParameterSets>();
    // A ring that cannot be opened behaves as one that never has a frame.
    if (stream_buf_size > 0 && frame_rate > 1) {
        source->fShmSource = shm_stream_create(shm_id, shm_name, 10, static_cast<uint32_t>(frame_rate),
                                               static_cast<uint32_t>(stream_buf_size),
                                               SHM_STREAM_ROLE_READER, SHM_STREAM_TYPE_HEAP);
    }
    ZQ_LOGI("fShmSource: %p, shmId: %s, shmName: %s, streamBufSize: %d, frameRate:%d",
            static_cast<void *>(source->fShmSource), shm_id, shm_name, stream_buf_size, frame_rate);
    return source;
}

H264MainVideoSource::~H264MainVideoSource() { retire(); }

void H264MainVideoSource::idr()
{
    // The first word names the encoder channel of this ring (0, as always, for channel 0).
    uint32_t request[2] = {fChannel, 1};
    fLastIdrUs = mono_clock_us();
    sdk_cmd_impl(SDK_CMD_CAMERA_VENC_REQUEST_IDR, request);
}

void H264MainVideoSource::onStartPlaying()
{
    bool continuous = !fPlaying && fHeldSinceUs != 0 && mono_clock_us() - fHeldSinceUs < kContinuousPlayUs;
    if (!continuous) {
        // Live edge: what waited in the ring is skipped. The first player waits
        // for a key frame; one that joins a running stream gets the next one
        // that the request below brings.
        sync();
        if (!fPlaying) fNeedKeyFrame = true;
        fFramer->abandonAccessUnit();
        fReadOffset = 0;
    }
    fPlaying = true;
    // A first player that continues from the key frame that prepared the
    // media has one; any other waits for the one asked for below (and asks
    // again if it does not come: the request may fall within the encoder's limit).
    if (!continuous || fNeedKeyFrame) fAwaitingKeySinceUs = mono_clock_us();
    // After the skip, so that the key frame asked for is not skipped too.
    idr();
}

bool H264MainVideoSource::prerollParameterSets()
{
    std::vector<uint8_t> sps, pps;
    if (!fParameterSets->get(&sps, &pps)) return false;
    std::vector<uint8_t> unit;
    append_unit(&unit, sps);
    append_unit(&unit, pps);
    GstBuffer *buffer = gst_buffer_new_memdup(unit.data(), unit.size());
    uint64_t now = runningTimeNow();
    GST_BUFFER_PTS(buffer) = now;
    GST_BUFFER_DTS(buffer) = now;
    if (!deliver(buffer)) return false;
    // The framer starts from them too: a key frame's own sets replace them.
    fFramer->afterGettingFrame(sps.data(), static_cast<uint32_t>(sps.size()));
    fFramer->afterGettingFrame(pps.data(), static_cast<uint32_t>(pps.size()));
    fFramer->abandonAccessUnit();
    prerollDone();
    return true;
}

void H264MainVideoSource::doGetNextFrame()
{
    if (fShmSource == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
        return;
    }
    LiveFeedState state = feedState();
    bool holding = state == LiveFeedState::Waiting ||
                   (state == LiveFeedState::Preparing && prerolled());
    if (holding) {
        // Prepared, no PLAY yet: the media's queue must not fill with frames
        // that would reach the first player late. Keep them in the ring for a
        // prompt PLAY, keep only the live edge afterwards.
        if (fHeldSinceUs == 0) fHeldSinceUs = mono_clock_us();
        if (mono_clock_us() - fHeldSinceUs >= kContinuousPlayUs) sync();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    if (!mediaRunning()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    if (state == LiveFeedState::Preparing) {
        if (prerollParameterSets()) return;
        if (!fAskedForParameterSets) {
            // Nothing learned yet: the DESCRIBE waits for a key frame, asked for now.
            fAskedForParameterSets = true;
            idr();
        }
    } else if (fAwaitingKeySinceUs != 0 && mono_clock_us() - fLastIdrUs >= kIdrRetryUs) {
        idr();
    }
    if (shm_stream_wait(fShmSource, kWaitMs) != 0) return;
    readFrame();
}

void H264MainVideoSource::readFrame()
{
    fFrameSize = 0;
    shm_frame_info_t info;
    uint8_t *data = nullptr;
    uint32_t length = 0;
    if (shm_stream_front(fShmSource, &info, &data, &length) != 0 || data == nullptr) return;

    uint32_t frame_length = length;
    fNumTruncatedBytes = 0;
    if (length > kMaxFrameSize) {
        fNumTruncatedBytes = length - kMaxFrameSize;
        length = kMaxFrameSize;
        ZQ_LOGW("frame of %u bytes, %u bytes truncated", frame_length, fNumTruncatedBytes);
    }

    fFramer->beginAccessUnit();
    fReadOffset = 0;
    bool new_sets = false;
    for (;;) {
        nalu_t nalu;
        int32_t consumed = fReadOffset < length
                               ? get_annexb_nalu(data + fReadOffset, length - fReadOffset, &nalu)
                               : -1;
        if (consumed <= 0) {
            // No NAL unit at the read offset: the rest of the frame is dropped.
            fFramer->abandonAccessUnit();
            fReadOffset = 0;
            shm_stream_post(fShmSource);
            return;
        }
        fReadOffset += static_cast<uint32_t>(consumed);
        int32_t type = nalu.nal_unit_type;
        if (type != NAL_SLICE && type != NAL_IDR && type != NAL_SPS && type != NAL_PPS) {
            // Once on the console; a stream full of them stays quiet after that.
            if (!fReportedOtherNal) {
                printf("other nal_unit_type\n");
                fReportedOtherNal = true;
            } else {
                ZQ_LOGD("other nal_unit_type %d, frame dropped", type);
            }
            fFramer->abandonAccessUnit();
            fReadOffset = 0;
            shm_stream_post(fShmSource);
            return;
        }
        fFrameSize = nalu.len;
        fFramer->afterGettingFrame(nalu.buf, nalu.len);
        new_sets = new_sets || type == NAL_SPS || type == NAL_PPS;
        if (type == NAL_SLICE || type == NAL_IDR) break;
    }

    // The slice ends the frame: anything after it is not delivered.
    fReadOffset = 0;
    int32_t remains = shm_stream_remains(fShmSource);
    if (remains > 3) {
        ZQ_LOGI("fShmSource:%p, framer video pts:%llu length:%d fFrameSize:%d remains:%d",
                static_cast<void *>(fShmSource), static_cast<unsigned long long>(info.pts),
                static_cast<int32_t>(frame_length), static_cast<int32_t>(fFrameSize), remains);
    }
    bool has_idr = false;
    GstBuffer *access_unit = fFramer->takeAccessUnit(&has_idr);
    // The bytes were copied out of the ring: they count only if the writer did
    // not reach them meanwhile.
    bool intact = shm_stream_intact(fShmSource) == 1;
    shm_stream_post(fShmSource);
    if (access_unit == nullptr) return;
    if (!intact) {
        ZQ_LOGD("frame overwritten while it was read, dropped");
        gst_buffer_unref(access_unit);
        fNeedKeyFrame = true;
        return;
    }
    if ((fNeedKeyFrame && !has_idr) || !fFramer->haveParameterSets()) {
        gst_buffer_unref(access_unit);
        return;
    }
    if (new_sets && has_idr && fParameterSets->update(fFramer->sps(), fFramer->pps())) {
        ZQ_LOGI("parameter sets of <%s> learned", fShmSource->name);
    }
    const uint32_t rate = info.frame_rate != 0 ? info.frame_rate : static_cast<uint32_t>(fFrameRate);
    bool discont = false;
    uint64_t pts = fClock.stamp(info.pts, rate != 0 ? 90000 / rate : 0, runningTimeNow(), &discont);
    GST_BUFFER_PTS(access_unit) = pts;
    GST_BUFFER_DTS(access_unit) = pts;
    if (!has_idr) GST_BUFFER_FLAG_SET(access_unit, GST_BUFFER_FLAG_DELTA_UNIT);
    if (deliver(access_unit)) {
        fNeedKeyFrame = false;
        if (has_idr) fAwaitingKeySinceUs = 0;
        prerollDone();
    }
}

// ---- subsession

std::shared_ptr<H264VideoLiveServerMediaSubsession> H264VideoLiveServerMediaSubsession::createNew(
    const char *shm_id, const char *shm_name, int32_t stream_buf_size, int32_t frame_rate)
{
    std::shared_ptr<H264VideoLiveServerMediaSubsession> subsession(
        new H264VideoLiveServerMediaSubsession());
    snprintf(subsession->fShmId, sizeof(subsession->fShmId), "%s", shm_id != nullptr ? shm_id : "");
    snprintf(subsession->fShmName, sizeof(subsession->fShmName), "%s",
             shm_name != nullptr ? shm_name : "");
    subsession->fStreamBufSize = stream_buf_size;
    subsession->fFrameRate = frame_rate;
    // Published from the page's thread right after the camera started, as the
    // camera's other commands are: the rate the channel was configured with.
    venc_chn_info_payload_t info;
    memset(&info, 0, sizeof(info));
    info.channle = ring_channel(shm_name);
    if (sdk_cmd_impl(SDK_CMD_CAMERA_VENC_CHN_PARAM_GET, &info) == 0 && info.status == 1) {
        subsession->fBitRateKbps = info.bit_rate;
    }
    return subsession;
}

std::string H264VideoLiveServerMediaSubsession::createNewRTPSink(int index)
{
    // The source stamps each access unit with its capture time; the appsrc
    // drops its oldest buffers rather than grow.
    char fragment[512];
    snprintf(fragment, sizeof(fragment),
             "appsrc name=src%d is-live=true do-timestamp=false format=time leaky-type=downstream "
             "max-bytes=%u caps=video/x-h264,stream-format=byte-stream,alignment=au "
             "! rtph264pay name=pay%d pt=96 config-interval=0",
             index, 2 * H264MainVideoSource::kMaxFrameSize, index);
    return fragment;
}

std::shared_ptr<LiveFramedSource> H264VideoLiveServerMediaSubsession::createNewStreamSource()
{
    ZQ_LOGI("fFrameRate: %d", fFrameRate);
    return H264MainVideoSource::createNew(fShmId, fShmName, fStreamBufSize, fFrameRate, fParameterSets);
}

void H264VideoLiveServerMediaSubsession::completeSdpMedia(GstSDPMedia *media)
{
    std::vector<uint8_t> sps, pps;
    if (fParameterSets->get(&sps, &pps) && sps.size() >= 4) {
        // profile_idc, the constraint flags and level_idc, as the SPS carries them.
        char profile[32];
        snprintf(profile, sizeof(profile), "profile-level-id=%02x%02x%02x", sps[1], sps[2], sps[3]);
        for (guint i = 0; i < gst_sdp_media_attributes_len(media); i++) {
            const GstSDPAttribute *attribute = gst_sdp_media_get_attribute(media, i);
            if (attribute->key == nullptr || strcmp(attribute->key, "fmtp") != 0 || attribute->value == nullptr)
                continue;
            if (strstr(attribute->value, "profile-level-id=") != nullptr) break;
            std::string value = attribute->value;
            size_t space = value.find(' ');
            if (space == std::string::npos) break;
            value.insert(space + 1, std::string(profile) + ";");
            GstSDPAttribute replaced;
            gst_sdp_attribute_set(&replaced, "fmtp", value.c_str());
            gst_sdp_media_replace_attribute(media, i, &replaced);
            break;
        }
    }
    if (fBitRateKbps != 0 && gst_sdp_media_bandwidths_len(media) == 0) {
        gst_sdp_media_add_bandwidth(media, "AS", fBitRateKbps);
    }
}

void H264VideoLiveServerMediaSubsession::startStream(LiveFramedSource *source)
{
    // The source skips to the live edge and asks for the key frame on its own
    // thread, in that order.
    LiveServerMediaSubsession::startStream(source);
}

void H264VideoLiveServerMediaSubsession::seekStream(const char *range)
{
    // Normal play time ("npt=") or absolute time ("clock="); neither moves a live source.
    if (range != nullptr && strncmp(range, "clock=", 6) == 0) {
        ZQ_LOGI("H264VideoLiveServerMediaSubsession::seekStream2");
    } else {
        ZQ_LOGI("H264VideoLiveServerMediaSubsession::seekStream1");
    }
}
