// The upgrade request on arbitrary bytes: the head is found as the listening
// thread finds it, then parsed and answered as the page thread does.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_peer.h"
#include "ws_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string bytes(reinterpret_cast<const char *>(data), size);
    size_t head = ws_head_length(bytes.data(), bytes.size());
    if (head > bytes.size()) abort();
    if (head == 0) return 0;
    std::string text = bytes.substr(0, head);
    FuzzPeer peer(nullptr, 0);
    ws_client_t *client = client_new(peer.fd(), strdup("fuzz"));
    if (client == nullptr) abort();
    client->header = header_new();
    if (parseHeaders(text.c_str(), client) == 0) {
        if (client->header->version != 13 || strlen(client->header->key) == 0) abort();
        sendHandshake(client);
    } else if (client->header->error != 1) {
        abort();  // a refusal always answers the peer
    }
    client_free(client);
    return 0;
}
