// What one ONVIF operation gets to answer a request, and the tables of
// operations the services offer (one row per operation).
#pragma once

#include <stddef.h>

#include <functional>
#include <string>

#include "onvif_soap.h"
#include "onvif_state.h"

struct onvif_call {
    const onvif_request *request = nullptr;
    std::string scheme;     // "http" or "https", as the recorder reached the web server
    std::string authority;  // host[:port] of the web server, as the recorder named it
    std::string host;       // the host alone
    onvif_writer *out = nullptr;
    onvif_fault fault;
    std::function<void()> after_reply;  // work that must wait until the answer went out

    // The camera as it is now, read on first use.
    const onvif_state &state();
    std::string service_url(const char *service) const;

    // Sets the fault and returns false, for `return call.refuse(...)`.
    bool refuse(const char *code, const char *subcode, const char *detail, std::string reason);

private:
    bool state_read_ = false;
    onvif_state state_;
};

typedef bool (*onvif_handler_t)(onvif_call &call);

struct onvif_operation_t {
    const char *ns;
    const char *name;
    onvif_handler_t handler;
    bool open;  // answered without credentials
};

extern const onvif_operation_t onvif_device_operations[];
extern const size_t onvif_device_operation_count;
extern const onvif_operation_t onvif_media_operations[];
extern const size_t onvif_media_operation_count;

// The camera's scopes, shared by GetScopes and discovery.
std::string onvif_scopes(const onvif_state &state);
// "urn:uuid:..." of this device, the same for the life of the board.
const std::string &onvif_device_urn();
