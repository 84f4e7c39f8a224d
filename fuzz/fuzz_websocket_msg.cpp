// The page-message handler on arbitrary text from one page, in a run folder
// of its own (a save message writes the configuration). Nothing behind the
// command bus is registered, so every request meets the errors a camera
// without a running solution gives.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_peer.h"
#include "fuzz_run_folder.h"
#include "websocket_msg.h"
#include "websocket_push.h"
#include "ws_connection.h"
#include "zq_cfg.h"

namespace {
ws_list_t *s_list = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_enter_run_folder();
    zq_cfg_load();
    g_zq_cfg_is_load = 1;
    s_list = list_new();
    return s_list != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    FuzzPeer peer(nullptr, 0);
    ws_client_t *client = client_new(peer.fd(), strdup("fuzz"));
    if (client == nullptr) abort();
    client->header = header_new();
    if (list_add(s_list, client) != 0) abort();
    handle_user_msg(s_list, client, text.c_str());
    ws_push_stop(client);
    list_remove(s_list, client);
    client_free(client);
    return 0;
}
