// The WebSocket server of the web page: a listening thread, one thread per
// page, the sending functions the rest of the system uses, and the module
// functions behind commands 165 to 172.
#pragma once

#include <stdint.h>

#include "mthread.h"
#include "ws_base64.h"
#include "ws_connection.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEBSOCKET_DEFAULT_PORT 4567
// Longest file name websocket_upload_file sends: the kind 2 text fits 128 bytes.
#define WEBSOCKET_FILENAME_MAX 103

enum {
    WEBSOCKET_STATE_INIT = 1,
    WEBSOCKET_STATE_UNINIT = 2,
    WEBSOCKET_STATE_START = 3,
    WEBSOCKET_STATE_STOP = 4,
};

typedef struct ws_instance_s {
    ws_list_t *list;
    int32_t port;     // the port setting (PELMORA_WS_PORT, default 4567); 0 takes any free port
    mThread_t thread; // the listening thread; user = the instance
} ws_instance_t;

typedef struct websocket_handle_s {
    int32_t state;
    ws_instance_t *instance;
} websocket_handle_t;

extern ws_instance_t *g_ws_instance;

int32_t websocket_init(void);
int32_t websocket_uninit(void);
int32_t websocket_start(void);
int32_t websocket_stop(void);
int32_t websocket_upload_file(const char *filename);
int32_t websocket_send_message(const char *text);
int32_t websocket_register_callback(void);
int32_t websocket_unregister_callback(void);
// The module state (0 before the first command).
int32_t websocket_state_get(void);

ws_instance_t *ws_wrap_instace(void);
// Stops the listening thread, ends every page's connection and waits for the
// page threads before freeing the list and the instance.
int32_t ws_wrap_destory(ws_instance_t *instance);
int32_t ws_wrap_start(int32_t port);
int32_t ws_wrap_stop(void);
// The port the listening thread is bound to; 0 while it does not listen.
int32_t ws_wrap_listen_port(void);
int32_t ws_send_message(const char *text, uint32_t length);
int32_t ws_send_binary(ws_client_t *client, const void *data, uint32_t length);

void sigint_handler(int signal);
void cleanup_client(void *client);

#ifdef __cplusplus
}
#endif
