// Live H.264 of one encoder channel to one page: binary frames of one NAL unit
// each (with its four-byte start code), read from the channel's stream ring.
#pragma once

#include "mthread.h"

#ifdef __cplusplus
extern "C" {
#endif

// Thread body; the descriptor's user pointer is the page's ws_client_t, whose
// push_stream is the ring reader. Releases that reader when it ends.
void *ws_push_stream_thread(void *descriptor);

#ifdef __cplusplus
}
#endif
