/*
 * Puts a clock overlay on a video channel. A region record is filled with defaults first; its
 * handle and attributes then create the region and attach it to the channel, and the thread gets
 * the same record through its descriptor's user pointer. The thread draws the time text into a
 * pixel buffer of its own and hands that buffer to the region, at most once per second. The region
 * has to exist before the thread starts and should be removed only after the thread has ended.
 */
#include "zq_rgn.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "board_clock.h"
#include "log_ctrl.h"
#include "mthread.h"

namespace {

constexpr uint32_t kChnCodeVpsChn2 = 3;
constexpr uint32_t kFontColor = 1;
constexpr uint32_t kBackColor = 3;
constexpr useconds_t kWakeUs = 100000;  // a stop is seen within one wake-up

}  // namespace

extern "C" {

int32_t zq_rgn_timestamp_param_init(zq_rgn_info_t *info, uint32_t k, int32_t) {
    if (!info) return -1;
    memset(info, 0, sizeof(*info));
    info->m_rgn_handle = k;
    info->m_rgn_chn.group = k;
    info->m_rgn_chn.chn_code = kChnCodeVpsChn2;
    info->m_rgn_attr = kr_rgn_attr_t{0, 0, 16, ZQ_RGN_TIMESTAMP_WIDTH, ZQ_RGN_TIMESTAMP_HEIGHT};
    info->m_rgn_chn_attr.show = 1;
    info->m_rgn_chn_attr.invert = 0;
    info->m_rgn_chn_attr.x = 50;
    info->m_rgn_chn_attr.y = 50;
    return 0;
}

int32_t zq_rgn_init(uint32_t handle, const kr_rgn_chn_t *chn, const kr_rgn_attr_t *attr,
                    const kr_rgn_chn_attr_t *chn_attr) {
    int32_t ret = KR_RGN_Create(handle, attr);
    if (ret != 0) {
        printf("KR_RGN_Create failed\n");
        return ret;
    }
    ret = KR_RGN_AttachToChn(handle, chn, chn_attr);
    if (ret != 0) {
        printf("KR_RGN_AttachToChn failed\n");
        return ret;
    }
    return 0;
}

int32_t zq_rgn_uninit(uint32_t handle, const kr_rgn_chn_t *chn) {
    int32_t ret = KR_RGN_DetachFromChn(handle, chn);
    // The region is destroyed only once it is detached; a failed detach returns its code and
    // leaves the region in place.
    if (ret != 0) {
        printf("KR_RGN_DetachFromChn failed\n");
        return ret;
    }
    ret = KR_RGN_Destroy(handle);
    if (ret != 0) {
        printf("KR_RGN_Destroy failed\n");
        return ret;
    }
    printf("[%s][%d] ok!\n", __FUNCTION__, __LINE__);
    return 0;
}

void *zq_rgn_set_timestamp_thread(void *descriptor) {
    mThread_t *thread = static_cast<mThread_t *>(descriptor);
    if (!thread) return nullptr;
    mThreadSetName(thread, "zq_rgn_set_timestamp_thread");
    const zq_rgn_info_t *info = static_cast<const zq_rgn_info_t *>(thread->user);
    if (!info) {
        mThreadFinish(thread);
        return nullptr;
    }
    const uint32_t handle = info->m_rgn_handle;
    ZQ_LOGI("Handle: %d", handle);

    // The region as the SDK has it; the record's size stands in when it cannot be read.
    kr_rgn_attr_t attr = info->m_rgn_attr;
    // The record is copied again on failure, because the failed call may have changed attr.
    if (KR_RGN_GetAttr(handle, &attr) != 0) attr = info->m_rgn_attr;
    const uint32_t width = attr.width, height = attr.height;
    // Half a byte per pixel: 480 by 100 takes 24000 bytes.
    std::vector<uint8_t> pixels(size_t(width) * height / 2, 0xFF);

    char text[32] = {0};
    // The bitmap and the drawing request point at the same buffer, so `pixels` must not be resized
    // while the loop runs.
    kr_rgn_bitmap_t bitmap = {0, width, height, pixels.data()};
    kr_rgn_draw_word_t draw = {};
    draw.addr = pixels.data();
    draw.width = width;
    draw.height = height;
    draw.start = kr_point_t{0, 0};
    draw.text = text;
    draw.font_color = kFontColor;
    draw.bg_color = kBackColor;
    draw.flush = 0;

    time_t last = 0;
    while (thread->run == 1) {
        struct timespec ts = {};
        if (zq_board_clock_gettime(&ts) == 0 && ts.tv_sec > last) {
            struct tm local = {};
            time_t now = ts.tv_sec;
            localtime_r(&now, &local);
            // The text takes 19 characters and a terminator for a four-digit year, well within the
            // 32 bytes.
            strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
            if (KR_RGN_DrawWord(handle, &draw) != 0) {
                printf("KR_RGN_DrawWord failed\n");
            } else if (KR_RGN_SetBitMap(handle, &bitmap) != 0) {
                printf("KR_RGN_SetBitMap failed\n");
            } else {
                last = now;  // a failed second is drawn again at the next wake-up
            }
        }
        // About ten looks at the clock per second, so a new second shows up roughly 0.1 s late at
        // worst.
        usleep(kWakeUs);
    }
    mThreadFinish(thread);
    return nullptr;
}

}  // extern "C"
