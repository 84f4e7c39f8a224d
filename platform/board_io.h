// Board files and I2C: where the board's status files and I2C buses are, and
// which devices answer on them. A backend that is not the board itself says in
// its README how it stands in for them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Maps a board path ("/sys/...", "/dev/i2c-%d") to where it lies on this
// machine; on the board itself every path is unchanged. 0 on success, -1 for
// a null argument or when out (size bytes) is too small.
int32_t zq_board_path(const char *path, char *out, uint32_t size);

// Reads one byte from register reg (reg_width 1 or 2 bytes of address) of the
// 7-bit device addr on bus. 0 when the device answered, negative otherwise.
int32_t zq_i2c_read_byte(int32_t bus, int32_t addr, int32_t reg_width, int32_t reg, uint8_t *value);

#ifdef __cplusplus
}
#endif
