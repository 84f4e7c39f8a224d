// The WebSocket frame reader on arbitrary bytes from a peer, as the page
// thread runs it: message after message, each one's surplus handed to the
// next, until the connection ends.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_peer.h"
#include "ws_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzPeer peer(data, size);
    char *address = strdup("fuzz");
    ws_client_t *client = client_new(peer.fd(), address);
    if (client == nullptr) abort();
    char pending[WS_RECV_CHUNK];
    uint64_t pending_len = 0;
    while (communicate(client, pending, pending_len) == 0) {
        ws_message_t *message = client->message;
        if (message == nullptr) abort();
        if (message->len > WS_MESSAGE_LIMIT || message->msg[message->len] != '\0') abort();
        if (message->next_len > sizeof pending) abort();
        pending_len = message->next_len;
        if (pending_len > 0) memcpy(pending, message->next, pending_len);
        message_free(message);
        free(message);
        client->message = nullptr;
    }
    client_free(client);  // closes our side: the peer's thread ends
    return 0;
}
