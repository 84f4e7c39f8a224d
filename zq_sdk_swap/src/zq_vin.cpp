#include "zq_vin.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

#include "kr_sensor.h"
#include "kr_sys.h"
#include "kr_venc.h"
#include "log_ctrl.h"
#include "zq_vps.h"

namespace {

// ---- message macro ----------------------------------------------------------

void syslog_sink(int prio, const char *, const char *text) {
    // Priorities from INFO up to just below ERROR become LOG_INFO, and everything below INFO
    // becomes LOG_DEBUG. The ERROR test has to come first because an error priority would also
    // pass the INFO test.
    int level = LOG_DEBUG;
    if (prio >= ZQ_ANDROID_LOG_ERROR)
        level = LOG_ERR;
    else if (prio >= ZQ_ANDROID_LOG_INFO)
        level = LOG_INFO;
    // The message goes in as an argument and not as the format, so a percent sign in the text is
    // printed as it stands.
    syslog(LOG_USER | level, "%s", text);
}

// Atomic so that one thread can swap the sink while others are logging. It never holds null, since
// zq_msg_set_syslog_sink turns null into the default; __android_log_print therefore calls it
// without a test.
std::atomic<zq_syslog_sink_t> g_syslog_sink{syslog_sink};

// Ties a message severity to its stdout label and to the Android priority used on the syslog path.
struct Severity {
    int32_t severity;
    const char *label;
    int android_prio;
};
// zq_msg_print drops a message whose severity has no row here, so a new severity needs an entry
// before it shows up anywhere.
constexpr Severity kSeverities[] = {
    {ZQ_MSG_ERROR, "[ERROR]", ZQ_ANDROID_LOG_ERROR},
    {ZQ_MSG_INFO, "[INFO]", ZQ_ANDROID_LOG_INFO},
    {ZQ_MSG_DEBUG, "[DEBUG]", ZQ_ANDROID_LOG_DEBUG},
};

// ---- presets ----------------------------------------------------------------

struct PresetTables {
    // The pointers refer to constant tables, some of them shared by several presets; apply_preset
    // copies what they point at.
    const kr_sensor_info_t *sensor;
    const kr_mipi_attr_t *mipi;
    const kr_vin_dev_attr_t *dev;
    const kr_vin_pipe_attr_t *pipe;
    const kr_vin_dis_attr_t *dis;
    const kr_vin_ldc_attr_t *ldc;
    uint32_t vin_vps_mode;
};

// Copies every table by value, so the caller may adjust its record afterwards without touching the
// constants. Device and pipe are reset to 0, which means other numbers must be set after this
// call, not before it.
int32_t apply_preset(zq_vin_info_t *v, const PresetTables &t) {
    if (!v) return -1;
    v->sensor_info = *t.sensor;
    v->mipi_attr = *t.mipi;
    v->dev_attr = *t.dev;
    v->pipe_attr = *t.pipe;
    v->dis_attr = *t.dis;
    v->ldc_attr = *t.ldc;
    v->dev_id = 0;
    v->pipe_id = 0;
    // dev_attr_ex itself is left as it was; clearing the flag makes zq_vin_init skip it. A caller
    // that needs it fills it in and sets the flag to 1 after applying the preset.
    v->dev_attr_ex_enable = 0;
    v->vin_vps_mode = t.vin_vps_mode;
    return 0;
}

// The IPC camera (solution 0) offers every named sensor, the USB camera
// (solution 1) all but the IMX415 BV module; the video box has none.
constexpr uint32_t kIpc = 1u << 0, kUsb = 1u << 1;
constexpr zq_vin_preset_t kPresets[] = {
    {"IMX415", imx415_linear_vin_param_init, kIpc | kUsb},
    {"IMX415_BV", imx415_bv_vin_param_init, kIpc},
    {"OS8A10", os8a10_linear_vin_param_init, kIpc | kUsb},
    {"OS8A10_2K", os8a10_2k_linear_vin_param_init, kIpc | kUsb},
    {nullptr, os8a10_dol2_vin_param_init, 0},
    {"GC4663", gc4663_linear_vin_param_init, kIpc | kUsb},
    {"F37", f37_linear_vin_param_init, kIpc | kUsb},
    {nullptr, f37_dol2_vin_param_init, 0},
    {"OV8856", ov8856_linear_vin_param_init, kIpc | kUsb},
    {"SC031GS", sc031gs_linear_vin_param_init, kIpc | kUsb},
};

// Has static storage, so the address given to the SDK at registration stays valid for the life of
// the program.
const kr_vin_dis_callback_t kDisCallback = {dis_crop_set};

// The host number comes from the sensor record, not from mipi_attr, so attribute setup, binding,
// start, stop and clearing all address the same host as long as that field is left alone.
uint32_t host_of(const zq_vin_info_t *v) { return v->sensor_info.mipi_host_index; }

// ---- dumps ------------------------------------------------------------------

int32_t now_ms32() {
    // The sum is formed in 64 bits and then cut to 32, because milliseconds since 1970 no longer
    // fit an int32_t. The result can be negative and repeats after 2^32 ms, about 49.7 days, so it
    // suits a file name but not a time comparison.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int32_t>(static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
}

// path_out may be null when the caller does not want the name; otherwise it must have room for
// ZQ_VIN_DUMP_PATH_MAX bytes.
void set_path_out(char *path_out, const char *name) {
    if (path_out) snprintf(path_out, ZQ_VIN_DUMP_PATH_MAX, "%s", name);
}

// Bytes of one raw plane that lie inside the buffer the SDK handed out.
uint32_t raw_plane_bytes(const kr_image_buf_t &b, int32_t plane) {
    // The nominal size is stride times height, lowered to the reported plane size when that is
    // smaller. With stride 4800 and height 2160 it is 10368000; a reported size of 10000000 gives
    // 10000000, while a reported size of 0 counts as unknown and leaves 10368000.
    uint32_t want = uint32_t(b.addr.stride) * b.addr.height;
    if (b.size[plane] && b.size[plane] < want) want = b.size[plane];
    return want;
}

// The result is used directly as a printf format, so every string must take the same four integers
// in the same order: pipe, frame id, plane count, size. Null marks a plane count outside 1 to 3.
const char *raw_kind(int32_t planes) {
    switch (planes) {
    case 1: return "pipe(%d)dump normal raw frame id(%d),plane(%d)size(%d)\n";
    case 2: return "pipe(%d)dump dol2 raw frame id(%d),plane(%d)size(%d)\n";
    case 3: return "pipe(%d)dump dol3 raw frame id(%d),plane(%d)size(%d)\n";
    default: return nullptr;
    }
}

// Writes the planes of a fetched raw frame; the name of the last file goes to
// path_out. -1 when nothing could be written.
int32_t write_raw_frame(uint32_t pipe_id, const kr_image_buf_t &b, char *path_out) {
    // Used only for the log line; the number of bytes written is worked out per plane by
    // raw_plane_bytes.
    const uint32_t size = uint32_t(b.addr.stride) * b.addr.height;
    const char *kind = raw_kind(b.plane_count);
    // This check also bounds the plane loop below to three rounds, and it applies to YUV frames as
    // well as raw ones.
    if (!kind) {
        printf("pipe(%d)raw buf planeCount wrong !!!\n", pipe_id);
        return -1;
    }
    printf(kind, pipe_id, b.frame_id, b.plane_count, size);
    struct timeval start, end;
    gettimeofday(&start, nullptr);
    char name[ZQ_VIN_DUMP_PATH_MAX];
    // Stays -1 until a file has been written. For raw frames one successful plane is enough to
    // return 0, and a format that is neither RAW nor YUV falls through both branches and returns
    // -1 with path_out untouched.
    int32_t ret = -1;
    if (b.img_format == KR_IMG_FORMAT_RAW) {
        for (int32_t i = 0; i < b.plane_count; ++i) {
            // A plane without a mapped address is skipped and the remaining planes are still
            // tried.
            if (!b.addr.vir_addr[i]) continue;
            // Plane 0 of frame 7 from pipe 0 at 3840x2160 becomes
            // /tmp/pipe0_plane0_3840x2160_frame_007.raw. The plane number keeps the exposures of
            // one frame in separate files.
            snprintf(name, sizeof(name), "/tmp/pipe%d_plane%d_%ux%u_frame_%03d.raw", pipe_id, i, b.addr.width,
                     b.addr.height, b.frame_id);
            if (zq_dumpToFile(name, b.addr.vir_addr[i], raw_plane_bytes(b, i)) == 0) {
                set_path_out(path_out, name);
                ret = 0;
            }
        }
        gettimeofday(&end, nullptr);
        printf("dumpToFile raw cost time %d ms\n", time_cost_ms(&start, &end));
    } else if (b.img_format == KR_IMG_FORMAT_YUV) {
        snprintf(name, sizeof(name), "/tmp/pipe%d_%ux%u_frame_%03d.yuv", pipe_id, b.addr.width, b.addr.height,
                 b.frame_id);
        if (zq_dump_vio_buf_to_nv12(name, &b) == 0) {
            set_path_out(path_out, name);
            ret = 0;
        }
        gettimeofday(&end, nullptr);
        printf("dumpToFile yuv cost time %d ms\n", time_cost_ms(&start, &end));
    }
    return ret;
}

// Holds a VIN channel frame and releases it on every path.
struct ChnFrame {
    uint32_t pipe;
    kr_image_buf_t buf = {};
    // Set to true only after KR_VIN_GetChnFrame has succeeded; while it is false the destructor
    // releases nothing. The object must not be copied once held, since both copies would release
    // the same frame.
    bool held = false;
    explicit ChnFrame(uint32_t p) : pipe(p) {}
    ~ChnFrame() {
        if (held && KR_VIN_ReleaseChnFrame(pipe, 0, &buf) < 0) printf("KR_VIN_ReleaseChnFrame error!!!\n");
    }
};

}  // namespace

extern "C" {

// ---- message macro ----------------------------------------------------------

int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
    // Longer messages are cut to 1023 characters. The return value is that of vsnprintf, the
    // length the full text would have had, so it can exceed what the sink received.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The sink is loaded once, so a swap at the same moment affects later messages and this one
    // still goes to a complete, valid function pointer.
    zq_syslog_sink_t sink = g_syslog_sink.load();
    sink(prio, tag ? tag : "", text);
    return n;
}

// Returns the previous sink so that a caller can put it back later. Passing null restores the
// built-in syslog sink.
zq_syslog_sink_t zq_msg_set_syslog_sink(zq_syslog_sink_t sink) {
    return g_syslog_sink.exchange(sink ? sink : syslog_sink);
}

// The environment is read on every call, so a level changed inside the process takes effect with
// the next message. Levels 1 to 4 select syslog and 11 to 14 select stdout, where the level minus
// 10 is the highest severity number shown.
void zq_msg_print(int32_t severity, const char *file, int32_t line, const char *format, ...) {
    const Severity *sev = nullptr;
    for (const Severity &s : kSeverities)
        if (s.severity == severity) sev = &s;
    if (!sev || !format) return;

    const char *env = getenv("LOG");
    // LOGLEVEL counts only when LOG is not set at all; a LOG value that is not a number reads as 0
    // and still hides it.
    if (!env) env = getenv("LOGLEVEL");
    const long level = env ? strtol(env, nullptr, 10) : 0;
    // With level 13 a message of severity 3 passes here (10 + 3 <= 13) but not the syslog test, as
    // 13 is above 4. With level 3 the same message goes to syslog only.
    bool to_stdout = env && 10 + severity <= level && level <= 14;
    const bool to_syslog = env && severity <= level && level <= 4;
    const bool level_known = env && ((level >= 1 && level <= 4) || (level >= 11 && level <= 14));
    // Errors must not get lost for want of a setting: with no level, or one outside both ranges
    // such as 7, they go to stdout.
    if (severity == ZQ_MSG_ERROR && !level_known) to_stdout = true;
    if (!to_stdout && !to_syslog) return;

    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (to_stdout) {
        // Callers may end a message with a newline or not; exactly one is added when it is
        // missing. This also closes a line whose own newline was cut off by the buffer limit.
        const size_t len = strlen(text);
        const bool has_newline = len && text[len - 1] == '\n';
        printf("%s[\"LOG\"][%s:%d] %s%s", sev->label, file ? file : "", line, text, has_newline ? "" : "\n");
    }
    // The text is already formatted, so it is passed through "%s" to keep it from being expanded a
    // second time.
    if (to_syslog) __android_log_print(sev->android_prio, "LOG", "%s", text);
}

// ---- presets ----------------------------------------------------------------

int32_t imx415_linear_vin_param_init(zq_vin_info_t *vin_info) {
    static const PresetTables t = {&SENSOR_4LANE_IMX415_30FPS_10BIT_LINEAR_INFO,
                                   &MIPI_4LANE_SENSOR_IMX415_30FPS_10BIT_LINEAR_ATTR,
                                   &DEV_ATTR_IMX415_LINEAR_BASE,
                                   &PIPE_ATTR_IMX415_LINEAR_BASE,
                                   &DIS_ATTR_IMX415_BASE,
                                   &LDC_ATTR_IMX415_BASE,
                                   6};
    return apply_preset(vin_info, t);
}

// Uses the same DIS and LDC tables as the linear IMX415 preset, so a change to those affects both.
int32_t imx415_bv_vin_param_init(zq_vin_info_t *vin_info) {
    static const PresetTables t = {&SENSOR_4LANE_IMX415_30FPS_10BIT_BV_INFO,
                                   &MIPI_4LANE_SENSOR_IMX415_30FPS_10BIT_BV_ATTR,
                                   &DEV_ATTR_IMX415_BV_BASE,
                                   &PIPE_ATTR_IMX415_BV_BASE,
                                   &DIS_ATTR_IMX415_BASE,
                                   &LDC_ATTR_IMX415_BASE,
                                   6};
    return apply_preset(vin_info, t);
}

int32_t os8a10_linear_vin_param_init(zq_vin_info_t *vin_info) {
    static const PresetTables t = {&SENSOR_OS8A10_30FPS_10BIT_LINEAR_INFO,
                                   &MIPI_SENSOR_OS8A10_30FPS_10BIT_LINEAR_ATTR,
                                   &DEV_ATTR_OS8A10_LINEAR_BASE,
                                   &PIPE_ATTR_OS8A10_LINEAR_BASE,
                                   &DIS_ATTR_OS8A10_BASE,
                                   &LDC_ATTR_OS8A10_BASE,
                                   6};
    return apply_preset(vin_info, t);
}

// Has its own set of tables throughout, including DIS and LDC, so it can be tuned without
// affecting the other OS8A10 presets.
int32_t os8a10_2k_linear_vin_param_init(zq_vin_info_t *vin_info) {
    static const PresetTables t = {&SENSOR_OS8A10_2K_25FPS_10BIT_LINEAR_INFO,
                                   &MIPI_SENSOR_OS8A10_2K_25FPS_10BIT_LINEAR_ATTR,
                                   &DEV_ATTR_OS8A10_2K_LINEAR_BASE,
                                   &PIPE_ATTR_OS8A10_2K_LINEAR_BASE,
                                   &DIS_ATTR_OS8A10_2K_BASE,
                                   &LDC_ATTR_OS8A10_2K_BASE,
                                   6};
    return apply_preset(vin_info, t);
}

// Shares the DIS and LDC tables with os8a10_linear_vin_param_init but selects vin_vps_mode 3 where
// that one selects 6.
int32_t os8a10_dol2_vin_param_init(zq_vin_info_t *vin_info) {
    static const PresetTables t = {&SENSOR_OS8A10_30FPS_10BIT_DOL2_INFO,
                                   &MIPI_SENSOR_OS8A10_30FPS_10BIT_DOL2_ATTR,
                                   &DEV_ATTR_OS8A10_DOL2_BASE,
                                   &PIPE_ATTR_OS8A10_DOL2_BASE,
                                   &DIS_ATTR_OS8A10_BASE,
                                   &LDC_ATTR_OS8A10_BASE,
                                   3};
    return apply_preset(vin_info, t);
}

int32_t gc4663_linear_vin_param_init(zq_vin_info_t *vin_info) {
    static const PresetTables t = {&SENSOR_2LANE_GC4663_30FPS_10BIT_LINEAR_INFO,
                                   &MIPI_2LANE_SENSOR_GC4663_30FPS_10BIT_LINEAR_ATTR,
                                   &DEV_ATTR_GC4663_LINEAR_BASE,
                                   &PIPE_ATTR_GC4663_LINEAR_BASE,
                                   &DIS_ATTR_GC4663_LINEAR_BASE,
                                   &LDC_ATTR_GC4663_LINEAR_BASE,
                                   0};
    return apply_preset(vin_info, t);
}

int32_t f37_linear_vin_param_init(zq_vin_info_t *vin_info) {
    static const PresetTables t = {&SENSOR_1LANE_F37_30FPS_10BIT_LINEAR_INFO,
                                   &MIPI_1LANE_SENSOR_F37_30FPS_10BIT_LINEAR_ATTR,
                                   &DEV_ATTR_F37_LINEAR_BASE,
                                   &PIPE_ATTR_F37_LINEAR_BASE,
                                   &DIS_ATTR_F37_LINEAR_BASE,
                                   &LDC_ATTR_F37_LINEAR_BASE,
                                   3};
    return apply_preset(vin_info, t);
}

// Unlike the OS8A10 pair, this preset and the linear F37 one share no table; only the vin_vps_mode
// of 3 is the same.
int32_t f37_dol2_vin_param_init(zq_vin_info_t *vin_info) {
    static const PresetTables t = {&SENSOR_1LANE_F37_30FPS_10BIT_DOL2_INFO,
                                   &MIPI_1LANE_SENSOR_F37_30FPS_10BIT_DOL2_ATTR,
                                   &DEV_ATTR_F37_DOL2_BASE,
                                   &PIPE_ATTR_F37_DOL2_BASE,
                                   &DIS_ATTR_F37_DOL2_BASE,
                                   &LDC_ATTR_F37_DOL2_BASE,
                                   3};
    return apply_preset(vin_info, t);
}

int32_t ov8856_linear_vin_param_init(zq_vin_info_t *vin_info) {
    static const PresetTables t = {&SENSOR_2LANE_OV8856_10BIT_LINEAR_INFO,
                                   &MIPI_2LANE_OV8856_10BIT_LINEAR_ATTR,
                                   &DEV_ATTR_2LANE_OV8856_10BIT_LINEAR_BASE,
                                   &PIPE_ATTR_2LANE_OV8856_10BIT_LINEAR_BASE,
                                   &DIS_ATTR_OV8856_BASE,
                                   &LDC_ATTR_OV8856_BASE,
                                   0};
    return apply_preset(vin_info, t);
}

int32_t sc031gs_linear_vin_param_init(zq_vin_info_t *vin_info) {
    static const PresetTables t = {&SENSOR_2LANE_SC031GS_10BIT_LINEAR_INFO,
                                   &MIPI_2LANE_SC031GS_10BIT_LINEAR_ATTR,
                                   &DEV_ATTR_2LANE_SC031GS_10BIT_LINEAR_BASE,
                                   &PIPE_ATTR_2LANE_SC031GS_10BIT_LINEAR_BASE,
                                   &DIS_ATTR_SC031GS_BASE,
                                   &LDC_ATTR_SC031GS_BASE,
                                   0};
    return apply_preset(vin_info, t);
}

const zq_vin_preset_t *zq_vin_presets(int32_t *count) {
    // The count covers the nameless entries too, so a caller that walks the array must test name
    // for null before using it.
    if (count) *count = int32_t(sizeof(kPresets) / sizeof(kPresets[0]));
    return kPresets;
}

// The match is exact and case-sensitive: "OS8A10" does not select "OS8A10_2K", and "os8a10" finds
// nothing. The result points into the constant table and must not be freed.
const zq_vin_preset_t *zq_vin_preset_find(const char *name) {
    if (!name) return nullptr;
    for (const zq_vin_preset_t &p : kPresets)
        if (p.name && strcmp(p.name, name) == 0) return &p;
    return nullptr;
}

const zq_vin_preset_t *zq_vin_preset_find_for(const char *name, uint32_t solution_id) {
    const zq_vin_preset_t *p = zq_vin_preset_find(name);
    return p && solution_id < 32 && (p->solutions & (1u << solution_id)) ? p : nullptr;
}

// ---- bring-up ---------------------------------------------------------------

int32_t zq_sensor_init(uint32_t dev_id, zq_vin_info_t *vin_info) {
    if (!vin_info) return -1;
    kr_sensor_info_t *s = &vin_info->sensor_info;
    // The serdes and MIPI bindings are made on the record before KR_MIPI_InitSensor receives it.
    // Their results are not checked; only the init call decides the return value.
    KR_MIPI_SensorBindSerdes(s, s->serdes_index, s->serdes_port);
    KR_MIPI_SensorBindMipi(s, s->mipi_host_index);
    print_sensor_info(s);
    int32_t ret = KR_MIPI_InitSensor(dev_id, s);
    if (ret < 0) {
        ZQ_MSG_E("kr mipi init sensor error!\n");
        return ret;
    }
    ZQ_MSG_I("kr sensor init success...\n");
    return ret;
}

int32_t zq_mipi_init(zq_vin_info_t *vin_info) {
    if (!vin_info) return -1;
    int32_t ret = KR_MIPI_SetMipiAttr(host_of(vin_info), &vin_info->mipi_attr);
    if (ret < 0) {
        ZQ_MSG_E("kr mipi set mipi attr error!\n");
        return ret;
    }
    printf("kr mipi init success...\n");
    return ret;
}

// Goes from the sensor through the MIPI host to the device and pipe, and ends by binding the two.
// The record must be filled first, usually by a preset. Success is any value not below 0, so
// callers should test for a negative result and not for non-zero.
int32_t zq_vin_init(zq_vin_info_t *vin_info) {
    if (!vin_info) return -1;
    const uint32_t d = vin_info->dev_id;
    const uint32_t p = vin_info->pipe_id;
    const kr_mipi_host_cfg_t &cfg = vin_info->mipi_attr.mipi_host_cfg;
    int32_t ret;

    // Overwrites whatever dev_port the caller or preset supplied, and must happen before
    // zq_sensor_init passes the record to the SDK.
    vin_info->sensor_info.dev_port = p;
    if (zq_sensor_init(d, vin_info) < 0) {
        ZQ_MSG_E("zq_sensor_init error!\n");
        return -1;
    }
    ZQ_LOGI("zq_sensor_init ok!\n");

    if (zq_mipi_init(vin_info) < 0) {
        ZQ_MSG_E("zq_mipi_init error!\n");
        if (KR_MIPI_DeinitSensor(d) < 0) printf("KR_MIPI_DeinitSensor error!\n");
    }

    ret = KR_SYS_SetVINVPSMode(p, vin_info->vin_vps_mode);
    if (ret < 0) {
        ZQ_MSG_E("KR_SYS_SetVINVPSMode%d error!\n", vin_info->vin_vps_mode);
        return ret;
    }
    ret = KR_VIN_CreatePipe(p, &vin_info->pipe_attr);
    if (ret < 0) {
        ZQ_MSG_E("KR_VIN_CreatePipe error!\n");
        return ret;
    }
    ret = KR_VIN_SetMipiBindDev(d, host_of(vin_info));
    if (ret < 0) {
        ZQ_MSG_E("KR_VIN_SetMipiBindDev error!\n");
        return ret;
    }
    printf("vin_info->mipi_attr.mipi_host_cfg.channel_num: %d\n", cfg.channel_num);
    ret = KR_VIN_SetDevVCNumber(d, cfg.channel_sel[0]);
    if (ret < 0) {
        ZQ_MSG_E("KR_VIN_SetDevVCNumber error!\n");
        return ret;
    }
    // The first virtual channel is set above and further exposures are added to it. A channel_num
    // of 1 adds nothing, 2 adds channel_sel[1], and 3 adds channel_sel[1] and channel_sel[2]; the
    // printed text says dol2 in both of the latter cases.
    if (cfg.channel_num > 1) {
        printf("enable dol2\n");
        ret = KR_VIN_AddDevVCNumber(d, cfg.channel_sel[1]);
        // The third channel is tried only if the second was accepted, so the error from the second
        // is not overwritten.
        if (ret >= 0 && cfg.channel_num > 2) ret = KR_VIN_AddDevVCNumber(d, cfg.channel_sel[2]);
        if (ret < 0) {
            ZQ_MSG_E("KR_VIN_AddDevVCNumber error!\n");
            return ret;
        }
    }
    ZQ_LOGI("start KR_VIN_SetDevAttr \n");
    ret = KR_VIN_SetDevAttr(d, &vin_info->dev_attr);
    if (ret < 0) {
        ZQ_MSG_E("KR_VIN_SetDevAttr error!\n");
        return ret;
    }
    // Only the exact value 1 enables the extended attributes; any other non-zero value is treated
    // as off.
    if (vin_info->dev_attr_ex_enable == 1) {
        ret = KR_VIN_SetDevAttrEx(d, &vin_info->dev_attr_ex);
        if (ret < 0) {
            ZQ_MSG_E("KR_VIN_SetDevAttrEx error!\n");
            return ret;
        }
    }
    ZQ_LOGI("KR_VIN_SetDevAttr ok!\n");

    // From here on a failure takes the device down again (and, at the last
    // step, the pipe too).
    bool destroy_pipe = false;
    ret = KR_VIN_SetPipeAttr(p, &vin_info->pipe_attr);
    if (ret < 0) {
        ZQ_MSG_E("KR_VIN_SetPipeAttr error!\n");
        // C++ does not let a goto jump over an initialised local in the same scope, so a new
        // variable with an initialiser has to be declared above this point or inside its own
        // block.
        goto undo;
    }
    ZQ_LOGI("KR_VIN_SetPipeAttr ok!\n");
    ret = KR_VIN_SetChnDISAttr(p, 1, &vin_info->dis_attr);
    if (ret < 0) {
        ZQ_MSG_E("KR_VIN_SetChnDISAttr error!\n");
        goto undo;
    }
    // The callback is registered only when the DIS attributes ask for it, after those attributes
    // have been accepted.
    if (vin_info->dis_attr.dis_flags & KR_VIN_DIS_CALLBACK) KR_VIN_RegisterDisCallback(p, &kDisCallback);
    ret = KR_VIN_SetChnLDCAttr(p, 1, &vin_info->ldc_attr);
    if (ret < 0) {
        ZQ_MSG_E("KR_VIN_SetChnLDCAttr error!\n");
        goto undo;
    }
    ZQ_LOGI("KR_VIN_SetChnLDCAttr ok!\n");
    ret = KR_VIN_SetChnAttr(p, 1);
    if (ret < 0) {
        ZQ_MSG_E("KR_VIN_SetChnAttr error!\n");
        goto undo;
    }
    ZQ_LOGI("KR_VIN_SetChnAttr ok!\n");
    ret = KR_VIN_SetDevBindPipe(d, p);
    if (ret < 0) {
        ZQ_MSG_E("KR_VIN_SetDevBindPipe error!\n");
        destroy_pipe = true;
        goto undo;
    }
    ZQ_LOGI("KR_VIN_SetDevBindPipe ok!\n");
    printf("zq_vin_init ok\n");
    return ret;

undo:
    // The results of the teardown calls are dropped so that ret still carries the error of the
    // step that failed.
    if (destroy_pipe) KR_VIN_DestroyPipe(p);
    KR_VIN_DestroyDev(d);
    ZQ_MSG_E("iot_vin_init failed\n");
    return ret;
}

// Enables the receiving side first, channel, then pipe, then device, and the sensor and MIPI host
// last, so that everything downstream is running before data arrives. It requires a successful
// zq_vin_init.
int32_t zq_vin_start(zq_vin_info_t *vin_info) {
    if (!vin_info) return -1;
    int32_t ret = KR_VIN_EnableChn(vin_info->pipe_id, 1);
    if (ret < 0) {
        printf("KR_VIN_EnableChn error!\n");
        return ret;
    }
    ret = KR_VIN_StartPipe(vin_info->pipe_id);
    if (ret < 0) {
        printf("KR_VIN_StartPipe error!\n");
        return ret;
    }
    ret = KR_VIN_EnableDev(vin_info->dev_id);
    if (ret < 0) {
        printf("KR_VIN_EnableDev error!\n");
        return ret;
    }
    // In this mode there is no sensor or MIPI link to start, so the device result is the final
    // one. zq_vin_stop tests the same field, so it must not change between start and stop.
    if (vin_info->vin_vps_mode == ZQ_VIN_VPS_MODE_NO_MIPI) return ret;
    ret = KR_MIPI_ResetSensor(vin_info->dev_id);
    if (ret < 0) {
        printf("KR_MIPI_ResetSensor error!\n");
        printf("zq_sensor_start error!\n");
        return ret;
    }
    ret = KR_MIPI_ResetMipi(host_of(vin_info));
    if (ret < 0) {
        printf("KR_MIPI_ResetMipi error, ret= %d\n", ret);
        printf("zq_sensor_start error!\n");
        return ret;
    }
    return ret;
}

// Silences the sensor and MIPI host before disabling device, pipe and channel. A failing step does
// not end the sequence: the rest is still shut down and the result is 0 for any non-null record.
int32_t zq_vin_stop(zq_vin_info_t *vin_info) {
    if (!vin_info) return -1;
    if (vin_info->vin_vps_mode != ZQ_VIN_VPS_MODE_NO_MIPI) {
        // In this SDK's naming the Unreset calls belong to stopping and the Reset calls to
        // starting, as the pairing with zq_vin_start shows.
        if (KR_MIPI_UnresetSensor(vin_info->dev_id) < 0) printf("KR_MIPI_UnresetSensor error!\n");
        printf("zq_mipi_stop======\n");
        if (KR_MIPI_UnresetMipi(host_of(vin_info)) < 0) printf("KR_MIPI_UnresetMipi error!\n");
    }
    KR_VIN_DisableDev(vin_info->dev_id);
    KR_VIN_StopPipe(vin_info->pipe_id);
    KR_VIN_DisableChn(vin_info->pipe_id, 1);
    ZQ_LOGI("ok!\n");
    return 0;
}

// Meant to follow zq_vin_stop. Like it, this carries on past failures and returns 0. The MIPI host
// is cleared and the sensor released whatever the vin_vps_mode is.
int32_t zq_vin_deinit(zq_vin_info_t *vin_info) {
    if (!vin_info) return -1;
    KR_VIN_DestroyDev(vin_info->dev_id);
    KR_VIN_DestroyChn(vin_info->pipe_id, 1);
    KR_VIN_DestroyPipe(vin_info->pipe_id);
    printf("zq_sensor_deinit end==mipiIdx %d====\n", host_of(vin_info));
    if (KR_MIPI_Clear(host_of(vin_info)) < 0)
        printf("KR_MIPI_Clear error!\n");
    else
        printf("zq_mipi_deinit end======\n");
    if (KR_MIPI_DeinitSensor(vin_info->dev_id) < 0) printf("KR_MIPI_DeinitSensor error!\n");
    ZQ_LOGI("ok!");
    return 0;
}

// ---- frames -----------------------------------------------------------------

int32_t zq_vin_get_ouput(uint32_t pipe_id, kr_image_buf_t *buffer) {
    // After a successful call the caller holds the frame and must give it back through
    // zq_vin_output_release with the same pipe and buffer.
    return KR_VIN_GetChnFrame(pipe_id, 0, buffer, 2000);
}

int32_t zq_vin_output_release(uint32_t pipe_id, kr_image_buf_t *buffer) {
    printf("relase\n");
    int32_t ret = KR_VIN_ReleaseChnFrame(pipe_id, 0, buffer);
    if (ret < 0) printf("KR_VIN_ReleaseChnFrame error!!!\n");
    return ret;
}

int32_t zq_vin_feedback(uint32_t pipe_id, kr_image_buf_t *buffer) { return KR_VIN_SendPipeRaw(pipe_id, buffer, 1000); }

// Fetches the frame on the device side, before the pipe has processed it, and leaves the writing
// to write_raw_frame. Returns 0 once a file has been written and -1 otherwise.
int32_t zq_vin_sif_raw_dump(uint32_t pipe_id, char *path_out) {
    kr_image_buf_t buffer = {};
    if (KR_VIN_GetDevFrame(pipe_id, 0, &buffer, 2000) < 0) {
        printf("KR_VIN_GetDevFrame error!!!\n");
        return -1;
    }
    zq_vio_buf_info_print(&buffer);
    const uint32_t stride = buffer.addr.stride, width = buffer.addr.width, height = buffer.addr.height;
    const int32_t size = int32_t(stride * height);
    printf("stride_size(%u) w x h%u x %u  size %d\n", stride, width, height, size);
    // An empty frame is not written but still reaches the release below. A failed release is only
    // printed and does not change the result.
    int32_t ret = size == 0 ? -1 : write_raw_frame(pipe_id, buffer, path_out);
    if (KR_VIN_ReleaseDevFrame(pipe_id, 0, &buffer) < 0) printf("KR_VIN_ReleaseDevFrame error!!!\n");
    return ret;
}

int32_t zq_vin_isp_yuv_dump(uint32_t pipe_id, char *path_out) {
    // Taken before the wait for the frame, so it marks the time of the request and not of the
    // capture.
    const int32_t stamp = now_ms32();
    ChnFrame frame(pipe_id);
    if (KR_VIN_GetChnFrame(pipe_id, 0, &frame.buf, 2000) < 0) {
        printf("KR_VIN_GetPipeFrame error!!!\n");
        return -1;
    }
    // From here on every return releases the frame through the destructor, so none of the exits
    // below needs its own release call.
    frame.held = true;
    const kr_image_addr_t &a = frame.buf.addr;
    zq_vio_buf_info_print(&frame.buf);
    // The printed size is that of a 4:2:0 picture, one and a half bytes per pixel of stride: 1920
    // x 1080 gives 3110400.
    printf("yuv stride_size(%u) w x h%u x %u, size %d\n", a.stride, a.width, a.height,
           int32_t(uint32_t(a.stride) * a.height * 3 / 2));
    char name[ZQ_VIN_DUMP_PATH_MAX];
    snprintf(name, sizeof(name), "/tmp/isp_pipeId%d_yuv_%d_index%d.yuv", pipe_id, stamp, frame.buf.buf_index);
    struct timeval start, end;
    gettimeofday(&start, nullptr);
    int32_t ret = zq_dump_vio_buf_to_nv12(name, &frame.buf);
    gettimeofday(&end, nullptr);
    printf("dumpToFile yuv cost time %d ms\n", time_cost_ms(&start, &end));
    if (ret == 0) set_path_out(path_out, name);
    return ret;
}

// Passes one pipe frame through the encoder channel jpeg_chn and saves the resulting packet. The
// channel must already exist and be accepting frames, since nothing here creates or starts it.
int32_t zq_vin_isp_yuv_dump_to_jpeg(uint32_t jpeg_chn, uint32_t pipe_id, char *path_out) {
    ChnFrame frame(pipe_id);
    if (KR_VIN_GetChnFrame(pipe_id, 0, &frame.buf, 2000) < 0) {
        printf("KR_VIN_GetPipeFrame error!!!\n");
        return -1;
    }
    frame.held = true;
    zq_vio_buf_info_print(&frame.buf);

    // Only the fields copied below are set and the rest stay zero. The addresses are those of the
    // held frame, not a copy of its pixels, so the frame has to stay held while the encoder works
    // on it; the ChnFrame object sees to that until the function returns.
    kr_image_buf_t picture = {};
    picture.frame_id = frame.buf.frame_id;
    picture.img_format = frame.buf.img_format;
    picture.plane_count = frame.buf.plane_count;
    memcpy(picture.size, frame.buf.size, sizeof(picture.size));
    picture.pts = frame.buf.pts;
    picture.addr = frame.buf.addr;
    int32_t ret = KR_VENC_SendFrame(jpeg_chn, &picture, 2000);
    if (ret != 0) {
        printf("KR_VENC_SendFrame error, %x\n", ret);
        usleep(100);
        return ret;
    }
    kr_venc_stream_t stream = {};
    ret = KR_VENC_GetStream(jpeg_chn, &stream, 2000);
    if (ret != 0) {
        printf("KR_VENC_GetStream error, %x\n", ret);
        return ret;
    }
    char name[ZQ_VIN_DUMP_PATH_MAX];
    // The name carries no time stamp, so a later frame with the same pipe, size and buffer index
    // gets the same name.
    snprintf(name, sizeof(name), "/tmp/isp_pipeId%d_%d_%d_index%d.jpg", pipe_id, frame.buf.addr.width,
             frame.buf.addr.height, frame.buf.buf_index);
    // The packet has to be saved before KR_VENC_ReleaseStream gives it back. The release then runs
    // whether or not saving worked, and ret keeps the result of the save.
    ret = zq_save_jpeg(name, stream.data, stream.size);
    if (ret == 0) set_path_out(path_out, name);
    if (KR_VENC_ReleaseStream(jpeg_chn, &stream) != 0) printf("KR_VENC_ReleaseStream error!!!\n");
    return ret;
}

// ---- printing ---------------------------------------------------------------

void print_sensor_info(const kr_sensor_info_t *s) {
    if (!s) return;
    printf("bus_num %d\n", s->bus_num);
    printf("bus_type %d\n", s->bus_type);
    // A null name is replaced because printf with "%s" and a null pointer is undefined.
    printf("sensor_name %s\n", s->sensor_name ? s->sensor_name : "");
    printf("reg_width %d\n", s->reg_width);
    printf("sensor_mode %d\n", s->sensor_mode);
    printf("sensor_addr 0x%x\n", s->sensor_addr);
    printf("serial_addr 0x%x\n", s->serial_addr);
    printf("resolution %d\n", s->resolution);
}

void zq_vio_buf_info_print(const kr_image_buf_t *b) {
    if (!b) return;
    printf("normal pipe_id (%d)type(%d)frame_id(%d)buf_index(%d)w x h x s(%d x %d x %d) data_type %d img_format %d\n",
           b->pipe_id, b->buf_type, b->frame_id, b->buf_index, b->addr.width, b->addr.height, b->addr.stride,
           b->buf_type, b->img_format);
}

int32_t time_cost_ms(const struct timeval *start, const struct timeval *end) {
    if (!start || !end) return 0;
    // The microsecond part may be negative and then borrows from the seconds. From 10.900000 to
    // 12.100000 it is 2 * 1000 + (-800000) / 1000 = 1200.
    const int64_t ms = (int64_t(end->tv_sec) - start->tv_sec) * 1000 + (int64_t(end->tv_usec) - start->tv_usec) / 1000;
    printf("time cost %d ms \n", int32_t(ms));
    return int32_t(ms);
}

// Has the signature the DIS callback table expects. It only logs the result at debug severity and
// applies no crop; the first two arguments are unused and therefore unnamed.
void dis_crop_set(uint32_t, uint32_t, void *data) {
    ZQ_MSG_D("dis_crop_set callback come in\n");
    if (!data) return;
    const kr_vin_dis_result_t *r = static_cast<const kr_vin_dis_result_t *>(data);
    ZQ_MSG_D("data gmvX %d\n", r->gmvX);
    ZQ_MSG_D("data gmvY %d\n", r->gmvY);
    ZQ_MSG_D("data xUpdate %d\n", r->xUpdate);
    ZQ_MSG_D("data yUpdate %d\n", r->yUpdate);
}

}  // extern "C"
