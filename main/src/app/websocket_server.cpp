#include "websocket_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "auth_file.h"
#include "log_ctrl.h"
#include "mono_clock.h"
#include "sdk_cmd.h"
#include "setting.h"
#include "websocket_msg.h"
#include "websocket_origin.h"
#include "websocket_push.h"

// Null before ws_wrap_instace and again after ws_wrap_destory. Page threads read it without the
// lock, which holds because the destroyer waits for them to end before it clears the pointer.
ws_instance_t *g_ws_instance = nullptr;

namespace {

websocket_handle_t s_websocket_handle;

// Senders on other threads (inference results, dump names) hold this shared
// while they use the list; ws_wrap_destory holds it exclusively to free it.
std::shared_mutex s_instance_lock;

// Page threads are detached; the server counts them so that destroying the
// instance waits until none of them can touch the list any more.
std::mutex s_clients_lock;
std::condition_variable s_clients_gone;
int32_t s_client_threads = 0;
std::atomic<int32_t> s_listen_port{0};
// The listening socket between ws_wrap_start (which binds it, so that a port
// in use is reported to the caller) and the listening thread.
int s_listen_fd = -1;
int32_t s_head_timeout_ms = 10000;  // read with the port, at init
int32_t s_max_pages = 32;           // likewise
std::string s_origins;              // likewise: PELMORA_WS_ORIGINS

// A request head larger than this is refused instead of growing without end.
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr int kPollMs = 100;
// Connections still sending their request head. They are read by the
// listening thread and hold no thread of their own; past this many, the one
// that has waited longest is dropped, so that idle sockets cannot pile up.
constexpr size_t kHandshakesMax = 128;
// After a refusal, how long the peer may take to close its side.
constexpr int64_t kLingerMs = 1000;

// Console lines go out as written; a text without a line end gets one.
void print_line(const char *text) {
    size_t len = strlen(text);
    fputs(text, stdout);
    if (len == 0 || text[len - 1] != '\n') fputc('\n', stdout);
    fflush(stdout);
}

int32_t port_setting() { return setting_int("PELMORA_WS_PORT", WEBSOCKET_DEFAULT_PORT, 0, 65535); }

// How long a connection may take to send its whole request head.
int32_t head_timeout_setting() { return setting_int("PELMORA_WS_HEAD_TIMEOUT_MS", 10000, 1, 3600 * 1000); }

// Each page holds a thread and a descriptor; the board affords a few dozen.
int32_t max_pages_setting() { return setting_int("PELMORA_WS_MAX_PAGES", 32, 1, 4096); }

// By default every page may watch the live view.
int32_t max_viewers_setting(int32_t pages) { return setting_int("PELMORA_WS_MAX_VIEWERS", pages, 1, 4096); }

std::string origins_setting() {
    const char *value = getenv(WS_ORIGINS_SETTING);
    std::string origins = value != nullptr ? value : "";
    char bad[512];
    if (ws_origin_bad_entries(origins.c_str(), bad, sizeof bad) != 0) {
        ZQ_LOGW("%s: not an origin (scheme://host[:port]), ignored: %s", WS_ORIGINS_SETTING, bad);
    }
    return origins;
}

int32_t page_threads() {
    std::lock_guard<std::mutex> guard(s_clients_lock);
    return s_client_threads;
}

constexpr char kTooManyPages[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n"
    "Connection: close\r\n\r\ntoo many pages\n";
constexpr char kForbidden[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 24\r\n"
    "Connection: close\r\n\r\norigin not allowed here\n";
constexpr char kBadOrigin[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 25\r\n"
    "Connection: close\r\n\r\nmalformed Origin or Host\n";

// The browser page behind the handshake may use the camera: its own host, or listed.
int32_t origin_verdict(const ws_header_t *header) {
    if (header->origin_present == 0) return WS_ORIGIN_ALLOWED;
    if (header->origin_present < 0 || header->host_present < 0) return WS_ORIGIN_MALFORMED;
    return ws_origin_verdict(header->origin, header->host_present == 1 ? header->host : nullptr, s_origins.c_str());
}

int64_t now_ms() { return mono_clock_us() / 1000; }

// One object lives in each page thread and lowers the count when that thread's function is left.
// Raising it is a separate step, done in the listening thread before the page thread exists.
class ClientThreadCount {
public:
    ClientThreadCount() = default;
    ~ClientThreadCount() {
        std::lock_guard<std::mutex> guard(s_clients_lock);
        if (--s_client_threads == 0) s_clients_gone.notify_all();
    }
    static void add() {
        std::lock_guard<std::mutex> guard(s_clients_lock);
        ++s_client_threads;
    }
    ClientThreadCount(const ClientThreadCount &) = delete;
    ClientThreadCount &operator=(const ClientThreadCount &) = delete;
};

// A connection whose request head is still arriving (or, once refused,
// whose reply is draining before the close).
struct pending_head_t {
    ws_client_t *client;
    size_t total;      // bytes of client->headers
    int64_t deadline;  // monotonic ms
    bool lingering;    // refused: waiting for the peer to close
    bool done;         // to be dropped from the table
};

// The bytes received past the request head (a client that did not wait for
// the upgrade reply), handed to the page thread with its client.
struct page_start_t {
    ws_client_t *client;
    uint64_t surplus_len;
    char surplus[WS_RECV_CHUNK];
};

// Sends the refusal without waiting (a new socket's send buffer takes it),
// then lets the peer close first, so that it does not lose the reply to a
// reset.
void refuse_head(pending_head_t &head, const char *text, const char *reply, int64_t now) {
    if (reply != nullptr) (void)send(head.client->socket_id, reply, strlen(reply), MSG_DONTWAIT | MSG_NOSIGNAL);
    print_line(text);
    shutdown(head.client->socket_id, SHUT_WR);
    head.lingering = true;
    head.deadline = now + kLingerMs;
}

void drain_lingering(pending_head_t &head, int64_t now) {
    char sink[4096];
    while (true) {
        ssize_t got = recv(head.client->socket_id, sink, sizeof sink, MSG_DONTWAIT);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) head.done = true;
        break;
    }
    if (now >= head.deadline) head.done = true;
}

// Reads what arrived of the request head. true once the head is complete.
bool read_head(pending_head_t &head, int64_t now) {
    ws_client_t *client = head.client;
    char chunk[8192];
    ssize_t got = recv(client->socket_id, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
        head.done = true;  // reset by the peer: nobody to answer
        return false;
    }
    if (got == 0) {
        refuse_head(head, "Didn't receive any headers from the client.", "HTTP/1.1 400 Bad Request\r\n\r\n", now);
        return false;
    }
    size_t len = static_cast<size_t>(got);
    // A TLS record (and an old SSL hello) starts with a byte no HTTP method has.
    if (head.total == 0 && (static_cast<uint8_t>(chunk[0]) == 0x16 || (static_cast<uint8_t>(chunk[0]) & 0x80))) {
        refuse_head(head, "SSL request is not supported yet.", "HTTP/1.1 501 Not Implemented\r\n\r\n", now);
        return false;
    }
    if (head.total + len > kHeaderLimit + WS_RECV_CHUNK) {
        refuse_head(head, "Request headers are too large.", "HTTP/1.1 400 Bad Request\r\n\r\n", now);
        return false;
    }
    char *grown = static_cast<char *>(realloc(client->headers, head.total + len + 1));
    if (grown == nullptr) {
        refuse_head(head, "Couldn't reallocate memory.", "HTTP/1.1 500 Internal Error\r\n\r\n", now);
        return false;
    }
    client->headers = grown;
    memcpy(client->headers + head.total, chunk, len);
    head.total += len;
    client->headers[head.total] = '\0';
    size_t head_len = ws_head_length(client->headers, head.total);
    if ((head_len == 0 && head.total > kHeaderLimit) || head_len > kHeaderLimit) {
        refuse_head(head, "Request headers are too large.", "HTTP/1.1 400 Bad Request\r\n\r\n", now);
        return false;
    }
    if (head_len == 0) return false;
    if (strnlen(client->headers, head_len) < head_len) {
        refuse_head(head, "Request head holds a zero byte.", "HTTP/1.1 400 Bad Request\r\n\r\n", now);
        return false;
    }
    return true;
}

// Holds back thread cancellation for one scope and then restores the state it found, so scopes may
// nest. Work on the list and the handshake are wrapped in it, so that a pthread_cancel takes
// effect only after such a step is complete.
class CancelHold {
public:
    CancelHold() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~CancelHold() { pthread_setcancelstate(old_, nullptr); }
    CancelHold(const CancelHold &) = delete;
    CancelHold &operator=(const CancelHold &) = delete;

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

void message_loop(ws_list_t *list, ws_client_t *client, const char *first, uint64_t first_len) {
    char pending[WS_RECV_CHUNK];
    uint64_t pending_len = first_len < sizeof pending ? first_len : sizeof pending;
    if (pending_len > 0) memcpy(pending, first, pending_len);
    while (communicate(client, pending, pending_len) == 0) {
        {
            CancelHold hold;
            if (client->header->forwarding == 1) {
                list_multicast(list, client);
            } else if (client->header->forwarding == 2) {
                list_multicast_one(list, client, client->message);
            }
        }
        ws_message_t *message = client->message;
        if (message == nullptr) {
            pending_len = 0;
            continue;
        }
        if (message->opcode == WS_OPCODE_TEXT) {
            handle_user_msg(list, client, message->msg);
        } else {
            ZQ_LOGW("binary message of %llu bytes from %s ignored", static_cast<unsigned long long>(message->len),
                    client->client_ip);
        }
        pending_len = message->next_len < sizeof pending ? message->next_len : sizeof pending;
        if (pending_len > 0) memcpy(pending, message->next, pending_len);
        message_free(message);
        free(message);
        client->message = nullptr;
    }
}

// The page thread: starts with a complete request head, which the listening
// thread has read.
void *handleClient(void *arg) {
    ClientThreadCount counted;
    page_start_t *start = static_cast<page_start_t *>(arg);
    ws_client_t *client = start->client;
    // Created detached (the listening thread's attributes); detaching it a
    // second time would act on a thread that is no longer joinable.
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    client->thread_id = pthread_self();
    ws_list_t *list = g_ws_instance != nullptr ? g_ws_instance->list : nullptr;

    printf("User connected with the following headers:\n%s\n\n", client->headers);
    fflush(stdout);

    client->header = header_new();
    if (client->header == nullptr) {
        free(start);
        handshake_error("Couldn't allocate memory.", "HTTP/1.1 500 Internal Error\r\n\r\n", client);
        return nullptr;
    }
    {
        CancelHold hold;
        if (parseHeaders(client->headers, client) < 0) {
            free(start);
            client_free(client);
            return nullptr;
        }
        // Another site's page must not drive the camera through the user's browser.
        int32_t verdict = origin_verdict(client->header);
        if (verdict != WS_ORIGIN_ALLOWED) {
            char text[640];
            snprintf(text, sizeof text, "Handshake refused (%d): Origin \"%s\" on Host \"%s\"", verdict,
                     client->header->origin, client->header->host);
            free(start);
            handshake_error(text, verdict == WS_ORIGIN_FORBIDDEN ? kForbidden : kBadOrigin, client);
            return nullptr;
        }
        if (sendHandshake(client) < 0 && client->header->error) {
            free(start);
            client_free(client);
            return nullptr;
        }
    }
    if (list_add(list, client) != 0) {
        // The server is shutting down.
        free(start);
        client_close(client, WS_CLOSE_GOING_AWAY);
        client_free(client);
        return nullptr;
    }
    print_line("Client has been validated and is now connected");

    pthread_cleanup_push(cleanup_client, client);
    pthread_cleanup_push(free, start);
    message_loop(list, client, start->surplus, start->surplus_len);
    pthread_cleanup_pop(1);
    ws_push_stop(client);
    print_line("Shutting client down..");
    {
        CancelHold hold;
        list_remove(list, client);
    }
    pthread_cleanup_pop(0);
    client_free(client);
    return nullptr;
}

// Page threads are detached because nobody joins them. Their stack is 0x80000 bytes, 512 KiB, and
// has to hold the receive and text buffers that message_loop and the request handlers keep as
// locals.
class ThreadAttr {
public:
    ThreadAttr() {
        pthread_attr_init(&attr_);
        pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr_, 0x80000);
    }
    ~ThreadAttr() { pthread_attr_destroy(&attr_); }
    pthread_attr_t *get() { return &attr_; }
    ThreadAttr(const ThreadAttr &) = delete;
    ThreadAttr &operator=(const ThreadAttr &) = delete;

private:
    pthread_attr_t attr_;
};

// Errors after which accepting again makes sense (the peer gave up, or the
// process is out of descriptors for a moment).
bool accept_error_is_transient(int error) {
    return error == EINTR || error == ECONNABORTED || error == EAGAIN || error == EWOULDBLOCK || error == EMFILE ||
           error == ENFILE || error == ENOBUFS || error == ENOMEM || error == EPROTO || error == EPERM;
}

// Binds and listens on the instance's port; the console shows each step.
// The socket, or -1 with the reason on the console.
int open_listener(ws_instance_t *instance) {
    print_line("Server: \t\tStarted");
    printf("Port: \t\t\t%d\n", instance->port);
    fflush(stdout);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    // With credentials set, pages reach the camera only through the web
    // server's login, which forwards its /ws path over the loopback.
    bool loopback = auth_file_current() != nullptr;
    address.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(instance->port));
    const char *step = "socket";
    if (fd < 0) goto fail;
    print_line("Socket: \t\tInitialized");
    step = "SO_REUSEADDR";
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) goto fail;
    printf("Reuse Port %d: \tEnabled\n", instance->port);
    fflush(stdout);
    step = "bind";
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0) goto fail;
    printf("Ip Address: \t\t%s\n", inet_ntoa(address.sin_addr));
    fflush(stdout);
    print_line("Binding: \t\tSuccess");
    step = "listen";
    if (listen(fd, 128) < 0) goto fail;
    print_line("Listen: \t\tSuccess\n");
    if (loopback) ZQ_LOGI("%s is set: the WebSocket listens on the loopback only", AUTH_FILE_SETTING);
    return fd;

fail:
    int error = errno;
    server_error(strerror(error), fd, instance->list);
    printf("WebSocket server cannot listen on port %d (%s: %s); PELMORA_WS_PORT sets another port\n", instance->port,
           step, strerror(error));
    fflush(stdout);
    return -1;
}

// A complete head goes to a page thread of its own. false when none could be started.
bool start_page(ws_client_t *client, size_t total, ThreadAttr &attr) {
    size_t head_len = ws_head_length(client->headers, total);
    page_start_t *start = static_cast<page_start_t *>(malloc(sizeof(page_start_t)));
    if (start == nullptr) return false;
    start->client = client;
    start->surplus_len = total - head_len;
    memcpy(start->surplus, client->headers + head_len, start->surplus_len);
    client->headers[head_len] = '\0';
    ClientThreadCount::add();
    pthread_t thread;
    if (pthread_create(&thread, attr.get(), handleClient, start) != 0) {
        ZQ_LOGE("no thread for client %s", client->client_ip);
        free(start);
        std::lock_guard<std::mutex> guard(s_clients_lock);
        if (--s_client_threads == 0) s_clients_gone.notify_all();
        return false;
    }
    return true;
}

// Accepts one connection into the table of heads; false when none was waiting.
bool accept_one(int fd, std::vector<pending_head_t> &heads, int64_t now, int32_t head_timeout_ms,
                ws_instance_t *instance) {
    struct sockaddr_in peer = {};
    socklen_t peer_len = sizeof peer;
    int client_fd = accept4(fd, reinterpret_cast<struct sockaddr *>(&peer), &peer_len, SOCK_CLOEXEC);
    if (client_fd < 0) {
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return false;
        if (accept_error_is_transient(error)) {
            ZQ_LOGW("accept: %s", strerror(error));
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) usleep(kPollMs * 1000);
            return false;
        }
        server_error(strerror(error), -1, instance->list);
        return false;
    }
    char *peer_text = strdup(inet_ntoa(peer.sin_addr));
    ws_client_t *client = peer_text != nullptr ? client_new(client_fd, peer_text) : nullptr;
    if (client != nullptr) {
        client->headers = static_cast<char *>(malloc(1));
        if (client->headers == nullptr) {
            client_free(client);
            client = nullptr;
            peer_text = nullptr;
            client_fd = -1;
        }
    }
    if (client == nullptr) {
        // This page is refused; the server goes on for the others.
        free(peer_text);
        if (client_fd >= 0) close(client_fd);
        ZQ_LOGE("no memory for a new client");
        return true;
    }
    client->headers[0] = '\0';
    printf("Client connected with the following information:\n\tSocket: %d\n\tAddress: %s\n\n", client->socket_id,
           client->client_ip);
    print_line("Checking whether client is valid ...");
    size_t waiting = 0, lingering = 0;
    for (const pending_head_t &head : heads) {
        if (head.done) continue;
        ++(head.lingering ? lingering : waiting);
    }
    // Oldest first: the table is in order of arrival.
    for (pending_head_t &head : heads) {
        if (head.done) continue;
        if (head.lingering && lingering >= kHandshakesMax) {
            head.done = true;  // a flood of refusals must not run the descriptors out either
            --lingering;
        } else if (!head.lingering && waiting >= kHandshakesMax) {
            refuse_head(head, "Too many connections in their handshake: the longest waiting is dropped.",
                        "HTTP/1.1 503 Service Unavailable\r\n\r\n", now);
            --waiting;
        }
    }
    heads.push_back({client, 0, now + head_timeout_ms, false, false});
    return true;
}

void *_ws_wrap_start(void *arg) {
    mThread_t *descriptor = static_cast<mThread_t *>(arg);
    ws_instance_t *instance = static_cast<ws_instance_t *>(descriptor->user);
    mThreadSetName(descriptor, "_ws_wrap_start");
    int fd = s_listen_fd;
    s_listen_fd = -1;
    const int32_t head_timeout_ms = s_head_timeout_ms;
    struct sockaddr_in address = {};
    socklen_t address_len = sizeof address;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &address_len);
    s_listen_port.store(ntohs(address.sin_port));

    ThreadAttr attr;
    std::vector<pending_head_t> heads;
    std::vector<struct pollfd> fds;
    print_line("Server is now waiting for clients to connect ...\n");
    while (descriptor->run.load() == 1) {
        int64_t now = now_ms();
        int timeout = kPollMs;
        fds.assign(1, {fd, POLLIN, 0});
        for (const pending_head_t &head : heads) {
            fds.push_back({head.client->socket_id, POLLIN, 0});
            int64_t left = head.deadline - now;
            if (left < timeout) timeout = left < 0 ? 0 : static_cast<int>(left);
        }
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            server_error(strerror(errno), -1, instance->list);
            break;
        }
        now = now_ms();
        for (size_t i = 0; i < heads.size(); ++i) {
            pending_head_t &head = heads[i];
            bool readable = ready > 0 && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            if (head.lingering) {
                if (readable || now >= head.deadline) drain_lingering(head, now);
            } else if (readable && read_head(head, now)) {
                if (head.total - ws_head_length(head.client->headers, head.total) > WS_RECV_CHUNK) {
                    refuse_head(head, "Client sent data before the upgrade.", "HTTP/1.1 400 Bad Request\r\n\r\n", now);
                } else if (page_threads() >= s_max_pages) {
                    // The pages there keep their places; the new one may come back later.
                    refuse_head(head, "Too many pages connected: the new one is refused.", kTooManyPages, now);
                } else if (start_page(head.client, head.total, attr)) {
                    head.client = nullptr;
                    head.done = true;
                } else {
                    refuse_head(head, "Couldn't start a thread for the client.", "HTTP/1.1 500 Internal Error\r\n\r\n",
                                now);
                }
            } else if (!head.lingering && !head.done && now >= head.deadline) {
                refuse_head(head, "Request headers did not arrive in time.", "HTTP/1.1 408 Request Timeout\r\n\r\n",
                            now);
            }
        }
        for (pending_head_t &head : heads) {
            if (head.done && head.client != nullptr) {
                client_free(head.client);
                head.client = nullptr;
            }
        }
        std::erase_if(heads, [](const pending_head_t &head) { return head.done; });
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            // A burst is taken in bounded steps, so the heads are read in between.
            for (int n = 0; n < 64 && accept_one(fd, heads, now, head_timeout_ms, instance); ++n) {}
        }
    }
    for (pending_head_t &head : heads) client_free(head.client);
    s_listen_port.store(0);
    close(fd);
    mThreadFinish(descriptor);
    return nullptr;
}

// One copy of the bytes, queued for every page (or the one page) it goes to.
int32_t send_encoded(ws_client_t *client, const void *data, uint32_t length, uint8_t opcode) {
    uint8_t *payload = nullptr;
    ws_frame_t *frame = ws_frame_alloc(opcode, length, &payload);
    if (frame == nullptr) return -1;
    if (length > 0) memcpy(payload, data, length);
    if (client != nullptr) {
        client_send_frame(client, frame);
    } else {
        std::shared_lock<std::shared_mutex> guard(s_instance_lock);
        ws_list_t *list = g_ws_instance != nullptr ? g_ws_instance->list : nullptr;
        list_for_each(
            list, [](ws_client_t *page, void *user) { client_send_frame(page, static_cast<ws_frame_t *>(user)); },
            frame);
    }
    ws_frame_release(frame);
    return 0;
}

// The two reserved commands are registered but have no case in websocket_cmd_impl, so they end
// here.
int32_t websocket_unknown(uint32_t id) {
    ZQ_LOGE("unknow cmd:%d", static_cast<int32_t>(id));
    return 0;
}

// The rows share one handler that switches on the id, so a new command needs a row here and a case
// there.
const sdk_cmd_entry cmd_reg[] = {
    {SDK_CMD_WEBSOCKET_INIT, websocket_cmd_impl, 1},
    {SDK_CMD_WEBSOCKET_UNINIT, websocket_cmd_impl, 1},
    {SDK_CMD_WEBSOCKET_START, websocket_cmd_impl, 1},
    {SDK_CMD_WEBSOCKET_STOP, websocket_cmd_impl, 1},
    {SDK_CMD_WEBSOCKET_RESERVED_169, websocket_cmd_impl, 1},
    {SDK_CMD_WEBSOCKET_RESERVED_170, websocket_cmd_impl, 1},
    {SDK_CMD_WEBSOCKET_UPLOAD_FILE, websocket_cmd_impl, 1},
    {SDK_CMD_WEBSOCKET_SEND_MESSAGE, websocket_cmd_impl, 1},
};

}  // namespace

extern "C" {

int32_t websocket_init(void) {
    websocket_handle_t *handle = &s_websocket_handle;
    *handle = websocket_handle_t{};
    // A repeated init gets the same instance back, as one is made only when none exists.
    handle->instance = ws_wrap_instace();
    ZQ_LOGI("handle->instance:%p", static_cast<void *>(handle->instance));
    handle->state = WEBSOCKET_STATE_INIT;
    return 0;
}

int32_t websocket_uninit(void) {
    ws_wrap_destory(s_websocket_handle.instance);
    s_websocket_handle.instance = nullptr;
    s_websocket_handle.state = WEBSOCKET_STATE_UNINIT;
    return 0;
}

int32_t websocket_start(void) {
    if (ws_wrap_start(WEBSOCKET_DEFAULT_PORT) != 0) return -1;
    s_websocket_handle.state = WEBSOCKET_STATE_START;
    return 0;
}

int32_t websocket_stop(void) {
    s_websocket_handle.state = WEBSOCKET_STATE_STOP;
    return 0;
}

int32_t websocket_state_get(void) { return s_websocket_handle.state; }

// Tells the pages a file's name, not its content. The fixed part takes 24 characters and the
// terminator one of the 128, so names of up to 103 bytes fit.
int32_t websocket_upload_file(const char *filename) {
    if (filename == nullptr || filename[0] == '\0') return -1;
    char text[128];
    int len = snprintf(text, sizeof text, "{\"kind\":2,\"Filename\":\"%s\"}", filename);
    if (len < 0 || static_cast<size_t>(len) >= sizeof text) {
        // A cut text would not be JSON any more.
        ZQ_LOGE("file name too long for the page: %s", filename);
        return -1;
    }
    return ws_send_message(text, static_cast<uint32_t>(len));
}

int32_t websocket_send_message(const char *text) {
    if (text == nullptr || text[0] == '\0') return -1;
    return ws_send_message(text, static_cast<uint32_t>(strlen(text)));
}

int32_t websocket_register_callback(void) { return 0; }

int32_t websocket_unregister_callback(void) { return 0; }

ws_instance_t *ws_wrap_instace(void) {
    std::unique_lock<std::shared_mutex> guard(s_instance_lock);
    if (g_ws_instance != nullptr) return g_ws_instance;
    ws_instance_t *instance = new (std::nothrow) ws_instance_t();
    if (instance == nullptr) return nullptr;
    instance->list = list_new();
    if (instance->list == nullptr) {
        delete instance;
        return nullptr;
    }
    instance->port = port_setting();
    s_head_timeout_ms = head_timeout_setting();
    s_max_pages = max_pages_setting();
    ws_push_set_viewer_limit(max_viewers_setting(s_max_pages));
    s_origins = origins_setting();
    g_ws_instance = instance;
    return instance;
}

int32_t ws_wrap_destory(ws_instance_t *instance) {
    if (instance == nullptr) return -1;
    mThreadStop(&instance->thread);
    if (s_listen_fd >= 0) {
        close(s_listen_fd);
        s_listen_fd = -1;
    }
    if (instance->list != nullptr) list_remove_all(instance->list);
    {
        std::unique_lock<std::mutex> guard(s_clients_lock);
        s_clients_gone.wait(guard, [] { return s_client_threads == 0; });
    }
    {
        std::unique_lock<std::shared_mutex> guard(s_instance_lock);
        if (instance->list != nullptr) list_free(instance->list);
        instance->list = nullptr;
        if (g_ws_instance == instance) g_ws_instance = nullptr;
        delete instance;
    }
    return 0;
}

int32_t ws_wrap_start(int32_t port) {
    (void)port;  // the instance's port setting applies
    ws_instance_t *instance = g_ws_instance;
    if (instance == nullptr) return -1;
    if (instance->thread.started.load() != 0) return 0;
    int fd = open_listener(instance);
    if (fd < 0) return -1;
    s_listen_fd = fd;
    instance->thread.user = instance;
    if (mThreadStart(_ws_wrap_start, &instance->thread, 0) != 0) {
        ZQ_LOGE("listening thread not started");
        close(fd);
        s_listen_fd = -1;
        return -1;
    }
    return 0;
}

// Ends the listening only; pages already connected keep their threads.
int32_t ws_wrap_stop(void) {
    if (g_ws_instance == nullptr) return -1;
    return mThreadStop(&g_ws_instance->thread);
}

int32_t ws_wrap_listen_port(void) { return s_listen_port.load(); }

int32_t ws_send_message(const char *text, uint32_t length) {
    if (text == nullptr) return -1;
    return send_encoded(nullptr, text, length, WS_OPCODE_TEXT);
}

int32_t ws_send_binary(ws_client_t *client, const void *data, uint32_t length) {
    if (client == nullptr || (data == nullptr && length > 0)) return -1;
    return send_encoded(client, data, length, WS_OPCODE_BINARY);
}

void sigint_handler(int signal_number) {
    // Writing to a socket the page has closed raises SIGPIPE, which by default ends the process.
    // Ignored from then on, such a write just fails with EPIPE.
    if (signal_number == SIGPIPE) {
        ::signal(SIGPIPE, SIG_IGN);
        return;
    }
    if (signal_number == SIGSEGV) {
        // A crash must stay a crash: the default action reports it.
        ::signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
        return;
    }
    if (signal_number != SIGINT) return;
    // Only calls that are safe in a signal handler: the connections end with
    // the process; freeing memory here could meet a lock held by the
    // interrupted thread.
    ws_instance_t *instance = g_ws_instance;
    if (instance != nullptr) instance->list = nullptr;
    ::signal(SIGINT, SIG_DFL);
    // _exit skips exit handlers and stdio flushing, which must not run inside a signal handler.
    _exit(0);
}

// Runs only when a page thread is cancelled inside its message loop.
void cleanup_client(void *arg) {
    ws_client_t *client = static_cast<ws_client_t *>(arg);
    fputs("Shutting client down..\n\n> ", stdout);
    fflush(stdout);
    if (g_ws_instance != nullptr && g_ws_instance->list != nullptr) list_remove(g_ws_instance->list, client);
}

int32_t websocket_cmd_register(void) {
    for (const sdk_cmd_entry &row : cmd_reg) sdk_cmd_register(row.id, row.handler, row.enable);
    return 0;
}

int32_t websocket_cmd_impl(uint32_t id, void *payload) {
    switch (id) {
    case SDK_CMD_WEBSOCKET_INIT:
        return websocket_init();
    case SDK_CMD_WEBSOCKET_UNINIT:
        return websocket_uninit();
    case SDK_CMD_WEBSOCKET_START:
        return websocket_start();
    case SDK_CMD_WEBSOCKET_STOP:
        return websocket_stop();
    case SDK_CMD_WEBSOCKET_UPLOAD_FILE:
        // The payload is untyped on the bus; these two commands need a zero-terminated text, and
        // null or empty text gives -1.
        return websocket_upload_file(static_cast<const char *>(payload));
    case SDK_CMD_WEBSOCKET_SEND_MESSAGE:
        return websocket_send_message(static_cast<const char *>(payload));
    default:
        return websocket_unknown(id);
    }
}

}  // extern "C"
