// The Origin rule on arbitrary text: the first line is the Origin, the second
// the Host, the rest the list of allowed origins. A verdict is always one of
// the three, and an origin judged allowed on its own host stays allowed
// whatever the list holds.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "websocket_origin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t first = text.find('\n');
    size_t second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
    std::string origin = text.substr(0, first);
    std::string host = first == std::string::npos ? "" : text.substr(first + 1, second - first - 1);
    std::string allowed = second == std::string::npos ? "" : text.substr(second + 1);
    int32_t alone = ws_origin_verdict(origin.c_str(), host.c_str(), nullptr);
    int32_t listed = ws_origin_verdict(origin.c_str(), host.c_str(), allowed.c_str());
    for (int32_t v : {alone, listed}) {
        if (v != WS_ORIGIN_ALLOWED && v != WS_ORIGIN_FORBIDDEN && v != WS_ORIGIN_MALFORMED) abort();
    }
    if (alone == WS_ORIGIN_ALLOWED && listed != WS_ORIGIN_ALLOWED) abort();
    char bad[256];
    ws_origin_bad_entries(allowed.c_str(), bad, sizeof bad);
    return 0;
}
