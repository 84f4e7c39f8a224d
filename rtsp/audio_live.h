// Live audio from the "AUDIO_MAIN" ring: G.711 A-law (payload type 8), 16-bit
// linear PCM (payload type 11, network byte order) and AAC (MPEG-4 generic,
// AAC-hbr). One ring frame is one audio frame; its pts is in microseconds.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include <memory>
#include <string>

#include "live_subsession.h"
#include "log_ctrl.h"

typedef struct shm_stream_s shm_stream_t;

#define AUDIO_MAIN_RING "AUDIO_MAIN"

int32_t gettickcount(struct timeval *time, void *spare);

class PCMAudioLiveSource;

// What tells the PCM formats apart, one row each (PCMA, LPCM): the appsrc caps
// before rate and channels, the payloader and its static payload type, the
// byte of silence and the sample conversion for the payloader (none: as read).
struct pcm_audio_format_t {
    const char *caps;
    const char *payloader;
    // The static payload type RFC 3551 gives this rate and channel count, or a dynamic one.
    int (*payload_type)(uint32_t rate, uint32_t channels);
    uint8_t bits_per_sample;  // what the payload carries; 0: any
    uint8_t silence;
    void (*convert)(uint8_t *data, uint32_t size);
    std::shared_ptr<PCMAudioLiveSource> (*create_source)(uint8_t bits_per_sample, uint8_t frequency_index,
                                                         uint8_t channels);
};

// The PCMA and LPCM sources: the ring reader "audio%p", the get-copy-deliver
// step and the frame duration, with the format's conversion.
class PCMAudioLiveSource : public LiveFramedSource {
public:
    ~PCMAudioLiveSource() override;

    uint32_t samplingFrequency() const { return fSamplingFrequency; }
    uint32_t numChannels() const { return fNumChannels; }
    // Microseconds a frame of `frame_size` bytes lasts (0 when the format is unusable).
    uint32_t durationOf(uint32_t frame_size) const;

    static constexpr uint32_t kMaxFrameSize = 51200;

protected:
    PCMAudioLiveSource(const pcm_audio_format_t &format, uint8_t bits_per_sample, uint8_t frequency_index,
                       uint8_t channels);
    void doGetNextFrame() override;
    GstBuffer *prerollFiller() override;

    const pcm_audio_format_t &fFormat;
    uint8_t fBitsPerSample;
    uint32_t fSamplingFrequency;
    uint8_t fNumChannels;
    uint64_t fLastTimestamp = 0;
    LiveStreamClock fClock;
};

extern const pcm_audio_format_t kPcmaAudioFormat;
extern const pcm_audio_format_t kLpcmAudioFormat;

// The named source of one format row.
template <const pcm_audio_format_t &Format>
class PCMFormatAudioSource : public PCMAudioLiveSource {
public:
    static std::shared_ptr<PCMFormatAudioSource> createNew(uint8_t bits_per_sample, uint8_t frequency_index,
                                                           uint8_t channels)
    {
        return std::shared_ptr<PCMFormatAudioSource>(
            new PCMFormatAudioSource(bits_per_sample, frequency_index, channels));
    }
    ~PCMFormatAudioSource() override { retire(); }

private:
    PCMFormatAudioSource(uint8_t bits_per_sample, uint8_t frequency_index, uint8_t channels)
        : PCMAudioLiveSource(Format, bits_per_sample, frequency_index, channels)
    {}
};

using PCMAAudioSource = PCMFormatAudioSource<kPcmaAudioFormat>;
// Little-endian samples go out in network byte order (what an EndianSwap16 filter does).
using LPCMAudioSource = PCMFormatAudioSource<kLpcmAudioFormat>;

class ADTSAudioSource : public LiveFramedSource {
public:
    static std::shared_ptr<ADTSAudioSource> createNew(uint8_t profile, uint8_t frequency_index,
                                                      uint8_t channel_configuration);
    ~ADTSAudioSource() override { retire(); }

    uint32_t samplingFrequency() const { return fSamplingFrequency; }
    uint32_t numChannels() const { return fNumChannels; }
    const char *configStr() const { return fConfigStr; }

    static constexpr uint32_t kAdtsHeaderSize = 7;

protected:
    void doGetNextFrame() override;

private:
    ADTSAudioSource() = default;

    uint32_t fSamplingFrequency = 0;
    uint32_t fNumChannels = 0;
    char fConfigStr[5] = {};
    uint32_t fLastTimestampMs = UINT32_MAX;
    LiveStreamClock fClock{44100};
};

// The PCMA and LPCM subsessions: the format row's payloader at the stored
// rate and channels, a source of the row, and a start at the live edge.
class PCMAudioLiveServerMediaSubsession : public LiveServerMediaSubsession {
public:
    void startStream(LiveFramedSource *source) override;
    std::string createNewRTPSink(int index) override;
    std::shared_ptr<LiveFramedSource> createNewStreamSource() override;
    void completeSdpMedia(GstSDPMedia *media) override;

    uint32_t samplingFrequency() const;
    uint32_t numChannels() const { return fChannels == 0 ? 2 : fChannels; }
    int payloadType() const { return fFormat.payload_type(samplingFrequency(), numChannels()); }
    // False (with the reason) when the payloader cannot carry this format exactly.
    bool servable(std::string *why) const;

protected:
    PCMAudioLiveServerMediaSubsession(const pcm_audio_format_t &format, uint8_t bits_per_sample,
                                      uint8_t frequency_index, uint8_t channels)
        : fFormat(format), fBitsPerSample(bits_per_sample), fFrequencyIndex(frequency_index), fChannels(channels)
    {}

    const pcm_audio_format_t &fFormat;
    uint8_t fBitsPerSample;
    uint8_t fFrequencyIndex;
    uint8_t fChannels;
};

// The named subsession of one format row.
template <const pcm_audio_format_t &Format>
class PCMFormatAudioLiveServerMediaSubsession : public PCMAudioLiveServerMediaSubsession {
public:
    // Null, with a warning, for a format the payloader cannot carry exactly:
    // the session goes on without it, its video unharmed.
    static std::shared_ptr<PCMFormatAudioLiveServerMediaSubsession> createNew(uint8_t bits_per_sample,
                                                                              uint8_t frequency_index, uint8_t channels)
    {
        std::shared_ptr<PCMFormatAudioLiveServerMediaSubsession> subsession(
            new PCMFormatAudioLiveServerMediaSubsession(bits_per_sample, frequency_index, channels));
        std::string why;
        if (!subsession->servable(&why)) {
            ZQ_LOGW("%s audio left out of the session: %s", Format.payloader, why.c_str());
            return nullptr;
        }
        return subsession;
    }

private:
    PCMFormatAudioLiveServerMediaSubsession(uint8_t bits_per_sample, uint8_t frequency_index, uint8_t channels)
        : PCMAudioLiveServerMediaSubsession(Format, bits_per_sample, frequency_index, channels)
    {}
};

using PCMAAudioLiveServerMediaSubsession = PCMFormatAudioLiveServerMediaSubsession<kPcmaAudioFormat>;
using LPCMAudioLiveServerMediaSubsession = PCMFormatAudioLiveServerMediaSubsession<kLpcmAudioFormat>;

class ADTSAudioLiveServerMediaSubsession : public LiveServerMediaSubsession {
public:
    static std::shared_ptr<ADTSAudioLiveServerMediaSubsession> createNew();
    std::string createNewRTPSink(int index) override;
    std::shared_ptr<LiveFramedSource> createNewStreamSource() override;

private:
    ADTSAudioLiveServerMediaSubsession() = default;
};
