// Named frame rings: one writer puts encoded frames, any number of readers
// read them at their own pace through pointers into the ring. The writer never
// waits; a reader that falls behind loses frames.
//
// Block layout (offsets fixed, other processes may attach type 1 rings):
//   user table  users x 56 bytes (shm_user_t, slot 0 = writer)
//   frame table infos x 64 bytes (shm_info_t, used circularly)
//   data area   size bytes
// followed by a private control trailer (overwrite detection and wake-ups).
#pragma once

#include <stdint.h>

#include "lock_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SHM_STREAM_ROLE_READER = 1,
    SHM_STREAM_ROLE_WRITER = 2,  // 3 is taken as a writer too
};

enum {
    SHM_STREAM_TYPE_SYSV = 1,  // System V segment, other processes may attach
    SHM_STREAM_TYPE_HEAP = 2,  // process heap, shared by name inside the process
};

#define SHM_STREAM_NAME_LEN 20  // names keep at most 19 characters
#define SHM_STREAM_ID_LEN 32    // ids keep at most 31 characters

// Frame description; the ring copies it whole and never looks inside.
typedef struct shm_frame_info_s {
    uint32_t type;         // encoder payload type: 96 H.264, 265 H.265, 26 JPEG
    uint32_t stream_flag;
    uint32_t stream_word;
    uint32_t length;       // frame length in bytes
    uint64_t pts;
    uint32_t time;         // wall-clock seconds at put
    uint32_t frame_rate;
    uint32_t width;
    uint32_t height;
    uint8_t reserved[16];
} shm_frame_info_t;

typedef int32_t (*shm_stream_callback_t)(shm_frame_info_t *info, void *user, int32_t value);

// One user slot of the block.
typedef struct shm_user_s {
    char id[SHM_STREAM_ID_LEN];  // empty (first byte 0) = free slot
    uint32_t index;              // slot 0: write index; reader: read index
    uint32_t offset;             // slot 0: data offset of the next frame
    uint32_t readers;            // slot 0: attached readers
    uint32_t reserved;           // reader slots: release mark for the writer
    uint64_t callback;           // shm_stream_callback_t or 0 (process-local)
} shm_user_t;

// One frame record of the block.
typedef struct shm_info_s {
    uint32_t offset;  // frame offset in the data area
    uint32_t length;  // frame length
    shm_frame_info_t frame;
} shm_info_t;

#ifdef __cplusplus
static_assert(sizeof(shm_frame_info_t) == 56, "frame description is 56 bytes");
static_assert(sizeof(shm_user_t) == 56, "user slot is 56 bytes");
static_assert(sizeof(shm_info_t) == 64, "frame record is 64 bytes");
#else
_Static_assert(sizeof(shm_frame_info_t) == 56, "frame description is 56 bytes");
_Static_assert(sizeof(shm_user_t) == 56, "user slot is 56 bytes");
_Static_assert(sizeof(shm_info_t) == 64, "frame record is 64 bytes");
#endif

struct shm_ctrl_s;
struct shm_map_entry_s;

// Handle of one user of a ring (process-local, owned by its creator).
typedef struct shm_stream_s {
    shm_user_t *user;  // the block (user table first)
    cmtx_t *mutex;     // this handle's own recursive mutex
    char name[SHM_STREAM_NAME_LEN];
    uint32_t index;  // own slot (0 for the writer)
    uint32_t infos;
    uint32_t users;
    uint32_t size;
    int32_t role;
    int32_t type;
    // Private to shm_stream.cpp from here on.
    shm_info_t *info;          // frame table
    uint8_t *data;             // data area
    struct shm_ctrl_s *ctrl;   // control trailer
    struct shm_map_entry_s *entry;  // heap rings: the shared map entry
    int32_t shm_id;            // System V rings: segment id
    uint32_t writer_gen;       // writer generation this reader last synced to
    uint64_t held_vpos;        // stream position of the frame last returned
    uint64_t next_frame;       // lowest frame number this reader may still get
    int32_t held_valid;        // 1 while a frame was returned by get/front
    int32_t owns_slot;         // 0 once another handle took the slot over
    int32_t holds_ref;         // 0 once the map reference went with the slot
} shm_stream_t;

// New handle on the ring `name` (created zeroed on first use), or null.
// Readers need users > 1 and a free slot; every handle of one ring must pass
// the same users, infos and size (a mismatch is refused).
shm_stream_t *shm_stream_create(const char *id, const char *name, uint32_t users, uint32_t infos,
                                uint32_t size, int32_t role, int32_t type);
int32_t shm_stream_destory(shm_stream_t *handle);

// Writer: copies one frame in; -1 without readers or when length > size.
int32_t shm_stream_put(shm_stream_t *handle, const shm_frame_info_t *info, const uint8_t *data,
                       uint32_t length);
// Reader: oldest unread frame, consumed. *data points into the ring and stays
// valid until the writer reaches it again: check shm_stream_intact after use.
// -1 with *length 0 when nothing is unread.
int32_t shm_stream_get(shm_stream_t *handle, shm_frame_info_t *info, uint8_t **data,
                       uint32_t *length);
// As shm_stream_get, without consuming.
int32_t shm_stream_front(shm_stream_t *handle, shm_frame_info_t *info, uint8_t **data,
                         uint32_t *length);
int32_t shm_stream_post(shm_stream_t *handle);      // consume one frame
int32_t shm_stream_sync(shm_stream_t *handle);      // skip every unread frame
int32_t shm_stream_remains(shm_stream_t *handle);   // unread frames, 0..infos-1
int32_t shm_stream_readers(shm_stream_t *handle);   // attached readers

// 0 as soon as an unread frame is there, -1 when none came within timeout_ms
// (timeout_ms <= 0 only looks). The writer wakes waiters on every put.
int32_t shm_stream_wait(shm_stream_t *handle, int32_t timeout_ms);
// 1 while the bytes of the frame last returned by get/front on this handle are
// unchanged; 0 once the writer began to overwrite them (or nothing was
// returned). Call it after copying or sending the frame; drop the frame on 0.
int32_t shm_stream_intact(shm_stream_t *handle);

int32_t shm_stream_info_callback_register(shm_stream_t *handle, shm_stream_callback_t callback);
int32_t shm_stream_info_callback_unregister(shm_stream_t *handle);
// Calls every reader slot's callback with a copy of `info`; returns 0.
int32_t shm_stream_readers_callback(shm_stream_t *handle, const shm_frame_info_t *info, void *user,
                                    int32_t value);

// Steps of create and destroy.
void *shm_stream_mmap(shm_stream_t *handle, const char *name, uint32_t length);
int32_t shm_stream_unmap(shm_stream_t *handle);
void *shm_stream_malloc(shm_stream_t *handle, const char *name, uint32_t length);
int32_t shm_stream_malloc_fix(shm_stream_t *handle, const char *id, const char *name, uint32_t users,
                              void *block);
int32_t shm_stream_unmalloc(shm_stream_t *handle);

#ifdef __cplusplus
}
#endif
