// Integer settings from the environment (ports, levels): one reader, so that
// every setting refuses the same bad values the same way.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The decimal value of environment variable `name` when it lies in
// [min, max]; `fallback` when it is unset or empty, and (with a warning
// naming the setting) when it is not a whole number in that range.
int32_t setting_int(const char *name, int32_t fallback, int32_t min, int32_t max);

#ifdef __cplusplus
}
#endif
