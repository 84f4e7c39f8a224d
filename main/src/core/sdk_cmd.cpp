// The numbered command bus: a fixed registry of handlers, filled at start-up
// and read without a lock afterwards.
#include "sdk_cmd.h"

#include <stdio.h>

namespace {

sdk_cmd_entry cmd_reg[SDK_CMD_MAX];

}  // namespace

extern "C" {

int32_t sdk_cmd_register(uint32_t id, sdk_cmd_handler_t handler, int32_t enable) {
    if (id >= SDK_CMD_MAX) {
        return -1;
    }
    cmd_reg[id].id = id;
    cmd_reg[id].handler = handler;
    cmd_reg[id].enable = enable;
    return 0;
}

int32_t sdk_cmd_unregister(uint32_t id) {
    if (id >= SDK_CMD_MAX) {
        return -1;
    }
    cmd_reg[id].handler = nullptr;
    cmd_reg[id].enable = 0;
    return 0;
}

int32_t sdk_cmd_impl(uint32_t id, void *payload) {
    if (id >= SDK_CMD_MAX) {
        printf("sdk_cmd_impl unknow cmd:%u\n", id);
        fflush(stdout);
        return -1;
    }
    const sdk_cmd_entry &slot = cmd_reg[id];
    if (slot.enable != 1 || slot.handler == nullptr) {
        return -1;
    }
    return slot.handler(id, payload);
}

}  // extern "C"
