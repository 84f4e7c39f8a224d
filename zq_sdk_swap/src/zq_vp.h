// Video memory: the media SDK's pool, sets of physically contiguous blocks
// that the hardware can address, and the printout of the SoC's status files.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZQ_VP_BLOCK_MAX = 32,
};

// One set of blocks; entry i of both arrays describes block i.
typedef struct zq_vp_info_s {
    uint64_t paddr[ZQ_VP_BLOCK_MAX];
    void *vaddr[ZQ_VP_BLOCK_MAX];
    int32_t count;  // 0..ZQ_VP_BLOCK_MAX
    uint32_t size;  // bytes of each block
} zq_vp_info_t;

int32_t zq_vp_init(void);
int32_t zq_vp_deinit(void);
// Allocates count blocks of size bytes; on a failure the blocks allocated
// before stay in the record (the caller frees the set) and -1 is returned.
int32_t zq_vp_alloc(zq_vp_info_t *vp);
// Frees every block of the set; failures are ignored so a teardown always ends.
int32_t zq_vp_free(zq_vp_info_t *vp);

// Copies the sensor interface, ISP, IPU, codec, display and memory heap status
// files to standard output under banners.
void print_debug_infos(void);

#ifdef __cplusplus
}
#endif
