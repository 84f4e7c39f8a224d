#include "live_subsession.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "log_ctrl.h"

#include <stdlib.h>

#include <algorithm>
#include <system_error>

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
    fAppSrc = GST_ELEMENT(gst_object_ref(appsrc));
    fPrepareStartUs = mono_clock_us();
    fRun = true;
    s_live_sources++;
    try {
        fThread = std::thread([this] { threadBody(); });
    } catch (const std::system_error &) {
        // No thread to be had: this media fails now, the next client tries anew.
        fRun = false;
        s_live_sources--;
        ZQ_LOGE("no thread for a live source");
        GError *error = g_error_new(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "no thread for the live source");
        gst_element_post_message(fAppSrc, gst_message_new_error(GST_OBJECT(fAppSrc), error, "no thread"));
        g_error_free(error);
    }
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

uint64_t LiveFramedSource::runningTimeNow() const
{
    GstClock *clock = gst_element_get_clock(fAppSrc);
    if (clock == nullptr) return 0;
    GstClockTime now = gst_clock_get_time(clock);
    GstClockTime base = gst_element_get_base_time(fAppSrc);
    gst_object_unref(clock);
    return now > base ? now - base : 0;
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

// ---- time line

uint64_t LiveStreamClock::toRunningTime(int64_t ticks) const
{
    // Rounded up, so that the payloader's rounding down gives the tick back.
    return gst_util_uint64_scale_int_ceil(static_cast<uint64_t>(ticks), GST_SECOND, static_cast<gint>(fRate));
}

uint64_t LiveStreamClock::restart(uint64_t pts_us, int64_t now_ticks, bool *discont)
{
    int64_t ticks = now_ticks;
    if (fStarted && ticks <= fTicks) ticks = fTicks + 1;
    fStarted = true;
    fTicks = ticks;
    fAnchorTicks = ticks;
    fAnchorPtsUs = pts_us;
    fLastPtsUs = pts_us;
    *discont = true;
    return toRunningTime(ticks);
}

uint64_t LiveStreamClock::stamp(uint64_t pts_us, uint64_t nominal_ticks, uint64_t now_ns, bool *discont)
{
    *discont = false;
    const int64_t now_ticks =
        static_cast<int64_t>(gst_util_uint64_scale_int(now_ns, static_cast<gint>(fRate), GST_SECOND));
    // A time stamp that does not move forward belongs to another capture (a
    // restarted encoder): the time line starts again from now.
    if (!fStarted || pts_us <= fLastPtsUs) return restart(pts_us, now_ticks, discont);
    const int64_t measured =
        fAnchorTicks + static_cast<int64_t>(gst_util_uint64_scale_round(pts_us - fAnchorPtsUs, fRate, 1000000));
    int64_t step = measured - fTicks;
    const int64_t nominal = static_cast<int64_t>(nominal_ticks);
    if (nominal > 0) {
        // The nearest whole number of frames.
        const int64_t frames = (step + nominal / 2) / nominal;
        if (frames >= 1) {
            step = frames * nominal;
            *discont = frames > 1;
        } else {
            *discont = true;
        }
    }
    int64_t ticks = fTicks + (step > 0 ? step : 1);
    if (nominal > 0) {
        // Stamps that jitter are followed on average, a third of a percent
        // per frame; a time line half a frame off the stamps (a rate other
        // than the nominal one) takes them as they are.
        const int64_t apart = ticks - measured;
        const int64_t nudge = std::max<int64_t>(1, nominal / 300);
        if (std::llabs(apart) > nominal / 2) {
            ticks = std::max(fTicks + 1, measured);
        } else if (apart > nominal / 8) {
            ticks = std::max(fTicks + 1, ticks - nudge);
        } else if (apart < -nominal / 8) {
            ticks += nudge;
        }
    }
    // Stamps far from the delivery time are not this capture's: start again.
    if (std::llabs(ticks - now_ticks) > 2 * static_cast<int64_t>(fRate)) return restart(pts_us, now_ticks, discont);
    fTicks = ticks;
    fLastPtsUs = pts_us;
    return toRunningTime(ticks);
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
