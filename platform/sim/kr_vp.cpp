// VP block of the simulator: the video memory pool. Blocks come from
// KR_SYS_Alloc on demand, so the pool only keeps its configuration and state.
#include "kr_vp.h"

#include "sim_core.h"

namespace zq_sim {

namespace {
// The calls must come in one order: KR_VP_SetConfig, KR_VP_Init, KR_VP_Exit. Both flags are read
// and written under lock.
struct VpState {
    std::mutex lock;
    bool configured = false;
    bool initialised = false;
    kr_vp_config_t config{};
};
// Allocated once and not deleted, so a reset during program exit still finds a valid mutex.
VpState &vp() {
    static VpState *s = new VpState;
    return *s;
}
}  // namespace

void vp_reset() {
    std::lock_guard<std::mutex> g(vp().lock);
    // config keeps its old values, but KR_VP_Init is refused until KR_VP_SetConfig has been called
    // again.
    vp().configured = false;
    vp().initialised = false;
}

}  // namespace zq_sim

using namespace zq_sim;

extern "C" {

int32_t KR_VP_SetConfig(const kr_vp_config_t *config) {
    return call(__func__, {config ? config->u32MaxPoolCnt : -1}, [&]() -> int32_t {
        if (!config) return KR_ERR_NULL_PTR;
        // 1 to 32 pools pass; 0 and 33 are refused and an earlier configuration stays in force.
        if (config->u32MaxPoolCnt == 0 || config->u32MaxPoolCnt > 32) return KR_ERR_ILLEGAL_PARAM;
        std::lock_guard<std::mutex> g(vp().lock);
        if (vp().initialised) return KR_ERR_NOT_PERM;
        vp().config = *config;
        vp().configured = true;
        return 0;
    });
}

int32_t KR_VP_Init(void) {
    return call(__func__, {}, [&]() -> int32_t {
        std::lock_guard<std::mutex> g(vp().lock);
        if (!vp().configured) return KR_ERR_NOT_PERM;
        if (vp().initialised) return KR_ERR_EXIST;
        vp().initialised = true;
        return 0;
    });
}

int32_t KR_VP_Exit(void) {
    return call(__func__, {}, [&]() -> int32_t {
        std::lock_guard<std::mutex> g(vp().lock);
        if (!vp().initialised) return KR_ERR_NOT_INIT;
        // configured stays set, so KR_VP_Init works again at once, and the configuration may be
        // replaced in between.
        vp().initialised = false;
        return 0;
    });
}

}  // extern "C"
