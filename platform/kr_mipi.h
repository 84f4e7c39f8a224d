// MIPI block of the media SDK: sensor bring-up and the MIPI host receivers.
// Every call returns 0 on success and a negative value on failure.
#pragma once

#include <stdint.h>

#include "kr_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KR_MIPI_HOST_MAX = 4,   // MIPI hosts 0..3
    KR_SENSOR_DEV_MAX = 4,  // sensor devices 0..3 (same numbering as VIN devices)
};

// The sensor record of one sensor mode.
typedef struct kr_sensor_info_s {
    uint32_t port;             // sensor port word
    uint32_t dev_port;         // second port word: the pipe the sensor feeds
    uint32_t bus_type;         // 0 I2C
    uint32_t bus_num;          // I2C bus the sensor answers on
    uint32_t fps;
    uint32_t resolution;       // picture height in lines
    uint32_t sensor_addr;      // 7-bit I2C address
    uint32_t serial_addr;      // serializer I2C address, 0 without one
    uint32_t mipi_host_index;  // MIPI host (0..3) the sensor is wired to
    uint32_t sensor_mode;      // 1 linear, 2 DOL2, 3 DOL3
    uint32_t reg_width;        // register address width in bits (8 or 16)
    const char *sensor_name;
    uint32_t extra_mode;
    uint32_t serdes_index;     // serializer binding words
    uint32_t serdes_port;
    uint32_t reserved[4];
} kr_sensor_info_t;

// Receiver side of a MIPI host. All sizes in pixels, rates in frames/second.
typedef struct kr_mipi_host_cfg_s {
    uint16_t lane;
    uint16_t datatype;      // MIPI data type, 0x2b RAW10
    uint16_t mclk;          // MHz
    uint16_t mipiclk;       // Mbit/s over all lanes
    uint16_t fps;
    uint16_t width;
    uint16_t height;
    uint16_t linelenth;
    uint16_t framelenth;
    uint16_t settle;
    uint16_t channel_num;   // virtual channels: 1 linear, 2 DOL2, 3 DOL3
    uint16_t channel_sel[4];  // virtual-channel number of channels 0..3
} kr_mipi_host_cfg_t;

typedef struct kr_mipi_attr_s {
    uint32_t mipi_host_cfg_enable;  // 1: the host part below is used
    kr_mipi_host_cfg_t mipi_host_cfg;
    uint32_t dev_enable;            // 1: MIPI device (transmitter) part used; 0 on sensors
    uint32_t reserved[4];
} kr_mipi_attr_t;

int32_t KR_MIPI_EnableSensorClock(uint32_t mipi_host_index);
int32_t KR_MIPI_DisableSensorClock(uint32_t mipi_host_index);
int32_t KR_MIPI_SensorBindSerdes(kr_sensor_info_t *sensor_info, uint32_t serdes_index, uint32_t serdes_port);
int32_t KR_MIPI_SensorBindMipi(kr_sensor_info_t *sensor_info, uint32_t mipi_host_index);
int32_t KR_MIPI_InitSensor(uint32_t dev_id, const kr_sensor_info_t *sensor_info);
int32_t KR_MIPI_DeinitSensor(uint32_t dev_id);
int32_t KR_MIPI_ResetSensor(uint32_t dev_id);    // starts streaming
int32_t KR_MIPI_UnresetSensor(uint32_t dev_id);  // stops streaming
int32_t KR_MIPI_SetMipiAttr(uint32_t mipi_host_index, const kr_mipi_attr_t *mipi_attr);
int32_t KR_MIPI_ResetMipi(uint32_t mipi_host_index);    // starts the receiver
int32_t KR_MIPI_UnresetMipi(uint32_t mipi_host_index);  // stops the receiver
int32_t KR_MIPI_Clear(uint32_t mipi_host_index);        // forgets the host's attributes

#ifdef __cplusplus
}
#endif
