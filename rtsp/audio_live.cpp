/*
 * Takes live audio frames from one shared ring and pushes them into GStreamer pipelines. A
 * subsession writes the pipeline text, from appsrc to payloader, and creates the source that feeds
 * it. The source's doGetNextFrame then moves at most one frame per call: wait on the ring, copy
 * into a GstBuffer, check that the writer did not overwrite it meanwhile, deliver. A-law and
 * linear PCM share one source class driven by a format row, while AAC has its own, which strips
 * the ADTS header. Caps and source are built separately from the same parameters, so the two must
 * agree.
 */
#include "audio_live.h"

#include <gst/gst.h>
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

// The result may be null; both doGetNextFrame methods test for that before they touch the ring.
shm_stream_t *open_audio_ring(const char *id)
{
    return shm_stream_create(id, AUDIO_MAIN_RING, kAudioRingUsers, kAudioRingInfos, kAudioRingSize,
                             SHM_STREAM_ROLE_READER, SHM_STREAM_TYPE_HEAP);
}

// Between prepare and the first PLAY the audio is not queued: only the live edge counts.
bool holding(LiveFeedState state, bool prerolled)
{
    // While preparing, frames still pass until the preroll is done, because the pipeline needs one
    // to finish preparing.
    return state == LiveFeedState::Waiting || (state == LiveFeedState::Preparing && prerolled);
}

// The appsrc of every audio subsession, its caps given whole, and its payloader.
std::string audio_sink_fragment(int index, const char *caps, const char *payloader, int payload_type)
{
    char fragment[512];
    // The queue is bounded at 4 * 51200 = 204800 bytes; when it is full, leaky-type=downstream
    // drops the oldest buffers, so a slow consumer loses audio instead of gaining delay.
    snprintf(fragment, sizeof(fragment),
             "appsrc name=src%d is-live=true do-timestamp=true format=time leaky-type=downstream "
             "max-bytes=%u caps=%s ! %s name=pay%d pt=%d",
             index, 4 * PCMAudioLiveSource::kMaxFrameSize, caps, payloader, index, payload_type);
    return fragment;
}

void swap_bytes16(uint8_t *data, uint32_t size)
{
    // Testing i + 1 keeps the swap inside the buffer: with 5 bytes, pairs 0-1 and 2-3 are swapped
    // and byte 4 stays as it is.
    for (uint32_t i = 0; i + 1 < size; i += 2) {
        uint8_t low = data[i];
        data[i] = data[i + 1];
        data[i + 1] = low;
    }
}

// Gives each format row a plain function pointer that builds the source bound to that same row.
template <const pcm_audio_format_t &Format>
std::shared_ptr<PCMAudioLiveSource> create_pcm_source(uint8_t bits_per_sample, uint8_t frequency_index,
                                                      uint8_t channels)
{
    return PCMFormatAudioSource<Format>::createNew(bits_per_sample, frequency_index, channels);
}

}  // namespace

// clang-format off
const pcm_audio_format_t kPcmaAudioFormat = {"audio/x-alaw", "rtppcmapay", 8, 0xD5, nullptr, create_pcm_source<kPcmaAudioFormat>};
// The S16BE caps hold only because swap_bytes16 runs on each frame; change the two together. A-law
// samples are single bytes and need no conversion.
const pcm_audio_format_t kLpcmAudioFormat = {"audio/x-raw,format=S16BE,layout=interleaved", "rtpL16pay", 11, 0, swap_bytes16, create_pcm_source<kLpcmAudioFormat>};
// clang-format on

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
      fNumChannels(channels == 0 ? 2 : channels)
{
    char id[SHM_STREAM_ID_LEN];
    // The object's address keeps the reader ids of sources alive at the same time distinct.
    snprintf(id, sizeof(id), "audio%p", static_cast<void *>(this));
    fShmSource = open_audio_ring(id);
}

// The derived PCMFormatAudioSource destructor has already called retire() by now, so retire() must
// tolerate a second call.
PCMAudioLiveSource::~PCMAudioLiveSource() { retire(); }

uint32_t PCMAudioLiveSource::durationOf(uint32_t frame_size) const
{
    uint32_t bytes_per_frame = (static_cast<uint32_t>(fNumChannels) * fBitsPerSample) / 8;
    if (fSamplingFrequency == 0 || bytes_per_frame == 0) return 0;
    // At 8000 Hz, mono, 8 bits, 160 bytes give 125 * 160 / 1 = 20000 microseconds; fractions are
    // cut off.
    return static_cast<uint32_t>((1000000.0 / fSamplingFrequency) * frame_size / bytes_per_frame);
}

GstBuffer *PCMAudioLiveSource::prerollFiller()
{
    // 20 ms of silence lets a session with audio be described before its
    // producer starts, as it could be on a board whose audio is switched on later.
    uint32_t size = (fSamplingFrequency / 50) * fNumChannels * ((fBitsPerSample + 7) / 8);
    // A rate of zero ends here, as there is no length to fill.
    if (size == 0) return nullptr;
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    // Silence is not zero in every format, so the fill byte comes from the format row.
    gst_buffer_memset(buffer, 0, fFormat.silence, size);
    return buffer;
}

void PCMAudioLiveSource::doGetNextFrame()
{
    // Without a ring the call sleeps, so that repeated calls do not spin.
    if (fShmSource == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
        return;
    }
    if (holding(feedState(), prerolled())) {
        // Skips what has gathered in the ring, so that play begins with current audio.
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
    // A longer frame is cut: of 60000 bytes the first 51200 are kept.
    uint32_t frame_size = length > kMaxFrameSize ? kMaxFrameSize : length;
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, frame_size, nullptr);
    gst_buffer_fill(buffer, 0, data, frame_size);
    // Must follow the copy: an earlier test would miss a writer that overtakes the reader during
    // it.
    bool intact = shm_stream_intact(fShmSource) == 1;
    fLastTimestamp = info.pts;
    int32_t remains = shm_stream_remains(fShmSource);
    if (remains > 5) {
        ZQ_LOGI("framer audio pts:%llu length:%d fFrameSize:%d remains:%d",
                static_cast<unsigned long long>(info.pts), static_cast<int32_t>(length),
                static_cast<int32_t>(frame_size), remains);
    }
    if (!intact) {
        gst_buffer_unref(buffer);
        return;
    }
    GstMapInfo map;
    // Converts the private copy, never the ring's own bytes, which other readers may be using.
    if (fFormat.convert != nullptr && gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        fFormat.convert(map.data, static_cast<uint32_t>(map.size));
        gst_buffer_unmap(buffer, &map);
    }
    uint32_t duration_us = durationOf(frame_size);
    // An unknown duration is left unset rather than stated as zero.
    if (duration_us != 0) GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration_us) * GST_USECOND;
    // The preroll counts as done only once a buffer was accepted.
    if (deliver(buffer)) prerollDone();
}

// ---- ADTS source

std::shared_ptr<ADTSAudioSource> ADTSAudioSource::createNew(uint8_t profile, uint8_t frequency_index,
                                                            uint8_t channel_configuration)
{
    std::shared_ptr<ADTSAudioSource> source(new ADTSAudioSource());
    source->fSamplingFrequency = rtsp_sampling_frequency(frequency_index);
    source->fNumChannels = channel_configuration == 0 ? 2 : channel_configuration;
    // Packs the MPEG-4 AudioSpecificConfig: 5 bits of object type (profile + 1), 4 of frequency
    // index, 4 of channels. Profile 1, index 4, 2 channels give 0x12 and 0x10, the text "1210".
    // The index straddles both bytes, its lowest bit landing on top of the second.
    uint8_t config0 = static_cast<uint8_t>(((profile + 1) << 3) | (frequency_index >> 1));
    uint8_t config1 = static_cast<uint8_t>((frequency_index << 7) | (channel_configuration << 3));
    snprintf(source->fConfigStr, sizeof(source->fConfigStr), "%02X%02x", config0, config1);
    source->fShmSource = open_audio_ring(AUDIO_MAIN_RING);
    return source;
}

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
    // Cannot wrap below zero, since lengths up to 7 returned above. The header is left out because
    // the caps promise raw AAC: 207 bytes become 200.
    uint32_t frame_size = length - kAdtsHeaderSize;
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, frame_size, nullptr);
    gst_buffer_fill(buffer, 0, data + kAdtsHeaderSize, frame_size);
    bool intact = shm_stream_intact(fShmSource) == 1;
    ZQ_LOGT("framer audio pData length:%d gs_timestamp:%llu fFrameSize:%d",
            static_cast<int32_t>(length), static_cast<unsigned long long>(info.pts),
            static_cast<int32_t>(frame_size));
    fLastTimestampMs = static_cast<uint32_t>(info.pts / 1000);
    // Posted only after the copy and the intact check, and also for a frame that is dropped below.
    shm_stream_post(fShmSource);
    if (!intact) {
        gst_buffer_unref(buffer);
        return;
    }
    if (deliver(buffer)) prerollDone();
}

// ---- subsessions

void PCMAudioLiveServerMediaSubsession::startStream(LiveFramedSource *source)
{
    // The cast holds because createNewStreamSource makes only PCM sources. Syncing before the base
    // start keeps old ring audio from being sent first.
    if (source != nullptr) static_cast<PCMAudioLiveSource *>(source)->sync();
    LiveServerMediaSubsession::startStream(source);
}

std::string PCMAudioLiveServerMediaSubsession::createNewRTPSink(int index)
{
    uint32_t frequency = rtsp_sampling_frequency(fFrequencyIndex);
    // The same fallback to stereo as in the source's constructor, so that caps and durations
    // describe the same layout.
    uint32_t channels = fChannels == 0 ? 2 : fChannels;
    ZQ_LOGI("fSamplingFrequency:%d fNumChannels:%d", static_cast<int32_t>(frequency),
            static_cast<int32_t>(channels));
    char caps[256];
    // Mono A-law at 8000 Hz gives "audio/x-alaw,rate=8000,channels=1"; only two channels add a
    // mask.
    snprintf(caps, sizeof(caps), "%s,rate=%u,channels=%u%s", fFormat.caps, frequency, channels,
             channels == 2 ? ",channel-mask=(bitmask)0x3" : "");
    return audio_sink_fragment(index, caps, fFormat.payloader, fFormat.payload_type);
}

std::shared_ptr<LiveFramedSource> PCMAudioLiveServerMediaSubsession::createNewStreamSource()
{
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
    // These arguments must match the fixed rate, channels and codec_data in createNewRTPSink.
    return ADTSAudioSource::createNew(1, 4, 2);
}
