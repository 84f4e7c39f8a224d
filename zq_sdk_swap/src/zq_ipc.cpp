/*
 * Builds and runs the camera pipelines: sensor input feeds a VPS group, whose channels supply the
 * encoder, the inference engine and the display. zq_ipc_init_param turns the configuration into
 * the records of g_zq_modules_info, zq_ipc_init creates and binds the stages from them, and
 * zq_ipc_start sets stages and threads going; zq_ipc_stop and zq_ipc_uninit are the way back. The
 * worker threads hold pointers into those records, which must therefore stay unchanged in place
 * while threads run. Encoded packets travel from zq_venc_get_stream_proc either to a file or
 * through zq_venc_use_stream into a shared-memory ring for their channel.
 */
#include "zq_ipc.h"

#include <errno.h>
#include <sys/select.h>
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
#include "zq_vp.h"

// One record per pipeline, filled by zq_ipc_init_param and read by the other calls. Threads get
// addresses inside it and the engine callback gets the address of m_pipeline_idx, so the array has
// to outlive them.
zq_modules_info_t g_zq_modules_info[ZQ_MODULES_PIPELINE_MAX];
zq_ipc_t g_zq_ipc;

namespace {

constexpr uint32_t kVpsEncChn = 2;      // full sensor picture to the encoder
constexpr uint32_t kVpsDluChn = 1;      // 1920x1080 copy to the network
constexpr uint32_t kVpsVotChn = 3;      // display-sized copy
constexpr uint32_t kDluWidth = 1920;
constexpr uint32_t kDluHeight = 1080;
constexpr int32_t kFrameTimeoutMs = 300;
constexpr int32_t kStreamTimeoutMs = 3000;
// Each wait ends this often so that a stop is seen promptly.
constexpr int32_t kRunPollMs = 100;
constexpr size_t kSensorNameMax = 31;
constexpr size_t kRingNameSize = 32;
constexpr uint32_t kRingUsers = 10;

// Exactly 1 means running, so a thread record cleared by reset_thread counts as asked to stop.
bool running(const mThread_t *thread) { return thread->run.load() == 1; }

// Waits up to ms, returning early once the thread is asked to stop.
void pause_while_running(const mThread_t *thread, int32_t ms)
{
    // Sleeps in steps of 10 ms, so a stop is noticed within about one step. Times are rounded up
    // to a whole step: 25 ms gives three sleeps, 30 ms in all. Zero or a negative time returns at
    // once.
    for (int32_t waited = 0; waited < ms && running(thread); waited += 10) {
        usleep(10 * 1000);
    }
}

// Cleared field by field because run and started are atomics, which must not be overwritten with
// memset. The handle is forgotten without a join, so the thread must have ended before.
void reset_thread(mThread_t &thread)
{
    thread.run.store(0);
    thread.started.store(0);
    thread.handle = pthread_t{};
    thread.user = nullptr;
    memset(thread.name, 0, sizeof(thread.name));
    thread.body = nullptr;
}

// Call it with no thread running and no ring open: it overwrites handles and writer pointers
// without joining or destroying what they stand for. zq_ipc_uninit does that part, through
// stop_threads and destroy_writers.
void reset_ipc_state()
{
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

int32_t start_thread(mThread_t &thread, mThreadBody body, void *user, const char *what)
{
    // Stored before the start because the new thread may read its user pointer straight away.
    thread.user = user;
    int32_t ret = mThreadStart(body, &thread, 0);
    if (ret != 0) {
        ZQ_LOGE("%s thread start failed, %d", what, ret);
    }
    return ret;
}

uint32_t vps_grp(const zq_modules_info_t &info) { return info.m_vps_info[0].m_vps_grp_id; }

// The index is the place in the record, not the VPS channel number: zq_ipc_init_param puts channel
// 2 at index 0, channel 1 at index 1 and channel 3 at index 2.
zq_vps_chn_info_t *vps_entry(zq_modules_info_t &info, int32_t index)
{
    return &info.m_vps_info[0].m_chn_info[index];
}

// Clamps the count into 0..ZQ_VENC_CHN_INFO_MAX so that loops using it stay inside m_chn_info. The
// init, start, stop and uninit paths share it and so go over the same entries.
int32_t venc_chn_count(const zq_venc_info_t &venc)
{
    if (venc.m_chn_num < 0) {
        return 0;
    }
    return venc.m_chn_num < ZQ_VENC_CHN_INFO_MAX ? venc.m_chn_num : ZQ_VENC_CHN_INFO_MAX;
}

// Unbinds the first `bound` encoder entries of the record from VPS; stops at the first failure
// only when asked to, returns the last failure or 0.
int32_t unbind_venc_entries(zq_modules_info_t &info, int32_t bound)
{
    int32_t last = 0;
    // Goes from the last entry to the first and carries on after a failure. If entries 0 and 2
    // both fail, the returned code is that of entry 0, the one tried last.
    for (int32_t i = bound - 1; i >= 0; i--) {
        const zq_venc_chn_info_t &e = info.m_venc_info.m_chn_info[i];
        // Init skips the bind of such an entry too, so there is nothing to undo for it.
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

// What one pipeline's init has made, in the order it makes it.
struct pipeline_made_t {
    bool vin = false;
    bool vps = false;
    bool venc = false;
    bool vin_bind = false;
    // Counts the entries init has gone through, including those with m_is_bind unset;
    // unbind_venc_entries skips those again.
    int32_t venc_bound = 0;  // leading encoder entries bound to VPS
};

// Undoes what init made of a pipeline, last made first. Every step runs even
// when an earlier one fails, so that a failing undo does not leave the rest.
void undo_pipeline(zq_modules_info_t &info, const pipeline_made_t &made)
{
    // Bindings are removed before the stages at their ends are taken down. The region and the
    // engine have no flag here: they are made last, and zq_ipc_init_pipeline cleans up after them
    // itself before it gets here.
    unbind_venc_entries(info, made.venc_bound);
    if (made.vin_bind) {
        int32_t ret = zq_vin_unbind_vps(info.m_vin_info.pipe_id, vps_grp(info), info.m_vin_info.vin_vps_mode);
        if (ret != 0) {
            ZQ_LOGE("zq_vin_unbind_vps failed, %d", ret);
        }
    }
    if (made.venc) {
        int32_t ret = zq_venc_uninit_wrap(&info.m_venc_info);
        if (ret != 0) {
            ZQ_LOGE("zq_venc_uninit_wrap failed, %d", ret);
        }
    }
    if (made.vps) {
        zq_vps_uninit_wrap(&info.m_vps_info[0]);
    }
    if (made.vin) {
        zq_vin_deinit(&info.m_vin_info);
    }
}

void jpeg_venc_deinit(uint32_t chn)
{
    // The channel is destroyed only once it has stopped receiving; if the stop fails it is left as
    // it is.
    if (KR_VENC_StopRecvFrame(chn) != 0) {
        printf("KR_VENC_StopRecvFrame failed, %x\n", (unsigned)chn);
    } else if (zq_venc_deinit(chn) != 0) {
        printf("zq_venc_deinit failed, %d\n", (int)chn);
    }
}

void stop_threads()
{
    zq_modules_info_t *modules = g_zq_modules_info;
    mThreadStop(&g_zq_ipc.vot_thread);
    for (int32_t k = 0; k < ZQ_MODULES_PIPELINE_MAX; k++) {
        // The engine runs exactly while its feeding thread does.
        const bool feeding = g_zq_ipc.dlu_thread[k].started.load() != 0;
        mThreadStop(&g_zq_ipc.dlu_thread[k]);
        if (feeding && modules[k].m_enable && modules[k].m_dlu_enable) {
            // The feeder is stopped first, so no frame is handed to an engine that is shutting
            // down.
            zq_dlu_predict_stop(modules[k].m_dlu_handle);
        }
        mThreadStop(&g_zq_ipc.rgn_thread[k]);
        mThreadStop(&g_zq_ipc.venc_thread[k]);
    }
}

void destroy_writers()
{
    // The loop variable is a reference, so the null lands in the array itself and a later packet
    // makes a new ring instead of writing to a destroyed one. The stream threads must have ended,
    // since they write through these pointers.
    for (shm_stream_t *&writer : g_zq_ipc.stream_writer) {
        if (writer) {
            shm_stream_destory(writer);
            writer = nullptr;
        }
    }
}

// Copies with memcpy, so the buffer need not be aligned. Extra bytes beyond the first four are
// ignored, and on failure *value stays as the caller set it.
int32_t read_u32(const void *buffer, uint32_t length, int32_t *value)
{
    if (!buffer || length < sizeof(int32_t)) {
        return -1;
    }
    memcpy(value, buffer, sizeof(int32_t));
    return 0;
}

int32_t snap(camera_param_id id)
{
    char path[ZQ_VIN_DUMP_PATH_MAX];
    // Clearing the buffer here and forcing the last byte to zero after the dump make the path a
    // terminated string whatever the dump call writes into it.
    memset(path, 0, sizeof(path));
    switch (id) {
    case CAMERA_PARAM_SNAP_RAW:
        zq_vin_sif_raw_dump(0, path);
        break;
    case CAMERA_PARAM_SNAP_YUV:
        zq_vin_isp_yuv_dump(0, path);
        break;
    default:
        // Reached for CAMERA_PARAM_SNAP_JPEG, the one other id zq_ipc_param_set sends here. It
        // encodes on the snapshot channel, so zq_jpeg_venc_init must have run.
        zq_vin_isp_yuv_dump_to_jpeg(g_zq_ipc.jpeg_chn, 0, path);
        break;
    }
    path[sizeof(path) - 1] = '\0';
    sdk_cmd_impl(SDK_CMD_WEBSOCKET_UPLOAD_FILE, path);
    return 0;
}

int32_t get_venc_chn_info(void *buffer, uint32_t *length)
{
    if (!buffer || !length || *length < sizeof(zq_venc_chn_info_param_t)) {
        return -1;
    }
    // The buffer works both ways: the caller puts the channel number in channle, and the
    // attributes and status come back in the same record. When the attributes cannot be read,
    // status is 0 and the error code is returned as well.
    auto *param = static_cast<zq_venc_chn_info_param_t *>(buffer);
    printf("param->channle: %d\n", (int)param->channle);
    kr_venc_chn_attr_t attr;
    memset(&attr, 0, sizeof(attr));
    int32_t ret = zq_venc_get_chn_attr(param->channle, &attr);
    if (ret != 0) {
        param->status = 0;
        return ret;
    }
    zq_venc_fill_chn_info_param(&attr, param);
    param->status = 1;
    return 0;
}

int32_t get_venc_chns_status(void *buffer, uint32_t *length)
{
    if (!buffer || !length || *length < sizeof(uint32_t)) {
        return -1;
    }
    uint32_t status = 0;
    for (uint32_t chn = 0; chn < ZQ_IPC_STREAM_WRITER_MAX; chn++) {
        kr_venc_chn_attr_t attr;
        memset(&attr, 0, sizeof(attr));
        if (zq_venc_get_chn_attr(chn, &attr) == 0) {
            // Bit n stands for channel n, and a channel counts as present when its attributes can
            // be read. With channels 0 and 1 present the result is 1 | 2 = 3. A missing channel is
            // not an error, so the call still returns 0.
            status |= 1u << chn;
        }
    }
    printf("status: %u\n", status);
    memcpy(buffer, &status, sizeof(status));
    return 0;
}

// Get ids that the IPC camera accepts without doing anything.
bool accepted_get(camera_param_id id)
{
    static const camera_param_id kAccepted[] = {
        CAMERA_PARAM_2,  CAMERA_PARAM_4,  CAMERA_PARAM_15, CAMERA_PARAM_17, CAMERA_PARAM_18, CAMERA_PARAM_34,
        CAMERA_PARAM_41, CAMERA_PARAM_42, CAMERA_PARAM_44, CAMERA_PARAM_45, CAMERA_PARAM_46, CAMERA_PARAM_47,
    };
    for (camera_param_id a : kAccepted) {
        if (a == id) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" {

int32_t zq_ipc_init_param(void)
{
    // Wipes engine handles along with the settings, so it may run only before zq_ipc_init or after
    // zq_ipc_uninit. When this function returns -1 the records may be partly filled and must not
    // be passed on to zq_ipc_init.
    memset(g_zq_modules_info, 0, sizeof(g_zq_modules_info));
    const ipc_solution_cfg_t &cfg = g_zq_config.ipc_solution;
    const int32_t num = cfg.pipeline_num;
    const int32_t disp_dev = g_zq_config.disp_dev;
    // A count of zero or less passes this test; the loops below then do nothing and no pipeline is
    // enabled.
    if (num > 2) {
        // The configuration record holds two pipelines.
        ZQ_LOGE("pipeline_num %d not supported", num);
        return -1;
    }
    zq_modules_info_t *modules = g_zq_modules_info;
    if (num == 1) {
        vot_param_init(&modules[0].m_vot_info, disp_dev);
    }

    for (int32_t i = 0; i < num; i++) {
        zq_modules_info_t &info = modules[i];
        info.m_enable = 1;
        info.m_vin_enable = 1;
        char name[kSensorNameMax + 1];
        memset(name, 0, sizeof(name));
        // Copies at most 31 characters into 32 zeroed bytes, so the terminator survives. A longer
        // name is cut and looked up in its cut form.
        strncpy(name, cfg.pipelines[i].sensor_name, kSensorNameMax);
        const zq_vin_preset_t *preset = zq_vin_preset_find(name);
        if (!preset) {
            ZQ_LOGE("sensor name not found(%s)", name);
            info.m_vin_enable = 0;
            return -1;
        }
        preset->init(&info.m_vin_info);
        int32_t bus = zq_get_sensor_on_which_i2c_bus(name);
        // A negative bus number leaves the one the preset has just written.
        if (bus >= 0) {
            info.m_vin_info.sensor_info.bus_num = (uint32_t)bus;
        }
    }

    // With two pipelines the display record was not filled and both values are 0. That does no
    // harm because they are used only when there is one pipeline.
    const uint32_t disp_w = modules[0].m_vot_info.m_layer_attr.width;
    const uint32_t disp_h = modules[0].m_vot_info.m_layer_attr.height;
    for (int32_t i = 0; i < num; i++) {
        zq_modules_info_t &info = modules[i];
        // The size and rate of the sensor link are passed on to the VPS group, its encoder channel
        // and the encoder, so the encoder gets the picture unscaled.
        const kr_mipi_host_cfg_t &host = info.m_vin_info.mipi_attr.mipi_host_cfg;
        const uint32_t w = host.width, h = host.height, f = host.fps;
        info.m_vps_enable = 1;
        zq_vps_info_t &vps = info.m_vps_info[0];
        vps_grp_param_init(&vps, w, h);
        vps.m_chn_num = 2;
        vps_chn_param_init(vps_entry(info, 0), kVpsEncChn, w, h, f);
        // The same as at least 1920 x 1080: a 1920 x 1080 sensor passes, a 1280 x 720 one does
        // not. The display hangs on this test too, since m_vot_enable is set only in here.
        if (w > 1919 && h > 1079) {
            vps_chn_param_init(vps_entry(info, 1), kVpsDluChn, kDluWidth, kDluHeight, f);
            if (num == 1) {
                vps.m_chn_num = 3;
                // The display thread rotates channel 3 for the portrait panel.
                if (disp_dev != 0) {
                    // Height goes in as width and the other way round: a 1080 x 1920 layer gets a
                    // 1920 x 1080 channel, which a quarter turn brings back to the layer's shape.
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
        // Id 0 is ZQ_DLU_ALG_NONE, so such a pipeline gets neither an engine nor a feeding thread.
        if (cfg.pipelines[k].alog_id != 0) {
            modules[k].m_dlu_enable = 1;
            modules[k].m_alog_id = cfg.pipelines[k].alog_id;
            modules[k].m_pipeline_idx = k;
        }
    }

    // Gives both pipelines their own port, device, pipe, VPS group and encoder channel, all
    // numbered k; pipeline 1 ends up with pipe 1, group 1 and encoder channel 1. This must stay
    // after the presets and parameter inits above, which would otherwise overwrite these numbers.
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

int32_t zq_jpeg_venc_init(void)
{
    g_zq_ipc.jpeg_chn = ZQ_VENC_JPEG_CHN;
    const uint32_t chn = g_zq_ipc.jpeg_chn;
    kr_venc_chn_attr_t attr;
    memset(&attr, 0, sizeof(attr));
    attr.enType = KR_PT_JPEG;
    attr.u32PicWidth = 3840;
    attr.u32PicHeight = 2160;
    attr.enPixelFormat = KR_PIXEL_FORMAT_NV12;
    attr.u32FrameBufferCount = 2;
    attr.u32BitStreamBufferCount = 1;
    attr.bExternalFreamBuffer = 1;
    // 4 MiB for one compressed picture, about a third of the 3840 * 2160 * 3 / 2 = 12441600 bytes
    // the raw NV12 picture takes.
    attr.u32BitStreamBufSize = 4194304;
    attr.jpeg_quality = 100;

    int32_t ret = KR_VENC_CreateChn(chn, &attr);
    if (ret != 0) {
        printf("KR_VENC_CreateChn %d failed, %x.\n", (int)chn, (unsigned)ret);
        return -1;
    }
    ret = KR_VENC_SetChnAttr(chn, &attr);
    if (ret != 0) {
        printf("KR_VENC_SetChnAttr failed\n");
        // A failure after creation removes the channel here, because zq_ipc_init does not touch
        // the snapshot channel when this function fails.
        KR_VENC_DestroyChn(chn);
        return -1;
    }
    kr_venc_recv_param_t recv;
    memset(&recv, 0, sizeof(recv));
    ret = KR_VENC_StartRecvFrame(chn, &recv);
    if (ret != 0) {
        printf("KR_VENC_StartRecvFrame failed, %x\n", (unsigned)ret);
        KR_VENC_DestroyChn(chn);
        return -1;
    }
    ZQ_LOGI("zq_jpeg_venc_init ok!\n");
    return 0;
}

int32_t zq_ipc_init_pipeline(zq_modules_info_t *info_ptr, int32_t k)
{
    zq_modules_info_t &info = *info_ptr;
    // Declared ahead of the first goto, as C++ forbids jumping to err past an initialised variable
    // of the same scope. The other locals sit in inner blocks for the same reason.
    pipeline_made_t made;
    int32_t ret = 0;
    ZQ_LOGI("zq_ipc init pipeline: %d", k);

    if (info.m_vin_enable) {
        ret = zq_vin_init(&info.m_vin_info);
        // A failing sensor input may keep its sensor (and pipe); its deinit removes whatever part exists.
        made.vin = true;
        if (ret != 0) {
            ZQ_LOGE("zq_vin_init failed, %d", ret);
            goto err;
        }
        ZQ_LOGI("zq_vin_init ok!\n");
    }
    if (info.m_vps_enable) {
        ret = zq_vps_init_wrap(&info.m_vps_info[0]);
        if (ret != 0) {
            ZQ_LOGE("zq_vps_init failed, %d", ret);
            goto err;
        }
        made.vps = true;
        ZQ_LOGI("zq_vps_init_wrap ok!\n");
    }
    if (info.m_venc_enable) {
        ret = zq_venc_init_wrap(&info.m_venc_info);
        if (ret != 0) {
            ZQ_LOGE("zq_venc_init_wrap failed, %d", ret);
            goto err;
        }
        made.venc = true;
        ZQ_LOGI("zq_venc_init_wrap ok!\n");
    }
    if (info.m_vin_enable && info.m_vps_enable) {
        ret = zq_vin_bind_vps(info.m_vin_info.pipe_id, vps_grp(info), info.m_vin_info.vin_vps_mode);
        if (ret != 0) {
            ZQ_LOGE("zq_vin_bind_vps failed, %d", ret);
            goto err;
        }
        made.vin_bind = true;
    }
    if (info.m_vps_enable && info.m_venc_enable) {
        const int32_t n = venc_chn_count(info.m_venc_info);
        for (int32_t i = 0; i < n; i++) {
            const zq_venc_chn_info_t &e = info.m_venc_info.m_chn_info[i];
            if (e.m_is_bind) {
                ret = zq_vps_bind_venc(e.m_vps_grp_id, e.m_vps_chn_id, e.m_venc_chn_id);
                if (ret != 0) {
                    ZQ_LOGE("zq_vps_bind_venc failed, %d", ret);
                    goto err;
                }
            }
            // Moves on only after the entry is dealt with. If binding entry 1 fails, the count is
            // still 1 and the undo unbinds entry 0 alone.
            made.venc_bound = i + 1;
        }
    }
    if (info.m_rgn_enable) {
        const zq_rgn_info_t &r = info.m_rgn_info;
        ret = zq_rgn_init(r.m_rgn_handle, &r.m_rgn_chn, &r.m_rgn_attr, &r.m_rgn_chn_attr);
        if (ret != 0) {
            printf("zq_rgn_init failed, %x\n", (unsigned)ret);
            // A failed attach leaves the region created; a failed create leaves nothing to destroy.
            KR_RGN_Destroy(r.m_rgn_handle);
            goto err;
        }
        ZQ_LOGI("zq_rgn_init ok, info->m_rgn_info.m_rgn_handle = %d", (int)r.m_rgn_handle);
    }
    // The engine comes last, so no later step can fail and leave it to be undone.
    if (info.m_dlu_enable) {
        info.m_dlu_handle = zq_dlu_sample_init(info.m_alog_id);
        if (!info.m_dlu_handle) {
            ZQ_LOGE("zq_dlu_predict_init failed");
            // undo_pipeline does not know about the region, so it is detached here, before the
            // stages it is drawn on are taken down.
            if (info.m_rgn_enable) {
                ret = zq_rgn_uninit(info.m_rgn_info.m_rgn_handle, &info.m_rgn_info.m_rgn_chn);
                if (ret != 0) {
                    ZQ_LOGE("zq_rgn_uninit failed, %d", ret);
                } else {
                    ZQ_LOGI("zq_rgn_uninit ok");
                }
            }
            // ret now holds the result of the region's uninit, which may be 0, so the failure is
            // set again.
            ret = -1;
            goto err;
        }
        // The engine keeps the address of the index and hands it to each callback. It points into
        // the global record, which lives longer than the engine; a local variable would not do.
        zq_dlu_predict_callback_register(info.m_dlu_handle, zq_dlu_predict_general_result_handle,
                                         &info.m_pipeline_idx);
    }
    return 0;

err:
    undo_pipeline(info, made);
    return ret != 0 ? ret : -1;
}

// Runs through every step even when one fails and returns the last error seen, or 0. The engine
// must already be stopped, which zq_ipc_uninit sees to through stop_threads.
int32_t zq_ipc_uninit_pipeline(zq_modules_info_t *info_ptr)
{
    zq_modules_info_t &info = *info_ptr;
    int32_t last = 0;
    if (info.m_dlu_enable && info.m_dlu_handle) {
        // Taken off first so that no result reaches the callback while the engine is being
        // dismantled.
        zq_dlu_predict_callback_unregister(info.m_dlu_handle);
        int32_t ret = zq_dlu_predict_unint(info.m_dlu_handle);
        if (ret != 0) {
            ZQ_LOGE("zq_dlu_predict_unint failed, %d", ret);
            last = ret;
        }
        // The engine is gone, so the pointer is cleared and a repeated call skips this block.
        info.m_dlu_handle = nullptr;
    }
    if (info.m_rgn_enable) {
        int32_t ret = zq_rgn_uninit(info.m_rgn_info.m_rgn_handle, &info.m_rgn_info.m_rgn_chn);
        if (ret != 0) {
            ZQ_LOGE("zq_rgn_uninit failed, %d", ret);
            last = ret;
        }
    }
    // The same order as in undo_pipeline: first both bindings, then the encoder, VPS and sensor
    // input they joined.
    if (info.m_vps_enable && info.m_venc_enable) {
        int32_t ret = unbind_venc_entries(info, venc_chn_count(info.m_venc_info));
        if (ret != 0) {
            last = ret;
        }
    }
    if (info.m_vin_enable && info.m_vps_enable) {
        int32_t ret = zq_vin_unbind_vps(info.m_vin_info.pipe_id, vps_grp(info), info.m_vin_info.vin_vps_mode);
        if (ret != 0) {
            ZQ_LOGE("zq_vin_unbind_vps failed, %d", ret);
            last = ret;
        }
    }
    if (info.m_venc_enable) {
        int32_t ret = zq_venc_uninit_wrap(&info.m_venc_info);
        if (ret != 0) {
            ZQ_LOGE("zq_venc_uninit_wrap failed, %d", ret);
            last = ret;
        }
    }
    if (info.m_vps_enable) {
        int32_t ret = zq_vps_uninit_wrap(&info.m_vps_info[0]);
        if (ret != 0) {
            ZQ_LOGE("zq_vps_uninit_wrap failed, %d", ret);
            last = ret;
        }
    }
    if (info.m_vin_enable) {
        int32_t ret = zq_vin_deinit(&info.m_vin_info);
        if (ret != 0) {
            ZQ_LOGE("zq_vin_deinit failed, %d", ret);
            last = ret;
        }
    }
    return last;
}

int32_t zq_ipc_init(void)
{
    // Clears threads and writers but not the pipeline records, which zq_ipc_init_param must have
    // filled before this call.
    reset_ipc_state();
    zq_modules_info_t *modules = g_zq_ipc.modules;
    KR_MIPI_EnableSensorClock(0);
    KR_MIPI_EnableSensorClock(1);

    const bool vot = modules[0].m_vot_enable != 0;
    int32_t ret = 0;
    // Declared outside the loop because the clean-up at err_pipelines needs to know which pipeline
    // failed.
    int32_t k = 0;
    if (vot) {
        ret = zq_vot_init(&modules[0].m_vot_info);
        if (ret != 0) {
            ZQ_LOGE("zq_vot_init failed, %d", ret);
            return -1;
        }
        ZQ_LOGI("zq_vot_init ok!");
    }
    ret = zq_venc_common_init();
    if (ret != 0) {
        ZQ_LOGE("zq_venc_common_init failed(%d)", ret);
        goto err_vot;
    }
    ret = zq_jpeg_venc_init();
    if (ret != 0) {
        ZQ_LOGE("zq_jpeg_venc_init failed(%d)", ret);
        goto err_venc_common;
    }
    for (k = 0; k < ZQ_MODULES_PIPELINE_MAX; k++) {
        if (modules[k].m_enable && zq_ipc_init_pipeline(&modules[k], k) != 0) {
            goto err_pipelines;
        }
    }
    ZQ_LOGI("zq_ipc_init success");
    return 0;

err_pipelines:
    // Pipeline k has already undone itself, so only the ones before it are taken down: if pipeline
    // 1 fails, j runs over 0 alone. The labels fall through, and each one undoes one earlier step
    // of the init, in reverse order.
    for (int32_t j = k - 1; j >= 0; j--) {
        if (modules[j].m_enable) {
            zq_ipc_uninit_pipeline(&modules[j]);
        }
    }
    // The snapshot channel was made too; leaving it would refuse the next init.
    jpeg_venc_deinit(g_zq_ipc.jpeg_chn);
err_venc_common:
    zq_venc_common_deinit();
err_vot:
    if (vot) {
        zq_vot_deinit();
    }
    return -1;
}

int32_t zq_ipc_uninit(void)
{
    zq_modules_info_t *modules = g_zq_modules_info;
    // Threads still running would use what is destroyed below.
    stop_threads();
    for (int32_t k = 0; k < ZQ_MODULES_PIPELINE_MAX; k++) {
        if (modules[k].m_enable) {
            zq_ipc_uninit_pipeline(&modules[k]);
        }
    }
    jpeg_venc_deinit(g_zq_ipc.jpeg_chn);
    zq_venc_common_deinit();
    if (modules[0].m_vot_enable) {
        zq_vot_deinit();
    }
    // Comes after stop_threads, since the stream threads put packets into these rings.
    destroy_writers();
    print_debug_infos();
    return 0;
}

// Returns at the first stage that fails to start and leaves what already runs as it is, for the
// caller to stop. A thread that fails to start is logged but does not end the call.
int32_t zq_ipc_start(void)
{
    zq_modules_info_t *modules = g_zq_modules_info;
    for (int32_t k = 0; k < ZQ_MODULES_PIPELINE_MAX; k++) {
        zq_modules_info_t &info = modules[k];
        if (!info.m_enable) {
            continue;
        }
        int32_t ret = 0;
        // The VPS group starts before the sensor input that feeds it, so it is ready for the first
        // frame.
        if (info.m_vps_enable && (ret = zq_vps_start(vps_grp(info))) != 0) {
            ZQ_LOGE("zq_vps_start failed, %d", ret);
            return ZQ_IPC_ERR_VPS_START;
        }
        if (info.m_vin_enable && (ret = zq_vin_start(&info.m_vin_info)) != 0) {
            ZQ_LOGE("zq_vin_start failed, %d", ret);
            return ZQ_IPC_ERR_VIN_START;
        }
        if (info.m_venc_enable) {
            const int32_t n = venc_chn_count(info.m_venc_info);
            for (int32_t i = 0; i < n; i++) {
                ret = zq_venc_start(info.m_venc_info.m_chn_info[i].m_venc_chn_id);
                if (ret != 0) {
                    ZQ_LOGE("zq_venc_start failed, %d", ret);
                    return ZQ_IPC_ERR_VENC_START;
                }
            }
            // One thread drains every encoder channel of the pipeline, so it starts after the
            // whole loop above.
            start_thread(g_zq_ipc.venc_thread[k], zq_venc_get_stream_proc, &info.m_venc_info, "venc");
        }
        if (info.m_rgn_enable) {
            start_thread(g_zq_ipc.rgn_thread[k], zq_rgn_set_timestamp_thread, &info.m_rgn_info, "rgn");
        }
        if (info.m_dlu_enable) {
            const kr_venc_chn_attr_t &attr = info.m_venc_info.m_chn_info[0].m_VencChnAttr;
            // Results are scaled to the encoded picture, not to the 1920 x 1080 copy the network
            // sees. For a 3840 wide stream and a model 640 wide, the FCOS code multiplies x by
            // 3840 / 640 = 6. It is set before the engine starts so that the first job already has
            // it.
            zq_dlu_predict_set_ori_hw(info.m_dlu_handle, (int32_t)attr.u32PicWidth, (int32_t)attr.u32PicHeight);
            zq_dlu_predict_start(info.m_dlu_handle);
            ZQ_LOGI("zq_dlu_predict_start ok!\n");
            // Started after the engine, so that its runner is there when the first frame is fed.
            start_thread(g_zq_ipc.dlu_thread[k], send_yuv_to_dlu, &info, "dlu");
        }
    }
    if (modules[0].m_vot_enable) {
        start_thread(g_zq_ipc.vot_thread, send_yuv_to_vot, &modules[0], "vot");
    }
    print_debug_infos();
    return 0;
}

// Takes users of frames and packets down before the stages that supply them. A failing encoder
// stop returns at once and leaves the rest of that pipeline, and later ones, started.
int32_t zq_ipc_stop(void)
{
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
            // Must end before the channels stop, because it waits on their descriptors and reads
            // their packets.
            mThreadStop(&g_zq_ipc.venc_thread[k]);
            const int32_t n = venc_chn_count(info.m_venc_info);
            for (int32_t i = 0; i < n; i++) {
                int32_t ret = zq_venc_stop(info.m_venc_info.m_chn_info[i].m_venc_chn_id);
                if (ret != 0) {
                    ZQ_LOGE("zq_venc_stop failed, %d", ret);
                    return ZQ_IPC_ERR_VENC_STOP;
                }
            }
        }
        if (info.m_vin_enable) {
            // The sensor input stops before the VPS group, the reverse of zq_ipc_start, so no
            // frame arrives at a stopped group.
            zq_vin_stop(&info.m_vin_info);
        }
        if (info.m_vps_enable) {
            zq_vps_stop(vps_grp(info));
        }
    }
    return 0;
}

int32_t zq_ipc_param_set(camera_param_id id, const void *buffer, uint32_t length)
{
    switch (id) {
    case CAMERA_PARAM_BITRATE: {
        int32_t value = 0;
        if (read_u32(buffer, length, &value) != 0) {
            ZQ_LOGE("bit rate needs 4 bytes, got %u", length);
            return -1;
        }
        // Applies to encoder channel 0, which is the first pipeline's when there are two.
        zq_venc_set_bitrate(0, value);
        return 0;
    }
    case CAMERA_PARAM_SNAP_RAW:
    case CAMERA_PARAM_SNAP_YUV:
    case CAMERA_PARAM_SNAP_JPEG:
        return snap(id);
    // Setting an unknown id counts as success, whereas zq_ipc_param_get answers -1 for one.
    default:
        return 0;
    }
}

int32_t zq_ipc_param_get(camera_param_id id, void *buffer, uint32_t *length)
{
    switch (id) {
    case CAMERA_PARAM_CHIP_TYPE: {
        // Each name takes four bytes with its terminator, so the caller's buffer needs at least
        // four. Chip type 0 gives the first name and other values the second.
        static const char kChip[2][4] = {"ZQA", "ZQB"};
        if (!buffer || !length || *length < sizeof(kChip[0])) {
            return -1;
        }
        memcpy(buffer, kChip[zq_get_chip_type() != 0 ? 1 : 0], sizeof(kChip[0]));
        return 0;
    }
    case CAMERA_PARAM_VENC_CHN_INFO:
        return get_venc_chn_info(buffer, length);
    case CAMERA_PARAM_VENC_CHNS_STATUS:
        return get_venc_chns_status(buffer, length);
    default:
        // For an accepted id the caller gets 0 with its buffer left untouched.
        return accepted_get(id) ? 0 : -1;
    }
}

int32_t zq_venc_use_stream(uint32_t chn, const kr_venc_chn_attr_t *attr, const kr_venc_stream_t *packet)
{
    if (chn >= ZQ_IPC_STREAM_WRITER_MAX || !attr || !packet) {
        return -1;
    }
    // A reference to the array slot, so the ring created below is kept for the next packet.
    // Nothing locks the slot: all packets of one channel must come from one thread.
    shm_stream_t *&writer = g_zq_ipc.stream_writer[chn];
    const uint32_t frame_rate = (uint32_t)zq_venc_get_framerate(attr);
    if (!writer) {
        const char *type = zq_venc_get_stream_kind(attr->enType);
        char id[kRingNameSize];
        char name[kRingNameSize];
        snprintf(id, sizeof(id), "cam_id_%s_chn%d", type, (int)chn);
        snprintf(name, sizeof(name), "name_%s_chn%d", type, (int)chn);
        writer = shm_stream_create(id, name, kRingUsers, frame_rate, attr->u32BitStreamBufSize,
                                   SHM_STREAM_ROLE_WRITER, SHM_STREAM_TYPE_HEAP);
        // The slot stays null after a failure, so the next packet of this channel tries again.
        if (!writer) {
            return -1;
        }
    }
    shm_frame_info_t frame;
    memset(&frame, 0, sizeof(frame));
    frame.type = (uint32_t)attr->enType;
    // Marks a packet that can be decoded by itself. That holds for JPEG pictures, while H.264 and
    // H.265 have it cleared for non-key frames.
    frame.stream_flag = 1;
    if (attr->enType == KR_PT_H264 || attr->enType == KR_PT_H265) {
        frame.stream_flag = packet->frame_type == KR_VENC_FRAME_NON_KEY ? 0 : 1;
    }
    frame.stream_word = packet->index;
    frame.length = packet->size;
    frame.pts = packet->pts;
    frame.time = (uint32_t)time(nullptr);
    frame.frame_rate = frame_rate;
    frame.width = attr->u32PicWidth;
    frame.height = attr->u32PicHeight;
    shm_stream_put(writer, &frame, packet->data, packet->size);
    return 0;
}

void *zq_venc_get_stream_proc(void *descriptor)
{
    mThread_t *thread = static_cast<mThread_t *>(descriptor);
    mThreadSetName(thread, __func__);
    const zq_venc_info_t *venc = static_cast<const zq_venc_info_t *>(thread->user);
    // With no record or no channels the loops over n do nothing, and select below serves only as a
    // sleep until the stop.
    const int32_t n = venc ? venc->m_chn_num : 0;
    printf("[%s] Enabled venc total channles:%d\n", thread->name, (int)n);
    // Refuses a count that is too large instead of clamping it as venc_chn_count does, because the
    // arrays below have ZQ_VENC_CHN_INFO_MAX places.
    if (n > ZQ_IPC_VENC_CHN_LIMIT || n > ZQ_VENC_CHN_INFO_MAX) {
        printf("venc input chn count invaild\n");
        mThreadFinish(thread);
        return nullptr;
    }

    kr_venc_chn_attr_t attrs[ZQ_VENC_CHN_INFO_MAX];
    // Starts out all null so that the clean-up at the end can tell which files were opened.
    FILE *files[ZQ_VENC_CHN_INFO_MAX] = {};
    int32_t fds[ZQ_VENC_CHN_INFO_MAX];
    int32_t max_fd = -1;
    // When setup fails this turns false, the main loop is skipped and control reaches the
    // clean-up, which closes files already opened for earlier channels.
    bool ready = true;
    for (int32_t i = 0; i < n && ready; i++) {
        const zq_venc_chn_info_t &e = venc->m_chn_info[i];
        const uint32_t chn = e.m_venc_chn_id;
        memset(&attrs[i], 0, sizeof(attrs[i]));
        fds[i] = -1;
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
        ret = KR_VENC_GetFd(chn, &fds[i]);
        // FD_SET on a descriptor of FD_SETSIZE or more would write outside the fd_set, so such a
        // descriptor counts as a failure.
        if (ret != 0 || fds[i] < 0 || fds[i] >= FD_SETSIZE) {
            printf("KR_VENC_GetFd failed with %d!\n", ret);
            ready = false;
            break;
        }
        if (fds[i] > max_fd) {
            max_fd = fds[i];
        }
    }

    // The 3 s wait is cut into short waits so that a stop is seen within one.
    int32_t idle_ms = 0;
    while (ready && running(thread)) {
        // select overwrites the set with the ready descriptors and may change the timeout, so both
        // are built anew on each pass.
        fd_set read_fds;
        FD_ZERO(&read_fds);
        for (int32_t i = 0; i < n; i++) {
            FD_SET(fds[i], &read_fds);
        }
        struct timeval timeout = {0, kRunPollMs * 1000};
        int32_t ret = select(max_fd + 1, &read_fds, nullptr, nullptr, &timeout);
        if (ret < 0) {
            // An interrupted wait is simply repeated. Other errors would come back at once, so the
            // pause keeps the loop from spinning.
            if (errno != EINTR) {
                printf("select failed!\n");
                pause_while_running(thread, kRunPollMs);
            }
            continue;
        }
        if (ret == 0) {
            // Thirty empty waits of 100 ms in a row make up the 3000 ms before the message; a
            // packet on one of the channels starts the count again.
            idle_ms += kRunPollMs;
            if (idle_ms >= kStreamTimeoutMs) {
                printf("get venc stream time out, continue\n");
                idle_ms = 0;
            }
            continue;
        }
        idle_ms = 0;
        for (int32_t i = 0; i < n; i++) {
            if (!FD_ISSET(fds[i], &read_fds)) {
                continue;
            }
            const zq_venc_chn_info_t &e = venc->m_chn_info[i];
            kr_venc_stream_t packet;
            memset(&packet, 0, sizeof(packet));
            ret = KR_VENC_GetStream(e.m_venc_chn_id, &packet, 0);
            if (ret != 0) {
                printf("KR_VENC_GetStream failed with %d!\n", ret);
                // Leaves this round early. Ready channels not yet read stay ready, so the next
                // select reports them again.
                break;
            }
            bool saved = true;
            // A channel goes either to its file or to its ring, not to both.
            if (e.m_save_to_file == 1) {
                saved = zq_venc_save_stream(attrs[i].enType, files[i], &packet) == 0;
                if (!saved) {
                    printf("zq_venc_save_stream failed!\n");
                }
            } else {
                zq_venc_use_stream(e.m_venc_chn_id, &attrs[i], &packet);
            }
            // Done before the check of saved, so that a packet is given back even if writing it
            // failed. The packet's data must not be used after this point.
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

void *send_yuv_to_dlu(void *descriptor)
{
    mThread_t *thread = static_cast<mThread_t *>(descriptor);
    mThreadSetName(thread, __func__);
    zq_modules_info_t *info = static_cast<zq_modules_info_t *>(thread->user);
    const uint32_t grp = vps_grp(*info);
    while (running(thread)) {
        kr_image_buf_t frame;
        memset(&frame, 0, sizeof(frame));
        // The limited wait lets the loop look at the stop flag again after at most about 300 ms
        // without a frame.
        int32_t ret = KR_VPS_GetChnFrame(grp, kVpsDluChn, &frame, kFrameTimeoutMs);
        if (ret != 0) {
            printf("KR_VPS_GetChnFrame error %d!!!\n", ret);
            // A channel that does not exist fails at once: do not spin on it.
            pause_while_running(thread, kRunPollMs);
            continue;
        }
        // The frame goes back to VPS on the next line, so the engine must be done with the picture
        // when this call returns. The result is not looked at: a frame that is not taken is
        // dropped and the loop goes on.
        zq_dlu_input_feed(info->m_dlu_handle, &frame.addr);
        KR_VPS_ReleaseChnFrame(grp, kVpsDluChn, &frame);
    }
    mThreadFinish(thread);
    return nullptr;
}

void *send_yuv_to_vot(void *descriptor)
{
    mThread_t *thread = static_cast<mThread_t *>(descriptor);
    mThreadSetName(thread, __func__);
    zq_modules_info_t *info = static_cast<zq_modules_info_t *>(thread->user);
    const uint32_t grp = vps_grp(*info);
    // Set before the first frame is fetched. A failure is only logged, and the thread still shows
    // the frames.
    if (g_zq_config.disp_dev == 1) {
        int32_t ret = KR_VPS_SetChnRotate(grp, kVpsVotChn, 1);
        if (ret != 0) {
            ZQ_LOGE("KR_VPS_SetChnRotate failed, %d", ret);
        }
    }
    const uint32_t width = info->m_vot_info.m_layer_attr.width;
    const uint32_t height = info->m_vot_info.m_layer_attr.height;
    while (running(thread)) {
        kr_image_buf_t frame;
        memset(&frame, 0, sizeof(frame));
        int32_t ret = KR_VPS_GetChnFrame(grp, kVpsVotChn, &frame, kFrameTimeoutMs);
        if (ret != 0) {
            printf("KR_VPS_GetChnFrame error %d!!!\n", ret);
            pause_while_running(thread, kRunPollMs);
            continue;
        }
        kr_vot_frame_t out;
        memset(&out, 0, sizeof(out));
        out.y_addr = frame.addr.vir_addr[0];
        out.uv_addr = frame.addr.vir_addr[1];
        // NV12 has one byte of Y per pixel and half a byte of UV: 1920 * 1080 * 3 / 2 = 3110400
        // bytes. Multiplying before dividing keeps the half from being lost.
        out.size = width * height * 3 / 2;
        zq_vot_sendframe(&out);
        // Released only after zq_vot_sendframe, because out holds addresses inside this frame.
        KR_VPS_ReleaseChnFrame(grp, kVpsVotChn, &frame);
    }
    mThreadFinish(thread);
    return nullptr;
}

}  // extern "C"
