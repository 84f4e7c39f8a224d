/*
 * Moves audio frames from shared-memory rings into GStreamer appsrc elements that feed RTP
 * payloaders. A subsession builds the pipeline text and creates the source; each doGetNextFrame
 * call then takes at most one frame, copies it out of the ring, confirms the copy was not
 * overwritten, stamps it through fClock and hands it to deliver. Calls that find no frame return
 * after a bounded wait or a short sleep, so the method is meant to be called repeatedly. PCM
 * variants share one source class driven by a format table, while AAC has its own source that
 * strips the ADTS header.
 */
#include "audio_live.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "log_ctrl.h"
#include "rtsp_server.h"
#include "shm_stream.h"

namespace {

constexpr uint32_t kAudioRingUsers = 10;
constexpr uint32_t kAudioRingInfos = 45;
constexpr uint32_t kAudioRingSize = 51200;

shm_stream_t *open_audio_ring(const char *id)
{
    return shm_stream_create(id, AUDIO_MAIN_RING, kAudioRingUsers, kAudioRingInfos, kAudioRingSize,
                             SHM_STREAM_ROLE_READER, SHM_STREAM_TYPE_HEAP);
}

// Between prepare and the first PLAY the audio is not queued: only the live edge counts.
bool holding(LiveFeedState state, bool prerolled)
{
    // Preparing alone does not hold: until the preroll is done, a real frame may still pass and
    // complete it. Waiting holds in either case.
    return state == LiveFeedState::Waiting || (state == LiveFeedState::Preparing && prerolled);
}

// The appsrc of every audio subsession, its caps given whole, and its payloader.
std::string audio_sink_fragment(int index, const char *caps, const char *payloader, int payload_type)
{
    // The index appears in both element names, src0 with pay0 for example, which keeps the
    // elements of several subsessions apart. Timestamps come from the sources, hence
    // do-timestamp=false. The queue is bounded to four PCM frames of the largest size, and when it
    // is full the leaky setting discards the oldest data instead of blocking the source.
    char fragment[512];
    snprintf(fragment, sizeof(fragment),
             "appsrc name=src%d is-live=true do-timestamp=false format=time leaky-type=downstream "
             "max-bytes=%u caps=%s ! %s name=pay%d pt=%d",
             index, 4 * PCMAudioLiveSource::kMaxFrameSize, caps, payloader, index, payload_type);
    return fragment;
}

// Works in place on whole pairs; an odd last byte stays as it is. With size 5, bytes 0-1 and 2-3
// are exchanged and byte 4 is untouched.
void swap_bytes16(uint8_t *data, uint32_t size)
{
    for (uint32_t i = 0; i + 1 < size; i += 2) {
        uint8_t low = data[i];
        data[i] = data[i + 1];
        data[i + 1] = low;
    }
}

// Taking the table itself as template argument yields a plain function pointer per format, which
// the table can then store as its own create_source.
template <const pcm_audio_format_t &Format>
std::shared_ptr<PCMAudioLiveSource> create_pcm_source(uint8_t bits_per_sample, uint8_t frequency_index,
                                                      uint8_t channels)
{
    return PCMFormatAudioSource<Format>::createNew(bits_per_sample, frequency_index, channels);
}

// Dynamic payload type of the audio streams (the video takes 96).
constexpr int kDynamicAudioPayloadType = 97;

// RFC 3551: PCMA is 8 at 8000 Hz mono; L16 is 10 at 44100 Hz stereo, 11 at 44100 Hz mono.
int pcma_payload_type(uint32_t rate, uint32_t channels)
{
    return rate == 8000 && channels == 1 ? 8 : kDynamicAudioPayloadType;
}

// The static numbers apply only to these exact pairs: 44100 Hz stereo gives 10, while 48000 Hz
// stereo falls through to 97.
int lpcm_payload_type(uint32_t rate, uint32_t channels)
{
    if (rate == 44100 && channels == 2) return 10;
    if (rate == 44100 && channels == 1) return 11;
    return kDynamicAudioPayloadType;
}

}  // namespace

// clang-format off
const pcm_audio_format_t kPcmaAudioFormat = {"audio/x-alaw", "rtppcmapay", pcma_payload_type, 0, 0xD5, nullptr, create_pcm_source<kPcmaAudioFormat>};
// L16 is big-endian on the wire, so the converter swaps every sample. The 16 makes servable refuse
// other sample widths; the 0 in the A-law entry leaves the width unchecked there.
const pcm_audio_format_t kLpcmAudioFormat = {"audio/x-raw,format=S16BE,layout=interleaved", "rtpL16pay", lpcm_payload_type, 16, 0, swap_bytes16, create_pcm_source<kLpcmAudioFormat>};
// clang-format on

namespace {

// Both servable and createNewRTPSink use this text, so the caps tested against the payloader are
// the ones the pipeline gets. Stereo also names its front left and right positions through the
// mask.
std::string pcm_caps(const pcm_audio_format_t &format, uint32_t rate, uint32_t channels)
{
    char caps[256];
    snprintf(caps, sizeof(caps), "%s,rate=%u,channels=%u%s", format.caps, rate, channels,
             channels == 2 ? ",channel-mask=(bitmask)0x3" : "");
    return caps;
}

}  // namespace

// Splits one microsecond count into the two fields: 2500000 becomes 2 s and 500000 us.
int32_t gettickcount(struct timeval *time, void *spare)
{
    (void)spare;
    const int64_t now = mono_clock_us();
    time->tv_sec = now / 1000000;
    time->tv_usec = now % 1000000;
    return 0;
}

// ---- PCM sources

PCMAudioLiveSource::PCMAudioLiveSource(const pcm_audio_format_t &format, uint8_t bits_per_sample,
                                       uint8_t frequency_index, uint8_t channels)
    : fFormat(format),
      fBitsPerSample(bits_per_sample),
      fSamplingFrequency(rtsp_sampling_frequency(frequency_index)),
      fNumChannels(channels == 0 ? 2 : channels),
      fClock(fSamplingFrequency != 0 ? fSamplingFrequency : 8000)
{
    // An unknown rate stays 0 in fSamplingFrequency, where durationOf and prerollFiller test for
    // it; only fClock substitutes 8000. A channel count of 0 is taken as stereo.
    char id[SHM_STREAM_ID_LEN];
    // The object's address gives each live source in the process its own reader id.
    snprintf(id, sizeof(id), "audio%p", static_cast<void *>(this));
    fShmSource = open_audio_ring(id);
}

PCMAudioLiveSource::~PCMAudioLiveSource() { retire(); }

// Microseconds of audio in frame_size bytes, fractions dropped, or 0 when the format does not
// tell. At 8000 Hz, mono, 8 bits, 160 bytes last 125 * 160 = 20000 us.
uint32_t PCMAudioLiveSource::durationOf(uint32_t frame_size) const
{
    uint32_t bytes_per_frame = (static_cast<uint32_t>(fNumChannels) * fBitsPerSample) / 8;
    if (fSamplingFrequency == 0 || bytes_per_frame == 0) return 0;
    return static_cast<uint32_t>((1000000.0 / fSamplingFrequency) * frame_size / bytes_per_frame);
}

GstBuffer *PCMAudioLiveSource::prerollFiller()
{
    // 20 ms of silence lets a session with audio be described before its
    // producer starts, as it could be on a board whose audio is switched on later.
    uint32_t size = (fSamplingFrequency / 50) * fNumChannels * ((fBitsPerSample + 7) / 8);
    // An unknown rate or width gives no size and so no filler. At 44100 Hz, stereo, 16 bits, the
    // size is 882 * 2 * 2 = 3528 bytes.
    if (size == 0) return nullptr;
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    // Silence is not zero in every encoding: A-law needs 0xD5, L16 needs 0.
    gst_buffer_memset(buffer, 0, fFormat.silence, size);
    GST_BUFFER_PTS(buffer) = runningTimeNow();
    return buffer;
}

void PCMAudioLiveSource::doGetNextFrame()
{
    // Without a ring there is nothing to wait on; the sleep keeps repeated calls from spinning.
    if (fShmSource == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
        return;
    }
    if (holding(feedState(), prerolled())) {
        // Syncing on every held call keeps old frames from piling up, so playback does not begin
        // with stale audio.
        sync();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    if (!mediaRunning()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    if (shm_stream_wait(fShmSource, kWaitMs) != 0) return;
    shm_frame_info_t info;
    uint8_t *data = nullptr;
    uint32_t length = 0;
    if (shm_stream_get(fShmSource, &info, &data, &length) != 0 || data == nullptr || length == 0) {
        return;
    }
    // Longer frames are cut here. Duration and sample count below use the cut size, so they
    // describe what is really sent.
    uint32_t frame_size = length > kMaxFrameSize ? kMaxFrameSize : length;
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, frame_size, nullptr);
    gst_buffer_fill(buffer, 0, data, frame_size);
    // Has to follow the copy: the producer may overwrite the slot while it is being read, and an
    // earlier check would miss that.
    bool intact = shm_stream_intact(fShmSource) == 1;
    fLastTimestamp = info.pts;
    int32_t remains = shm_stream_remains(fShmSource);
    // A backlog is only reported here; no frame is skipped because of it.
    if (remains > 5) {
        ZQ_LOGI("framer audio pts:%llu length:%d fFrameSize:%d remains:%d",
                static_cast<unsigned long long>(info.pts), static_cast<int32_t>(length),
                static_cast<int32_t>(frame_size), remains);
    }
    // A damaged copy is dropped before fClock sees it, so its samples are never counted as sent.
    if (!intact) {
        gst_buffer_unref(buffer);
        return;
    }
    GstMapInfo map;
    // Conversion runs on the private copy, never on ring memory, which other readers may be using.
    if (fFormat.convert != nullptr && gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        fFormat.convert(map.data, static_cast<uint32_t>(map.size));
        gst_buffer_unmap(buffer, &map);
    }
    uint32_t duration_us = durationOf(frame_size);
    if (duration_us != 0) GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration_us) * GST_USECOND;
    // On the frames' own time line; a gap in it (the producer paused, frames
    // lost) starts a talkspurt, whose first packet carries the marker bit.
    uint32_t bytes_per_frame = (static_cast<uint32_t>(fNumChannels) * fBitsPerSample) / 8;
    // Samples per channel, not in total: 640 bytes of 16-bit stereo are 640 / 4 = 160.
    uint64_t samples = bytes_per_frame != 0 ? frame_size / bytes_per_frame : 0;
    bool discont = false;
    uint64_t pts = fClock.stamp(info.pts, samples, runningTimeNow(), &discont);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    if (discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    // The buffer is not touched after deliver, and the preroll is complete only once a buffer was
    // accepted.
    if (deliver(buffer)) prerollDone();
}

// ---- ADTS source

std::shared_ptr<ADTSAudioSource> ADTSAudioSource::createNew(uint8_t profile, uint8_t frequency_index,
                                                            uint8_t channel_configuration)
{
    std::shared_ptr<ADTSAudioSource> source(new ADTSAudioSource());
    source->fSamplingFrequency = rtsp_sampling_frequency(frequency_index);
    // With an unknown frequency index the clock keeps the rate it was constructed with.
    if (source->fSamplingFrequency != 0) source->fClock = LiveStreamClock(source->fSamplingFrequency);
    source->fNumChannels = channel_configuration == 0 ? 2 : channel_configuration;
    // Packs the AAC configuration: 5 bits of object type (profile + 1), 4 of frequency index, 4 of
    // channel configuration. The index straddles the bytes, and the cast drops the bits config0
    // already holds. For 1, 4, 2: (2 << 3) | 2 = 0x12, then 0x200 | 0x10 cut to 0x10.
    uint8_t config0 = static_cast<uint8_t>(((profile + 1) << 3) | (frequency_index >> 1));
    uint8_t config1 = static_cast<uint8_t>((frequency_index << 7) | (channel_configuration << 3));
    snprintf(source->fConfigStr, sizeof(source->fConfigStr), "%02X%02x", config0, config1);
    source->fShmSource = open_audio_ring(AUDIO_MAIN_RING);
    return source;
}

// Gated like the PCM reader, but a frame is looked at with shm_stream_front and then released with
// shm_stream_post, so a skipped frame must be posted too or it would stay at the front.
void ADTSAudioSource::doGetNextFrame()
{
    if (fShmSource == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
        return;
    }
    if (holding(feedState(), prerolled())) {
        shm_stream_sync(fShmSource);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    if (!mediaRunning()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    if (shm_stream_wait(fShmSource, kWaitMs) != 0) return;
    shm_frame_info_t info;
    uint8_t *data = nullptr;
    uint32_t length = 0;
    if (shm_stream_front(fShmSource, &info, &data, &length) != 0 || data == nullptr) return;
    if (length <= kAdtsHeaderSize) {
        // Nothing after the header: not a frame.
        shm_stream_post(fShmSource);
        return;
    }
    // Cannot wrap, since shorter lengths returned above. The header is left out because the caps
    // declare raw AAC, whose parameters travel in codec_data.
    uint32_t frame_size = length - kAdtsHeaderSize;
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, frame_size, nullptr);
    gst_buffer_fill(buffer, 0, data + kAdtsHeaderSize, frame_size);
    // Checked after the copy and before the post, while the slot is still the one just read.
    bool intact = shm_stream_intact(fShmSource) == 1;
    ZQ_LOGT("framer audio pData length:%d gs_timestamp:%llu fFrameSize:%d",
            static_cast<int32_t>(length), static_cast<unsigned long long>(info.pts),
            static_cast<int32_t>(frame_size));
    // Milliseconds in 32 bits: the value wraps after 2^32 ms, about 49 days.
    fLastTimestampMs = static_cast<uint32_t>(info.pts / 1000);
    shm_stream_post(fShmSource);
    if (!intact) {
        gst_buffer_unref(buffer);
        return;
    }
    // An AAC frame is 1024 samples.
    bool discont = false;
    // The byte count of compressed audio says nothing about its length, so the clock gets the
    // fixed sample count; at 44100 Hz that is about 23.2 ms.
    uint64_t pts = fClock.stamp(info.pts, 1024, runningTimeNow(), &discont);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    if (discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    if (deliver(buffer)) prerollDone();
}

// ---- subsessions

void PCMAudioLiveServerMediaSubsession::startStream(LiveFramedSource *source)
{
    // The cast relies on createNewStreamSource making only PCM sources. Syncing before the base
    // class starts the stream skips what queued up earlier.
    if (source != nullptr) static_cast<PCMAudioLiveSource *>(source)->sync();
    LiveServerMediaSubsession::startStream(source);
}

uint32_t PCMAudioLiveServerMediaSubsession::samplingFrequency() const
{
    return rtsp_sampling_frequency(fFrequencyIndex);
}

// Tells in advance whether a pipeline for this format can work, testing the sample width,
// GStreamer itself, the payloader's presence and finally its input caps. The reason is written
// only when the answer is false.
bool PCMAudioLiveServerMediaSubsession::servable(std::string *why) const
{
    char text[160];
    if (fFormat.bits_per_sample != 0 && fBitsPerSample != fFormat.bits_per_sample) {
        snprintf(text, sizeof(text), "%u bits per sample, the payload carries %u", fBitsPerSample,
                 fFormat.bits_per_sample);
        *why = text;
        return false;
    }
    // The factory lookup below needs an initialised GStreamer, and this may be the first code to
    // use it.
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr)) {
        *why = "GStreamer cannot be initialised";
        return false;
    }
    GstElementFactory *factory = gst_element_factory_find(fFormat.payloader);
    if (factory == nullptr) {
        *why = std::string("no ") + fFormat.payloader;
        return false;
    }
    bool accepted = false;
    // Caps text that does not parse gives null, which counts as not accepted.
    GstCaps *wanted = gst_caps_from_string(pcm_caps(fFormat, samplingFrequency(), numChannels()).c_str());
    for (const GList *item = gst_element_factory_get_static_pad_templates(factory); item != nullptr;
         item = item->next) {
        const GstStaticPadTemplate *pad = static_cast<const GstStaticPadTemplate *>(item->data);
        if (pad->direction != GST_PAD_SINK) continue;
        GstCaps *takes = gst_static_pad_template_get_caps(const_cast<GstStaticPadTemplate *>(pad));
        // Sharing any common format is enough; template caps usually list ranges, so equality
        // would be too strict.
        accepted = wanted != nullptr && gst_caps_can_intersect(wanted, takes);
        gst_caps_unref(takes);
    }
    if (wanted != nullptr) gst_caps_unref(wanted);
    // The lookup returned a reference of its own, released here whether or not the format was
    // accepted.
    gst_object_unref(factory);
    if (!accepted) {
        snprintf(text, sizeof(text), "%u Hz, %u channels are not taken by %s", samplingFrequency(), numChannels(),
                 fFormat.payloader);
        *why = text;
    }
    return accepted;
}

std::string PCMAudioLiveServerMediaSubsession::createNewRTPSink(int index)
{
    uint32_t frequency = samplingFrequency();
    uint32_t channels = numChannels();
    ZQ_LOGI("fSamplingFrequency:%d fNumChannels:%d", static_cast<int32_t>(frequency),
            static_cast<int32_t>(channels));
    return audio_sink_fragment(index, pcm_caps(fFormat, frequency, channels).c_str(), fFormat.payloader, payloadType());
}

void PCMAudioLiveServerMediaSubsession::completeSdpMedia(GstSDPMedia *media)
{
    // The estimated bit rate of the stream, kbit/s.
    uint32_t kbps = (static_cast<uint32_t>(fBitsPerSample) * samplingFrequency() * numChannels() + 500) / 1000;
    // 16 bits at 44100 Hz stereo is 1411200 bit/s, rounded to 1411. An unknown rate gives 0 and
    // adds no line, and a bandwidth already present is kept.
    if (kbps != 0 && gst_sdp_media_bandwidths_len(media) == 0) gst_sdp_media_add_bandwidth(media, "AS", kbps);
}

std::shared_ptr<LiveFramedSource> PCMAudioLiveServerMediaSubsession::createNewStreamSource()
{
    // The format table picks the concrete class, so a new PCM format needs a table entry but no
    // change here.
    return fFormat.create_source(fBitsPerSample, fFrequencyIndex, fChannels);
}

std::shared_ptr<ADTSAudioLiveServerMediaSubsession> ADTSAudioLiveServerMediaSubsession::createNew()
{
    return std::shared_ptr<ADTSAudioLiveServerMediaSubsession>(
        new ADTSAudioLiveServerMediaSubsession());
}

std::string ADTSAudioLiveServerMediaSubsession::createNewRTPSink(int index)
{
    // Profile 1, 44.1 kHz (index 4), 2 channels: the configuration "1210".
    return audio_sink_fragment(
        index, "audio/mpeg,mpegversion=4,stream-format=raw,rate=44100,channels=2,codec_data=(buffer)1210", "rtpmp4gpay",
        97);
}

std::shared_ptr<LiveFramedSource> ADTSAudioLiveServerMediaSubsession::createNewStreamSource()
{
    // These values must match the rate, channels and codec_data written in createNewRTPSink;
    // changing one side alone would describe the stream wrongly to receivers.
    return ADTSAudioSource::createNew(1, 4, 2);
}
