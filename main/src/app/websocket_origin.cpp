#include "websocket_origin.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>

namespace {

struct origin_t {
    std::string scheme;  // lower case
    std::string host;    // lower case; IPv6 with its brackets
    int32_t port = -1;   // -1: none given and no default for the scheme
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// host [":" port], as a Host header or an origin's authority carries it.
// Only the characters a browser puts in a serialized host are taken (names
// in their ASCII form, IPv4, bracketed IPv6): whatever else (user info,
// paths, a port with letters as in "camera:8080.evil.example") is no host.
bool parse_authority(std::string_view text, std::string *host, int32_t *port) {
    size_t end = 0;
    host->clear();
    if (!text.empty() && text.front() == '[') {
        end = text.find(']');
        if (end == std::string_view::npos || end < 2) return false;
        for (size_t i = 1; i < end; ++i) {
            char c = text[i];
            if (!is_digit(c) && !(lower(c) >= 'a' && lower(c) <= 'f') && c != ':' && c != '.') return false;
        }
        ++end;
    } else {
        while (end < text.size() && text[end] != ':') {
            char c = text[end];
            if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
            ++end;
        }
        if (end == 0) return false;
    }
    for (size_t i = 0; i < end; ++i) host->push_back(lower(text[i]));
    *port = -1;
    if (end == text.size()) return true;
    if (text[end] != ':' || end + 1 == text.size() || text.size() - end - 1 > 5) return false;
    int32_t value = 0;
    for (size_t i = end + 1; i < text.size(); ++i) {
        if (!is_digit(text[i])) return false;
        value = value * 10 + (text[i] - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = value;
    return true;
}

// scheme "://" host [":" port], nothing more: the serialized form browsers send.
bool parse_origin(std::string_view text, origin_t *out) {
    size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0 || !is_alpha(text[0])) return false;
    out->scheme.clear();
    for (size_t i = 0; i < sep; ++i) {
        char c = text[i];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
        out->scheme.push_back(lower(c));
    }
    if (!parse_authority(text.substr(sep + 3), &out->host, &out->port)) return false;
    if (out->port < 0) {
        if (out->scheme == "http" || out->scheme == "ws") out->port = 80;
        if (out->scheme == "https" || out->scheme == "wss") out->port = 443;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Calls fn(entry) for every non-empty entry of a comma-separated list; stops when fn returns true.
template <typename Fn>
bool any_entry(const char *list, Fn fn) {
    if (list == nullptr) return false;
    std::string_view rest(list);
    while (true) {
        size_t comma = rest.find(',');
        std::string_view entry = trim(rest.substr(0, comma));
        if (!entry.empty() && fn(entry)) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

int32_t ws_origin_verdict(const char *origin, const char *host, const char *allowed) {
    if (origin == nullptr) return WS_ORIGIN_ALLOWED;
    std::string_view text = trim(origin);
    // Sandboxed frames and local files: a real origin, but nobody's host.
    if (text == "null") return WS_ORIGIN_FORBIDDEN;
    origin_t asked;
    if (!parse_origin(text, &asked)) return WS_ORIGIN_MALFORMED;
    bool listed = any_entry(allowed, [&asked](std::string_view entry) {
        origin_t other;
        return parse_origin(entry, &other) && other.scheme == asked.scheme && other.host == asked.host &&
               other.port == asked.port;
    });
    if (listed) return WS_ORIGIN_ALLOWED;
    if (host == nullptr) return WS_ORIGIN_FORBIDDEN;
    std::string own;
    int32_t port = -1;
    if (!parse_authority(trim(host), &own, &port)) return WS_ORIGIN_MALFORMED;
    return own == asked.host ? WS_ORIGIN_ALLOWED : WS_ORIGIN_FORBIDDEN;
}

int32_t ws_origin_bad_entries(const char *allowed, char *out, uint32_t out_size) {
    if (out == nullptr || out_size == 0) return -1;
    std::string bad;
    any_entry(allowed, [&bad](std::string_view entry) {
        origin_t parsed;
        if (!parse_origin(entry, &parsed)) {
            if (!bad.empty()) bad += ", ";
            bad.append(entry);
        }
        return false;
    });
    snprintf(out, out_size, "%s", bad.c_str());
    return bad.empty() ? 0 : -1;
}
