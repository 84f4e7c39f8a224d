/*
 * Starts and stops the SDK's video memory pool, allocates and frees sets of hardware-addressable
 * blocks, and prints the SoC's status files. A zq_vp_info_t belongs to the caller, who sets count
 * and size; zq_vp_alloc fills in the address pairs and zq_vp_free hands the same pairs back. Both
 * refuse a count outside the arrays before touching an entry.
 */
#include "zq_vp.h"

#include <inttypes.h>
#include <stdio.h>

#include "board_io.h"
#include "kr_sys.h"
#include "kr_vp.h"
#include "log_ctrl.h"
#include "sys_utils.h"

static_assert(sizeof(void *) == 8, "virtual addresses are 64-bit");

namespace {

// A banner with one or two files; when only one is listed, the second pointer is null and
// print_debug_infos skips it.
struct StatusSection {
    const char *banner;
    const char *files[2];
};
constexpr StatusSection kStatusSections[] = {
    {"========================= SIF ==========================", {"/sys/devices/platform/soc/a4001000.sif/cfg_info"}},
    {"========================= ISP ==========================", {"/sys/devices/platform/soc/b3000000.isp/isp_status"}},
    {"========================= IPU PIPE enable ==============",
     {"/sys/devices/platform/soc/a4040000.ipu/info/enabled_pipeline"}},
    {"========================= IPU PIPE config ==============",
     {"/sys/devices/platform/soc/a4040000.ipu/info/pipeline0_info",
      "/sys/devices/platform/soc/a4040000.ipu/info/pipeline1_info"}},
    {"========================= VENC =========================", {"/sys/kernel/debug/vpu/venc"}},
    {"========================= VDEC =========================", {"/sys/kernel/debug/vpu/vdec"}},
    {"========================= JENC =========================", {"/sys/kernel/debug/jpu/jenc"}},
    {"========================= IAR ==========================", {"/sys/kernel/debug/iar"}},
    {"========================= ION ==========================",
     {"/sys/kernel/debug/ion/heaps/carveout", "/sys/kernel/debug/ion/heaps/ion_cma"}},
};
constexpr const char *kStatusEnd = "========================= END ===========================";

// Blocks of a set that may be visited: a count outside the arrays is refused.
bool block_count_valid(const zq_vp_info_t *vp) { return vp && vp->count >= 0 && vp->count <= ZQ_VP_BLOCK_MAX; }

}  // namespace

extern "C" {

int32_t zq_vp_init(void) {
    kr_vp_config_t config = {};
    config.u32MaxPoolCnt = 32;
    // The pool limit is handed over before KR_VP_Init, and only the result of the init call is
    // returned.
    KR_VP_SetConfig(&config);
    int32_t ret = KR_VP_Init();
    if (ret != 0)
        printf("kr_vp_init failed, ret: %d\n", ret);
    else
        printf("kr_vp_init success\n");
    return ret;
}

int32_t zq_vp_deinit(void) {
    int32_t ret = KR_VP_Exit();
    if (ret != 0)
        printf("kr_vp_deinit failed, ret: %d\n", ret);
    else
        printf("kr_vp_deinit success\n");
    return ret;
}

int32_t zq_vp_alloc(zq_vp_info_t *vp) {
    // Rejects a null record and a count outside 0..32, as a count of 33 would write past the end
    // of both arrays. A count of 0 is valid and allocates nothing.
    if (!block_count_valid(vp)) {
        ZQ_LOGE("kr_vp_alloc failed, ret: %d", -1);
        return -1;
    }
    for (int32_t i = 0; i < vp->count; ++i) {
        int32_t ret = KR_SYS_Alloc(&vp->paddr[i], &vp->vaddr[i], vp->size);
        if (ret != 0) {
            ZQ_LOGE("kr_vp_alloc failed, ret: %d", ret);
            // Entries from 0 to i - 1 hold live blocks at this point. Entries after i keep what
            // the caller had in them, and zq_vp_free will pass those on as well, since it walks
            // the whole count.
            return -1;
        }
        ZQ_LOGD("mmzAlloc paddr = 0x%" PRIx64 ", vaddr = 0x%" PRIxPTR ", %d/%d , %d", vp->paddr[i],
                reinterpret_cast<uintptr_t>(vp->vaddr[i]), i, vp->count, vp->size);
    }
    return 0;
}

int32_t zq_vp_free(zq_vp_info_t *vp) {
    // An invalid set counts as nothing to free, so teardown code can call this without checking
    // first.
    if (!block_count_valid(vp)) return 0;
    for (int32_t i = 0; i < vp->count; ++i) {
        if (KR_SYS_Free(vp->paddr[i], vp->vaddr[i]) == 0)
            ZQ_LOGD("mmzFree paddr = 0x%" PRIx64 ", vaddr = 0x%" PRIxPTR " i = %d", vp->paddr[i],
                    reinterpret_cast<uintptr_t>(vp->vaddr[i]), i);
    }
    return 0;
}

void print_debug_infos(void) {
    char path[512];
    for (const StatusSection &s : kStatusSections) {
        puts(s.banner);
        // A file whose board path cannot be resolved is left out, but its banner has already been
        // printed.
        for (const char *file : s.files)
            if (file && zq_board_path(file, path, sizeof(path)) == 0) print_file(path);
    }
    puts(kStatusEnd);
    // Standard output is usually fully buffered when redirected to a file or pipe; the flush makes
    // the report appear at once.
    fflush(stdout);
}

}  // extern "C"
