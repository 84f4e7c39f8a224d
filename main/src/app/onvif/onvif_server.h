// The camera's ONVIF services: a FastCGI responder on a local socket, which
// the web server reaches for everything under /onvif/ (so the services share
// its port and https), and WS-Discovery beside it.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

constexpr char ONVIF_SOCKET_SETTING[] = "PELMORA_ONVIF_SOCKET";
constexpr char ONVIF_SOCKET_DEFAULT[] = "../onvif.sock";
constexpr int ONVIF_SERVER_THREADS = 4;

// One HTTP request as the web server hands it over.
struct onvif_http_request {
    std::string method;
    std::string uri;   // path and query
    std::string host;  // Host header
    std::string authorization;
    bool https = false;
    std::string body;
    bool body_too_large = false;
};

struct onvif_http_reply {
    int status = 200;
    std::string content_type = "application/soap+xml; charset=utf-8";
    std::string www_authenticate;
    std::string body;
    std::function<void()> after;  // runs once the reply went out
};

// Answers one request: SOAP under /onvif/device_service and
// /onvif/media_service, the JPEG under /onvif/snapshot.
void onvif_server_answer(const onvif_http_request &request, onvif_http_reply *reply);

// 0 when the socket listens (and discovery runs, unless turned off);
// -1 with the reason on the console.
int32_t onvif_server_start(void);
void onvif_server_stop(void);
