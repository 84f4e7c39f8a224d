// Frame dump files: written whole under a temporary name in the dump's own
// folder, then renamed onto their name, and kept to the last few of each kind.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const void *data;
    size_t size;
} zq_dump_chunk_t;

// Dumps kept per kind; a kind is the name with every run of digits taken as
// one wildcard ("pipe0_plane0_1920x1080_frame_012.raw" and "..._frame_013.raw"
// are one kind).
#define ZQ_DUMP_FILE_KEEP 4

// Writes the chunks, in order, as the file `path`: a temporary file created
// exclusively (never through a link) with mode 0644 beside it, renamed onto
// `path` once complete, so a link planted under the name is replaced and never
// followed and a reader never sees half a dump. Then removes this process's
// older dumps of the same kind past ZQ_DUMP_FILE_KEEP. 0, or -1 with errno set
// and nothing left behind.
int32_t zq_dump_file_write(const char *path, const zq_dump_chunk_t *chunks, size_t count);

#ifdef __cplusplus
}
#endif
