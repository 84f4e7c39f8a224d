// The solution configuration: one process-wide record and its JSON file
// "../test_data/zq_config.json" (relative to the working directory).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZQ_CFG_DIR "../test_data/"
#define ZQ_CFG_FILE "../test_data/zq_config.json"
// A file that could not be used is moved here instead of being overwritten.
#define ZQ_CFG_BACKUP_FILE "../test_data/zq_config.json.bad"
// Files are read whole up to this size; a larger one is refused.
#define ZQ_CFG_FILE_MAX (1024 * 1024)

typedef struct pipeline_cfg_s {
    char sensor_name[32];
    int32_t venc_bitrate;
    int32_t alog_id; // 0 none, 1 MobileNetV2, 2 YOLOv5, 3 multitask person, 4 FCOS
} pipeline_cfg_t;

typedef struct ipc_solution_cfg_s {
    int32_t pipeline_num;
    pipeline_cfg_t pipelines[2];
} ipc_solution_cfg_t;

typedef struct usb_cam_solution_cfg_s {
    pipeline_cfg_t pipeline;
} usb_cam_solution_cfg_t;

typedef struct box_solution_cfg_s {
    int32_t box_chns;
    int32_t venc_bitrate;
    int32_t alog_id;
} box_solution_cfg_t;

typedef struct zq_config_s {
    int32_t solution_id; // 0 IPC camera, 1 USB camera, 2 video box
    char solution_id_comment[128];
    char alog_id_comment[128];
    int32_t disp_dev;
    ipc_solution_cfg_t ipc_solution;
    usb_cam_solution_cfg_t usb_cam_solution;
    box_solution_cfg_t box_solution;
} zq_config_t;

extern zq_config_t g_zq_config;
extern int32_t g_zq_cfg_is_load;

// Fills g_zq_config from the file; a missing file is created with the defaults. Returns 0.
int32_t zq_cfg_load(void);
// Writes g_zq_config to the file, replacing it atomically. 0, or -1 when the
// folder cannot be created or the file cannot be written (the old file stays).
int32_t zq_cfg_save(void);
// Resets g_zq_config to the defaults and saves it; returns the save's result.
int32_t zq_cfg_load_default_config(void);
// g_zq_config as newly allocated JSON text (release with free).
char *zq_cfg_obj2string(void);
// Merges a JSON object text into g_zq_config; members it does not name keep
// their values. 0, or -1 when the text is not a JSON object (record unchanged).
int32_t zq_cfg_string2obj(const char *text);

#ifdef __cplusplus
}
#endif
