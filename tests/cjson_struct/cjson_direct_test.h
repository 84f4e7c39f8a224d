// Round trip of a sample motion-detection record through the mapping, printed:
// the manual check of the struct-to-JSON tables, kept beside their tests.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 when the record printed, read back and printed again gives the same text.
int32_t cjson_direct_test(void);

#ifdef __cplusplus
}
#endif
