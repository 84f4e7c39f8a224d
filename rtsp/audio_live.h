// Live audio from the "AUDIO_MAIN" ring: G.711 A-law (payload type 8), 16-bit
// linear PCM (payload type 11, network byte order) and AAC (MPEG-4 generic,
// AAC-hbr). One ring frame is one audio frame; its pts is in microseconds.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include <memory>
#include <string>

#include "live_subsession.h"

typedef struct shm_stream_s shm_stream_t;

#define AUDIO_MAIN_RING "AUDIO_MAIN"

int32_t gettickcount(struct timeval *time, void *spare);

// What the PCMA and LPCM sources share: the ring reader "audio%p", the
// get-copy-deliver step and the frame duration.
class PCMAudioLiveSource : public LiveFramedSource {
public:
    ~PCMAudioLiveSource() override;

    uint32_t samplingFrequency() const { return fSamplingFrequency; }
    uint32_t numChannels() const { return fNumChannels; }
    // Microseconds a frame of `frame_size` bytes lasts (0 when the format is unusable).
    uint32_t durationOf(uint32_t frame_size) const;

    static constexpr uint32_t kMaxFrameSize = 51200;

protected:
    PCMAudioLiveSource(uint8_t bits_per_sample, uint8_t frequency_index, uint8_t channels);
    void doGetNextFrame() override;
    GstBuffer *prerollFiller() override;
    // Turns the frame's bytes into what the payloader takes (in place).
    virtual void convertSamples(uint8_t *data, uint32_t size) = 0;
    virtual uint8_t silenceByte() const = 0;

    uint8_t fBitsPerSample;
    uint32_t fSamplingFrequency;
    uint8_t fNumChannels;
    uint64_t fLastTimestamp = 0;
};

class PCMAAudioSource : public PCMAudioLiveSource {
public:
    static std::shared_ptr<PCMAAudioSource> createNew(uint8_t bits_per_sample,
                                                      uint8_t frequency_index, uint8_t channels);
    ~PCMAAudioSource() override { retire(); }

protected:
    using PCMAudioLiveSource::PCMAudioLiveSource;
    void convertSamples(uint8_t *, uint32_t) override {}
    uint8_t silenceByte() const override { return 0xD5; }
};

class LPCMAudioSource : public PCMAudioLiveSource {
public:
    static std::shared_ptr<LPCMAudioSource> createNew(uint8_t bits_per_sample,
                                                      uint8_t frequency_index, uint8_t channels);
    ~LPCMAudioSource() override { retire(); }

protected:
    using PCMAudioLiveSource::PCMAudioLiveSource;
    // Little-endian samples to network byte order (what an EndianSwap16 filter does).
    void convertSamples(uint8_t *data, uint32_t size) override;
    uint8_t silenceByte() const override { return 0; }
};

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
};

class PCMAudioLiveServerMediaSubsession : public LiveServerMediaSubsession {
public:
    void startStream(LiveFramedSource *source) override;

protected:
    PCMAudioLiveServerMediaSubsession(uint8_t bits_per_sample, uint8_t frequency_index,
                                      uint8_t channels)
        : fBitsPerSample(bits_per_sample), fFrequencyIndex(frequency_index), fChannels(channels) {}
    std::string rtpSinkFragment(int index, const char *caps, const char *payloader,
                                int payload_type) const;

    uint8_t fBitsPerSample;
    uint8_t fFrequencyIndex;
    uint8_t fChannels;
};

class PCMAAudioLiveServerMediaSubsession : public PCMAudioLiveServerMediaSubsession {
public:
    static std::shared_ptr<PCMAAudioLiveServerMediaSubsession> createNew(uint8_t bits_per_sample,
                                                                         uint8_t frequency_index,
                                                                         uint8_t channels);
    std::string createNewRTPSink(int index) override;
    std::shared_ptr<LiveFramedSource> createNewStreamSource() override;

private:
    using PCMAudioLiveServerMediaSubsession::PCMAudioLiveServerMediaSubsession;
};

class LPCMAudioLiveServerMediaSubsession : public PCMAudioLiveServerMediaSubsession {
public:
    static std::shared_ptr<LPCMAudioLiveServerMediaSubsession> createNew(uint8_t bits_per_sample,
                                                                         uint8_t frequency_index,
                                                                         uint8_t channels);
    std::string createNewRTPSink(int index) override;
    std::shared_ptr<LiveFramedSource> createNewStreamSource() override;

private:
    using PCMAudioLiveServerMediaSubsession::PCMAudioLiveServerMediaSubsession;
};

class ADTSAudioLiveServerMediaSubsession : public LiveServerMediaSubsession {
public:
    static std::shared_ptr<ADTSAudioLiveServerMediaSubsession> createNew();
    std::string createNewRTPSink(int index) override;
    std::shared_ptr<LiveFramedSource> createNewStreamSource() override;

private:
    ADTSAudioLiveServerMediaSubsession() = default;
};
