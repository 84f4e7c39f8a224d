// Which browser pages may open the camera's WebSocket: a page of the
// camera's own host (the Host the browser was asked for, any port), or one
// of the origins the setting PELMORA_WS_ORIGINS lists. Clients that send no
// Origin (tools, players) are no browser page and are not judged here.
#pragma once

#include <stdint.h>

constexpr char WS_ORIGINS_SETTING[] = "PELMORA_WS_ORIGINS";

enum {
    WS_ORIGIN_ALLOWED = 0,
    WS_ORIGIN_FORBIDDEN = 403,  // another site's page
    WS_ORIGIN_MALFORMED = 400,  // an Origin or Host that is no origin / host
};

// `origin`: the Origin header's value, nullptr when the request had none.
// `host`: the Host header's value, nullptr when absent. `allowed`: the
// comma-separated list of extra origins (nullptr or "" for none).
int32_t ws_origin_verdict(const char *origin, const char *host, const char *allowed);

// Entries of `allowed` that are no origin, comma-separated ("" when all are
// good), so that start-up can name them.
int32_t ws_origin_bad_entries(const char *allowed, char *out, uint32_t out_size);
