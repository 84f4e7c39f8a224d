// Start-up fill of the command registry from the three module tables. Kept
// apart from the bus so that a program using only the bus links without the
// modules.
#include "sdk_cmd.h"

extern "C" int32_t sdk_globle_prerare(void) {
    camera_cmd_register();
    rtspserver_cmd_register();
    websocket_cmd_register();
    return 0;
}
