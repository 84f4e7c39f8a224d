/*
 * Turns an Annex-B H.264 file into access units held in memory, then replays them in a loop into a
 * shared-memory ring from a thread of its own. The loader's list goes to the writer through the
 * constructor or setUnits. start() opens the ring before the thread that uses it, and stop() ends
 * them in the reverse order. The unit list is shared under fLock, while the run flag, key request
 * and counters are atomics.
 */
#include "h264_file_reader.h"

#include <stdio.h>
#include <time.h>

#include <chrono>

#include "mono_clock.h"
#include "nalu.h"
#include "shm_stream.h"

bool h264_file_load(const char *path, std::vector<h264_access_unit_t> *units)
{
    FILE *file = fopen(path, "rb");
    if (file == nullptr) return false;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    fclose(file);

    // Cleared only once the file has been read: if the open fails, the caller's list stays as it
    // was.
    units->clear();
    h264_access_unit_t unit;
    uint32_t offset = 0;
    while (offset < bytes.size()) {
        nalu_t nalu;
        int32_t consumed = get_annexb_nalu(bytes.data() + offset,
                                           static_cast<uint32_t>(bytes.size() - offset), &nalu);
        if (consumed <= 0) break;
        offset += static_cast<uint32_t>(consumed);
        int32_t type = nalu.nal_unit_type;
        if (type != 1 && type != 5 && type != 7 && type != 8) continue;
        static const uint8_t start_code[4] = {0, 0, 0, 1};
        unit.data.insert(unit.data.end(), start_code, start_code + 4);
        unit.data.insert(unit.data.end(), nalu.buf, nalu.buf + nalu.len);
        if (type == 5) unit.key = true;
        // A slice closes the unit, so SPS and PPS wait in it for the slice that follows. Parameter
        // sets after the last slice are dropped.
        if (type == 1 || type == 5) {
            units->push_back(std::move(unit));
            // Moving empties the data but only copies the key flag; without a fresh unit, every
            // later one would count as key.
            unit = h264_access_unit_t();
        }
    }
    return !units->empty();
}

H264RingWriter::H264RingWriter(std::vector<h264_access_unit_t> units, const char *id,
                               const char *ring, uint32_t frame_rate, uint32_t size, uint32_t width,
                               uint32_t height)
    : fUnits(std::move(units)), fId(id), fRing(ring), fFrameRate(frame_rate), fSize(size),
      fWidth(width), fHeight(height)
{
}

H264RingWriter::~H264RingWriter() { stop(); }

void H264RingWriter::setUnits(std::vector<h264_access_unit_t> units)
{
    std::lock_guard<std::mutex> lock(fLock);
    fUnits = std::move(units);
}

bool H264RingWriter::start()
{
    fHandle = shm_stream_create(fId.c_str(), fRing.c_str(), 10, fFrameRate, fSize,
                                SHM_STREAM_ROLE_WRITER, SHM_STREAM_TYPE_HEAP);
    if (fHandle == nullptr) return false;
    fRun = true;
    fThread = std::thread([this] { run(); });
    return true;
}

void H264RingWriter::stop()
{
    fRun = false;
    // The thread uses fHandle, so it must have ended before the ring goes. A second call finds
    // nothing to join or destroy.
    if (fThread.joinable()) fThread.join();
    if (fHandle != nullptr) {
        shm_stream_destory(fHandle);
        fHandle = nullptr;
    }
}

void H264RingWriter::run()
{
    const auto period = std::chrono::microseconds(1000000 / (fFrameRate == 0 ? 30 : fFrameRate));
    auto next = std::chrono::steady_clock::now();
    size_t index = 0;
    while (fRun) {
        next += period;
        std::this_thread::sleep_until(next);
        // Taken after the sleep and held through the put, so setUnits cannot free the data being
        // written.
        std::lock_guard<std::mutex> lock(fLock);
        if (fUnits.empty()) continue;
        // The search begins at the current unit and wraps: with 10 units, keys at 0 and 5 and
        // index 7, it lands on 0. Without a key unit the index stays and the request is spent.
        if (fKeyRequested.exchange(false)) {
            for (size_t step = 0; step < fUnits.size(); step++) {
                if (fUnits[(index + step) % fUnits.size()].key) {
                    index = (index + step) % fUnits.size();
                    break;
                }
            }
        }
        // setUnits does not reset the index, so it may exceed a shorter list: 7 with 3 units gives
        // 1.
        const h264_access_unit_t &unit = fUnits[index % fUnits.size()];
        index = (index + 1) % fUnits.size();
        shm_frame_info_t info = {};
        info.type = 96;
        info.stream_flag = unit.key ? 1 : 0;
        info.length = static_cast<uint32_t>(unit.data.size());
        // Stamped on the capture clock, as a sensor's pictures are: on the
        // frame-rate grid, whenever the put itself happens.
        if (fStartUs == 0) fStartUs = static_cast<uint64_t>(mono_clock_us());
        // Multiplying before dividing keeps rounding from adding up: at 30 fps the fourth frame is
        // at +100000, where three periods of 33333 give 99999.
        info.pts = fStartUs + fFramesStamped * 1000000 / (fFrameRate == 0 ? 30 : fFrameRate);
        // Counts refused frames too, so they leave a gap in the time stamps.
        fFramesStamped++;
        info.time = static_cast<uint32_t>(time(nullptr));
        info.frame_rate = fFrameRate;
        info.width = fWidth;
        info.height = fHeight;
        // No reader: the ring refuses the frame, as it does on the camera.
        if (shm_stream_put(fHandle, &info, unit.data.data(), info.length) == 0) {
            fPut++;
            fLastPutUs = info.pts;
        }
    }
}
