// Which chip variant this is and which image sensors answer on the I2C buses.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hard_capability_s {
    int32_t chip_type;    // 0 ZQA, 1 ZQB, -1 chip id unreadable
    uint32_t sensor_list; // bit mask of the sensor_bit of every sensor that answered
} hard_capability_t;

typedef struct sensor_id_s {
    int32_t i2c_bus;
    int32_t i2c_addr;  // 7-bit address
    int32_t reg_width; // bytes of register address, 1 or 2
    int32_t reg_addr;
    char sensor_name[12];
    uint32_t sensor_bit;
} sensor_id_t;

// 0 first variant ("0xab36300", and any unknown id), 1 second ("0xab37300"),
// -1 when the chip id cannot be read.
int32_t zq_get_chip_type(void);
// Fills chip_type and sensor_list, enabling the sensor clock of each MIPI host
// whose clock is configured. 0, or -1 when a clock file cannot be read (the
// sensor mask is then left as it was).
int32_t zq_get_hard_capability(hard_capability_t *record);
// Bus of the first sensor of that name (case ignored) that answers; -1 when none.
int32_t zq_get_sensor_on_which_i2c_bus(const char *name);

#ifdef __cplusplus
}
#endif
