// SYS block of the media SDK: binding blocks to each other, the VIN-to-VPS
// mode, and physically contiguous memory. KR_SYS_SetVINVPSMode fails with a
// negative value; the other calls fail with a non-zero value.
#pragma once

#include <stdint.h>

#include "kr_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

// One end of a binding. enModId is a KR_ID_* module id.
//   VIN:  s32DevId = pipe, s32ChnId = pipe channel (0 or 1)
//   VPS:  s32DevId = group, s32ChnId = channel (source) / 0 (destination)
//   VENC: s32DevId = encoder channel
//   VDEC: s32DevId = decoder channel, s32ChnId 0
//   VOT:  s32DevId 0, s32ChnId = display channel (also the write-back source)
typedef struct kr_sys_bind_s {
    int32_t enModId;
    uint8_t s32DevId;
    uint8_t s32ChnId;
} kr_sys_bind_t;

// Sources and destinations that can be bound:
//   VIN pipe -> VPS group            VPS channel -> VPS group / VENC / VOT
//   VDEC -> VPS group / VENC / VOT   VOT write-back -> VPS group / VENC
// A destination takes one source; binding it again fails until unbound.
// VPS groups bound to each other in a circle fail.
int32_t KR_SYS_Bind(const kr_sys_bind_t *src, const kr_sys_bind_t *dst);
int32_t KR_SYS_UnBind(const kr_sys_bind_t *src, const kr_sys_bind_t *dst);

// How pipe pipe_id feeds VPS (0..8; 8: the sensor is not driven through MIPI).
int32_t KR_SYS_SetVINVPSMode(uint32_t pipe_id, uint32_t mode);

// Physically contiguous memory: *phy_addr is the block's physical address,
// *vir_addr its mapping in this process. Other calls accept either address.
int32_t KR_SYS_Alloc(uint64_t *phy_addr, void **vir_addr, uint32_t size);
int32_t KR_SYS_Free(uint64_t phy_addr, void *vir_addr);

#ifdef __cplusplus
}
#endif
