// Test hooks of the simulated DLU runtime: call counters, live resources and
// injected failures. Calls are named by their runtime function ("krDNNInfer").
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Clears counters and armed failures (live resources are kept).
void dnn_sim_reset(void);
// Calls of that runtime function since the last reset; -1 for an unknown name.
int32_t dnn_sim_call_count(const char *call);
// The nth call of that function from now (1 = the next one) fails with code
// (non-zero) and does nothing else. One armed failure per function.
int32_t dnn_sim_fail_call(const char *call, int32_t nth, int32_t code);
// Resources held right now.
int32_t dnn_sim_live_blocks(void);
int64_t dnn_sim_live_bytes(void);
int32_t dnn_sim_live_packed(void);
int32_t dnn_sim_live_tasks(void);
// Each inference takes at least this long (0: as fast as it goes); lets a
// test make the DLU the slow part of a pipeline.
void dnn_sim_set_infer_delay_ms(int32_t ms);

#ifdef __cplusplus
}
#endif
