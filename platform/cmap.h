// String-keyed map of opaque pointers; keys are copied, values never read or freed.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cmap_s {
    void *impl;  // owned by the map; null until cmap_init
} cmap_t;

int32_t cmap_init(cmap_t *map);
// 0 on success; non-zero when the key is present already or memory is short.
int32_t cmap_pkey_insert(cmap_t *map, const char *key, void *value);
void *cmap_pkey_find(cmap_t *map, const char *key);
int32_t cmap_pkey_erase(cmap_t *map, const char *key);
int32_t cmap_size(cmap_t *map);
// Releases the map's own memory (not the values).
int32_t cmap_destroy(cmap_t *map);

#ifdef __cplusplus
}
#endif
