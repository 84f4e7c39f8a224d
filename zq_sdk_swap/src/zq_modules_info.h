// The pipeline record shared by the three camera solutions: which hardware
// blocks a pipeline uses and their descriptions. Each solution owns an array
// of these; entry k is pipeline k.
#pragma once

#include <stdint.h>

#include "zq_dlu_predict.h"
#include "zq_rgn.h"
#include "zq_vdec.h"
#include "zq_venc.h"
#include "zq_vin.h"
#include "zq_vot.h"
#include "zq_vps.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZQ_MODULES_VPS_GRP_MAX = 8,   // group records of one pipeline; solutions fill entry 0
    ZQ_MODULES_PIPELINE_MAX = 4,  // records of a solution's array
};

typedef struct zq_modules_info_s {
    uint32_t m_enable;
    uint32_t m_vin_enable;
    zq_vin_info_t m_vin_info;
    uint32_t m_vps_enable;
    int32_t m_vps_grp_num;  // groups start/stop/uninit visit; the IPC camera leaves it 0 and uses entry 0
    zq_vps_info_t m_vps_info[ZQ_MODULES_VPS_GRP_MAX];
    uint32_t m_venc_enable;
    zq_venc_info_t m_venc_info;
    uint32_t m_vdec_enable;  // video box only
    zq_vdec_info_t m_vdec_info;
    uint32_t m_vot_enable;  // record 0 only
    zq_vot_param_t m_vot_info;
    uint32_t m_rgn_enable;
    zq_rgn_info_t m_rgn_info;
    uint32_t m_dlu_enable;
    int32_t m_alog_id;
    int32_t m_pipeline_idx;  // handed to the result callback
    zq_dlu_handle_t *m_dlu_handle;
} zq_modules_info_t;

#ifdef __cplusplus
}
#endif
