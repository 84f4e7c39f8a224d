// The camera handle: binds the configured solution's operation table at init
// and forwards the camera commands through it; also keeps the hardware probe
// result and serves the configuration commands.
#pragma once

#include <stdint.h>

#include "solution_impl.h"
#include "zq_hard_capability.h"

#ifdef __cplusplus
extern "C" {
#endif

// Largest configuration text (with its zero) the configuration commands copy
// out; the page's buffers are this size.
#define CAMERA_HANDLE_CONFIG_TEXT_MAX 2048

typedef struct camera_handle_s {
    uint32_t solution_id;
    solution_impl_t *impl; // the handle's own copy of the solution's table
} camera_handle_t;

// Payload of SDK_CMD_CAMERA_PARAM5_SET.
typedef struct camera_param_data_s {
    const void *data;
    uint32_t length;
} camera_param_data_t;

extern camera_handle_t *g_camera_handle;
extern hard_capability_t g_hard_capability;

int32_t camera_handle_init(void);
int32_t camera_handle_uninit(void);
int32_t camera_handle_start(void);
int32_t camera_handle_stop(void);
int32_t camera_handle_param_set(camera_param_id id, const void *buffer, uint32_t length);
int32_t camera_handle_param_get(camera_param_id id, void *buffer, uint32_t *length);
uint32_t camera_handle_get_sensor_list(void);
// buffer: at least CAMERA_HANDLE_CONFIG_TEXT_MAX bytes. -1 (and "{}" in the
// buffer) when the configuration text would not fit.
int32_t camera_handle_get_solution_config(char *buffer);
int32_t camera_handle_set_solution_config(const char *text);
// 0, or the failure of writing the file.
int32_t camera_handle_save_solution_config(const char *text);
int32_t camera_handle_recovery_solution_config(char *buffer);

// Tests only: one extra solution row looked up after the built-in ones; a null
// impl removes it. Handles made before a change keep their own copy.
int32_t camera_handle_test_solution_set(uint32_t solution_id, const solution_impl_t *impl);

#ifdef __cplusplus
}
#endif
