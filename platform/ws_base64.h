// Base64 (RFC 4648 alphabet, "=" padding) for the WebSocket handshake.
// It lives beside the connection library that uses it, so that the platform
// layer needs nothing from above; the server module shares this one codec.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Inverse of the alphabet: 0..63 for its 64 characters, -1 for every other byte ("=" too).
extern const signed char b64[256];

// Encodes `inlen` bytes, writing at most `outlen` bytes; a terminating zero
// follows when there is room after the encoded text.
void ws_base64_encode(const char *in, size_t inlen, char *out, size_t outlen);
// Allocates and encodes; returns the encoded length (4 * ((inlen + 2) / 3)).
// Overflow: *out = NULL and 0. Allocation failure: *out = NULL and the
// encoded length plus 1.
size_t ws_base64_encode_alloc(const char *in, size_t inlen, char **out);
bool ws_isbase64(char c);
// Decodes groups of four characters, stopping at the first character outside
// the alphabet; "=" only as the last one or two characters of the last group;
// a last group of 2 or 3 characters without padding is accepted. Writes at most
// *outlen bytes and sets *outlen to the number written. True when the whole
// input was consumed (an empty input is valid, a single character is not).
bool ws_base64_decode(const char *in, size_t inlen, char *out, size_t *outlen);
// Allocates 3 * (inlen / 4) + 2 bytes and decodes. Invalid input: *out = NULL
// and false. Allocation failure: *out = NULL and true. *outlen when outlen is set.
bool ws_base64_decode_alloc(const char *in, size_t inlen, char **out, size_t *outlen);

#ifdef __cplusplus
}
#endif
