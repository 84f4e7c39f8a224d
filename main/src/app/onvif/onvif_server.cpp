/*
 * Runs a pool of FastCGI worker threads on a local socket and turns each HTTP request into a SOAP
 * answer, a JPEG snapshot or a plain-text error. A worker accepts one request, serve() copies its
 * CGI variables and body into an onvif_http_request, onvif_server_answer() routes it by path, and
 * serve() writes the reply before it runs any deferred work. The SOAP branch parses, looks up the
 * operation, checks credentials and then calls the handler, which writes into an onvif_writer.
 * Start and stop share the socket, its path, the thread list and the running flag with each other,
 * and the workers read the socket and the flag.
 */
#include "onvif_server.h"

#include <errno.h>
#include <fcgiapp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "log_ctrl.h"
#include "onvif_auth.h"
#include "onvif_discovery.h"
#include "onvif_service.h"
#include "onvif_snapshot.h"

namespace {

// -1 while no socket is open. Workers read it without a lock, which works because it is set before
// the first thread starts and reset after the last one is joined.
int s_listen_fd = -1;
std::string s_socket_path;
std::vector<std::thread> s_threads;
std::mutex s_accept_lock;
std::atomic<bool> s_running{false};
// True only after onvif_discovery_start() returned 0, so that stop ends discovery only if it
// really began.
bool s_discovery = false;

// Both namespace and name must match exactly, so two services can each have an operation of the
// same name. The result points into a static table and needs no freeing; nullptr means no row
// matched.
const onvif_operation_t *find_operation(const std::string &ns, const std::string &name) {
    const struct {
        const onvif_operation_t *rows;
        size_t count;
    } kTables[] = {
        {onvif_device_operations, onvif_device_operation_count},
        {onvif_media_operations,  onvif_media_operation_count },
    };
    for (const auto &table : kTables) {
        for (size_t i = 0; i < table.count; ++i) {
            if (ns == table.rows[i].ns && name == table.rows[i].name) return &table.rows[i];
        }
    }
    return nullptr;
}

// The host is written into the service URLs of the answers, so it is limited to 1 to 255
// characters from the set that names, IPv4 and bracketed IPv6 addresses and ports need.
bool host_ok(const std::string &host) {
    return !host.empty() && host.size() < 256 &&
           host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") ==
               std::string::npos;
}

// "host:port", "[v6]:port" or "host" -> host alone.
std::string host_part(const std::string &authority) {
    // "[fe80::1]:80" has its bracket at 8, so substr(1, 7) gives "fe80::1". Without a closing
    // bracket the text comes back whole.
    if (!authority.empty() && authority[0] == '[') {
        size_t end = authority.find(']');
        return end == std::string::npos ? authority : authority.substr(1, end - 1);
    }
    size_t colon = authority.find(':');
    return colon == std::string::npos ? authority : authority.substr(0, colon);
}

// A 401 also carries the challenge, without which a digest client could not compute its next
// attempt.
void fault_reply(const onvif_fault &fault, onvif_http_reply *reply) {
    reply->status = fault.http_status;
    reply->body = onvif_fault_envelope(fault);
    if (fault.http_status == 401) reply->www_authenticate = onvif_auth_challenge();
}

void answer_soap(const onvif_http_request &request, onvif_http_reply *reply) {
    onvif_fault fault;
    // Tested before the empty-body case, because serve() leaves the body empty when it is too
    // large and the request would otherwise look like a digest client's first probe.
    if (request.body_too_large) return fault_reply(onvif_soap_too_large(), reply);
    onvif_request soap;
    std::string why;
    // An HTTP digest client first asks without a body, for the challenge.
    if (request.body.empty() && onvif_auth_required() &&
        !onvif_auth_check_http(request.authorization, request.method, request.uri, &why)) {
        return fault_reply(
            onvif_fault_make("env:Sender", "ter:NotAuthorized", nullptr, "Sender not authorized: " + why, 401), reply);
    }
    if (!onvif_soap_parse(request.body, &soap, &fault)) return fault_reply(fault, reply);
    const onvif_operation_t *operation = find_operation(soap.ns, soap.name);
    // An unknown operation needs credentials too, so a caller without them gets the same 401 for
    // it as for a protected one. Rows marked open skip the check.
    if ((operation == nullptr || !operation->open) &&
        !onvif_auth_check(soap.token, request.authorization, request.method, request.uri, &why)) {
        ZQ_LOGW("ONVIF %s refused: %s", soap.name.c_str(), why.c_str());
        return fault_reply(
            onvif_fault_make("env:Sender", "ter:NotAuthorized", nullptr, "Sender not authorized: " + why, 401), reply);
    }
    if (operation == nullptr) {
        const bool known = soap.ns == ONVIF_NS_DEVICE || soap.ns == ONVIF_NS_MEDIA;
        return fault_reply(onvif_fault_make("env:Receiver", "ter:ActionNotSupported", nullptr,
                                            known ? "the camera does not offer " + soap.name
                                                  : "the camera offers no service in the namespace " + soap.ns,
                                            500),
                           reply);
    }
    onvif_writer out;
    onvif_call call;
    call.request = &soap;
    call.out = &out;
    call.scheme = request.https ? "https" : "http";
    // An absent or unusable Host header falls back to loopback, so the URLs built from it stay
    // well-formed.
    call.authority = host_ok(request.host) ? request.host : "127.0.0.1";
    call.host = host_part(call.authority);
    out.begin_envelope();
    out.begin_body();
    // Whatever the handler had already written is dropped with `out`; the fault gets an envelope
    // of its own, and after_reply is not passed on.
    if (!operation->handler(call)) return fault_reply(call.fault, reply);
    out.end_envelope();
    // The writer remembers any earlier failure, so this one test covers the whole document.
    if (!out.ok()) {
        return fault_reply(
            onvif_fault_make("env:Receiver", "ter:Action", nullptr, "the answer could not be written", 500), reply);
    }
    reply->status = 200;
    reply->body = out.take();
    reply->after = std::move(call.after_reply);
}

void plain(onvif_http_reply *reply, int status, const char *text) {
    reply->status = status;
    reply->content_type = "text/plain; charset=utf-8";
    reply->body = std::string(text) + "\n";
}

void answer_snapshot(const onvif_http_request &request, const std::string &query, onvif_http_reply *reply) {
    std::string why;
    if (!onvif_auth_check_http(request.authorization, request.method, request.uri, &why)) {
        plain(reply, 401, "credentials required");
        reply->www_authenticate = onvif_auth_challenge();
        return;
    }
    const std::string key = "channel=";
    // Accepts one or two digits after the key and nothing else. "channel=12" has 10 characters and
    // passes; "channel=123" has 11 and is refused, as is any further parameter. The value is thus
    // at most 99 and atoi cannot overflow.
    if (query.compare(0, key.size(), key) != 0 || query.size() == key.size() || query.size() > key.size() + 2 ||
        query.find_first_not_of("0123456789", key.size()) != std::string::npos) {
        return plain(reply, 400, "the snapshot address is /onvif/snapshot?channel=N");
    }
    onvif_state state;
    onvif_state_read(&state);
    onvif_channel channel;
    if (!onvif_state_channel(state, static_cast<uint32_t>(atoi(query.c_str() + key.size())), &channel)) {
        return plain(reply, 404, "no such encoder channel in the running solution");
    }
    std::string jpeg;
    // Waits for a key frame, so this worker can be busy for roughly ONVIF_SNAPSHOT_WAIT_MS before
    // the 503 goes out.
    if (onvif_snapshot_jpeg(channel, &jpeg, &why) != 0) {
        ZQ_LOGW("ONVIF snapshot of channel %u: %s", channel.chn, why.c_str());
        return plain(reply, 503, why.c_str());
    }
    reply->status = 200;
    reply->content_type = "image/jpeg";
    reply->body = std::move(jpeg);
}

// A status without a case of its own gets the text for 500, so a new status used in a reply needs
// a line here.
const char *status_text(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
    }
}

void serve(FCGX_Request *request) {
    // FCGX_GetParam returns null for a variable the web server did not pass; it becomes an empty
    // string here.
    auto param = [&](const char *name) {
        const char *value = FCGX_GetParam(name, request->envp);
        return std::string(value != nullptr ? value : "");
    };
    onvif_http_request in;
    in.method = param("REQUEST_METHOD");
    in.uri = param("REQUEST_URI");
    in.host = param("HTTP_HOST");
    in.authorization = param("HTTP_AUTHORIZATION");
    in.https = param("HTTPS") == "on";
    // A missing or non-numeric length counts as 0, and the body is then still read from the stream
    // up to the limit.
    const long long declared = atoll(param("CONTENT_LENGTH").c_str());
    if (declared > static_cast<long long>(ONVIF_SOAP_MAX_BODY)) {
        in.body_too_large = true;
    } else {
        // Never more than the limit, whatever the header said.
        std::string body(ONVIF_SOAP_MAX_BODY + 1, '\0');
        size_t got = 0;
        // FCGX_GetStr may deliver less than asked, so reading goes on until it returns nothing or
        // the buffer is full. The buffer is one byte larger than the limit: a body of exactly the
        // limit passes, and one byte more is enough to mark it too large.
        while (got < body.size()) {
            int n = FCGX_GetStr(body.data() + got, static_cast<int>(body.size() - got), request->in);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        body.resize(got);
        in.body_too_large = got > ONVIF_SOAP_MAX_BODY;
        if (!in.body_too_large) in.body = std::move(body);
    }
    onvif_http_reply reply;
    onvif_server_answer(in, &reply);
    std::string head = "Status: " + std::to_string(reply.status) + " " + status_text(reply.status) +
                       "\r\nContent-Type: " + reply.content_type +
                       "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nCache-Control: no-store\r\n";
    if (!reply.www_authenticate.empty()) head += "WWW-Authenticate: " + reply.www_authenticate + "\r\n";
    head += "\r\n";
    FCGX_PutStr(head.data(), static_cast<int>(head.size()), request->out);
    // HEAD gets the same headers, Content-Length included, but no body.
    if (in.method != "HEAD") FCGX_PutStr(reply.body.data(), static_cast<int>(reply.body.size()), request->out);
    // Finishing flushes the output and ends the request, so `after` runs when the answer no longer
    // depends on this process.
    FCGX_Finish_r(request);
    if (reply.after) reply.after();
}

void worker() {
    FCGX_Request request;
    if (FCGX_InitRequest(&request, s_listen_fd, 0) != 0) return;
    while (s_running.load()) {
        int accepted;
        {
            // Accepting is serialised, as libfcgi asks of threaded responders.
            std::lock_guard<std::mutex> turn(s_accept_lock);
            // Looked at again under the lock, because stop may have run while this thread waited
            // for its turn.
            if (!s_running.load()) break;
            accepted = FCGX_Accept_r(&request);
        }
        // A failed accept ends the thread; the shutdown in onvif_server_stop() causes exactly
        // that.
        if (accepted < 0) break;
        serve(&request);
    }
    FCGX_Free(&request, 1);
}

}  // namespace

// Reads once per call object, so a handler that asks repeatedly works on one consistent state.
const onvif_state &onvif_call::state() {
    if (!state_read_) {
        onvif_state_read(&state_);
        state_read_ = true;
    }
    return state_;
}

std::string onvif_call::service_url(const char *service) const {
    return scheme + "://" + authority + "/onvif/" + service;
}

// "env:Receiver" blames the camera and maps to 500; any other code maps to 400.
bool onvif_call::refuse(const char *code, const char *subcode, const char *detail, std::string reason) {
    int status = strcmp(code, "env:Receiver") == 0 ? 500 : 400;
    fault = onvif_fault_make(code, subcode, detail, std::move(reason), status);
    return false;
}

void onvif_server_answer(const onvif_http_request &request, onvif_http_reply *reply) {
    const size_t question = request.uri.find('?');
    // Without a '?' the position is npos and substr takes the whole URI.
    // "/onvif/snapshot?channel=1" splits into "/onvif/snapshot" and "channel=1".
    const std::string path = request.uri.substr(0, question);
    const std::string query = question == std::string::npos ? "" : request.uri.substr(question + 1);
    // Both paths share one handler: the operation is found by the namespace in the body, not by
    // the path used.
    if (path == "/onvif/device_service" || path == "/onvif/media_service") {
        if (request.method != "POST") return plain(reply, 405, "ONVIF services take SOAP requests by POST");
        return answer_soap(request, reply);
    }
    if (path == "/onvif/snapshot") {
        if (request.method != "GET" && request.method != "HEAD") return plain(reply, 405, "snapshots are read by GET");
        return answer_snapshot(request, query, reply);
    }
    plain(reply, 404, "no such ONVIF service");
}

int32_t onvif_server_start(void) {
    if (s_running.load()) return 0;
    onvif_soap_init();
    const char *setting = getenv(ONVIF_SOCKET_SETTING);
    s_socket_path = setting != nullptr && *setting != '\0' ? setting : ONVIF_SOCKET_DEFAULT;
    // libfcgi takes a name with a colon as a TCP port, and a Unix socket path must fit the short
    // sun_path field of its address.
    if (s_socket_path.find(':') != std::string::npos || s_socket_path.size() >= 100) {
        printf("ONVIF services off: %s=%s is no usable socket path\n", ONVIF_SOCKET_SETTING, s_socket_path.c_str());
        return -1;
    }
    if (FCGX_Init() != 0) return -1;
    // A socket left by an earlier run that ended without cleaning up.
    struct stat st;
    // lstat does not follow links, so only a socket itself is removed; a regular file or a
    // symbolic link at this path stays.
    if (lstat(s_socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(s_socket_path.c_str());
    s_listen_fd = FCGX_OpenSocket(s_socket_path.c_str(), 16);
    if (s_listen_fd < 0) {
        printf("ONVIF services off: socket %s cannot be made (%s); %s moves it\n", s_socket_path.c_str(),
               strerror(errno), ONVIF_SOCKET_SETTING);
        return -1;
    }
    // The web server may run as another user; every request is authenticated here.
    chmod(s_socket_path.c_str(), 0666);
    // Must be true before the threads start, since each one tests it first and would leave at
    // once.
    s_running = true;
    for (int i = 0; i < ONVIF_SERVER_THREADS; ++i) s_threads.emplace_back(worker);
    ZQ_LOGI("ONVIF services on %s", s_socket_path.c_str());
    // Failing discovery does not fail the start; the services stay reachable without it.
    s_discovery = onvif_discovery_start() == 0;
    return 0;
}

void onvif_server_stop(void) {
    if (s_discovery) onvif_discovery_stop();
    s_discovery = false;
    // The exchange lets just one caller go on, so a second stop, or a stop without a start,
    // returns here.
    if (!s_running.exchange(false)) return;
    // Wakes the threads blocked in accept.
    shutdown(s_listen_fd, SHUT_RDWR);
    // All workers must be gone before the descriptor is closed, or one could still accept on a
    // number the system has reused.
    for (std::thread &t : s_threads) t.join();
    s_threads.clear();
    close(s_listen_fd);
    s_listen_fd = -1;
    unlink(s_socket_path.c_str());
}
