// Sensor input: the sensor presets, bring-up of a sensor with its MIPI host and
// VIN device/pipe/channel, start/stop/teardown, frame access, the raw/YUV/JPEG
// diagnostic dumps to "/tmp", and the message macro (levels from the
// environment variables "LOG" / "LOGLEVEL") that the sensor and VPS wrappers use.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include "kr_comm.h"
#include "kr_mipi.h"
#include "kr_vin.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- message macro ----------------------------------------------------------

enum {
    ZQ_MSG_ERROR = 1,
    ZQ_MSG_INFO = 3,
    ZQ_MSG_DEBUG = 4,
};

// Priorities of the system log writer.
enum {
    ZQ_ANDROID_LOG_DEBUG = 3,
    ZQ_ANDROID_LOG_INFO = 4,
    ZQ_ANDROID_LOG_ERROR = 6,
};

// Routes one message by the level in "LOG" (or, unset, "LOGLEVEL"): standard
// output when 10 + severity <= level <= 14, the system log when
// severity <= level <= 4; errors also go to standard output when no level is
// set or it lies outside 1..4 and 11..14.
void zq_msg_print(int32_t severity, const char *file, int32_t line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

#define ZQ_MSG_E(fmt, ...) zq_msg_print(ZQ_MSG_ERROR, __FILE__, __LINE__, fmt, ##__VA_ARGS__)
#define ZQ_MSG_I(fmt, ...) zq_msg_print(ZQ_MSG_INFO, __FILE__, __LINE__, fmt, ##__VA_ARGS__)
#define ZQ_MSG_D(fmt, ...) zq_msg_print(ZQ_MSG_DEBUG, __FILE__, __LINE__, fmt, ##__VA_ARGS__)

// The system log writer. Here it hands the text to the sink below (syslog by
// default).
int __android_log_print(int prio, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Where system-log messages go; null restores syslog. Returns the previous sink.
typedef void (*zq_syslog_sink_t)(int prio, const char *tag, const char *text);
zq_syslog_sink_t zq_msg_set_syslog_sink(zq_syslog_sink_t sink);

// ---- records ----------------------------------------------------------------

typedef struct zq_vin_info_s {
    kr_sensor_info_t sensor_info;
    kr_mipi_attr_t mipi_attr;
    kr_vin_dev_attr_t dev_attr;
    kr_vin_pipe_attr_t pipe_attr;
    kr_vin_dis_attr_t dis_attr;
    kr_vin_ldc_attr_t ldc_attr;
    uint32_t dev_id;
    uint32_t pipe_id;
    uint32_t vin_vps_mode;  // 8: the sensor is not reset or released through MIPI
    int32_t dev_attr_ex_enable;
    kr_vin_dev_attr_ex_t dev_attr_ex;
} zq_vin_info_t;

enum {
    ZQ_VIN_VPS_MODE_NO_MIPI = 8,
    ZQ_VIN_DUMP_PATH_MAX = 100,  // size of the path_out buffer of the dumps
};

// ---- presets ----------------------------------------------------------------

int32_t imx415_linear_vin_param_init(zq_vin_info_t *vin_info);
int32_t imx415_bv_vin_param_init(zq_vin_info_t *vin_info);
int32_t os8a10_linear_vin_param_init(zq_vin_info_t *vin_info);
int32_t os8a10_2k_linear_vin_param_init(zq_vin_info_t *vin_info);
int32_t os8a10_dol2_vin_param_init(zq_vin_info_t *vin_info);
int32_t gc4663_linear_vin_param_init(zq_vin_info_t *vin_info);
int32_t f37_linear_vin_param_init(zq_vin_info_t *vin_info);
int32_t f37_dol2_vin_param_init(zq_vin_info_t *vin_info);
int32_t ov8856_linear_vin_param_init(zq_vin_info_t *vin_info);
int32_t sc031gs_linear_vin_param_init(zq_vin_info_t *vin_info);

typedef struct zq_vin_preset_s {
    const char *name;  // configuration sensor_name; null for presets without one
    int32_t (*init)(zq_vin_info_t *vin_info);
    uint32_t solutions;  // bit n set: solution n offers the sensor by its name
} zq_vin_preset_t;

// The ten presets in table order; *count receives their number.
const zq_vin_preset_t *zq_vin_presets(int32_t *count);
// The preset of a configuration sensor name (exact, case-sensitive); null when none.
const zq_vin_preset_t *zq_vin_preset_find(const char *name);
// The same among the presets that solution solution_id offers.
const zq_vin_preset_t *zq_vin_preset_find_for(const char *name, uint32_t solution_id);

// ---- bring-up ---------------------------------------------------------------

int32_t zq_sensor_init(uint32_t dev_id, zq_vin_info_t *vin_info);
int32_t zq_mipi_init(zq_vin_info_t *vin_info);
int32_t zq_vin_init(zq_vin_info_t *vin_info);
int32_t zq_vin_start(zq_vin_info_t *vin_info);
int32_t zq_vin_stop(zq_vin_info_t *vin_info);
int32_t zq_vin_deinit(zq_vin_info_t *vin_info);

// ---- frames -----------------------------------------------------------------

int32_t zq_vin_get_ouput(uint32_t pipe_id, kr_image_buf_t *buffer);
int32_t zq_vin_output_release(uint32_t pipe_id, kr_image_buf_t *buffer);
int32_t zq_vin_feedback(uint32_t pipe_id, kr_image_buf_t *buffer);

// Dumps to "/tmp"; path_out (ZQ_VIN_DUMP_PATH_MAX bytes) receives the name of
// the last file written.
int32_t zq_vin_sif_raw_dump(uint32_t pipe_id, char *path_out);
int32_t zq_vin_isp_yuv_dump(uint32_t pipe_id, char *path_out);
int32_t zq_vin_isp_yuv_dump_to_jpeg(uint32_t jpeg_chn, uint32_t pipe_id, char *path_out);

// ---- printing ---------------------------------------------------------------

void print_sensor_info(const kr_sensor_info_t *sensor_info);
void zq_vio_buf_info_print(const kr_image_buf_t *buffer);
int32_t time_cost_ms(const struct timeval *start, const struct timeval *end);
// The DIS callback registered when the preset's DIS attributes ask for it.
void dis_crop_set(uint32_t pipe_id, uint32_t event, void *data);

#ifdef __cplusplus
}
#endif
