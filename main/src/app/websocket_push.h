// Live H.264 of an encoder channel to the pages that watch it: binary frames
// of one NAL unit each (with its four-byte start code). One reader of the
// channel's stream ring and one thread per watched channel feed every page
// of that channel; each page takes its frames through its own queue, so a
// page that lags loses whole access units of its own and resumes at the next
// key frame, and the other pages never wait for it.
#pragma once

#include <stdint.h>

#include "mthread.h"
#include "shm_stream.h"
#include "ws_connection.h"

#ifdef __cplusplus
extern "C" {
#endif

// Bytes a page may have waiting before its next access unit is dropped.
#define WS_PUSH_QUEUE_BYTES (512u * 1024u)
// The answer to a page that asks for the live view past the viewer limit.
#define WS_PUSH_TOO_MANY "too many live viewers"
// The answer when the channel's stream cannot be read.
#define WS_PUSH_UNAVAILABLE "live view unavailable"

enum {
    WS_PUSH_STARTED = 0,
    WS_PUSH_ALREADY = 1,  // this page watches already
    WS_PUSH_TOO_MANY_VIEWERS = -1,
    WS_PUSH_NO_READER = -2,  // the ring or the thread could not be had
};

// How many pages may watch at once (all channels together); at least 1.
void ws_push_set_viewer_limit(int32_t limit);
int32_t ws_push_viewer_limit(void);
// Pages watching now.
int32_t ws_push_viewers(void);

// Adds the page to the viewers of ring `name` (opened the first time as the
// reader `id` with `infos` frame records and `size` data bytes). One of the
// WS_PUSH_ results.
int32_t ws_push_start(ws_client_t *client, int32_t chn, const char *id, const char *name, uint32_t infos,
                      uint32_t size);
// Ends the page's push (nothing when it has none); the last viewer of a
// channel stops its thread and releases its reader. Returns once no frame
// for the page can be queued any more.
int32_t ws_push_stop(ws_client_t *client);
// 1 while the page watches a channel.
int32_t ws_push_active(ws_client_t *client);

// The camera is about to stop: every watched channel's reader and thread
// go (its pages stay its viewers), so that the next solution's writer makes
// its ring anew, with its own sizes.
void ws_push_suspend(void);
// Names the ring of encoder channel `chn` as the camera runs it now, into
// `name` (SHM_STREAM_NAME_LEN bytes), and the push's reader id on it, into
// `id` (SHM_STREAM_ID_LEN bytes); 0, or -1 when the channel does not exist.
typedef int32_t (*ws_push_ring_fn)(int32_t chn, char *id, char *name, uint32_t *infos, uint32_t *size);
// The camera runs again: each suspended channel is read from the ring that
// `ring_of` names for it now. The pages of a channel that is gone are told
// ("live view unavailable") and watch no more.
void ws_push_resume(ws_push_ring_fn ring_of);

// Thread body of one channel; the descriptor's user pointer is the channel.
void *ws_push_stream_thread(void *descriptor);

#ifdef __cplusplus
}
#endif
