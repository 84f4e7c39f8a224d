/*
 * Converts bytes to Base64 text and back, with no state beyond constant tables. One alphabet
 * string serves both directions: encoding indexes it, and decoding looks characters up in the
 * inverse derived from it. The allocating variants work out a buffer size, then hand the
 * conversion to the plain ones; the buffer they return comes from malloc and is the caller's to
 * free.
 */
#include "ws_base64.h"

#include <stdint.h>
#include <stdlib.h>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct InverseTable {
    signed char v[256];
    constexpr InverseTable() : v() {
        // Starting from -1 makes a byte outside the alphabet negative, which is what ws_isbase64
        // tests; 'A' then gets 0 and '/' gets 63.
        for (int i = 0; i < 256; ++i) v[i] = -1;
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
};
constexpr InverseTable kInverse;

inline unsigned char uc(char c) { return static_cast<unsigned char>(c); }

}  // namespace

extern "C" {

const signed char b64[256] = {
#define R4(i) kInverse.v[i], kInverse.v[i + 1], kInverse.v[i + 2], kInverse.v[i + 3]
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};

void ws_base64_encode(const char *in, size_t inlen, char *out, size_t outlen) {
    // Writes one character at a time so that a short output is filled exactly.
    while (inlen > 0 && outlen > 0) {
        // Absent bytes count as zero bits: the single byte 0x4d gives indexes 19 and 16, then two
        // pads, "TQ==".
        unsigned a = uc(in[0]);
        unsigned b = inlen > 1 ? uc(in[1]) : 0;
        unsigned c = inlen > 2 ? uc(in[2]) : 0;
        *out++ = kAlphabet[a >> 2];
        if (--outlen == 0) break;
        *out++ = kAlphabet[((a << 4) | (b >> 4)) & 0x3f];
        if (--outlen == 0) break;
        *out++ = inlen > 1 ? kAlphabet[((b << 2) | (c >> 6)) & 0x3f] : '=';
        if (--outlen == 0) break;
        *out++ = inlen > 2 ? kAlphabet[c & 0x3f] : '=';
        if (--outlen == 0) break;
        if (inlen <= 3) {
            inlen = 0;
            break;
        }
        inlen -= 3;
        in += 3;
    }
    if (outlen > 0) *out = '\0';
}

size_t ws_base64_encode_alloc(const char *in, size_t inlen, char **out) {
    // Rounds up without forming inlen + 2, which could wrap: 4 bytes give 1 + 1 = 2 groups.
    size_t groups = inlen / 3 + (inlen % 3 != 0);
    if (groups > (SIZE_MAX - 1) / 4) {
        *out = nullptr;
        return 0;
    }
    size_t encoded = groups * 4;
    *out = static_cast<char *>(malloc(encoded + 1));
    if (*out == nullptr) return encoded + 1;
    ws_base64_encode(in, inlen, *out, encoded + 1);
    return encoded;
}

bool ws_isbase64(char c) { return b64[uc(c)] >= 0; }

bool ws_base64_decode(const char *in, size_t inlen, char *out, size_t *outlen) {
    size_t room = *outlen;
    size_t written = 0;
    // Bytes that do not fit are dropped while parsing goes on, so the return value still judges
    // the whole input.
    auto put = [&](unsigned value) {
        if (written < room) out[written++] = static_cast<char>(value & 0xff);
    };
    bool valid = false;
    while (true) {
        if (inlen == 0) {
            valid = true;
            break;
        }
        // A lone character carries 6 bits, too few for a byte.
        if (inlen < 2 || !ws_isbase64(in[0]) || !ws_isbase64(in[1])) break;
        unsigned v0 = static_cast<unsigned>(b64[uc(in[0])]);
        unsigned v1 = static_cast<unsigned>(b64[uc(in[1])]);
        // "TWFu" has the values 19, 22, 5, 46 and yields 0x4d, 0x61, 0x6e.
        put((v0 << 2) | (v1 >> 4));
        if (inlen == 2) {
            valid = true;
            break;
        }
        if (in[2] == '=') {
            // "xx==" must close the input.
            valid = inlen == 4 && in[3] == '=';
            break;
        }
        if (!ws_isbase64(in[2])) break;
        unsigned v2 = static_cast<unsigned>(b64[uc(in[2])]);
        put((v1 << 4) | (v2 >> 2));
        if (inlen == 3) {
            valid = true;
            break;
        }
        if (in[3] == '=') {
            valid = inlen == 4;
            break;
        }
        if (!ws_isbase64(in[3])) break;
        put((v2 << 6) | static_cast<unsigned>(b64[uc(in[3])]));
        in += 4;
        inlen -= 4;
    }
    *outlen = written;
    return valid;
}

bool ws_base64_decode_alloc(const char *in, size_t inlen, char **out, size_t *outlen) {
    // The extra 2 bytes hold an unpadded tail: 7 characters need 3 + 2 = 5.
    size_t needed = 3 * (inlen / 4) + 2;
    *out = static_cast<char *>(malloc(needed));
    if (*out == nullptr) return true;
    // needed goes in as the capacity and comes back as the decoded length.
    if (!ws_base64_decode(in, inlen, *out, &needed)) {
        free(*out);
        *out = nullptr;
        return false;
    }
    if (outlen != nullptr) *outlen = needed;
    return true;
}

}  // extern "C"
