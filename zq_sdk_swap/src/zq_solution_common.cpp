#include "zq_solution_common.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kr_rgn.h"
#include "kr_vps.h"
#include "log_ctrl.h"
#include "zq_hard_capability.h"
#include "zq_venc.h"
#include "zq_vot.h"
#include "zq_vp.h"

namespace {

constexpr int32_t kPauseStepMs = 10;

bool fits(const void *buffer, const uint32_t *length, size_t size) { return buffer && length && *length >= size; }

// The IPC camera prints its read-outs, the video box logs them at info level
// under the name of its param_get.
void say(const zq_solution_params_t *params, const char *print_fmt, const char *log_text, uint32_t value) {
    if (params->say == ZQ_SOLUTION_SAY_LOG) {
        zq_solution_say_step(LOG_LEVEL_INFO, params->owner, log_text, (int32_t)value);
    } else {
        printf(print_fmt, value);
    }
}

int32_t get_venc_chn_info(const zq_solution_params_t *params, void *buffer, const uint32_t *length) {
    if (!fits(buffer, length, sizeof(zq_venc_chn_info_param_t))) {
        return ZQ_SOLUTION_ERR;
    }
    auto *param = static_cast<zq_venc_chn_info_param_t *>(buffer);
    say(params, "param->channle: %d\n", "param->channle: %d", param->channle);
    kr_venc_chn_attr_t attr;
    memset(&attr, 0, sizeof(attr));
    const int32_t ret = zq_venc_get_chn_attr(param->channle, &attr);
    if (ret != 0) {
        param->status = 0;
        return ret;
    }
    zq_venc_fill_chn_info_param(&attr, param);
    return ZQ_SOLUTION_OK;
}

int32_t get_venc_chns_status(const zq_solution_params_t *params, void *buffer, const uint32_t *length) {
    if (!fits(buffer, length, sizeof(uint32_t))) {
        return ZQ_SOLUTION_ERR;
    }
    uint32_t status = 0;
    for (uint32_t chn = 0; chn < ZQ_SOLUTION_RING_MAX; chn++) {
        kr_venc_chn_attr_t attr;
        memset(&attr, 0, sizeof(attr));
        if (zq_venc_get_chn_attr(chn, &attr) == 0) {
            status |= 1u << chn;
        }
    }
    say(params, "status: %u\n", "status: %u\n", status);
    memcpy(buffer, &status, sizeof(status));
    return ZQ_SOLUTION_OK;
}

zq_modules_info_t *modules_of(void *ctx) { return static_cast<zq_modules_info_t *>(ctx); }

// Removes the first `made` VPS groups of the record, last first.
int32_t uninit_vps_groups(zq_modules_info_t *info, int32_t made) {
    int32_t last = 0;
    for (int32_t i = made - 1; i >= 0; i--) {
        const int32_t ret = zq_vps_uninit_wrap(&info->m_vps_info[i]);
        if (ret != 0) {
            ZQ_LOGE("zq_vps_uninit_wrap failed, %d", ret);
            last = ret;
        }
    }
    return last;
}

// The display takes the frame's two planes; sink_ctx holds the size.
void show_frame(const kr_image_buf_t *frame, void *sink_ctx) {
    kr_vot_frame_t out;
    memset(&out, 0, sizeof(out));
    out.y_addr = frame->addr.vir_addr[0];
    out.uv_addr = frame->addr.vir_addr[1];
    out.size = *static_cast<const uint32_t *>(sink_ctx);
    zq_vot_sendframe(&out);
}

}  // namespace

extern "C" {

// Logs a step's text under the name of its owner, with the step's result.
void zq_solution_say_step(int32_t level, const char *owner, const char *text, int32_t value) {
    char format[160];
    snprintf(format, sizeof(format), "[%%s][%%04d]%s", text);
    log_ctrl_print(nullptr, level, format, owner, __LINE__, value);
}

int32_t zq_solution_steps_make(const char *owner, const zq_solution_step_t *steps, int32_t count, void *ctx) {
    for (int32_t i = 0; i < count; i++) {
        const int32_t ret = steps[i].make(ctx);
        if (ret == ZQ_SOLUTION_SKIPPED) {
            continue;
        }
        if (ret != 0) {
            if (steps[i].failed) {
                zq_solution_say_step(LOG_LEVEL_ERROR, owner, steps[i].failed, ret);
            }
            zq_solution_steps_undo(steps, steps[i].undo_if_failed ? i + 1 : i, ctx, 1);
            return ret;
        }
        if (steps[i].made) {
            zq_solution_say_step(LOG_LEVEL_INFO, owner, steps[i].made, 0);
        }
    }
    return ZQ_SOLUTION_OK;
}

int32_t zq_solution_steps_undo(const zq_solution_step_t *steps, int32_t made, void *ctx, int32_t after_failure) {
    int32_t last = 0;
    for (int32_t i = made - 1; i >= 0; i--) {
        const int32_t ret = steps[i].undo(ctx, after_failure);
        if (ret != 0) {
            last = ret;
        }
    }
    return last;
}

int32_t zq_solution_vps_groups(const zq_modules_info_t *info) {
    if (!info->m_vps_enable) {
        return 0;
    }
    if (info->m_vps_grp_num <= 0) {
        return 1;
    }
    return info->m_vps_grp_num < ZQ_MODULES_VPS_GRP_MAX ? info->m_vps_grp_num : ZQ_MODULES_VPS_GRP_MAX;
}

int32_t zq_solution_venc_chns(const zq_modules_info_t *info) {
    const int32_t n = info->m_venc_info.m_chn_num;
    if (!info->m_venc_enable || n < 0) {
        return 0;
    }
    return n < ZQ_VENC_CHN_INFO_MAX ? n : ZQ_VENC_CHN_INFO_MAX;
}

int32_t zq_solution_make_vin(void *ctx) {
    zq_modules_info_t *info = modules_of(ctx);
    return info->m_vin_enable ? zq_vin_init(&info->m_vin_info) : ZQ_SOLUTION_SKIPPED;
}

int32_t zq_solution_undo_vin(void *ctx, int32_t) {
    zq_modules_info_t *info = modules_of(ctx);
    const int32_t ret = info->m_vin_enable ? zq_vin_deinit(&info->m_vin_info) : 0;
    if (ret != 0) {
        ZQ_LOGE("zq_vin_deinit failed, %d", ret);
    }
    return ret;
}

// Groups made before a failing one are removed again, last first.
int32_t zq_solution_make_vps(void *ctx) {
    zq_modules_info_t *info = modules_of(ctx);
    const int32_t groups = zq_solution_vps_groups(info);
    if (groups == 0) {
        return ZQ_SOLUTION_SKIPPED;
    }
    for (int32_t i = 0; i < groups; i++) {
        const int32_t ret = zq_vps_init_wrap(&info->m_vps_info[i]);
        if (ret != 0) {
            uninit_vps_groups(info, i);
            return ret;
        }
    }
    return ZQ_SOLUTION_OK;
}

int32_t zq_solution_undo_vps(void *ctx, int32_t) {
    zq_modules_info_t *info = modules_of(ctx);
    return uninit_vps_groups(info, zq_solution_vps_groups(info));
}

int32_t zq_solution_make_venc(void *ctx) {
    zq_modules_info_t *info = modules_of(ctx);
    return info->m_venc_enable ? zq_venc_init_wrap(&info->m_venc_info) : ZQ_SOLUTION_SKIPPED;
}

int32_t zq_solution_undo_venc(void *ctx, int32_t) {
    zq_modules_info_t *info = modules_of(ctx);
    const int32_t ret = info->m_venc_enable ? zq_venc_uninit_wrap(&info->m_venc_info) : 0;
    if (ret != 0) {
        ZQ_LOGE("zq_venc_uninit_wrap failed, %d", ret);
    }
    return ret;
}

int32_t zq_solution_make_vot(void *ctx) {
    zq_modules_info_t *info = modules_of(ctx);
    return info->m_vot_enable ? zq_vot_init(&info->m_vot_info) : ZQ_SOLUTION_SKIPPED;
}

int32_t zq_solution_undo_vot(void *ctx, int32_t) { return modules_of(ctx)->m_vot_enable ? zq_vot_deinit() : 0; }

int32_t zq_solution_make_vin_bind(void *ctx) {
    zq_modules_info_t *info = modules_of(ctx);
    if (!info->m_vin_enable || !info->m_vps_enable) {
        return ZQ_SOLUTION_SKIPPED;
    }
    return zq_vin_bind_vps(info->m_vin_info.pipe_id, info->m_vps_info[0].m_vps_grp_id, info->m_vin_info.vin_vps_mode);
}

int32_t zq_solution_undo_vin_bind(void *ctx, int32_t) {
    zq_modules_info_t *info = modules_of(ctx);
    if (!info->m_vin_enable || !info->m_vps_enable) {
        return 0;
    }
    const int32_t ret =
        zq_vin_unbind_vps(info->m_vin_info.pipe_id, info->m_vps_info[0].m_vps_grp_id, info->m_vin_info.vin_vps_mode);
    if (ret != 0) {
        ZQ_LOGE("zq_vin_unbind_vps failed, %d", ret);
    }
    return ret;
}

int32_t zq_solution_make_rgn(zq_modules_info_t *info, const char *owner, const char *ok_text) {
    if (!info->m_rgn_enable) {
        return ZQ_SOLUTION_SKIPPED;
    }
    const zq_rgn_info_t &r = info->m_rgn_info;
    const int32_t ret = zq_rgn_init(r.m_rgn_handle, &r.m_rgn_chn, &r.m_rgn_attr, &r.m_rgn_chn_attr);
    if (ret != 0) {
        printf("zq_rgn_init failed, %x\n", (unsigned)ret);
        // A failed attach leaves the region created; a failed create leaves nothing to destroy.
        KR_RGN_Destroy(r.m_rgn_handle);
        return ret;
    }
    zq_solution_say_step(LOG_LEVEL_INFO, owner, ok_text, (int32_t)r.m_rgn_handle);
    return ZQ_SOLUTION_OK;
}

int32_t zq_solution_undo_rgn(void *ctx, int32_t after_failure) {
    zq_modules_info_t *info = modules_of(ctx);
    if (!info->m_rgn_enable) {
        return 0;
    }
    const int32_t ret = zq_rgn_uninit(info->m_rgn_info.m_rgn_handle, &info->m_rgn_info.m_rgn_chn);
    if (ret != 0) {
        ZQ_LOGE("zq_rgn_uninit failed, %d", ret);
    } else if (after_failure) {
        ZQ_LOGI("zq_rgn_uninit ok");
    }
    return ret;
}

int32_t zq_solution_make_dlu(zq_modules_info_t *info, zq_dlu_result_callback_t callback, void *user) {
    if (!info->m_dlu_enable) {
        return ZQ_SOLUTION_SKIPPED;
    }
    info->m_dlu_handle = zq_dlu_sample_init(info->m_alog_id);
    if (!info->m_dlu_handle) {
        return ZQ_SOLUTION_ERR;
    }
    zq_dlu_predict_callback_register(info->m_dlu_handle, callback, user);
    return ZQ_SOLUTION_OK;
}

int32_t zq_solution_undo_dlu(void *ctx, int32_t) {
    zq_modules_info_t *info = modules_of(ctx);
    if (!info->m_dlu_enable || !info->m_dlu_handle) {
        return 0;
    }
    zq_dlu_predict_callback_unregister(info->m_dlu_handle);
    const int32_t ret = zq_dlu_predict_unint(info->m_dlu_handle);
    if (ret != 0) {
        ZQ_LOGE("zq_dlu_predict_unint failed, %d", ret);
    }
    info->m_dlu_handle = nullptr;
    return ret;
}

int32_t zq_solution_make_vp(void *) { return zq_vp_init(); }

int32_t zq_solution_undo_vp(void *, int32_t) { return zq_vp_deinit(); }

int32_t zq_solution_vps_start(const zq_modules_info_t *info) {
    const int32_t groups = zq_solution_vps_groups(info);
    for (int32_t i = 0; i < groups; i++) {
        const int32_t ret = zq_vps_start(info->m_vps_info[i].m_vps_grp_id);
        if (ret != 0) {
            ZQ_LOGE("zq_vps_start failed, %d", ret);
            return ret;
        }
    }
    return ZQ_SOLUTION_OK;
}

void zq_solution_vps_stop(const zq_modules_info_t *info) {
    const int32_t groups = zq_solution_vps_groups(info);
    for (int32_t i = 0; i < groups; i++) {
        zq_vps_stop(info->m_vps_info[i].m_vps_grp_id);
    }
}

int32_t zq_solution_venc_start(const zq_modules_info_t *info) {
    const int32_t n = zq_solution_venc_chns(info);
    for (int32_t i = 0; i < n; i++) {
        const int32_t ret = zq_venc_start(info->m_venc_info.m_chn_info[i].m_venc_chn_id);
        if (ret != 0) {
            ZQ_LOGE("zq_venc_start failed, %d", ret);
            return ret;
        }
    }
    return ZQ_SOLUTION_OK;
}

int32_t zq_solution_venc_stop(const zq_modules_info_t *info, int32_t stop_at_failure) {
    int32_t result = 0;
    const int32_t n = zq_solution_venc_chns(info);
    for (int32_t i = 0; i < n; i++) {
        const int32_t ret = zq_venc_stop(info->m_venc_info.m_chn_info[i].m_venc_chn_id);
        if (ret != 0) {
            ZQ_LOGE("zq_venc_stop failed, %d", ret);
            result = ret;
            if (stop_at_failure) {
                break;
            }
        }
    }
    return result;
}

int32_t zq_solution_running(const mThread_t *thread) { return thread->run.load() == 1; }

void zq_solution_pause(const mThread_t *thread, int32_t ms) {
    for (int32_t waited = 0; waited < ms && zq_solution_running(thread); waited += kPauseStepMs) {
        usleep(kPauseStepMs * 1000);
    }
}

void zq_solution_fetch_failed(const mThread_t *thread) { zq_solution_pause(thread, ZQ_SOLUTION_RETRY_MS); }

int32_t zq_solution_thread_start(mThread_t *thread, mThreadBody body, void *user, const char *what) {
    thread->user = user;
    const int32_t ret = mThreadStart(body, thread, 0);
    if (ret != 0) {
        ZQ_LOGE("%s thread start failed, %d", what, ret);
    }
    return ret;
}

int32_t zq_stream_ring_name(const char *prefix, int32_t payload_type, uint32_t chn, char *out, size_t size) {
    if (!prefix || !out || size == 0) {
        return ZQ_SOLUTION_ERR;
    }
    const int n = snprintf(out, size, "%s_%s_chn%u", prefix, zq_venc_get_stream_kind(payload_type), chn);
    return n > 0 && (size_t)n < size ? ZQ_SOLUTION_OK : ZQ_SOLUTION_ERR;
}

int32_t zq_solution_ring_write(shm_stream_t **rings, uint32_t count, uint32_t chn, const kr_venc_chn_attr_t *attr,
                               const kr_venc_stream_t *packet) {
    if (!rings || chn >= count || !attr || !packet) {
        return ZQ_SOLUTION_ERR;
    }
    const uint32_t frame_rate = (uint32_t)zq_venc_get_framerate(attr);
    shm_stream_t *&ring = rings[chn];
    if (!ring) {
        char id[SHM_STREAM_ID_LEN];
        char name[SHM_STREAM_NAME_LEN];
        if (zq_stream_ring_name("cam_id", attr->enType, chn, id, sizeof(id)) != 0 ||
            zq_stream_ring_name("name", attr->enType, chn, name, sizeof(name)) != 0) {
            return ZQ_SOLUTION_ERR;
        }
        // The rate is known for H.264 only; a ring of no frame records would
        // refuse every frame of the other types for good.
        const uint32_t infos = frame_rate ? frame_rate : uint32_t(ZQ_SOLUTION_RING_INFOS_DEFAULT);
        ring = shm_stream_create(id, name, ZQ_SOLUTION_RING_USERS, infos, attr->u32BitStreamBufSize,
                                 SHM_STREAM_ROLE_WRITER, SHM_STREAM_TYPE_HEAP);
        if (!ring) {
            return ZQ_SOLUTION_ERR;
        }
    }
    shm_frame_info_t frame;
    memset(&frame, 0, sizeof(frame));
    frame.type = (uint32_t)attr->enType;
    const bool video = attr->enType == KR_PT_H264 || attr->enType == KR_PT_H265;
    frame.stream_flag = (video && packet->frame_type == KR_VENC_FRAME_NON_KEY) ? 0 : 1;
    frame.stream_word = packet->index;
    frame.length = packet->size;
    frame.pts = packet->pts;
    frame.time = (uint32_t)time(nullptr);
    frame.frame_rate = frame_rate;
    frame.width = attr->u32PicWidth;
    frame.height = attr->u32PicHeight;
    return shm_stream_put(ring, &frame, packet->data, packet->size);
}

void zq_solution_rings_close(shm_stream_t **rings, uint32_t count) {
    for (uint32_t i = 0; rings && i < count; i++) {
        if (rings[i]) {
            shm_stream_destory(rings[i]);
            rings[i] = nullptr;
        }
    }
}

void zq_solution_vps_pump(mThread_t *thread, uint32_t grp, uint32_t chn, zq_solution_frame_sink_t sink,
                          void *sink_ctx) {
    while (zq_solution_running(thread)) {
        kr_image_buf_t frame;
        memset(&frame, 0, sizeof(frame));
        const int32_t ret = KR_VPS_GetChnFrame(grp, chn, &frame, ZQ_SOLUTION_FRAME_WAIT_MS);
        if (ret != 0) {
            printf("KR_VPS_GetChnFrame error %d!!!\n", ret);
            zq_solution_fetch_failed(thread);
            continue;
        }
        sink(&frame, sink_ctx);
        KR_VPS_ReleaseChnFrame(grp, chn, &frame);
    }
}

void zq_solution_display_pump(mThread_t *thread, uint32_t grp, uint32_t chn, uint32_t frame_size) {
    zq_solution_vps_pump(thread, grp, chn, show_frame, &frame_size);
}

void zq_solution_venc_attr_init(kr_venc_chn_attr_t *attr, int32_t type, uint32_t width, uint32_t height,
                                uint32_t frame_buffers, uint32_t stream_buffers) {
    memset(attr, 0, sizeof(*attr));
    attr->enType = type;
    attr->u32PicWidth = width;
    attr->u32PicHeight = height;
    attr->enPixelFormat = KR_PIXEL_FORMAT_NV12;
    attr->u32FrameBufferCount = frame_buffers;
    attr->u32BitStreamBufferCount = stream_buffers;
    attr->bExternalFreamBuffer = 1;
}

int32_t zq_solution_sensor_init_param(const char *configured, uint32_t solution_id, zq_vin_info_t *vin) {
    char name[ZQ_SOLUTION_SENSOR_NAME_MAX + 1];
    memset(name, 0, sizeof(name));
    if (configured) {
        strncpy(name, configured, ZQ_SOLUTION_SENSOR_NAME_MAX);
    }
    const zq_vin_preset_t *preset = zq_vin_preset_find_for(name, solution_id);
    if (!preset || !vin) {
        ZQ_LOGE("sensor name not found(%s)", name);
        return ZQ_SOLUTION_ERR;
    }
    preset->init(vin);
    const int32_t bus = zq_get_sensor_on_which_i2c_bus(name);
    if (bus >= 0) {
        vin->sensor_info.bus_num = (uint32_t)bus;
    }
    return ZQ_SOLUTION_OK;
}

int32_t zq_solution_get_chip_type(void *buffer, const uint32_t *length) {
    static const char kChip[2][4] = {"ZQA", "ZQB"};
    if (!fits(buffer, length, sizeof(kChip[0]))) {
        return ZQ_SOLUTION_ERR;
    }
    memcpy(buffer, kChip[zq_get_chip_type() != 0 ? 1 : 0], sizeof(kChip[0]));
    return ZQ_SOLUTION_OK;
}

int32_t zq_solution_set_bitrate(const void *buffer, uint32_t length) {
    int32_t value = 0;
    if (!buffer || length < sizeof(value)) {
        ZQ_LOGE("bit rate needs 4 bytes, got %u", length);
        return ZQ_SOLUTION_ERR;
    }
    memcpy(&value, buffer, sizeof(value));
    zq_venc_set_bitrate(0, value);
    return ZQ_SOLUTION_OK;
}

int32_t zq_solution_param_set(camera_param_id id, const void *buffer, uint32_t length) {
    if (id == CAMERA_PARAM_BITRATE) {
        zq_solution_set_bitrate(buffer, length);
    }
    return ZQ_SOLUTION_OK;
}

int32_t zq_solution_param_get(const zq_solution_params_t *params, camera_param_id id, void *buffer, uint32_t *length) {
    if (id == CAMERA_PARAM_CHIP_TYPE) {
        return zq_solution_get_chip_type(buffer, length);
    }
    if (params->venc_info && id == CAMERA_PARAM_VENC_CHN_INFO) {
        return get_venc_chn_info(params, buffer, length);
    }
    if (params->venc_info && id == CAMERA_PARAM_VENC_CHNS_STATUS) {
        return get_venc_chns_status(params, buffer, length);
    }
    for (uint32_t i = 0; i < params->accepted_count; i++) {
        if (params->accepted[i] == id) {
            return ZQ_SOLUTION_OK;
        }
    }
    return ZQ_SOLUTION_ERR;
}

}  // extern "C"
