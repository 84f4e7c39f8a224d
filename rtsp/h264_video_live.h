// Live H.264 from a ring: the subsession of a published session, the source
// that reads the ring NAL unit by NAL unit, and the framer that assembles what
// the source delivers into access units for the RTP payloader.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "live_subsession.h"

typedef struct shm_stream_s shm_stream_t;

// The SPS and PPS of one published stream, learned from the first key frame
// that passes and kept for every later media: a DESCRIBE after the last
// client left answers at once. They change only when the stream's do.
class H264ParameterSets {
public:
    bool known();
    // Copies both out; false when they are not known yet.
    bool get(std::vector<uint8_t> *sps, std::vector<uint8_t> *pps);
    // True when they differed from what was kept (or nothing was).
    bool update(const std::vector<uint8_t> &sps, const std::vector<uint8_t> &pps);

private:
    std::mutex fLock;
    std::vector<uint8_t> fSps;
    std::vector<uint8_t> fPps;
};

class H264VideoLiveDiscreteFramer {
public:
    static std::unique_ptr<H264VideoLiveDiscreteFramer> createNew();

    void beginAccessUnit();
    // One NAL unit without start code, as the source hands it out. The bytes
    // are read (once, into the access unit) by takeAccessUnit: they must stay
    // in place until then.
    void afterGettingFrame(const uint8_t *nal, uint32_t frame_size);
    // The access unit so far, start codes added, in one buffer of the exact
    // size (the one copy of the frame), or null when empty; the framer starts
    // afresh afterwards.
    GstBuffer *takeAccessUnit(bool *has_idr);
    void abandonAccessUnit();

    bool haveParameterSets() const { return !fSps.empty() && !fPps.empty(); }
    const std::vector<uint8_t> &sps() const { return fSps; }
    const std::vector<uint8_t> &pps() const { return fPps; }
    bool pictureEndMarker() const { return fPictureEndMarker; }

private:
    H264VideoLiveDiscreteFramer() = default;
    void saveCopyOfSPS(const uint8_t *nal, uint32_t size) { fSps.assign(nal, nal + size); }
    void saveCopyOfPPS(const uint8_t *nal, uint32_t size) { fPps.assign(nal, nal + size); }

    std::vector<uint8_t> fSps;
    std::vector<uint8_t> fPps;
    struct unit_t {
        const uint8_t *data;
        uint32_t size;
    };
    std::vector<unit_t> fAccessUnit;
    size_t fAccessUnitSize = 0;
    bool fHasIdr = false;
    bool fPictureEndMarker = false;
};

class H264MainVideoSource : public LiveFramedSource {
public:
    static std::shared_ptr<H264MainVideoSource> createNew(const char *shm_id, const char *shm_name,
                                                          int32_t stream_buf_size, int32_t frame_rate,
                                                          std::shared_ptr<H264ParameterSets> parameter_sets = nullptr);
    ~H264MainVideoSource() override;

    void idr();

    // A player that asked for a key frame and got none asks again after
    // this: the encoder forces at most one key frame per 500 ms.
    static constexpr int64_t kIdrRetryUs = 600000;

    // Largest frame handed on whole; the rest of a longer frame is counted as truncated.
    static constexpr uint32_t kMaxFrameSize = 0x400000;

protected:
    void doGetNextFrame() override;
    void onStartPlaying() override;

private:
    H264MainVideoSource() = default;
    void readFrame();
    // The known parameter sets as an access unit of their own, so that a new
    // media prepares without waiting for a key frame.
    bool prerollParameterSets();

    uint32_t fReadOffset = 0;
    uint32_t fChannel = 0;  // the encoder channel of the ring ("..._chn%d")
    int32_t fFrameRate = 0;
    std::shared_ptr<H264ParameterSets> fParameterSets;
    LiveStreamClock fClock{90000};
    bool fReportedOtherNal = false;
    bool fAskedForParameterSets = false;
    int64_t fAwaitingKeySinceUs = 0;  // a player waits for its first key frame
    int64_t fLastIdrUs = 0;
    uint32_t fFrameSize = 0;
    uint32_t fNumTruncatedBytes = 0;
    bool fNeedKeyFrame = true;
    bool fPlaying = false;
    int64_t fHeldSinceUs = 0;  // when the source stopped reading to wait for a PLAY
    std::unique_ptr<H264VideoLiveDiscreteFramer> fFramer;
};

class H264VideoLiveServerMediaSubsession : public LiveServerMediaSubsession {
public:
    static std::shared_ptr<H264VideoLiveServerMediaSubsession> createNew(const char *shm_id,
                                                                         const char *shm_name,
                                                                         int32_t stream_buf_size,
                                                                         int32_t frame_rate);

    std::string createNewRTPSink(int index) override;
    std::shared_ptr<LiveFramedSource> createNewStreamSource() override;
    void startStream(LiveFramedSource *source) override;
    void seekStream(const char *range) override;
    void completeSdpMedia(GstSDPMedia *media) override;

    // The channel's configured bit rate (kbit/s, command 22 at publication), 0 when unknown.
    uint32_t bitRateKbps() const { return fBitRateKbps; }
    const std::shared_ptr<H264ParameterSets> &parameterSets() const { return fParameterSets; }

private:
    H264VideoLiveServerMediaSubsession() = default;

    std::shared_ptr<H264ParameterSets> fParameterSets = std::make_shared<H264ParameterSets>();
    uint32_t fBitRateKbps = 0;

    char fShmId[32] = {};
    char fShmName[32] = {};
    int32_t fStreamBufSize = 0;
    int32_t fFrameRate = 0;
};
