// The operation table every camera solution supplies, and the parameter ids
// the camera commands pass through it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A number naming one parameter of param_set / param_get.
typedef uint32_t camera_param_id;

enum {
    CAMERA_PARAM_CHIP_TYPE = 1,
    CAMERA_PARAM_2 = 2,
    CAMERA_PARAM_4 = 4,
    CAMERA_PARAM_5 = 5,
    CAMERA_PARAM_7 = 7,
    CAMERA_PARAM_BITRATE = 11,
    CAMERA_PARAM_REQUEST_IDR = 14,
    CAMERA_PARAM_15 = 15,
    CAMERA_PARAM_17 = 17,
    CAMERA_PARAM_18 = 18,
    CAMERA_PARAM_20 = 20,
    CAMERA_PARAM_33 = 33,
    CAMERA_PARAM_34 = 34,
    CAMERA_PARAM_35 = 35,
    CAMERA_PARAM_36 = 36,
    CAMERA_PARAM_37 = 37,
    CAMERA_PARAM_40 = 40,
    CAMERA_PARAM_41 = 41,
    CAMERA_PARAM_42 = 42,
    CAMERA_PARAM_43 = 43,
    CAMERA_PARAM_44 = 44,
    CAMERA_PARAM_45 = 45,
    CAMERA_PARAM_46 = 46,
    CAMERA_PARAM_47 = 47,
    CAMERA_PARAM_VENC_CHN_INFO = 49,
    CAMERA_PARAM_VENC_CHNS_STATUS = 50,
    CAMERA_PARAM_SNAP_RAW = 51,
    CAMERA_PARAM_SNAP_YUV = 52,
    CAMERA_PARAM_SNAP_JPEG = 53,
    CAMERA_PARAM_54 = 54,
    CAMERA_PARAM_55 = 55,
};

// Seven operations of one solution, each 0 on success. A null init_param or
// init means there is nothing to do; any other null slot means the operation
// is not available (-1).
typedef struct solution_impl_s {
    int32_t (*init_param)(void);
    int32_t (*init)(void);
    int32_t (*uninit)(void);
    int32_t (*start)(void);
    int32_t (*stop)(void);
    // length: byte count of buffer.
    int32_t (*param_set)(camera_param_id id, const void *buffer, uint32_t length);
    // length: in, the capacity of buffer in bytes; a solution may set it to the bytes written.
    int32_t (*param_get)(camera_param_id id, void *buffer, uint32_t *length);
} solution_impl_t;

#ifdef __cplusplus
}
#endif
