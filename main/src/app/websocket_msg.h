// The page's JSON messages: each text frame from a page is one request,
// answered on that page's client thread through the command bus.
#pragma once

#include <stdint.h>

#include "ws_connection.h"

#ifdef __cplusplus
extern "C" {
#endif

// Texts of the page's "param" and "snap_type" members must be shorter than this.
#define WS_MSG_TEXT_MAX 2048
// Reply buffer: the largest reply is a configuration text in its kind 6 wrapper.
#define WS_MSG_REPLY_MAX 2112

// 0, or -1 when the text is not JSON, the message is malformed or the request failed.
int32_t handle_user_msg(ws_list_t *list, ws_client_t *client, const char *text);
// Starts the camera anew with a configuration text, as the page's start
// message does: withdraws the RTSP streams, stops and uninitialises the
// running solution, merges the text, initialises and starts the camera and
// publishes one RTSP stream per encoder channel. 0, or the failing step's result.
int32_t websocket_msg_start_app(const char *param);
// Runs fn(user) while no page request runs (page requests take turns on one
// lock, as the camera handle is not locked); returns fn's result.
int32_t websocket_msg_run_alone(int32_t (*fn)(void *user), void *user);
// One text frame to one page; 0 when it went out.
int32_t ws_send_respose(ws_list_t *list, ws_client_t *client, const char *text);

#ifdef __cplusplus
}
#endif
