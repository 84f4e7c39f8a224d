// Timestamp overlay: the region record of a pipeline, creation and removal of
// the region, and the thread that redraws the local date and time into it
// whenever the second changes.
#pragma once

#include <stdint.h>

#include "kr_rgn.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zq_rgn_info_s {
    uint32_t m_rgn_handle;  // the pipeline number
    kr_rgn_chn_t m_rgn_chn;
    kr_rgn_attr_t m_rgn_attr;
    kr_rgn_chn_attr_t m_rgn_chn_attr;
} zq_rgn_info_t;

enum {
    ZQ_RGN_TIMESTAMP_WIDTH = 480,
    ZQ_RGN_TIMESTAMP_HEIGHT = 100,
};

// Region of pipeline k on its VPS channel 2; the third argument is unused.
int32_t zq_rgn_timestamp_param_init(zq_rgn_info_t *info, uint32_t k, int32_t spare);
int32_t zq_rgn_init(uint32_t handle, const kr_rgn_chn_t *chn, const kr_rgn_attr_t *attr,
                    const kr_rgn_chn_attr_t *chn_attr);
int32_t zq_rgn_uninit(uint32_t handle, const kr_rgn_chn_t *chn);
// Thread body (mThread_t descriptor whose user pointer is the zq_rgn_info_t).
void *zq_rgn_set_timestamp_thread(void *descriptor);

#ifdef __cplusplus
}
#endif
