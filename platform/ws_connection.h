// WebSocket connection library (RFC 6455, server side): the upgrade handshake,
// framing, client records and a client list that every thread may use.
//
// Ownership: a client record is reference counted. client_new gives its
// creator one reference, list_add gives the list one; list_remove and
// client_free drop them, and the last drop closes the socket and frees the
// record.
//
// Sending: a listed client has its own queue of whole frames. A send puts the
// frame there (written at once when the socket takes it) and returns without
// waiting; the list's sender thread writes the rest as each socket takes it.
// So a page that stops reading holds up nobody: frames to it wait in its own
// queue, and a page whose oldest frame has waited WS_STALL_MS is closed.
// Frames never interleave. A client not (or no longer) listed is written
// directly, as during its handshake.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "mthread.h"

#ifdef __cplusplus
extern "C" {
#endif

// A message larger than this closes its connection with WS_CLOSE_TOO_BIG.
#define WS_MESSAGE_LIMIT (1u << 20)
// communicate never leaves more surplus bytes than this in a message.
#define WS_RECV_CHUNK 8192u
// A page whose oldest queued frame has waited this long is closed: it stopped reading.
#define WS_STALL_MS 10000
// Bytes a page's queue may hold; a send beyond it closes the page.
#define WS_QUEUE_LIMIT (64u << 20)

enum ws_opcode {
    WS_OPCODE_CONTINUATION = 0x0,
    WS_OPCODE_TEXT = 0x1,
    WS_OPCODE_BINARY = 0x2,
    WS_OPCODE_CLOSE = 0x8,
    WS_OPCODE_PING = 0x9,
    WS_OPCODE_PONG = 0xA,
};

enum ws_close_code {
    WS_CLOSE_NORMAL = 1000,
    WS_CLOSE_GOING_AWAY = 1001,
    WS_CLOSE_PROTOCOL_ERROR = 1002,
    WS_CLOSE_INVALID_DATA = 1007,
    WS_CLOSE_TOO_BIG = 1009,
};

// What parseHeaders found in the upgrade request.
typedef struct ws_header_s {
    int32_t error;       // 1 once the request was refused; the HTTP reply has gone out
    int32_t forwarding;  // 1 copy each message to the other clients, 2 to one client; 0 (this server) neither
    int32_t version;     // Sec-WebSocket-Version
    char resource[256];  // request path
    char host[256];
    char origin[256];
    // 0 the header was not sent, 1 once (its value above), -1 repeated or
    // longer than its field: no value to trust.
    int32_t host_present;
    int32_t origin_present;
    char key[64];        // Sec-WebSocket-Key as sent
    char accept[32];     // Sec-WebSocket-Accept computed from it
} ws_header_t;

// One message: a received one (text or binary, reassembled from its fragments)
// or one to send (the caller sets msg/len, encodeMessage or encodeBinary adds the
// frame head). message_free releases msg, next and the head; the record itself
// is the caller's to free().
typedef struct ws_message_s {
    uint8_t opcode;          // WS_OPCODE_TEXT or WS_OPCODE_BINARY
    uint8_t head[14];        // frame head written by encode*
    uint32_t head_len;       // 0 until encoded
    char *msg;               // payload (malloc'd) followed by one zero byte
    uint64_t len;            // payload length without that zero
    char *next;              // bytes received beyond this message (malloc'd), or NULL
    uint64_t next_len;       // their count, at most WS_RECV_CHUNK
} ws_message_t;

struct ws_list_s;
struct shm_stream_s;  // the stream ring reader of the push; opaque here

typedef struct ws_client_s {
    int32_t socket_id;
    char *client_ip;         // peer address text (owned; freed with the client)
    char *headers;           // request text; the server allocates and grows it (malloc), freed with the client
    pthread_t thread_id;     // the client thread
    ws_header_t *header;     // from header_new (owned; freed with the client)
    ws_message_t *message;   // the message communicate completed last, or NULL
    // Live video push: the pages of a channel share its reader and thread,
    // so the page's own descriptor stays unused (never started).
    mThread_t push_thread;
    struct shm_stream_s *push_stream;  // the ring reader of the channel the page watches, or NULL
    // Library state.
    pthread_mutex_t send_lock;
    int32_t refs;
    int32_t closing;         // 1 once a close frame was sent or the socket shut down
    struct ws_out_s *out;    // the outgoing queue (private)
} ws_client_t;

// One encoded frame that can be queued for several clients (reference counted).
typedef struct ws_frame_s ws_frame_t;

typedef struct ws_list_s ws_list_t;

// Client list; every call is safe from any thread.
ws_list_t *list_new(void);
// 0 when added; -1 when the list is being emptied (the caller then ends the client).
int32_t list_add(ws_list_t *list, ws_client_t *client);
// Removes the client (when present), shuts its connection down and drops the list's reference.
int32_t list_remove(ws_list_t *list, ws_client_t *client);
// Removes every client, shutting each connection down so that its thread ends,
// and refuses later list_add calls.
int32_t list_remove_all(ws_list_t *list);
// Frees the list; the caller has emptied it and no thread uses it any more.
void list_free(ws_list_t *list);
int32_t list_size(ws_list_t *list);
// Calls fn for every listed client under the list's lock (fn must not call list_*).
int32_t list_for_each(ws_list_t *list, void (*fn)(ws_client_t *client, void *user), void *user);
// Forwards the client's current message to every other client (forwarding mode 1).
int32_t list_multicast(ws_list_t *list, ws_client_t *client);
// Sends an encoded message to one client (list may be NULL); 0 when it went out.
int32_t list_multicast_one(ws_list_t *list, ws_client_t *client, ws_message_t *message);
// Sends an encoded message to every client; 0, or -1 when some send failed.
int32_t list_multicast_all(ws_list_t *list, ws_message_t *message);

// A record for an accepted socket; takes ownership of `address` (malloc'd text) and the socket.
ws_client_t *client_new(int32_t socket_id, char *address);
// Drops one reference.
void client_free(ws_client_t *client);
ws_header_t *header_new(void);

// Length of the request head in the first `total` bytes of buffer, up to and
// with its blank line ("\r\n\r\n", or "\n\n"); 0 while it is incomplete.
size_t ws_head_length(const char *buffer, size_t total);
// Parses the request text; negative (and a 400 reply sent, header->error set)
// when it is not a WebSocket upgrade this server can accept.
int32_t parseHeaders(const char *text, ws_client_t *client);
// Answers the upgrade with 101; negative when that fails (header->error set).
int32_t sendHandshake(ws_client_t *client);
// Receives until the next complete text or binary message, which it leaves in
// client->message; answers pings, ignores pongs. `pending` holds bytes received
// before (the previous message's surplus). 0 while the connection lasts,
// non-zero when it ended (close handshake, error, protocol violation: the
// matching close frame has been sent).
int32_t communicate(ws_client_t *client, const char *pending, uint64_t pending_len);

ws_message_t *message_new(void);
// A message to send carrying a zero-terminated copy of `len` bytes; NULL when
// memory runs out. Released like any other (message_free, then free()).
ws_message_t *message_copy(const void *data, uint64_t len);
void message_free(ws_message_t *message);
// Write the frame head of a text or binary frame for msg/len. 0 on success.
int32_t encodeMessage(ws_message_t *message);
int32_t encodeBinary(ws_message_t *message);
// Sends a close frame with the code (once per client); the connection then ends.
int32_t client_close(ws_client_t *client, uint16_t code);

// A frame of `len` payload bytes; *payload points where the caller writes
// them. One reference, dropped with ws_frame_release. NULL without memory.
ws_frame_t *ws_frame_alloc(uint8_t opcode, uint64_t len, uint8_t **payload);
void ws_frame_release(ws_frame_t *frame);
// Bytes on the wire (head and payload).
uint64_t ws_frame_bytes(const ws_frame_t *frame);
// Queues the frame for one client (which takes its own reference). 0 when
// queued or sent; -1 when the connection is ending or the queue would pass
// WS_QUEUE_LIMIT (the page is then closed).
int32_t client_send_frame(ws_client_t *client, ws_frame_t *frame);
// Bytes queued for the client that its socket has not taken yet.
uint64_t client_queued_bytes(ws_client_t *client);

// Report a server failure: prints the text, closes the socket (when >= 0).
void server_error(const char *text, int32_t socket_id, ws_list_t *list);
// Refuses a client before the upgrade: sends the HTTP reply, prints the text,
// and drops the caller's reference (the record is gone afterwards).
void handshake_error(const char *text, const char *reply, ws_client_t *client);

#ifdef __cplusplus
}
#endif
