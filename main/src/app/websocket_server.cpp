/*
 * Runs the WebSocket server: a listening thread accepts connections and gives each a detached
 * thread that does the handshake, joins the client list and passes text frames to handle_user_msg.
 * Messages from other threads go through send_encoded, which holds the instance lock shared while
 * it uses the list. Destroying the instance stops the listener, removes the clients and waits
 * until no page thread is left before it frees the list. Init has to come before start, because
 * start works on the instance init created. The command bus reaches all this through
 * websocket_cmd_impl.
 */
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

#include "log_ctrl.h"
#include "sdk_cmd.h"
#include "setting.h"
#include "websocket_msg.h"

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
// Guarded by s_clients_lock. Raised by the listening thread and lowered as each page thread ends.
int32_t s_client_threads = 0;
// 1 while ws_wrap_destory is at work. Threads still reading a request head are not in the list
// yet, so this flag is their only sign to leave.
std::atomic<int32_t> s_closing{0};
// The port really bound, or 0 while nothing listens.
std::atomic<int32_t> s_listen_port{0};

// A request head larger than this is refused instead of growing without end.
constexpr size_t kHeaderLimit = 64 * 1024;
// Bounds how long a thread sits in poll before it looks at its stop flag again.
constexpr int kPollMs = 100;

// Console lines go out as written; a text without a line end gets one.
void print_line(const char *text) {
    size_t len = strlen(text);
    fputs(text, stdout);
    if (len == 0 || text[len - 1] != '\n') fputc('\n', stdout);
    fflush(stdout);
}

int32_t port_setting() { return setting_int("PELMORA_WS_PORT", WEBSOCKET_DEFAULT_PORT, 0, 65535); }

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

// Looks for the blank line that ends an HTTP head, with CRLF or bare LF, at the end of the data or
// eight bytes earlier. Example: 200 bytes are complete when bytes 196 to 199 are CR LF CR LF, or
// when bytes 188 to 191 are.
bool header_complete(const char *buffer, size_t total) {
    auto ends_at = [&](size_t end) {
        return (end >= 4 && memcmp(buffer + end - 4, "\r\n\r\n", 4) == 0) ||
               (end >= 2 && memcmp(buffer + end - 2, "\n\n", 2) == 0);
    };
    // The old handshake carried an 8-byte body after the header block.
    return ends_at(total) || (total >= 8 && ends_at(total - 8));
}

// Receives the request head into client->headers. false when the client was
// refused (handshake_error has released it) or the server is closing.
bool read_headers(ws_client_t *client, bool *released) {
    *released = false;
    size_t total = 0;
    bool first = true;
    while (true) {
        struct pollfd pfd = {client->socket_id, POLLIN, 0};
        int ready = poll(&pfd, 1, kPollMs);
        // Tested ahead of the socket, so that closing wins over a client that keeps sending.
        // released stays false here, which leaves freeing the client to handleClient.
        if (s_closing.load()) return false;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        char chunk[8192];
        memset(chunk, 0, sizeof chunk);
        // A failed poll is handled like a failed receive; a result of 0 means the peer closed the
        // connection.
        ssize_t got = ready < 0 ? -1 : recv(client->socket_id, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            handshake_error("Didn't receive any headers from the client.", "HTTP/1.1 400 Bad Request\r\n\r\n",
                            client);
            *released = true;
            return false;
        }
        size_t len = static_cast<size_t>(got);
        if (first) {
            first = false;
            // A TLS client hello has zero bytes early on; no HTTP request line is that short.
            if (strnlen(chunk, len) < 14) {
                handshake_error("SSL request is not supported yet.", "HTTP/1.1 501 Not Implemented\r\n\r\n",
                                client);
                *released = true;
                return false;
            }
        }
        // Tested before the buffer grows. With 60000 bytes held, a chunk of 5536 still fits and
        // one of 5537 does not.
        if (total + len > kHeaderLimit) {
            handshake_error("Request headers are too large.", "HTTP/1.1 400 Bad Request\r\n\r\n", client);
            *released = true;
            return false;
        }
        // The result goes into its own variable because a failed realloc leaves the old block
        // alive, and client->headers must go on pointing to it for the release.
        char *grown = static_cast<char *>(realloc(client->headers, total + len + 1));
        if (grown == nullptr) {
            handshake_error("Couldn't reallocate memory.", "HTTP/1.1 500 Internal Error\r\n\r\n", client);
            *released = true;
            return false;
        }
        client->headers = grown;
        memcpy(client->headers + total, chunk, len);
        total += len;
        // The head is later printed and parsed as a string; the extra byte requested above is for
        // this terminator.
        client->headers[total] = '\0';
        if (header_complete(client->headers, total)) return true;
    }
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

// Handles one message per round until communicate returns non-zero. Bytes received beyond the
// current message wait in pending and are given to the next call, since a page may send several
// frames back to back.
void message_loop(ws_list_t *list, ws_client_t *client) {
    char pending[WS_RECV_CHUNK];
    uint64_t pending_len = 0;
    while (communicate(client, pending, pending_len) == 0) {
        {
            CancelHold hold;
            // Forwarding happens before the message is handled, because it is released at the end
            // of the round. With 2 the page gets its own message back.
            if (client->header->forwarding == 1) {
                list_multicast(list, client);
            } else if (client->header->forwarding == 2) {
                list_multicast_one(list, client, client->message);
            }
        }
        ws_message_t *message = client->message;
        // A round may succeed without leaving a message; then there are no surplus bytes to carry
        // over either.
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
        // Copied out before message_free, as next belongs to the message being released. The
        // length is capped at the size of pending to keep the copy in bounds.
        pending_len = message->next_len < sizeof pending ? message->next_len : sizeof pending;
        if (pending_len > 0) memcpy(pending, message->next, pending_len);
        message_free(message);
        free(message);
        // Leaves no pointer to the released message for the next round or for client_free.
        client->message = nullptr;
    }
}

// The life of one page: read the request head, answer the handshake, join the list, loop over
// messages, leave the list, free the client. The client must be released exactly once. Each early
// exit therefore uses either handshake_error or client_free, and released tells whether
// read_headers has already done it.
void *handleClient(void *arg) {
    // Declared first so that it is destroyed last: once the count reaches zero, ws_wrap_destory
    // may free the list this thread has been using.
    ClientThreadCount counted;
    ws_client_t *client = static_cast<ws_client_t *>(arg);
    // Created detached (the listening thread's attributes); detaching it a
    // second time would act on a thread that is no longer joinable.
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    client->thread_id = pthread_self();
    ws_list_t *list = g_ws_instance != nullptr ? g_ws_instance->list : nullptr;

    // An empty string from the start, so headers is valid text and realloc has a block to grow.
    client->headers = static_cast<char *>(malloc(1));
    if (client->headers == nullptr) {
        handshake_error("Couldn't allocate memory.", "HTTP/1.1 500 Internal Error\r\n\r\n", client);
        return nullptr;
    }
    client->headers[0] = '\0';
    printf("Client connected with the following information:\n\tSocket: %d\n\tAddress: %s\n\n", client->socket_id,
           client->client_ip);
    print_line("Checking whether client is valid ...");

    bool released = false;
    if (!read_headers(client, &released)) {
        if (!released) client_free(client);
        return nullptr;
    }
    printf("User connected with the following headers:\n%s\n\n", client->headers);
    fflush(stdout);

    client->header = header_new();
    if (client->header == nullptr) {
        handshake_error("Couldn't allocate memory.", "HTTP/1.1 500 Internal Error\r\n\r\n", client);
        return nullptr;
    }
    {
        CancelHold hold;
        if (parseHeaders(client->headers, client) < 0 ||
            (sendHandshake(client) < 0 && client->header->error)) {
            client_free(client);
            return nullptr;
        }
    }
    // Joined only after the handshake, since a broadcast frame ahead of the HTTP answer would
    // break the protocol. From here on other threads can reach this client.
    if (list_add(list, client) != 0) {
        // The server is shutting down.
        client_close(client, WS_CLOSE_GOING_AWAY);
        client_free(client);
        return nullptr;
    }
    print_line("Client has been validated and is now connected");

    // Push and pop must stay in the same block, with no return between them. If the thread is
    // cancelled inside, cleanup_client takes the page off the list; the normal way does that
    // itself and pops the handler without running it.
    pthread_cleanup_push(cleanup_client, client);
    message_loop(list, client);
    // The push thread sends through this client, so it is stopped before the client leaves the
    // list and is freed.
    mThreadStop(&client->push_thread);
    print_line("Shutting client down..");
    {
        CancelHold hold;
        // Off the list before it is freed, so that no sender can pick up a pointer to released
        // memory.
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

// Body of the listening thread: sets up the socket, then accepts until the run flag drops,
// starting one thread per connection. Each way out calls mThreadFinish on the descriptor.
void *_ws_wrap_start(void *arg) {
    mThread_t *descriptor = static_cast<mThread_t *>(arg);
    ws_instance_t *instance = static_cast<ws_instance_t *>(descriptor->user);
    mThreadSetName(descriptor, "_ws_wrap_start");
    print_line("Server: \t\tStarted");
    printf("Port: \t\t\t%d\n", instance->port);
    fflush(stdout);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        server_error(strerror(errno), fd, instance->list);
        mThreadFinish(descriptor);
        return nullptr;
    }
    print_line("Socket: \t\tInitialized");
    int one = 1;
    // Lets a restarted server bind the port while connections of the previous run linger in
    // TIME_WAIT; it has an effect only when set before bind.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        server_error(strerror(errno), fd, instance->list);
        mThreadFinish(descriptor);
        return nullptr;
    }
    printf("Reuse Port %d: \tEnabled\n", instance->port);
    fflush(stdout);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(instance->port));
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0) {
        server_error(strerror(errno), fd, instance->list);
        mThreadFinish(descriptor);
        return nullptr;
    }
    printf("Ip Address: \t\t%s\n", inet_ntoa(address.sin_addr));
    fflush(stdout);
    print_line("Binding: \t\tSuccess");
    if (listen(fd, 10) < 0) {
        server_error(strerror(errno), fd, instance->list);
        mThreadFinish(descriptor);
        return nullptr;
    }
    print_line("Listen: \t\tSuccess\n");
    socklen_t address_len = sizeof address;
    // With port 0 the system chose the number, so the real one is read back for
    // ws_wrap_listen_port.
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &address_len);
    s_listen_port.store(ntohs(address.sin_port));

    ThreadAttr attr;
    print_line("Server is now waiting for clients to connect ...\n");
    while (descriptor->run.load() == 1) {
        struct pollfd pfd = {fd, POLLIN, 0};
        // The timeout makes the loop check the run flag about every 100 ms even when nobody
        // connects.
        int ready = poll(&pfd, 1, kPollMs);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        struct sockaddr_in peer = {};
        socklen_t peer_len = sizeof peer;
        int client_fd = ready < 0 ? -1 : accept4(fd, reinterpret_cast<struct sockaddr *>(&peer), &peer_len, SOCK_CLOEXEC);
        if (client_fd < 0) {
            // Saved at once, because the logging calls may change errno.
            int error = errno;
            if (accept_error_is_transient(error)) {
                ZQ_LOGW("accept: %s", strerror(error));
                // During a shortage the connection stays queued and poll would report it again
                // immediately; the pause keeps the loop from spinning.
                if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) usleep(kPollMs * 1000);
                continue;
            }
            // The descriptor is not passed on, as it is closed once after the loop.
            server_error(strerror(error), -1, instance->list);
            break;
        }
        // inet_ntoa returns a buffer that its next call overwrites, so each client needs its own
        // copy of the address.
        char *peer_text = strdup(inet_ntoa(peer.sin_addr));
        ws_client_t *client = peer_text != nullptr ? client_new(client_fd, peer_text) : nullptr;
        if (client == nullptr) {
            // This page is refused; the server goes on for the others.
            free(peer_text);
            close(client_fd);
            ZQ_LOGE("no memory for a new client");
            continue;
        }
        // Counted before the thread exists. If the thread counted itself, ws_wrap_destory could
        // read zero in between and free the list under it.
        ClientThreadCount::add();
        pthread_t thread;
        if (pthread_create(&thread, attr.get(), handleClient, client) != 0) {
            ZQ_LOGE("no thread for client %s", client->client_ip);
            client_free(client);
            // No thread exists that would lower the count, so it is taken back here.
            std::lock_guard<std::mutex> guard(s_clients_lock);
            if (--s_client_threads == 0) s_clients_gone.notify_all();
            continue;
        }
    }
    s_listen_port.store(0);
    close(fd);
    mThreadFinish(descriptor);
    return nullptr;
}

// Copies the data, lets encode frame the copy and sends it to one client, or to all when client is
// null. Encoding is done before the lock is taken, which keeps the lock short. The result covers
// the copy and the encoding.
int32_t send_encoded(ws_client_t *client, const void *data, uint32_t length, int32_t (*encode)(ws_message_t *)) {
    ws_message_t *message = message_copy(data, length);
    if (message == nullptr) return -1;
    int32_t result = encode(message);
    if (result == 0) {
        // Shared, so several senders can work at once while ws_wrap_destory has to wait for them.
        std::shared_lock<std::shared_mutex> guard(s_instance_lock);
        ws_list_t *list = g_ws_instance != nullptr ? g_ws_instance->list : nullptr;
        if (client == nullptr) {
            list_multicast_all(list, message);
        } else {
            list_multicast_one(list, client, message);
        }
    }
    message_free(message);
    free(message);
    return result == 0 ? 0 : -1;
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
    ws_wrap_start(WEBSOCKET_DEFAULT_PORT);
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
    // Held exclusively from the test to the assignment, so two callers cannot both create an
    // instance.
    std::unique_lock<std::shared_mutex> guard(s_instance_lock);
    if (g_ws_instance != nullptr) return g_ws_instance;
    ws_instance_t *instance = new (std::nothrow) ws_instance_t();
    if (instance == nullptr) return nullptr;
    instance->list = list_new();
    if (instance->list == nullptr) {
        delete instance;
        return nullptr;
    }
    // Read once, here; a changed setting applies only to an instance created later.
    instance->port = port_setting();
    g_ws_instance = instance;
    return instance;
}

// The order matters. The listener stops first so that no new page threads appear, then the flag
// and list_remove_all reach the existing ones, and only when all are gone is the list freed. It
// must not be called from a page thread, which would wait for its own end.
int32_t ws_wrap_destory(ws_instance_t *instance) {
    if (instance == nullptr) return -1;
    mThreadStop(&instance->thread);
    s_closing.store(1);
    if (instance->list != nullptr) list_remove_all(instance->list);
    {
        std::unique_lock<std::mutex> guard(s_clients_lock);
        s_clients_gone.wait(guard, [] { return s_client_threads == 0; });
    }
    {
        // Waits for senders still inside send_encoded; later ones find g_ws_instance null instead
        // of a freed instance.
        std::unique_lock<std::shared_mutex> guard(s_instance_lock);
        if (instance->list != nullptr) list_free(instance->list);
        instance->list = nullptr;
        if (g_ws_instance == instance) g_ws_instance = nullptr;
        delete instance;
    }
    // Lowered again so that an instance created afterwards can serve pages.
    s_closing.store(0);
    return 0;
}

int32_t ws_wrap_start(int32_t port) {
    (void)port;  // the instance's port setting applies
    ws_instance_t *instance = g_ws_instance;
    if (instance == nullptr) return -1;
    // Set before the thread starts, since the thread takes its instance from here.
    instance->thread.user = instance;
    if (mThreadStart(_ws_wrap_start, &instance->thread, 0) != 0) {
        ZQ_LOGE("listening thread not started");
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
    return send_encoded(nullptr, text, length, encodeMessage);
}

int32_t ws_send_binary(ws_client_t *client, const void *data, uint32_t length) {
    // A null client is refused because send_encoded would take it to mean all pages. Null data
    // passes only with length 0, an empty frame.
    if (client == nullptr || (data == nullptr && length > 0)) return -1;
    return send_encoded(client, data, length, encodeBinary);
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
