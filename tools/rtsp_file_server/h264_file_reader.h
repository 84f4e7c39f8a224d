// Access units of an Annex-B H.264 file, in the form the board's encoder puts
// them into a ring (SPS, PPS and slice for a key frame, the slice alone
// otherwise, four-byte start codes, no SEI or delimiters), and a writer that
// puts them into a ring at their frame rate, looped.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct h264_access_unit_t {
    std::vector<uint8_t> data;
    bool key = false;
};

// False when the file cannot be read or holds no slice.
bool h264_file_load(const char *path, std::vector<h264_access_unit_t> *units);

typedef struct shm_stream_s shm_stream_t;

class H264RingWriter {
public:
    // The ring as the camera opens it: writer id, name, ten users, one frame
    // record per frame of the rate, `size` data bytes.
    H264RingWriter(std::vector<h264_access_unit_t> units, const char *id, const char *ring,
                   uint32_t frame_rate, uint32_t size, uint32_t width, uint32_t height);
    ~H264RingWriter();

    bool start();
    void stop();
    // The next frame put is the next key frame of the file (what an encoder
    // does on a key-frame request).
    void requestKeyFrame() { fKeyRequested = true; }
    // Replaces the frames put from now on (tests build special frames).
    void setUnits(std::vector<h264_access_unit_t> units);
    uint64_t framesPut() const { return fPut.load(); }
    // Time stamp (microseconds, monotonic) and index of the last frame put.
    uint64_t lastPutUs() const { return fLastPutUs.load(); }

private:
    void run();

    std::mutex fLock;
    std::vector<h264_access_unit_t> fUnits;
    std::string fId;
    std::string fRing;
    uint32_t fFrameRate;
    uint32_t fSize;
    uint32_t fWidth;
    uint32_t fHeight;
    shm_stream_t *fHandle = nullptr;
    std::thread fThread;
    std::atomic<bool> fRun{false};
    std::atomic<bool> fKeyRequested{false};
    std::atomic<uint64_t> fPut{0};
    std::atomic<uint64_t> fLastPutUs{0};
    uint64_t fStartUs = 0;  // capture time of the first frame (writer thread)
    uint64_t fFramesStamped = 0;
};
