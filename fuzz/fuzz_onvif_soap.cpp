// The ONVIF request path on arbitrary bytes: the SOAP parser (libxml2 with
// its limits), the credential checks and every operation's argument
// reading, and the discovery answer. Nothing is registered behind the
// command bus, so the camera runs no solution. The first byte picks the
// door: 0 device service, 1 media service, 2 discovery, 3 device service of
// a camera with credentials (the input's first line is then the
// Authorization header).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "auth_file.h"
#include "fuzz_run_folder.h"
#include "onvif_discovery.h"
#include "onvif_server.h"
#include "onvif_soap.h"

namespace {
std::string s_users;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_enter_run_folder();
    onvif_soap_init();
    s_users = "../users.txt";
    FILE *file = fopen(s_users.c_str(), "w");
    if (file == nullptr) abort();
    fputs("viewer:secret\n", file);
    fclose(file);
    chmod(s_users.c_str(), 0600);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int door = data[0] & 3;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    if (door == 2) {
        onvif_discovery_answer(rest, "127.0.0.1", "onvif://www.onvif.org/Profile/Streaming");
        return 0;
    }
    onvif_http_request request;
    request.method = "POST";
    request.uri = door == 1 ? "/onvif/media_service" : "/onvif/device_service";
    request.host = "127.0.0.1:8080";
    if (door == 3) {
        setenv(AUTH_FILE_SETTING, s_users.c_str(), 1);
        size_t line = rest.find('\n');
        request.authorization = rest.substr(0, line);
        rest = line == std::string::npos ? "" : rest.substr(line + 1);
    } else {
        unsetenv(AUTH_FILE_SETTING);
    }
    std::string error;
    if (auth_file_init(&error) != 0) abort();
    request.body = rest;
    onvif_http_reply reply;
    onvif_server_answer(request, &reply);
    // Every SOAP answer is a whole envelope the parser reads back.
    if (reply.content_type.rfind("application/soap+xml", 0) == 0) {
        onvif_request back;
        onvif_fault fault;
        if (!onvif_soap_parse(reply.body, &back, &fault)) abort();
    }
    return 0;
}
