// VP block of the media SDK: the video memory pool behind KR_SYS_Alloc.
// Every call returns 0 on success, non-zero on failure.
#pragma once

#include <stdint.h>

#include "kr_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kr_vp_pool_s {
    uint32_t block_size;
    uint32_t block_count;
} kr_vp_pool_t;

typedef struct kr_vp_config_s {
    uint32_t u32MaxPoolCnt;  // pools the program may use (1..32)
    kr_vp_pool_t pools[32];  // optional fixed pools; all zero: blocks on demand
} kr_vp_config_t;

int32_t KR_VP_SetConfig(const kr_vp_config_t *config);
int32_t KR_VP_Init(void);
int32_t KR_VP_Exit(void);

#ifdef __cplusplus
}
#endif
