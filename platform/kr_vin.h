// VIN block of the media SDK: sensor interface devices (one per sensor) and
// pipes (image signal processors). Channel 1 of a pipe carries the processed
// NV12 picture. Every call returns 0 on success and a negative value on failure.
#pragma once

#include <stdint.h>

#include "kr_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KR_VIN_DEV_MAX = 4,   // devices 0..3
    KR_VIN_PIPE_MAX = 4,  // pipes 0..3
    KR_VIN_CHN_MAX = 2,   // channels 0 and 1 of a pipe
};

// Device (sensor interface) attributes: what arrives from the MIPI host.
typedef struct kr_vin_dev_attr_s {
    uint32_t in_width;
    uint32_t in_height;
    uint32_t in_format;      // 0 RAW
    uint32_t raw_pix_length; // bits per pixel code: 0 RAW8, 1 RAW10, 2 RAW12
    uint32_t out_ddr_enable; // 1: raw frames also written to memory (KR_VIN_GetDevFrame)
    uint32_t out_buffer_num;
    uint32_t out_stride;     // bytes per raw line
    uint32_t reserved[4];
} kr_vin_dev_attr_t;

// Optional extended device attributes (no preset uses them).
typedef struct kr_vin_dev_attr_ex_s {
    uint32_t path_sel;
    uint32_t roi_top;
    uint32_t roi_left;
    uint32_t roi_width;
    uint32_t roi_height;
    uint32_t reserved[4];
} kr_vin_dev_attr_ex_t;

// Pipe (image signal processor) attributes.
typedef struct kr_vin_pipe_attr_s {
    uint32_t ddr_out_buf_num;
    uint32_t frame_id;
    uint32_t width;
    uint32_t height;
    uint32_t format;       // 0 RAW in
    uint32_t raw_bits;     // 10 for the presets
    uint32_t sensor_mode;  // 1 linear, 2 DOL2, 3 DOL3
    uint32_t isp_enable;
    uint32_t temper_mode;
    uint32_t out_format;   // KR_PIXEL_FORMAT_NV12
    uint32_t reserved[4];
} kr_vin_pipe_attr_t;

// Digital image stabilisation attributes of a channel.
enum { KR_VIN_DIS_CALLBACK = 1 };  // bit 0 of dis_flags
typedef struct kr_vin_dis_attr_s {
    uint32_t dis_path_sel;
    uint8_t dis_flags;     // KR_VIN_DIS_CALLBACK: call the registered DIS callback per frame
    uint8_t dis_reserved[3];
    uint32_t image_width;
    uint32_t image_height;
    uint32_t crop_width;
    uint32_t crop_height;
    uint32_t reserved[4];
} kr_vin_dis_attr_t;

// Lens distortion correction attributes of a channel.
typedef struct kr_vin_ldc_attr_s {
    uint32_t ldc_enable;
    uint32_t ldc_path_sel;
    uint32_t x_param;
    uint32_t y_param;
    uint32_t woi_x;
    uint32_t woi_y;
    uint32_t woi_width;
    uint32_t woi_height;
    uint32_t reserved[4];
} kr_vin_ldc_attr_t;

// What the DIS callback is given once per frame.
typedef struct kr_vin_dis_result_s {
    int32_t gmvX;
    int32_t gmvY;
    int32_t xUpdate;
    int32_t yUpdate;
} kr_vin_dis_result_t;

typedef struct kr_vin_dis_callback_s {
    void (*dis_callback)(uint32_t pipe_id, uint32_t event, void *data);  // data: kr_vin_dis_result_t
} kr_vin_dis_callback_t;

int32_t KR_VIN_SetMipiBindDev(uint32_t dev_id, uint32_t mipi_host_index);
int32_t KR_VIN_SetDevVCNumber(uint32_t dev_id, uint32_t vc_number);
int32_t KR_VIN_AddDevVCNumber(uint32_t dev_id, uint32_t vc_number);
int32_t KR_VIN_SetDevAttr(uint32_t dev_id, const kr_vin_dev_attr_t *dev_attr);
int32_t KR_VIN_SetDevAttrEx(uint32_t dev_id, const kr_vin_dev_attr_ex_t *dev_attr_ex);
int32_t KR_VIN_EnableDev(uint32_t dev_id);
int32_t KR_VIN_DisableDev(uint32_t dev_id);
int32_t KR_VIN_DestroyDev(uint32_t dev_id);
int32_t KR_VIN_SetDevBindPipe(uint32_t dev_id, uint32_t pipe_id);

int32_t KR_VIN_CreatePipe(uint32_t pipe_id, const kr_vin_pipe_attr_t *pipe_attr);
int32_t KR_VIN_SetPipeAttr(uint32_t pipe_id, const kr_vin_pipe_attr_t *pipe_attr);
int32_t KR_VIN_StartPipe(uint32_t pipe_id);
int32_t KR_VIN_StopPipe(uint32_t pipe_id);
int32_t KR_VIN_DestroyPipe(uint32_t pipe_id);

int32_t KR_VIN_SetChnDISAttr(uint32_t pipe_id, uint32_t chn_id, const kr_vin_dis_attr_t *dis_attr);
int32_t KR_VIN_RegisterDisCallback(uint32_t pipe_id, const kr_vin_dis_callback_t *callback);
int32_t KR_VIN_SetChnLDCAttr(uint32_t pipe_id, uint32_t chn_id, const kr_vin_ldc_attr_t *ldc_attr);
int32_t KR_VIN_SetChnAttr(uint32_t pipe_id, uint32_t chn_id);
int32_t KR_VIN_EnableChn(uint32_t pipe_id, uint32_t chn_id);
int32_t KR_VIN_DisableChn(uint32_t pipe_id, uint32_t chn_id);
int32_t KR_VIN_DestroyChn(uint32_t pipe_id, uint32_t chn_id);

// Processed NV12 picture of a running pipe (chn_id 0 or 1): the oldest of
// the two newest pictures not yet taken, or the next one; held until released.
int32_t KR_VIN_GetChnFrame(uint32_t pipe_id, uint32_t chn_id, kr_image_buf_t *buffer, int32_t timeout_ms);
int32_t KR_VIN_ReleaseChnFrame(uint32_t pipe_id, uint32_t chn_id, kr_image_buf_t *buffer);
// Raw (Bayer-like, 16 bits a pixel, stride = 2 x width) picture of the device
// bound to pipe_id; one plane per virtual channel.
int32_t KR_VIN_GetDevFrame(uint32_t pipe_id, uint32_t chn_id, kr_image_buf_t *buffer, int32_t timeout_ms);
int32_t KR_VIN_ReleaseDevFrame(uint32_t pipe_id, uint32_t chn_id, kr_image_buf_t *buffer);
// Feeds a raw picture back into the pipe (offline processing).
int32_t KR_VIN_SendPipeRaw(uint32_t pipe_id, kr_image_buf_t *buffer, int32_t timeout_ms);

#ifdef __cplusplus
}
#endif
