#include "zq_usb_cam.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board_io.h"
#include "kr_mipi.h"
#include "kr_venc.h"
#include "kr_vps.h"
#include "log_ctrl.h"
#include "sys_utils.h"
#include "zq_cfg.h"
#include "zq_hard_capability.h"
#include "zq_solution_common.h"

// Its modules pointer doubles as the "initialised" mark: init sets it, a failed init or uninit
// clears it, and start, stop and uninit test it first.
zq_usb_cam_t g_zq_usb_cam;

namespace {

// File-local: the other solutions keep pipeline records of the same name.
zq_modules_info_t g_zq_modules_info;

constexpr uint32_t kUsbVpsChn = 2;      // entry 0: what the host receives
constexpr uint32_t kDisplayVpsChn = 3;  // entry 2: the display copy
constexpr int32_t kFrameWaitMs = 2000;
constexpr uint32_t kSolutionId = 1;
// 1920 * 1080 * 3 / 2 = 3110400 bytes, one NV12 picture. It matches the fixed size that
// zq_usb_cam_init_param gives the display channel, so change both together.
constexpr uint32_t kDisplayFrameSize = 1920 * 1080 * 3 / 2;

// Covers the two formats for which uvc_streamon_off creates the encoder. Teardown, frame fetch and
// release all rely on this test to know whether encoder streams are in use.
bool is_encoded(int32_t payload_type) { return payload_type == KR_PT_H264 || payload_type == KR_PT_MJPEG; }

zq_vps_info_t &usb_vps(zq_usb_cam_t *usb_cam) { return usb_cam->modules->m_vps_info[0]; }

uint32_t sensor_height(const zq_usb_cam_t *usb_cam) {
    return usb_cam->modules->m_vin_info.mipi_attr.mipi_host_cfg.height;
}

// Encoder channel 0 comes down in the order it went up; each failure is
// printed and the rest still runs.
void usb_venc_teardown(zq_usb_cam_t *usb_cam) {
    zq_vps_unbind_venc(usb_vps(usb_cam).m_vps_grp_id, kUsbVpsChn, (uint32_t)usb_cam->venc_chn);
    if (KR_VENC_StopRecvFrame((uint32_t)usb_cam->venc_chn) != 0) {
        printf("KR_VENC_StopRecvFrame failed\n");
    } else if (KR_VENC_DestroyChn((uint32_t)usb_cam->venc_chn) != 0) {
        printf("KR_VENC_DestroyChn failed\n");
    }
}

void stream_off(zq_usb_cam_t *usb_cam) {
    if (is_encoded(usb_cam->payload_type)) {
        usb_venc_teardown(usb_cam);
    }
    usb_cam->streaming = 0;
}

void *send_yuv_to_vot(void *descriptor) {
    mThread_t *thread = static_cast<mThread_t *>(descriptor);
    mThreadSetName(thread, "send_yuv_to_vot");
    zq_modules_info_t *modules = static_cast<zq_modules_info_t *>(thread->user);
    zq_solution_display_pump(thread, modules->m_vps_info[0].m_vps_grp_id, kDisplayVpsChn, kDisplayFrameSize);
    mThreadFinish(thread);
    return nullptr;
}

// ---- init steps (context: the pipeline record) ----

int32_t make_base(void *) {
    KR_MIPI_EnableSensorClock(0);
    KR_MIPI_EnableSensorClock(1);
    KR_VENC_Module_Init();
    return ZQ_SOLUTION_OK;
}

int32_t undo_base(void *, int32_t) { return KR_VENC_Module_Uninit(); }

int32_t make_guvc(void *) { return zq_guvc_init(&g_zq_usb_cam); }

int32_t undo_guvc(void *, int32_t) { return zq_guvc_uninit(&g_zq_usb_cam); }

int32_t make_dlu(void *ctx) {
    return zq_solution_make_dlu(static_cast<zq_modules_info_t *>(ctx), send_dlu_result_to_usb_host, nullptr);
}

int32_t make_rgn(void *ctx) {
    return zq_solution_make_rgn(static_cast<zq_modules_info_t *>(ctx), "zq_usb_cam_init",
                                "zq_rgn_init ok, infos->m_rgn_info.m_rgn_handle = %d");
}

const zq_solution_step_t kUsbCamSteps[] = {
    {make_base,                 undo_base,                 nullptr,                      nullptr,                  0},
    {zq_solution_make_vp,       zq_solution_undo_vp,       "kr_vp_init failed, ret: %d", nullptr,                  0},
    {make_guvc,                 undo_guvc,                 "zq_guvc_init failed",        nullptr,                  0},
    {zq_solution_make_vot,      zq_solution_undo_vot,      "zq_vot_init failed, %d",     "zq_vot_init ok!",        0},
    {make_dlu,                  zq_solution_undo_dlu,      "zq_dlu_predict_init failed", nullptr,                  0},
    {zq_solution_make_vin,      zq_solution_undo_vin,      "zq_vin_init failed, %d",     "zq_vin_init ok!\n",      0},
    {zq_solution_make_vps,      zq_solution_undo_vps,      "zq_vps_init failed, %d",     "zq_vps_init_wrap ok!\n", 0},
    {zq_solution_make_vin_bind, zq_solution_undo_vin_bind, "zq_vin_bind_vps failed, %d", nullptr,                  0},
    {make_rgn,                  zq_solution_undo_rgn,      nullptr,                      nullptr,                  0},
};
constexpr int32_t kUsbCamStepCount = int32_t(sizeof(kUsbCamSteps) / sizeof(kUsbCamSteps[0]));

const zq_solution_params_t kUsbCamParams = {"zq_usb_cam_param_get", ZQ_SOLUTION_SAY_PRINT, 0, nullptr, 0};

// Packs an NV12 picture of the negotiated size into one buffer, row by row
// (the VPS stride may be wider than the picture).
uint8_t *copy_nv12(const kr_image_buf_t &frame, uint32_t width, uint32_t height) {
    uint8_t *out = static_cast<uint8_t *>(malloc((size_t)width * height * 3 / 2));
    if (!out) {
        return nullptr;
    }
    const uint32_t stride = frame.addr.stride ? frame.addr.stride : width;
    uint8_t *dst = out;
    for (uint32_t row = 0; row < height; row++, dst += width) {
        memcpy(dst, frame.addr.vir_addr[0] + (size_t)row * stride, width);
    }
    for (uint32_t row = 0; row < height / 2; row++, dst += width) {
        memcpy(dst, frame.addr.vir_addr[1] + (size_t)row * stride, width);
    }
    return out;
}

}  // namespace

extern "C" {

int32_t send_dlu_result_to_usb_host(const char *text, void *user) {
    (void)user;
    printf("%s\n", text ? text : "");
    return 0;
}

int32_t zq_usb_cam_init_param(void) {
    zq_modules_info_t *infos = &g_zq_modules_info;
    memset(infos, 0, sizeof *infos);
    vot_param_init(&infos->m_vot_info, 0);
    infos->m_enable = 1;
    infos->m_vin_enable = 1;

    const pipeline_cfg_t &pipeline = g_zq_config.usb_cam_solution.pipeline;
    if (zq_solution_sensor_init_param(pipeline.sensor_name, kSolutionId, &infos->m_vin_info) != 0) {
        infos->m_vin_enable = 0;
        return ZQ_SOLUTION_ERR;
    }

    const kr_mipi_host_cfg_t &host = infos->m_vin_info.mipi_attr.mipi_host_cfg;
    const uint32_t w = host.width, h = host.height, f = host.fps;
    infos->m_vin_info.vin_vps_mode = 0;
    infos->m_vps_enable = 1;
    infos->m_vps_grp_num = 1;
    zq_vps_info_t *vps = &infos->m_vps_info[0];
    vps_grp_param_init(vps, w, h);
    vps->m_chn_num = 3;
    vps_chn_param_init(&vps->m_chn_info[0], kUsbVpsChn, w, h, f);
    if (w > 1919 && h > 1079) {
        vps_chn_param_init(&vps->m_chn_info[1], 1, 1920, 1080, f);
        vps_chn_param_init(&vps->m_chn_info[2], kDisplayVpsChn, 1920, 1080, f);
        infos->m_vot_enable = 1;
    }
    infos->m_rgn_enable = 1;
    zq_rgn_timestamp_param_init(&infos->m_rgn_info, 0, 0);
    if (pipeline.alog_id != 0) {
        infos->m_dlu_enable = 1;
        infos->m_alog_id = pipeline.alog_id;
    }
    return 0;
}

int32_t zq_usb_cam_init(void) {
    // Plain data with lock-free atomic flags, which zero bytes make 0.
    memset(static_cast<void *>(&g_zq_usb_cam), 0, sizeof g_zq_usb_cam);
    g_zq_usb_cam.modules = &g_zq_modules_info;
    if (zq_solution_steps_make(__func__, kUsbCamSteps, kUsbCamStepCount, &g_zq_modules_info) != 0) {
        // Nothing is left for a later stop or uninit to release.
        g_zq_usb_cam.modules = nullptr;
        return ZQ_SOLUTION_ERR;
    }
    return ZQ_SOLUTION_OK;
}

int32_t zq_usb_cam_start(void) {
    zq_modules_info_t *infos = g_zq_usb_cam.modules;
    if (!infos) {
        return ZQ_SOLUTION_ERR;
    }
    if (zq_solution_vps_start(infos) != 0) {
        return ZQ_USB_CAM_ERR_VPS_START;
    }
    if (infos->m_vps_enable) {
        ZQ_LOGI("zq_vps_start ok!");
    }
    int32_t ret = infos->m_vin_enable ? zq_vin_start(&infos->m_vin_info) : 0;
    if (ret != 0) {
        ZQ_LOGE("zq_vin_start failed, %d", ret);
        return ZQ_USB_CAM_ERR_VIN_START;
    }
    if (infos->m_dlu_enable) {
        zq_dlu_predict_start(infos->m_dlu_handle);
        ZQ_LOGI("zq_dlu_predict_start ok!");
    }
    if (infos->m_rgn_enable) {
        zq_solution_thread_start(&g_zq_usb_cam.rgn_thread, zq_rgn_set_timestamp_thread, &infos->m_rgn_info, "rgn");
    }
    if (infos->m_vot_enable) {
        zq_solution_thread_start(&g_zq_usb_cam.vot_thread, send_yuv_to_vot, infos, "vot");
    }
    zq_guvc_start(&g_zq_usb_cam);
    print_debug_infos();
    return ZQ_SOLUTION_OK;
}

int32_t zq_usb_cam_stop(void) {
    zq_modules_info_t *infos = g_zq_usb_cam.modules;
    if (!infos) {
        return ZQ_SOLUTION_OK;
    }
    if (zq_guvc_stop(&g_zq_usb_cam) < 0) {
        ZQ_LOGE("zq_guvc_stop error!");
    }
    if (infos->m_vot_enable) {
        mThreadStop(&g_zq_usb_cam.vot_thread);
    }
    if (infos->m_dlu_enable) {
        zq_dlu_predict_stop(infos->m_dlu_handle);
    }
    if (infos->m_rgn_enable) {
        mThreadStop(&g_zq_usb_cam.rgn_thread);
    }
    if (infos->m_vin_enable) {
        zq_vin_stop(&infos->m_vin_info);
    }
    zq_solution_vps_stop(infos);
    return ZQ_SOLUTION_OK;
}

int32_t zq_usb_cam_uninit(void) {
    zq_modules_info_t *infos = g_zq_usb_cam.modules;
    if (!infos) {
        return ZQ_SOLUTION_OK;
    }
    zq_solution_steps_undo(kUsbCamSteps, kUsbCamStepCount, infos, 0);
    print_debug_infos();
    g_zq_usb_cam.modules = nullptr;
    return ZQ_SOLUTION_OK;
}

int32_t zq_usb_cam_param_set(camera_param_id id, const void *buffer, uint32_t length) {
    return zq_solution_param_set(id, buffer, length);
}

int32_t zq_usb_cam_param_get(camera_param_id id, void *buffer, uint32_t *length) {
    return zq_solution_param_get(&kUsbCamParams, id, buffer, length);
}

int32_t zq_guvc_init(zq_usb_cam_t *usb_cam) {
    uvc_gadget_user_params_t params;
    uvc_gadget_user_params_init(&params);
    // The words at offsets 16, 24 and 40: isochronous endpoint, two frames
    // queued towards the host, no request trace.
    uint8_t *raw = reinterpret_cast<uint8_t *>(&params);
    const uint32_t isochronous = 0, queued = 2, no_trace = 0;
    memcpy(raw + 16, &isochronous, sizeof isochronous);
    memcpy(raw + 24, &queued, sizeof queued);
    memcpy(raw + 40, &no_trace, sizeof no_trace);
    if (uvc_gadget_init(&usb_cam->uvc_ctx, nullptr, nullptr, &params) < 0) {
        ZQ_LOGE("uvc_gadget_init error!");
        usb_cam->uvc_ctx = nullptr;
        return ZQ_SOLUTION_ERR;
    }
    uvc_set_streamon_handler(usb_cam->uvc_ctx, uvc_streamon_off, usb_cam);
    uvc_set_prepare_data_handler(usb_cam->uvc_ctx, uvc_get_frame, usb_cam);
    uvc_set_release_data_handler(usb_cam->uvc_ctx, uvc_release_frame, usb_cam);
    printf("zq_guvc_init ok\n");
    return 0;
}

int32_t zq_guvc_uninit(zq_usb_cam_t *usb_cam) {
    if (usb_cam->uvc_ctx) {
        uvc_gadget_deinit(usb_cam->uvc_ctx);
        usb_cam->uvc_ctx = nullptr;
    }
    return 0;
}

int32_t zq_guvc_start(zq_usb_cam_t *usb_cam) {
    if (uvc_gadget_start(usb_cam->uvc_ctx) < 0) {
        ZQ_LOGE("uvc_gadget_start error!");
    }
    printf("zq_guvc_start ok\n");
    return 0;
}

int32_t zq_guvc_stop(zq_usb_cam_t *usb_cam) { return uvc_gadget_stop(usb_cam->uvc_ctx); }

int32_t zq_uvc_venc_init(zq_usb_cam_t *usb_cam) {
    const uint32_t chn = (uint32_t)usb_cam->venc_chn;
    const uint32_t width = usb_cam->width;
    const uint32_t height = (usb_cam->height + 7) / 8 * 8;
    const uint32_t pixels = width * height;
    const int32_t type = usb_cam->payload_type;
    ZQ_LOGI("width:%d height:%d payload_type:%d", (int)width, (int)height, (int)type);

    kr_venc_chn_attr_t attr;
    zq_solution_venc_attr_init(&attr, type, width, height, 3, 3);
    attr.bEnableUserPts = 1;
    attr.s32BufJoint = 0;
    attr.s32BufJointSize = 8000000;
    if (pixels > 4091136) {
        attr.vlc_buf_size = 8089600;
    } else if (pixels > 2073600) {
        attr.vlc_buf_size = 4194304;
    } else if (pixels > 405504) {
        attr.vlc_buf_size = 2150400;
    } else {
        attr.vlc_buf_size = 2097152;
    }
    attr.stGopAttr.s32DecodingRefreshType = 2;
    attr.stGopAttr.u32GopPresetIdx = 6;

    const bool mjpeg = type == KR_PT_MJPEG;
    if (mjpeg) {
        attr.u32BitStreamBufSize = pixels / 4096 * 4096;
        attr.stCropCfg.bEnable = 1;
        attr.stCropCfg.stRect = kr_rect_t{0, 0, width, height};
    } else {
        attr.h264_profile = 0;
        attr.h264_level = 0;
        // What the channel is created with; the rate control is set below.
        attr.stRcAttr.enRcMode = KR_VENC_RC_MODE_H264CBR;
        attr.stRcAttr.stH264Cbr.u32IntraPeriod = 20;
        attr.stRcAttr.stH264Cbr.u32IntraQp = 20;
        attr.stRcAttr.stH264Cbr.u32BitRate = 30;
        attr.stRcAttr.stH264Cbr.u32FrameRate = 1;
    }
    const int32_t ret = KR_VENC_CreateChn(chn, &attr);
    if (ret != 0) {
        printf("KR_VENC_CreateChn %d failed, %d.\n", (int)chn, ret);
        return ZQ_SOLUTION_ERR;
    }
    attr.stRcAttr.enRcMode = mjpeg ? KR_VENC_RC_MODE_MJPEGFIXQP : KR_VENC_RC_MODE_H264CBR;
    if (KR_VENC_GetRcParam(chn, &attr.stRcAttr) != 0) {
        printf("KR_VENC_GetRcParam failed.\n");
        return ZQ_SOLUTION_ERR;
    }
    if (mjpeg) {
        attr.stRcAttr.stMjpegFixQp.u32FrameRate = 30;
        attr.stRcAttr.stMjpegFixQp.u32QualityFactor = 70;
    } else {
        attr.stRcAttr.stH264Cbr =
            kr_venc_h264_cbr_t{60, 30, 12000, 30, 30, 3000, 0, 10, 51, 10, 51, 10, 51, 0, 2, 3, 0};
    }
    if (KR_VENC_SetChnAttr(chn, &attr) != 0) {
        printf("KR_VENC_SetChnAttr failed\n");
        return ZQ_SOLUTION_ERR;
    }
    kr_venc_recv_param_t recv;
    recv.s32RecvPicNum = 0;
    if (KR_VENC_StartRecvFrame(chn, &recv) != 0) {
        printf("KR_VENC_StartRecvFrame failed\n");
        return ZQ_SOLUTION_ERR;
    }
    return 0;
}

int32_t uvc_streamon_off(uvc_context_t *ctx, int32_t is_on, void *user) {
    zq_usb_cam_t *usb_cam = static_cast<zq_usb_cam_t *>(user);
    printf("uvc_stream on/off value:%d\n", (int)is_on);
    if (!ctx || !usb_cam || !usb_cam->modules) {
        return ZQ_SOLUTION_ERR;
    }
    const uint32_t fcc = ctx->fcc, width = ctx->width, height = ctx->height;
    if (height > sensor_height(usb_cam)) {
        ZQ_LOGI("Scale up the original image is not supported");
        // Nothing may reach the host for a size the pipeline cannot make.
        if (is_on) usb_cam->payload_type = 0;
        return 0;
    }
    if (!is_on) {
        stream_off(usb_cam);
        printf("##STREAMOFF is_on(%d)## %s(%ux%u)\n", 0, fcc_to_string(fcc), width, height);
        return 0;
    }
    if (height < ZQ_USB_CAM_HEIGHT_MIN) {
        printf("uvc_stream on/off fatal error, unsupport pixel solution: %d \n", (int)height);
        usb_cam->payload_type = 0;
        return 0;
    }
    // A stream-on over a running stream restarts it: encoder channel 0 must
    // not be created twice.
    if (usb_cam->streaming) {
        stream_off(usb_cam);
    }
    usb_cam->width = width;
    usb_cam->height = height;
    const uint32_t grp = usb_vps(usb_cam).m_vps_grp_id;
    kr_vps_chn_attr_t chn_attr;
    memset(&chn_attr, 0, sizeof chn_attr);
    int32_t ret = KR_VPS_GetChnAttr(grp, kUsbVpsChn, &chn_attr);
    if (ret != 0) {
        ZQ_LOGE("KR_VPS_GetChnAttr error, ret:%d\n", ret);
    }
    chn_attr.width = width;
    chn_attr.height = height;
    ret = KR_VPS_SetChnAttr(grp, kUsbVpsChn, &chn_attr);
    if (ret != 0) {
        ZQ_LOGE("KR_VPS_SetChnAttr error, ret:%d\n", ret);
    }
    print_vps_chn_attr(&chn_attr);
    char path[256];
    if (zq_board_path("/sys/devices/platform/soc/a4040000.ipu/info/pipeline0_info", path, sizeof path) == 0) {
        print_file(path);
    }

    if (fcc == UVC_FMT_H265) {
        usb_cam->payload_type = KR_PT_H265;
    } else if (fcc == UVC_FMT_MJPG) {
        printf("format is MJPEG\n");
        usb_cam->payload_type = KR_PT_MJPEG;
        zq_uvc_venc_init(usb_cam);
        zq_vps_bind_venc(grp, kUsbVpsChn, (uint32_t)usb_cam->venc_chn);
    } else if (fcc == UVC_FMT_NV12) {
        usb_cam->payload_type = ZQ_USB_CAM_PT_NV12;
    } else {
        printf("format is H264\n");
        usb_cam->payload_type = KR_PT_H264;
        zq_uvc_venc_init(usb_cam);
        zq_vps_bind_venc(grp, kUsbVpsChn, (uint32_t)usb_cam->venc_chn);
    }
    usb_cam->streaming = 1;
    printf("##STREAMON is_on(%d)## %s(%ux%u)\n", (int)is_on, fcc_to_string(fcc), width, height);
    return 0;
}

int32_t uvc_get_frame(uvc_context_t *ctx, void **buf, int32_t *len, void **entity, void *user) {
    zq_usb_cam_t *usb_cam = static_cast<zq_usb_cam_t *>(user);
    if (!ctx || !buf || !len || !entity || !usb_cam || !usb_cam->modules) {
        printf("uvc_get_frame: input params is null\n");
        return ZQ_USB_CAM_ERR_FRAME;
    }
    if (ctx->stream_on == 0) {
        return 0;
    }
    if (is_encoded(usb_cam->payload_type)) {
        kr_venc_stream_t *stream = static_cast<kr_venc_stream_t *>(calloc(1, sizeof(kr_venc_stream_t)));
        if (!stream) {
            return ZQ_USB_CAM_ERR_NOMEM;
        }
        if (KR_VENC_GetStream((uint32_t)usb_cam->venc_chn, stream, kFrameWaitMs) != 0) {
            printf("KR_VENC_GetStream error!!!\n");
            free(stream);
            return ZQ_USB_CAM_ERR_FRAME;
        }
        *buf = stream->data;
        *len = (int32_t)stream->size;
        *entity = stream;
        return 0;
    }
    if (usb_cam->payload_type == ZQ_USB_CAM_PT_NV12) {
        const uint32_t grp = usb_vps(usb_cam).m_vps_grp_id;
        kr_image_buf_t frame;
        memset(&frame, 0, sizeof frame);
        if (KR_VPS_GetChnFrame(grp, kUsbVpsChn, &frame, kFrameWaitMs) != 0) {
            ZQ_LOGE("KR_VPS_GetChnFrame error!!!");
            return ZQ_USB_CAM_ERR_FRAME;
        }
        const uint32_t width = usb_cam->width, height = usb_cam->height;
        // A picture made before the channel took the new size would be read
        // past its end: skip it.
        if (frame.addr.width != width || frame.addr.height != height || !frame.addr.vir_addr[0] ||
            !frame.addr.vir_addr[1]) {
            KR_VPS_ReleaseChnFrame(grp, kUsbVpsChn, &frame);
            return 0;
        }
        uint8_t *copy = copy_nv12(frame, width, height);
        KR_VPS_ReleaseChnFrame(grp, kUsbVpsChn, &frame);
        if (!copy) {
            return ZQ_USB_CAM_ERR_NOMEM;
        }
        *buf = copy;
        *len = (int32_t)(width * height * 3 / 2);
        *entity = copy;
        return 0;
    }
    return 0;
}

int32_t uvc_release_frame(uvc_context_t *ctx, void **entity, void *user) {
    zq_usb_cam_t *usb_cam = static_cast<zq_usb_cam_t *>(user);
    if (!ctx || !entity || !*entity || !usb_cam) {
        return 0;
    }
    if (is_encoded(usb_cam->payload_type)) {
        kr_venc_stream_t *stream = static_cast<kr_venc_stream_t *>(*entity);
        if (KR_VENC_ReleaseStream((uint32_t)usb_cam->venc_chn, stream) != 0) {
            ZQ_LOGE("KR_VENC_ReleaseStream error");
        }
        free(stream);
    } else if (usb_cam->payload_type == ZQ_USB_CAM_PT_NV12) {
        free(*entity);
    } else {
        return 0;
    }
    *entity = nullptr;
    return 0;
}

}  // extern "C"
