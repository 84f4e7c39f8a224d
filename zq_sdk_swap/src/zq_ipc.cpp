#include "zq_ipc.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kr_mipi.h"
#include "kr_rgn.h"
#include "kr_vps.h"
#include "log_ctrl.h"
#include "sdk_cmd.h"
#include "zq_cfg.h"
#include "zq_hard_capability.h"
#include "zq_solution_common.h"
#include "zq_vp.h"

// One record per pipeline, filled by zq_ipc_init_param and read by the other calls. Threads get
// addresses inside it and the engine callback gets the address of m_pipeline_idx, so the array has
// to outlive them.
zq_modules_info_t g_zq_modules_info[ZQ_MODULES_PIPELINE_MAX];
zq_ipc_t g_zq_ipc;

namespace {

constexpr uint32_t kVpsEncChn = 2;  // full sensor picture to the encoder
constexpr uint32_t kVpsDluChn = 1;  // 1920x1080 copy to the network
constexpr uint32_t kVpsVotChn = 3;  // display-sized copy
constexpr uint32_t kDluWidth = 1920;
constexpr uint32_t kDluHeight = 1080;
constexpr uint32_t kSolutionId = 0;
constexpr int32_t kStreamTimeoutMs = 3000;
// Each wait ends this often so that a stop is seen promptly.
constexpr int32_t kRunPollMs = 100;

void reset_thread(mThread_t &thread) {
    thread.run.store(0);
    thread.started.store(0);
    thread.handle = pthread_t{};
    thread.user = nullptr;
    memset(thread.name, 0, sizeof(thread.name));
    thread.body = nullptr;
}

void reset_ipc_state() {
    g_zq_ipc.modules = g_zq_modules_info;
    for (shm_stream_t *&writer : g_zq_ipc.stream_writer) {
        writer = nullptr;
    }
    g_zq_ipc.jpeg_chn = ZQ_VENC_JPEG_CHN;
    for (int32_t k = 0; k < ZQ_MODULES_PIPELINE_MAX; k++) {
        reset_thread(g_zq_ipc.venc_thread[k]);
        reset_thread(g_zq_ipc.rgn_thread[k]);
        reset_thread(g_zq_ipc.dlu_thread[k]);
    }
    reset_thread(g_zq_ipc.vot_thread);
}

uint32_t vps_grp(const zq_modules_info_t &info) { return info.m_vps_info[0].m_vps_grp_id; }

zq_vps_chn_info_t *vps_entry(zq_modules_info_t &info, int32_t index) { return &info.m_vps_info[0].m_chn_info[index]; }

// Unbinds the first `bound` encoder entries of the record from VPS, last
// first; the last failure or 0.
int32_t unbind_venc_entries(zq_modules_info_t &info, int32_t bound) {
    int32_t last = 0;
    for (int32_t i = bound - 1; i >= 0; i--) {
        const zq_venc_chn_info_t &e = info.m_venc_info.m_chn_info[i];
        if (!e.m_is_bind) {
            continue;
        }
        int32_t ret = zq_vps_unbind_venc(e.m_vps_grp_id, e.m_vps_chn_id, e.m_venc_chn_id);
        if (ret != 0) {
            ZQ_LOGE("zq_vps_unbind_venc failed, %d", ret);
            last = ret;
        }
    }
    return last;
}

zq_modules_info_t &pipeline_of(void *ctx) { return *static_cast<zq_modules_info_t *>(ctx); }

// Binds the encoder entries to VPS; a failing entry unbinds those before it.
int32_t make_venc_bind(void *ctx) {
    zq_modules_info_t &info = pipeline_of(ctx);
    if (!info.m_vps_enable || !info.m_venc_enable) {
        return ZQ_SOLUTION_SKIPPED;
    }
    const int32_t n = zq_solution_venc_chns(&info);
    for (int32_t i = 0; i < n; i++) {
        const zq_venc_chn_info_t &e = info.m_venc_info.m_chn_info[i];
        int32_t ret = e.m_is_bind ? zq_vps_bind_venc(e.m_vps_grp_id, e.m_vps_chn_id, e.m_venc_chn_id) : 0;
        if (ret != 0) {
            unbind_venc_entries(info, i);
            return ret;
        }
    }
    return ZQ_SOLUTION_OK;
}

int32_t undo_venc_bind(void *ctx, int32_t) {
    zq_modules_info_t &info = pipeline_of(ctx);
    return info.m_vps_enable && info.m_venc_enable ? unbind_venc_entries(info, zq_solution_venc_chns(&info)) : 0;
}

int32_t make_rgn(void *ctx) {
    return zq_solution_make_rgn(&pipeline_of(ctx), "zq_ipc_init_pipeline",
                                "zq_rgn_init ok, info->m_rgn_info.m_rgn_handle = %d");
}

int32_t make_dlu(void *ctx) {
    zq_modules_info_t &info = pipeline_of(ctx);
    return zq_solution_make_dlu(&info, zq_dlu_predict_general_result_handle, &info.m_pipeline_idx);
}

// One pipeline, in the order its blocks are made. A failing sensor input may
// keep its sensor (and pipe): its deinit removes whatever part exists.
const zq_solution_step_t kPipelineSteps[] = {
    {zq_solution_make_vin,      zq_solution_undo_vin,      "zq_vin_init failed, %d",       "zq_vin_init ok!\n",       1},
    {zq_solution_make_vps,      zq_solution_undo_vps,      "zq_vps_init failed, %d",       "zq_vps_init_wrap ok!\n",  0},
    {zq_solution_make_venc,     zq_solution_undo_venc,     "zq_venc_init_wrap failed, %d", "zq_venc_init_wrap ok!\n", 0},
    {zq_solution_make_vin_bind, zq_solution_undo_vin_bind, "zq_vin_bind_vps failed, %d",   nullptr,                   0},
    {make_venc_bind,            undo_venc_bind,            "zq_vps_bind_venc failed, %d",  nullptr,                   0},
    {make_rgn,                  zq_solution_undo_rgn,      nullptr,                        nullptr,                   0},
    {make_dlu,                  zq_solution_undo_dlu,      "zq_dlu_predict_init failed",   nullptr,                   0},
};
constexpr int32_t kPipelineStepCount = int32_t(sizeof(kPipelineSteps) / sizeof(kPipelineSteps[0]));

// ---- the solution's own steps (context: record 0, which feeds the display) ----

int32_t make_venc_common(void *) { return zq_venc_common_init(); }

int32_t undo_venc_common(void *, int32_t) { return zq_venc_common_deinit(); }

int32_t make_jpeg(void *) { return zq_jpeg_venc_init(); }

int32_t undo_jpeg(void *, int32_t) {
    const uint32_t chn = g_zq_ipc.jpeg_chn;
    if (KR_VENC_StopRecvFrame(chn) != 0) {
        printf("KR_VENC_StopRecvFrame failed, %x\n", (unsigned)chn);
        return ZQ_SOLUTION_ERR;
    }
    if (zq_venc_deinit(chn) != 0) {
        printf("zq_venc_deinit failed, %d\n", (int)chn);
        return ZQ_SOLUTION_ERR;
    }
    return ZQ_SOLUTION_OK;
}

// Pipelines below k, highest first.
void uninit_pipelines_below(int32_t k) {
    for (int32_t j = k - 1; j >= 0; j--) {
        if (g_zq_modules_info[j].m_enable) {
            zq_ipc_uninit_pipeline(&g_zq_modules_info[j]);
        }
    }
}

int32_t make_pipelines(void *) {
    for (int32_t k = 0; k < ZQ_MODULES_PIPELINE_MAX; k++) {
        if (g_zq_modules_info[k].m_enable && zq_ipc_init_pipeline(&g_zq_modules_info[k], k) != 0) {
            uninit_pipelines_below(k);
            return ZQ_SOLUTION_ERR;
        }
    }
    return ZQ_SOLUTION_OK;
}

int32_t undo_pipelines(void *, int32_t) {
    uninit_pipelines_below(ZQ_MODULES_PIPELINE_MAX);
    return ZQ_SOLUTION_OK;
}

// The snapshot channel is undone too: leaving it would refuse the next init.
const zq_solution_step_t kIpcSteps[] = {
    {zq_solution_make_vot, zq_solution_undo_vot, "zq_vot_init failed, %d",         "zq_vot_init ok!", 0},
    {make_venc_common,     undo_venc_common,     "zq_venc_common_init failed(%d)", nullptr,           0},
    {make_jpeg,            undo_jpeg,            "zq_jpeg_venc_init failed(%d)",   nullptr,           0},
    {make_pipelines,       undo_pipelines,       nullptr,                          nullptr,           0},
};
constexpr int32_t kIpcStepCount = int32_t(sizeof(kIpcSteps) / sizeof(kIpcSteps[0]));

void stop_threads() {
    zq_modules_info_t *modules = g_zq_modules_info;
    mThreadStop(&g_zq_ipc.vot_thread);
    for (int32_t k = 0; k < ZQ_MODULES_PIPELINE_MAX; k++) {
        // The engine runs exactly while its feeding thread does.
        const bool feeding = g_zq_ipc.dlu_thread[k].started.load() != 0;
        mThreadStop(&g_zq_ipc.dlu_thread[k]);
        if (feeding && modules[k].m_enable && modules[k].m_dlu_enable) {
            zq_dlu_predict_stop(modules[k].m_dlu_handle);
        }
        mThreadStop(&g_zq_ipc.rgn_thread[k]);
        mThreadStop(&g_zq_ipc.venc_thread[k]);
    }
}

int32_t snap(camera_param_id id) {
    char path[ZQ_VIN_DUMP_PATH_MAX];
    memset(path, 0, sizeof(path));
    switch (id) {
    case CAMERA_PARAM_SNAP_RAW: zq_vin_sif_raw_dump(0, path); break;
    case CAMERA_PARAM_SNAP_YUV: zq_vin_isp_yuv_dump(0, path); break;
    default: zq_vin_isp_yuv_dump_to_jpeg(g_zq_ipc.jpeg_chn, 0, path); break;
    }
    path[sizeof(path) - 1] = '\0';
    sdk_cmd_impl(SDK_CMD_WEBSOCKET_UPLOAD_FILE, path);
    return 0;
}

void feed_dlu(const kr_image_buf_t *frame, void *handle) {
    zq_dlu_input_feed(static_cast<zq_dlu_handle_t *>(handle), &frame->addr);
}

// Get ids that the IPC camera accepts without doing anything.
const camera_param_id kAcceptedGets[] = {
    CAMERA_PARAM_2,  CAMERA_PARAM_4,  CAMERA_PARAM_15, CAMERA_PARAM_17, CAMERA_PARAM_18, CAMERA_PARAM_34,
    CAMERA_PARAM_41, CAMERA_PARAM_42, CAMERA_PARAM_44, CAMERA_PARAM_45, CAMERA_PARAM_46, CAMERA_PARAM_47,
};

const zq_solution_params_t kIpcParams = {
    "zq_ipc_param_get",
    ZQ_SOLUTION_SAY_PRINT,
    1,
    kAcceptedGets,
    uint32_t(sizeof(kAcceptedGets) / sizeof(kAcceptedGets[0])),
};

}  // namespace

extern "C" {

int32_t zq_ipc_init_param(void) {
    memset(g_zq_modules_info, 0, sizeof(g_zq_modules_info));
    const ipc_solution_cfg_t &cfg = g_zq_config.ipc_solution;
    const int32_t num = cfg.pipeline_num;
    const int32_t disp_dev = g_zq_config.disp_dev;
    if (num > 2) {
        // The configuration record holds two pipelines.
        ZQ_LOGE("pipeline_num %d not supported", num);
        return ZQ_SOLUTION_ERR;
    }
    zq_modules_info_t *modules = g_zq_modules_info;
    if (num == 1) {
        vot_param_init(&modules[0].m_vot_info, disp_dev);
    }

    for (int32_t i = 0; i < num; i++) {
        zq_modules_info_t &info = modules[i];
        info.m_enable = 1;
        info.m_vin_enable = 1;
        if (zq_solution_sensor_init_param(cfg.pipelines[i].sensor_name, kSolutionId, &info.m_vin_info) != 0) {
            info.m_vin_enable = 0;
            return ZQ_SOLUTION_ERR;
        }
    }

    const uint32_t disp_w = modules[0].m_vot_info.m_layer_attr.width;
    const uint32_t disp_h = modules[0].m_vot_info.m_layer_attr.height;
    for (int32_t i = 0; i < num; i++) {
        zq_modules_info_t &info = modules[i];
        const kr_mipi_host_cfg_t &host = info.m_vin_info.mipi_attr.mipi_host_cfg;
        const uint32_t w = host.width, h = host.height, f = host.fps;
        info.m_vps_enable = 1;
        zq_vps_info_t &vps = info.m_vps_info[0];
        vps_grp_param_init(&vps, w, h);
        vps.m_chn_num = 2;
        vps_chn_param_init(vps_entry(info, 0), kVpsEncChn, w, h, f);
        if (w > 1919 && h > 1079) {
            vps_chn_param_init(vps_entry(info, 1), kVpsDluChn, kDluWidth, kDluHeight, f);
            if (num == 1) {
                vps.m_chn_num = 3;
                // The display thread rotates channel 3 for the portrait panel.
                if (disp_dev != 0) {
                    vps_chn_param_init(vps_entry(info, 2), kVpsVotChn, disp_h, disp_w, f);
                } else {
                    vps_chn_param_init(vps_entry(info, 2), kVpsVotChn, disp_w, disp_h, f);
                }
                modules[0].m_vot_enable = 1;
            }
        }
        info.m_venc_enable = 1;
        info.m_venc_info.m_chn_num = 1;
        venc_chn_param_init(&info.m_venc_info.m_chn_info[0], 0, w, h, f, (uint32_t)cfg.pipelines[i].venc_bitrate);
    }

    for (int32_t k = 0; k < num; k++) {
        modules[k].m_rgn_enable = 1;
        zq_rgn_timestamp_param_init(&modules[k].m_rgn_info, (uint32_t)k, 0);
    }

    for (int32_t k = 0; k < num; k++) {
        if (cfg.pipelines[k].alog_id != 0) {
            modules[k].m_dlu_enable = 1;
            modules[k].m_alog_id = cfg.pipelines[k].alog_id;
            modules[k].m_pipeline_idx = k;
        }
    }

    if (num == 2) {
        for (uint32_t k = 0; k < 2; k++) {
            zq_modules_info_t &info = modules[k];
            info.m_vin_info.sensor_info.port = k;
            info.m_vin_info.sensor_info.dev_port = k;
            info.m_vin_info.dev_id = k;
            info.m_vin_info.pipe_id = k;
            info.m_vin_info.vin_vps_mode = 2;
            info.m_vps_info[0].m_vps_grp_id = k;
            info.m_venc_info.m_chn_info[0].m_vps_grp_id = k;
            info.m_venc_info.m_chn_info[0].m_venc_chn_id = k;
        }
    }
    return 0;
}

int32_t zq_jpeg_venc_init(void) {
    g_zq_ipc.jpeg_chn = ZQ_VENC_JPEG_CHN;
    const uint32_t chn = g_zq_ipc.jpeg_chn;
    kr_venc_chn_attr_t attr;
    zq_solution_venc_attr_init(&attr, KR_PT_JPEG, 3840, 2160, 2, 1);
    attr.u32BitStreamBufSize = 4194304;
    attr.jpeg_quality = 100;

    int32_t ret = KR_VENC_CreateChn(chn, &attr);
    if (ret != 0) {
        printf("KR_VENC_CreateChn %d failed, %x.\n", (int)chn, (unsigned)ret);
        return ZQ_SOLUTION_ERR;
    }
    ret = KR_VENC_SetChnAttr(chn, &attr);
    if (ret != 0) {
        printf("KR_VENC_SetChnAttr failed\n");
        KR_VENC_DestroyChn(chn);
        return ZQ_SOLUTION_ERR;
    }
    kr_venc_recv_param_t recv;
    memset(&recv, 0, sizeof(recv));
    ret = KR_VENC_StartRecvFrame(chn, &recv);
    if (ret != 0) {
        printf("KR_VENC_StartRecvFrame failed, %x\n", (unsigned)ret);
        KR_VENC_DestroyChn(chn);
        return ZQ_SOLUTION_ERR;
    }
    ZQ_LOGI("zq_jpeg_venc_init ok!\n");
    return 0;
}

int32_t zq_ipc_init_pipeline(zq_modules_info_t *info, int32_t k) {
    ZQ_LOGI("zq_ipc init pipeline: %d", k);
    const int32_t ret = zq_solution_steps_make(__func__, kPipelineSteps, kPipelineStepCount, info);
    return ret != 0 ? ret : ZQ_SOLUTION_OK;
}

int32_t zq_ipc_uninit_pipeline(zq_modules_info_t *info) {
    return zq_solution_steps_undo(kPipelineSteps, kPipelineStepCount, info, 0);
}

int32_t zq_ipc_init(void) {
    reset_ipc_state();
    KR_MIPI_EnableSensorClock(0);
    KR_MIPI_EnableSensorClock(1);
    if (zq_solution_steps_make(__func__, kIpcSteps, kIpcStepCount, g_zq_ipc.modules) != 0) {
        return ZQ_SOLUTION_ERR;
    }
    ZQ_LOGI("zq_ipc_init success");
    return ZQ_SOLUTION_OK;
}

int32_t zq_ipc_uninit(void) {
    // Threads still running would use what is destroyed below.
    stop_threads();
    zq_solution_steps_undo(kIpcSteps, kIpcStepCount, g_zq_modules_info, 0);
    zq_solution_rings_close(g_zq_ipc.stream_writer, ZQ_IPC_STREAM_WRITER_MAX);
    print_debug_infos();
    return ZQ_SOLUTION_OK;
}

int32_t zq_ipc_start(void) {
    zq_modules_info_t *modules = g_zq_modules_info;
    for (int32_t k = 0; k < ZQ_MODULES_PIPELINE_MAX; k++) {
        zq_modules_info_t &info = modules[k];
        if (!info.m_enable) {
            continue;
        }
        if (zq_solution_vps_start(&info) != 0) {
            return ZQ_IPC_ERR_VPS_START;
        }
        int32_t ret = info.m_vin_enable ? zq_vin_start(&info.m_vin_info) : 0;
        if (ret != 0) {
            ZQ_LOGE("zq_vin_start failed, %d", ret);
            return ZQ_IPC_ERR_VIN_START;
        }
        if (info.m_venc_enable) {
            if (zq_solution_venc_start(&info) != 0) {
                return ZQ_IPC_ERR_VENC_START;
            }
            zq_solution_thread_start(&g_zq_ipc.venc_thread[k], zq_venc_get_stream_proc, &info.m_venc_info, "venc");
        }
        if (info.m_rgn_enable) {
            zq_solution_thread_start(&g_zq_ipc.rgn_thread[k], zq_rgn_set_timestamp_thread, &info.m_rgn_info, "rgn");
        }
        if (info.m_dlu_enable) {
            const kr_venc_chn_attr_t &attr = info.m_venc_info.m_chn_info[0].m_VencChnAttr;
            zq_dlu_predict_set_ori_hw(info.m_dlu_handle, (int32_t)attr.u32PicWidth, (int32_t)attr.u32PicHeight);
            zq_dlu_predict_start(info.m_dlu_handle);
            ZQ_LOGI("zq_dlu_predict_start ok!\n");
            zq_solution_thread_start(&g_zq_ipc.dlu_thread[k], send_yuv_to_dlu, &info, "dlu");
        }
    }
    if (modules[0].m_vot_enable) {
        zq_solution_thread_start(&g_zq_ipc.vot_thread, send_yuv_to_vot, &modules[0], "vot");
    }
    print_debug_infos();
    return ZQ_SOLUTION_OK;
}

int32_t zq_ipc_stop(void) {
    zq_modules_info_t *modules = g_zq_modules_info;
    if (modules[0].m_vot_enable) {
        mThreadStop(&g_zq_ipc.vot_thread);
    }
    for (int32_t k = 0; k < ZQ_MODULES_PIPELINE_MAX; k++) {
        zq_modules_info_t &info = modules[k];
        if (!info.m_enable) {
            continue;
        }
        if (info.m_dlu_enable) {
            mThreadStop(&g_zq_ipc.dlu_thread[k]);
            zq_dlu_predict_stop(info.m_dlu_handle);
        }
        if (info.m_rgn_enable) {
            mThreadStop(&g_zq_ipc.rgn_thread[k]);
        }
        if (info.m_venc_enable) {
            mThreadStop(&g_zq_ipc.venc_thread[k]);
            if (zq_solution_venc_stop(&info, 1) != 0) {
                return ZQ_IPC_ERR_VENC_STOP;
            }
        }
        if (info.m_vin_enable) {
            zq_vin_stop(&info.m_vin_info);
        }
        zq_solution_vps_stop(&info);
    }
    return ZQ_SOLUTION_OK;
}

int32_t zq_ipc_param_set(camera_param_id id, const void *buffer, uint32_t length) {
    switch (id) {
    case CAMERA_PARAM_BITRATE: return zq_solution_set_bitrate(buffer, length);
    case CAMERA_PARAM_REQUEST_IDR: return zq_venc_request_idr((uint32_t)zq_venc_idr_request_chn(buffer, length));
    case CAMERA_PARAM_SNAP_RAW:
    case CAMERA_PARAM_SNAP_YUV:
    case CAMERA_PARAM_SNAP_JPEG: return snap(id);
    default: return ZQ_SOLUTION_OK;
    }
}

int32_t zq_ipc_param_get(camera_param_id id, void *buffer, uint32_t *length) {
    return zq_solution_param_get(&kIpcParams, id, buffer, length);
}

int32_t zq_venc_use_stream(uint32_t chn, const kr_venc_chn_attr_t *attr, const kr_venc_stream_t *packet) {
    return zq_solution_ring_write(g_zq_ipc.stream_writer, ZQ_IPC_STREAM_WRITER_MAX, chn, attr, packet);
}

void *zq_venc_get_stream_proc(void *descriptor) {
    mThread_t *thread = static_cast<mThread_t *>(descriptor);
    mThreadSetName(thread, __func__);
    const zq_venc_info_t *venc = static_cast<const zq_venc_info_t *>(thread->user);
    const int32_t n = venc ? venc->m_chn_num : 0;
    printf("[%s] Enabled venc total channles:%d\n", thread->name, (int)n);
    if (n > ZQ_IPC_VENC_CHN_LIMIT || n > ZQ_VENC_CHN_INFO_MAX) {
        printf("venc input chn count invaild\n");
        mThreadFinish(thread);
        return nullptr;
    }

    kr_venc_chn_attr_t attrs[ZQ_VENC_CHN_INFO_MAX];
    FILE *files[ZQ_VENC_CHN_INFO_MAX] = {};
    // poll, not select: with the descriptor limit raised for many clients, a
    // channel's descriptor may lie past FD_SETSIZE.
    struct pollfd fds[ZQ_VENC_CHN_INFO_MAX];
    bool ready = true;
    for (int32_t i = 0; i < n && ready; i++) {
        const zq_venc_chn_info_t &e = venc->m_chn_info[i];
        const uint32_t chn = e.m_venc_chn_id;
        memset(&attrs[i], 0, sizeof(attrs[i]));
        fds[i] = {-1, POLLIN, 0};
        int32_t ret = KR_VENC_GetChnAttr(chn, &attrs[i]);
        if (ret != 0) {
            printf("KR_VENC_GetChnAttr chn[%d] failed with %d!\n", (int)chn, ret);
            ready = false;
            break;
        }
        char suffix[8] = {};
        ret = zq_venc_get_file_postfix(attrs[i].enType, suffix);
        if (ret != 0) {
            printf("zq_venc_get_file_postfix [%d] failed with %d!\n", (int)attrs[i].enType, ret);
            ready = false;
            break;
        }
        if (e.m_save_to_file == 1) {
            char file_name[64];
            snprintf(file_name, sizeof(file_name), "stream_chn%d%s", (int)chn, suffix);
            files[i] = fopen(file_name, "wb");
            if (!files[i]) {
                printf("open file[%s] failed!\n", file_name);
                ready = false;
                break;
            }
        }
        int32_t fd = -1;
        ret = KR_VENC_GetFd(chn, &fd);
        if (ret != 0 || fd < 0) {
            printf("KR_VENC_GetFd failed with %d!\n", ret);
            ready = false;
            break;
        }
        fds[i].fd = fd;
    }

    // The 3 s wait is cut into short waits so that a stop is seen within one.
    int32_t idle_ms = 0;
    while (ready && zq_solution_running(thread)) {
        for (int32_t i = 0; i < n; i++) {
            fds[i].revents = 0;
        }
        int32_t ret = poll(fds, nfds_t(n), kRunPollMs);
        if (ret < 0) {
            if (errno != EINTR) {
                printf("select failed!\n");
                zq_solution_pause(thread, kRunPollMs);
            }
            continue;
        }
        if (ret == 0) {
            idle_ms += kRunPollMs;
            if (idle_ms >= kStreamTimeoutMs) {
                printf("get venc stream time out, continue\n");
                idle_ms = 0;
            }
            continue;
        }
        idle_ms = 0;
        for (int32_t i = 0; i < n; i++) {
            if (!(fds[i].revents & POLLIN)) {
                continue;
            }
            const zq_venc_chn_info_t &e = venc->m_chn_info[i];
            kr_venc_stream_t packet;
            memset(&packet, 0, sizeof(packet));
            ret = KR_VENC_GetStream(e.m_venc_chn_id, &packet, 0);
            if (ret != 0) {
                printf("KR_VENC_GetStream failed with %d!\n", ret);
                break;
            }
            bool saved = true;
            if (e.m_save_to_file == 1) {
                saved = zq_venc_save_stream(attrs[i].enType, files[i], &packet) == 0;
                if (!saved) {
                    printf("zq_venc_save_stream failed!\n");
                }
            } else {
                zq_venc_use_stream(e.m_venc_chn_id, &attrs[i], &packet);
            }
            KR_VENC_ReleaseStream(e.m_venc_chn_id, &packet);
            if (!saved) {
                break;
            }
        }
    }

    for (FILE *&file : files) {
        if (file) {
            fclose(file);
            file = nullptr;
        }
    }
    mThreadFinish(thread);
    return nullptr;
}

void *send_yuv_to_dlu(void *descriptor) {
    mThread_t *thread = static_cast<mThread_t *>(descriptor);
    mThreadSetName(thread, __func__);
    zq_modules_info_t *info = static_cast<zq_modules_info_t *>(thread->user);
    // The engine is done with the frame when the feed returns.
    zq_solution_vps_pump(thread, vps_grp(*info), kVpsDluChn, feed_dlu, info->m_dlu_handle);
    mThreadFinish(thread);
    return nullptr;
}

void *send_yuv_to_vot(void *descriptor) {
    mThread_t *thread = static_cast<mThread_t *>(descriptor);
    mThreadSetName(thread, __func__);
    zq_modules_info_t *info = static_cast<zq_modules_info_t *>(thread->user);
    const uint32_t grp = vps_grp(*info);
    if (g_zq_config.disp_dev == 1) {
        int32_t ret = KR_VPS_SetChnRotate(grp, kVpsVotChn, 1);
        if (ret != 0) {
            ZQ_LOGE("KR_VPS_SetChnRotate failed, %d", ret);
        }
    }
    const kr_vot_layer_attr_t &layer = info->m_vot_info.m_layer_attr;
    zq_solution_display_pump(thread, grp, kVpsVotChn, layer.width * layer.height * 3 / 2);
    mThreadFinish(thread);
    return nullptr;
}

}  // extern "C"
