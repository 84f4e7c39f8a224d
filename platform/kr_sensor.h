// Sensor attribute tables exported by the media SDK: for each sensor mode a
// sensor record, a MIPI record and the device, pipe, DIS and LDC records that
// the sensor-input presets copy whole.
#pragma once

#include "kr_mipi.h"
#include "kr_vin.h"

#ifdef __cplusplus
extern "C" {
#endif

// IMX415, 3840x2160 at 30, 4 lanes.
extern const kr_sensor_info_t SENSOR_4LANE_IMX415_30FPS_10BIT_LINEAR_INFO;
extern const kr_mipi_attr_t MIPI_4LANE_SENSOR_IMX415_30FPS_10BIT_LINEAR_ATTR;
extern const kr_vin_dev_attr_t DEV_ATTR_IMX415_LINEAR_BASE;
extern const kr_vin_pipe_attr_t PIPE_ATTR_IMX415_LINEAR_BASE;
extern const kr_vin_dis_attr_t DIS_ATTR_IMX415_BASE;
extern const kr_vin_ldc_attr_t LDC_ATTR_IMX415_BASE;

// IMX415 BV module, 3840x2160 at 30.
extern const kr_sensor_info_t SENSOR_4LANE_IMX415_30FPS_10BIT_BV_INFO;
extern const kr_mipi_attr_t MIPI_4LANE_SENSOR_IMX415_30FPS_10BIT_BV_ATTR;
extern const kr_vin_dev_attr_t DEV_ATTR_IMX415_BV_BASE;
extern const kr_vin_pipe_attr_t PIPE_ATTR_IMX415_BV_BASE;

// OS8A10, 3840x2160 at 30.
extern const kr_sensor_info_t SENSOR_OS8A10_30FPS_10BIT_LINEAR_INFO;
extern const kr_mipi_attr_t MIPI_SENSOR_OS8A10_30FPS_10BIT_LINEAR_ATTR;
extern const kr_vin_dev_attr_t DEV_ATTR_OS8A10_LINEAR_BASE;
extern const kr_vin_pipe_attr_t PIPE_ATTR_OS8A10_LINEAR_BASE;
extern const kr_vin_dis_attr_t DIS_ATTR_OS8A10_BASE;
extern const kr_vin_ldc_attr_t LDC_ATTR_OS8A10_BASE;

// OS8A10 2K mode, 2560x1440 at 25.
extern const kr_sensor_info_t SENSOR_OS8A10_2K_25FPS_10BIT_LINEAR_INFO;
extern const kr_mipi_attr_t MIPI_SENSOR_OS8A10_2K_25FPS_10BIT_LINEAR_ATTR;
extern const kr_vin_dev_attr_t DEV_ATTR_OS8A10_2K_LINEAR_BASE;
extern const kr_vin_pipe_attr_t PIPE_ATTR_OS8A10_2K_LINEAR_BASE;
extern const kr_vin_dis_attr_t DIS_ATTR_OS8A10_2K_BASE;
extern const kr_vin_ldc_attr_t LDC_ATTR_OS8A10_2K_BASE;

// OS8A10 DOL2 (two exposures on 2 virtual channels), 3840x2160 at 30.
extern const kr_sensor_info_t SENSOR_OS8A10_30FPS_10BIT_DOL2_INFO;
extern const kr_mipi_attr_t MIPI_SENSOR_OS8A10_30FPS_10BIT_DOL2_ATTR;
extern const kr_vin_dev_attr_t DEV_ATTR_OS8A10_DOL2_BASE;
extern const kr_vin_pipe_attr_t PIPE_ATTR_OS8A10_DOL2_BASE;

// GC4663, 2560x1440 at 30, 2 lanes.
extern const kr_sensor_info_t SENSOR_2LANE_GC4663_30FPS_10BIT_LINEAR_INFO;
extern const kr_mipi_attr_t MIPI_2LANE_SENSOR_GC4663_30FPS_10BIT_LINEAR_ATTR;
extern const kr_vin_dev_attr_t DEV_ATTR_GC4663_LINEAR_BASE;
extern const kr_vin_pipe_attr_t PIPE_ATTR_GC4663_LINEAR_BASE;
extern const kr_vin_dis_attr_t DIS_ATTR_GC4663_LINEAR_BASE;
extern const kr_vin_ldc_attr_t LDC_ATTR_GC4663_LINEAR_BASE;

// F37, 1920x1080 at 30, 1 lane.
extern const kr_sensor_info_t SENSOR_1LANE_F37_30FPS_10BIT_LINEAR_INFO;
extern const kr_mipi_attr_t MIPI_1LANE_SENSOR_F37_30FPS_10BIT_LINEAR_ATTR;
extern const kr_vin_dev_attr_t DEV_ATTR_F37_LINEAR_BASE;
extern const kr_vin_pipe_attr_t PIPE_ATTR_F37_LINEAR_BASE;
extern const kr_vin_dis_attr_t DIS_ATTR_F37_LINEAR_BASE;
extern const kr_vin_ldc_attr_t LDC_ATTR_F37_LINEAR_BASE;

// F37 DOL2, 1920x1080 at 30 on 2 virtual channels.
extern const kr_sensor_info_t SENSOR_1LANE_F37_30FPS_10BIT_DOL2_INFO;
extern const kr_mipi_attr_t MIPI_1LANE_SENSOR_F37_30FPS_10BIT_DOL2_ATTR;
extern const kr_vin_dev_attr_t DEV_ATTR_F37_DOL2_BASE;
extern const kr_vin_pipe_attr_t PIPE_ATTR_F37_DOL2_BASE;
extern const kr_vin_dis_attr_t DIS_ATTR_F37_DOL2_BASE;
extern const kr_vin_ldc_attr_t LDC_ATTR_F37_DOL2_BASE;

// OV8856, 3264x2448 at 30, 2 lanes.
extern const kr_sensor_info_t SENSOR_2LANE_OV8856_10BIT_LINEAR_INFO;
extern const kr_mipi_attr_t MIPI_2LANE_OV8856_10BIT_LINEAR_ATTR;
extern const kr_vin_dev_attr_t DEV_ATTR_2LANE_OV8856_10BIT_LINEAR_BASE;
extern const kr_vin_pipe_attr_t PIPE_ATTR_2LANE_OV8856_10BIT_LINEAR_BASE;
extern const kr_vin_dis_attr_t DIS_ATTR_OV8856_BASE;
extern const kr_vin_ldc_attr_t LDC_ATTR_OV8856_BASE;

// SC031GS (global shutter, monochrome), 640x480 at 30, 2 lanes.
extern const kr_sensor_info_t SENSOR_2LANE_SC031GS_10BIT_LINEAR_INFO;
extern const kr_mipi_attr_t MIPI_2LANE_SC031GS_10BIT_LINEAR_ATTR;
extern const kr_vin_dev_attr_t DEV_ATTR_2LANE_SC031GS_10BIT_LINEAR_BASE;
extern const kr_vin_pipe_attr_t PIPE_ATTR_2LANE_SC031GS_10BIT_LINEAR_BASE;
extern const kr_vin_dis_attr_t DIS_ATTR_SC031GS_BASE;
extern const kr_vin_ldc_attr_t LDC_ATTR_SC031GS_BASE;

#ifdef __cplusplus
}
#endif
