// Dispatch through the bus against calling the handler through a pointer.
#include <benchmark/benchmark.h>

#include "sdk_cmd.h"

namespace {

// Measures what command dispatch adds to a handler call: one loop goes through sdk_cmd_impl after
// registering the handler, the other calls the same handler through a pointer.
int32_t counting_handler(uint32_t id, void *payload) {
    ++*static_cast<int64_t *>(payload);
    return static_cast<int32_t>(id);
}

void BM_sdk_cmd_impl(benchmark::State &state) {
    sdk_cmd_register(SDK_CMD_CAMERA_VENC_REQUEST_IDR, counting_handler, 1);
    int64_t count = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sdk_cmd_impl(SDK_CMD_CAMERA_VENC_REQUEST_IDR, &count));
    }
    sdk_cmd_unregister(SDK_CMD_CAMERA_VENC_REQUEST_IDR);
}
BENCHMARK(BM_sdk_cmd_impl);

void BM_baseline_handler_pointer(benchmark::State &state) {
    sdk_cmd_handler_t handler = counting_handler;
    // Hides the pointer's value from the optimizer, so the loop keeps an indirect call instead of
    // inlining counting_handler.
    benchmark::DoNotOptimize(handler);
    int64_t count = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(handler(SDK_CMD_CAMERA_VENC_REQUEST_IDR, &count));
    }
}
BENCHMARK(BM_baseline_handler_pointer);

}  // namespace

BENCHMARK_MAIN();
