// Where a key-frame request lands in an encoder channel's ring: the position,
// counted in pictures put after the request, of the first key frame.
#pragma once

#include <stdio.h>

#include <chrono>
#include <functional>

#include "kr_venc.h"
#include "shm_stream.h"
#include "zq_venc.h"

namespace test_support {

// Joins the channel's ring, waits for a natural key frame and `settle` more
// pictures (so that the next natural one is most of a group of pictures
// away), runs `request`, and returns 1 when the next picture is a key frame,
// 2 for the one after, ...; -1 when none came within `limit` pictures.
inline int key_frame_position_after(uint32_t chn, const std::function<void()> &request, int settle = 3,
                                    int limit = 60) {
    kr_venc_chn_attr_t attr = {};
    if (KR_VENC_GetChnAttr(chn, &attr) != 0) return -1;
    char name[32], id[32];
    snprintf(name, sizeof(name), "name_h264_chn%u", chn);
    snprintf(id, sizeof(id), "idr_probe_h264_chn%u", chn);
    shm_stream_t *reader = shm_stream_create(id, name, 10, (uint32_t)zq_venc_get_framerate(&attr),
                                             attr.u32BitStreamBufSize, SHM_STREAM_ROLE_READER, SHM_STREAM_TYPE_HEAP);
    if (reader == nullptr) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int seen_key = -1;  // pictures read since the natural key frame; -1 before it
    int after = 0;      // pictures read since the request; 0 before it
    int position = -1;
    while (position < 0 && std::chrono::steady_clock::now() < deadline) {
        if (shm_stream_wait(reader, 100) != 0) continue;
        shm_frame_info_t info;
        uint8_t *data = nullptr;
        uint32_t length = 0;
        if (shm_stream_get(reader, &info, &data, &length) != 0) continue;
        const bool key = info.stream_flag == 1;
        if (after > 0) {
            if (key) position = after;
            if (++after > limit) break;
            continue;
        }
        if (seen_key < 0) {
            if (key) seen_key = 0;
            continue;
        }
        if (++seen_key < settle) continue;
        // Anything the ring held so far was encoded before the request.
        shm_stream_sync(reader);
        request();
        after = 1;
    }
    shm_stream_destory(reader);
    return position;
}

}  // namespace test_support
