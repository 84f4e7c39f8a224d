// Common ground of the live subsessions: a subsession describes one stream of
// a published session (its appsrc and RTP payloader), a source feeds that
// appsrc from a ring on a thread of its own.
//
// A session's media is shared by all its clients. It is built when the first
// client asks for it and prepared once every stream has passed a buffer (for
// H.264: a key frame with SPS and PPS, which the SDP needs); it is unprepared
// when its last client leaves, which closes the sources. A source feeds while
// the media prepares and while it plays; between the two (a client that has
// set up but not played yet) it only keeps its reader at the live edge, so
// that the first PLAY does not get seconds of stale frames.
#pragma once

#include <stdint.h>

#include "mono_clock.h"
#include "shm_stream.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

typedef struct _GstElement GstElement;
typedef struct _GstBuffer GstBuffer;
#include <gst/sdp/gstsdpmessage.h>

// The RTP time line of one source. A frame's time is its own time stamp from
// the ring record (microseconds of the capture clock), anchored to the
// pipeline's running time at the first frame the source delivers, so that
// RTP times follow the capture and RTCP still maps them to the wall clock.
// A frame steps by the whole number of frame lengths nearest to its stamp's
// distance from the frame before (a sensor's microsecond stamps would
// otherwise round to 2999 and 3001 ticks); jitter and a capture clock a little
// off the nominal rate are followed a few ticks at a time.
class LiveStreamClock {
public:
    explicit LiveStreamClock(uint32_t clock_rate) : fRate(clock_rate) {}

    // Running time (ns) for a frame stamped pts_us, `nominal_ticks` long (0:
    // unknown), handed over when the running time is now_ns. *discont: the
    // time line (re)started or frames are missing before this one.
    uint64_t stamp(uint64_t pts_us, uint64_t nominal_ticks, uint64_t now_ns, bool *discont);
    // The tick of the last frame stamped.
    int64_t lastTicks() const { return fTicks; }
    uint32_t clockRate() const { return fRate; }

private:
    uint64_t restart(uint64_t pts_us, int64_t now_ticks, bool *discont);
    uint64_t toRunningTime(int64_t ticks) const;

    uint32_t fRate;
    bool fStarted = false;
    int64_t fTicks = 0;
    uint64_t fLastPtsUs = 0;
    int64_t fAnchorTicks = 0;
    uint64_t fAnchorPtsUs = 0;
};

enum class LiveFeedState { Preparing, Waiting, Playing };

class LiveFramedSource {
public:
    virtual ~LiveFramedSource();

    // Starts the feeding thread on the media's appsrc (a new reference is taken).
    void startGettingFrames(GstElement *appsrc);
    // Ends the feeding thread and releases the ring; idempotent. Must run
    // before the object is destroyed.
    void retire();
    // Asks the feeding thread to end without waiting for it (retire() joins it).
    void stopGettingFrames() { fRun = false; }
    void mediaPrepared();
    void startPlaying();
    // Skips every unread frame of the ring (the live edge).
    void sync();

    // Seconds a preparing media waits for its first frame before failing.
    static constexpr int kPrepareTimeoutMs = 5000;
    // Bound of every wait of the feeding thread, so that retire() returns promptly.
    static constexpr int kWaitMs = 100;
    // Sources whose feeding thread runs, in the whole process.
    static int32_t liveSources();

protected:
    LiveFramedSource() = default;

    // One reading step; may block for up to kWaitMs.
    virtual void doGetNextFrame() = 0;
    // Called on the feeding thread when the media starts playing for a client.
    virtual void onStartPlaying() {}
    // Releases the ring handle (after the thread ended).
    void releaseRing();
    // Something to push when a preparing media would otherwise wait for ever
    // (audio: a short silence); null when nothing sensible exists.
    virtual GstBuffer *prerollFiller() { return nullptr; }

    LiveFeedState feedState() const { return fState.load(); }
    // Pushes a buffer (ownership taken). False when the media does not take
    // data now (flushing, not yet linked): the frame is dropped, the stream goes on.
    bool deliver(GstBuffer *buffer);
    // True while the media's pipeline runs. The appsrc stamps each buffer with
    // the pipeline's running time when it is pushed; pushed while the pipeline
    // starts, before its base time reaches the appsrc, a buffer gets the whole
    // clock time as its stamp and the sinks hold it (and all after it) for
    // hours. Frames wait in the ring meanwhile.
    bool mediaRunning() const;
    // The media pipeline's running time now (ns), 0 when it has no clock yet.
    uint64_t runningTimeNow() const;
    // Marks that the media got what it needs to prepare.
    void prerollDone() { fPrerolled = true; }
    bool prerolled() const { return fPrerolled.load(); }

    // This source's reader of its ring; null when the ring could not be opened.
    shm_stream_t *fShmSource = nullptr;

private:
    void threadBody();
    void checkPrepareTimeout();

    GstElement *fAppSrc = nullptr;
    std::thread fThread;
    std::atomic<bool> fRun{false};
    std::atomic<LiveFeedState> fState{LiveFeedState::Preparing};
    std::atomic<bool> fPlayRequested{false};
    std::atomic<bool> fPrerolled{false};
    bool fTimeoutReported = false;
    int64_t fPrepareStartUs = 0;
    std::once_flag fRetired;
};

class LiveServerMediaSubsession {
public:
    virtual ~LiveServerMediaSubsession() = default;

    // The pipeline fragment of this stream: "appsrc name=src<index> ... !
    // <payloader> name=pay<index>".
    virtual std::string createNewRTPSink(int index) = 0;
    // A new source for a media that is being built; null when none can be made.
    virtual std::shared_ptr<LiveFramedSource> createNewStreamSource() = 0;
    // A client's PLAY.
    virtual void startStream(LiveFramedSource *source);
    // A PLAY with a Range: a shared live stream does not seek (`range` is the header's value).
    virtual void seekStream(const char *range) { (void)range; }
    // Adds what the engine's SDP lacks to this stream's media description.
    virtual void completeSdpMedia(GstSDPMedia *media) { (void)media; }

    // Builds this stream's source for a new media (the previous source, if a
    // media is still going down, gives up its ring slot first).
    std::shared_ptr<LiveFramedSource> attachSource(GstElement *appsrc);

protected:
    std::mutex fSourceLock;
    std::weak_ptr<LiveFramedSource> fCurrentSource;
};
