// Video processing groups: group and channel set-up, start/stop/teardown,
// frame push and fetch, GDC tables, the binding of hardware blocks to each
// other, and the NV12 / file dump helpers shared with the sensor wrapper.
#pragma once

#include <stdint.h>

#include "kr_comm.h"
#include "kr_vps.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZQ_VPS_CHN_ENTRY_MAX = KR_VPS_CHN_MAX,  // channel entries of a group record
};

typedef struct zq_vps_chn_info_s {
    uint32_t m_chn_id;
    int32_t m_enable;  // 0: the entry is skipped
    kr_vps_chn_attr_t m_chn_attr;
} zq_vps_chn_info_t;

typedef struct zq_vps_info_s {
    uint32_t m_vps_grp_id;
    kr_vps_grp_attr_t m_grp_attr;
    int32_t m_chn_num;  // entries to visit (disabled ones included)
    zq_vps_chn_info_t m_chn_info[ZQ_VPS_CHN_ENTRY_MAX];
} zq_vps_info_t;

// Parameter fillers.
int32_t vps_grp_param_init(zq_vps_info_t *vps, uint32_t width, uint32_t height);
int32_t vps_chn_param_init(zq_vps_chn_info_t *entry, uint32_t chn, uint32_t width, uint32_t height,
                           uint32_t fps);

// Group and channels.
int32_t zq_vps_group_init(uint32_t grp, const kr_vps_grp_attr_t *attr);
int32_t zq_vps_chn_init(uint32_t grp, uint32_t chn, const kr_vps_chn_attr_t *chn_attr);
int32_t zq_vps_init_wrap(zq_vps_info_t *vps);
int32_t zq_vps_uninit_wrap(zq_vps_info_t *vps);
int32_t zq_vps_start(uint32_t grp);
int32_t zq_vps_stop(uint32_t grp);
int32_t zq_vps_deinit(uint32_t grp);

// Frames.
int32_t zq_vps_input(uint32_t grp, const kr_image_buf_t *buffer);
int32_t zq_vps_get_output(uint32_t grp, uint32_t chn, kr_image_buf_t *buffer);
int32_t zq_vps_output_release(uint32_t grp, uint32_t chn, kr_image_buf_t *buffer);

// Geometric correction table file: 0, -1 unreadable file, -2 no memory, -3 refused.
int32_t zq_setpu_gdc(uint32_t grp, const char *path, int32_t rotation);

// Diagnostic files (mode "w+").
int32_t zq_dump_vio_buf_to_nv12(const char *path, const kr_image_buf_t *buffer);
int32_t zq_dump_nv12(const char *path, const uint8_t *luma, const uint8_t *chroma, uint32_t len1, uint32_t len2);
int32_t zq_save_jpeg(const char *path, const uint8_t *data, uint32_t len);
int32_t zq_dumpToFile(const char *path, const uint8_t *data, uint32_t size);
void zq_normal_buf_info_print(const kr_image_buf_t *buffer);
void print_vps_chn_attr(const kr_vps_chn_attr_t *chn_attr);

// Bindings.
// The VIN channel a pipe feeds VPS from in a VIN-to-VPS mode.
uint32_t zq_vin_vps_source_chn(uint32_t vin_vps_mode);
int32_t zq_vin_bind_vps(uint32_t pipe, uint32_t grp, uint32_t vin_vps_mode);
int32_t zq_vin_unbind_vps(uint32_t pipe, uint32_t grp, uint32_t vin_vps_mode);
int32_t zq_vps_bind_vps(uint32_t grp, uint32_t chn, uint32_t grp2);
int32_t zq_vps_unbind_vps(uint32_t grp, uint32_t chn, uint32_t grp2);
int32_t zq_vps_bind_venc(uint32_t grp, uint32_t chn, uint32_t venc_chn);
int32_t zq_vps_unbind_venc(uint32_t grp, uint32_t chn, uint32_t venc_chn);
int32_t zq_vps_bind_vot(uint32_t grp, uint32_t chn, uint32_t vot_chn);
int32_t zq_vps_unbind_vot(uint32_t grp, uint32_t chn, uint32_t vot_chn);
int32_t zq_vdec_bind_vps(uint32_t vdec_chn, uint32_t grp, uint32_t chn);
int32_t zq_vdec_unbind_vps(uint32_t vdec_chn, uint32_t grp, uint32_t chn);
int32_t zq_vdec_bind_venc(uint32_t vdec_chn, uint32_t venc_chn);
int32_t zq_vdec_unbind_venc(uint32_t vdec_chn, uint32_t venc_chn);
int32_t zq_vdec_bind_vot(uint32_t vdec_chn, uint32_t vot_chn);
int32_t zq_vdec_unbind_vot(uint32_t vdec_chn, uint32_t vot_chn);
int32_t zq_votwb_bind_vps(uint32_t grp, uint32_t chn);
int32_t zq_votwb_unbind_vps(uint32_t grp, uint32_t chn);
int32_t zq_votwb_bind_venc(uint32_t venc_chn);
int32_t zq_votwb_unbind_venc(uint32_t venc_chn);

#ifdef __cplusplus
}
#endif
