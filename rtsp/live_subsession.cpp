/*
 * Runs the feeding thread of a source, from the building of its media until retirement. A PLAY
 * leaves a flag that the loop picks up on its next turn, and the prepared signal moves the state
 * from Preparing to Waiting. While the state is Preparing, each turn also checks how long the
 * media has waited. A new source is created only after the previous one is retired, so their
 * readers do not overlap.
 */
#include "live_subsession.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "log_ctrl.h"

namespace {
std::atomic<int32_t> s_live_sources{0};
}

int32_t LiveFramedSource::liveSources() { return s_live_sources.load(); }

LiveFramedSource::~LiveFramedSource()
{
    // retire() ran before the derived part went away; only the appsrc is left.
    if (fAppSrc != nullptr) gst_object_unref(fAppSrc);
}

void LiveFramedSource::startGettingFrames(GstElement *appsrc)
{
    // The appsrc and start time are set before the thread exists, and fRun too, or the loop could
    // end at once.
    fAppSrc = GST_ELEMENT(gst_object_ref(appsrc));
    fPrepareStartUs = mono_clock_us();
    fRun = true;
    s_live_sources++;
    fThread = std::thread([this] { threadBody(); });
}

void LiveFramedSource::retire()
{
    // A concurrent second caller blocks until the first finishes, so the ring is released whenever
    // this returns. A source that never started leaves the count untouched.
    std::call_once(fRetired, [this] {
        fRun = false;
        if (fThread.joinable()) {
            fThread.join();
            s_live_sources--;
        }
        releaseRing();
    });
}

void LiveFramedSource::releaseRing()
{
    if (fShmSource != nullptr) {
        shm_stream_destory(fShmSource);
        fShmSource = nullptr;
    }
}

void LiveFramedSource::sync()
{
    if (fShmSource != nullptr) shm_stream_sync(fShmSource);
}

void LiveFramedSource::mediaPrepared()
{
    LiveFeedState expected = LiveFeedState::Preparing;
    // Fails when a PLAY has already set Playing, so a late prepared signal cannot take the state
    // back to Waiting.
    fState.compare_exchange_strong(expected, LiveFeedState::Waiting);
}

void LiveFramedSource::startPlaying() { fPlayRequested = true; }

bool LiveFramedSource::mediaRunning() const
{
    GST_OBJECT_LOCK(fAppSrc);
    bool running = GST_STATE(fAppSrc) == GST_STATE_PLAYING;
    GST_OBJECT_UNLOCK(fAppSrc);
    return running;
}

bool LiveFramedSource::deliver(GstBuffer *buffer)
{
    GstFlowReturn ret = gst_app_src_push_buffer(GST_APP_SRC(fAppSrc), buffer);
    return ret == GST_FLOW_OK;
}

void LiveFramedSource::checkPrepareTimeout()
{
    if (prerolled() || fTimeoutReported) return;
    int64_t waited_us = mono_clock_us() - fPrepareStartUs;
    // A filler is tried after half a second; if there is none, waiting continues up to the 5000 ms
    // limit.
    if (waited_us > 500000 && mediaRunning()) {
        GstBuffer *filler = prerollFiller();
        if (filler != nullptr) {
            deliver(filler);
            prerollDone();
            return;
        }
    }
    if (waited_us < static_cast<int64_t>(kPrepareTimeoutMs) * 1000) return;
    // A media that never prepares would hold the client's DESCRIBE for ever:
    // fail it, the client gets an error and the next one tries anew.
    fTimeoutReported = true;
    ZQ_LOGW("no frame to describe the stream within %d ms", kPrepareTimeoutMs);
    GError *error = g_error_new(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED,
                                "the ring delivered nothing to describe the stream");
    gst_element_post_message(fAppSrc, gst_message_new_error(GST_OBJECT(fAppSrc), error,
                                                            "no parameter sets from the ring"));
    // The message holds its own copy of the error, so this one is still ours to free.
    g_error_free(error);
}

void LiveFramedSource::threadBody()
{
    while (fRun) {
        // Taking and clearing the flag is one step: several PLAYs before this turn cause one
        // onStartPlaying, and one arriving during it is kept for the next turn.
        if (fPlayRequested.exchange(false)) {
            onStartPlaying();
            fState = LiveFeedState::Playing;
        }
        doGetNextFrame();
        if (fState.load() == LiveFeedState::Preparing) checkPrepareTimeout();
    }
}

void LiveServerMediaSubsession::startStream(LiveFramedSource *source)
{
    if (source != nullptr) source->startPlaying();
}

std::shared_ptr<LiveFramedSource> LiveServerMediaSubsession::attachSource(GstElement *appsrc)
{
    std::lock_guard<std::mutex> lock(fSourceLock);
    // Reuse-first-source: one source per media. A media still going down keeps
    // its object, but its ring slot must be free before the new reader joins.
    if (std::shared_ptr<LiveFramedSource> previous = fCurrentSource.lock()) previous->retire();
    std::shared_ptr<LiveFramedSource> source = createNewStreamSource();
    if (source == nullptr) return nullptr;
    source->startGettingFrames(appsrc);
    fCurrentSource = source;
    return source;
}
