#include "ws_connection.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "ws_base64.h"

struct ws_list_s {
    std::mutex lock;
    std::vector<ws_client_t *> clients;
    bool closed = false;
    // The sender thread writes what the sockets did not take at once.
    pthread_t sender;
    int wake_fd = -1;  // eventfd: a queue waits for its socket, or the list ends
    std::atomic<bool> stop{false};
};

struct ws_frame_s {
    std::atomic<int32_t> refs;
    uint64_t size;   // head and payload
    uint8_t *bytes;  // right behind this record
};

namespace {
struct queued_frame {
    ws_frame_t *frame;
    int64_t since_ms;    // when it was queued
    bool closing_frame;  // the close frame: nothing is written after it
};
}  // namespace

struct ws_out_s {
    std::mutex lock;
    std::condition_variable drained;
    std::deque<queued_frame> queue;
    uint64_t offset = 0;  // bytes of the first frame written already
    uint64_t bytes = 0;   // queued bytes not written yet
    bool close_queued = false;
    ws_list_s *list = nullptr;  // set while the client is listed
};

namespace {

// Fixed by the WebSocket protocol: it is appended to the client's key before hashing, so changing
// it would make clients reject the handshake.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A page that stops reading must not hold up the threads that send to every page.
constexpr int kSendTimeoutSeconds = 10;
// After our close frame, how long the peer may take to close its side.
constexpr int kLingerMs = 1000;

// Holds a client's send lock for one scope, so the early returns in send_frame release it too. The
// caller must hold a reference for as long as the guard lives, because the mutex is inside the
// client.
class SendLock {
public:
    explicit SendLock(ws_client_t *client) : mutex_(&client->send_lock) { pthread_mutex_lock(mutex_); }
    ~SendLock() { pthread_mutex_unlock(mutex_); }
    SendLock(const SendLock &) = delete;
    SendLock &operator=(const SendLock &) = delete;

private:
    pthread_mutex_t *mutex_;
};

// Needs a count that is still above zero: the caller holds a reference itself, or holds the list
// lock while the list's own reference exists. A client whose count has reached zero is already
// being destroyed.
void add_ref(ws_client_t *client) { __atomic_add_fetch(&client->refs, 1, __ATOMIC_ACQ_REL); }

bool is_closing(ws_client_t *client) { return __atomic_load_n(&client->closing, __ATOMIC_ACQUIRE) != 0; }

// The flag is set first, so a sender that takes the lock later gives up before writing. The socket
// is shut down and not closed: this ends blocked reads and writes, while the descriptor number
// stays reserved until the last client_free and cannot be reused under another thread.
void shut_down(ws_client_t *client) {
    __atomic_store_n(&client->closing, 1, __ATOMIC_RELEASE);
    shutdown(client->socket_id, SHUT_RDWR);
}

int64_t mono_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void wake(ws_list_s *list) {
    if (list == nullptr || list->wake_fd < 0) return;
    uint64_t one = 1;
    ssize_t ignored = write(list->wake_fd, &one, sizeof one);
    (void)ignored;
}

// With out->lock held.
void drop_queue(ws_out_s *out) {
    for (queued_frame &q : out->queue) ws_frame_release(q.frame);
    out->queue.clear();
    out->offset = 0;
    out->bytes = 0;
    out->drained.notify_all();
}

// Writes what the socket takes without waiting, with out->lock held. true
// once the queue is empty; false while the socket is full. A failed write
// ends the connection.
bool flush_locked(ws_client_t *client, ws_out_s *out) {
    while (!out->queue.empty()) {
        if (is_closing(client)) {
            drop_queue(out);
            return true;
        }
        struct iovec iov[64];
        int count = 0;
        for (size_t i = 0; i < out->queue.size() && count < 64; ++i) {
            const ws_frame_t *frame = out->queue[i].frame;
            uint64_t skip = i == 0 ? out->offset : 0;
            iov[count].iov_base = frame->bytes + skip;
            iov[count].iov_len = static_cast<size_t>(frame->size - skip);
            ++count;
            if (out->queue[i].closing_frame) break;
        }
        struct msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t sent = sendmsg(client->socket_id, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            shut_down(client);
            drop_queue(out);
            return true;
        }
        uint64_t left = static_cast<uint64_t>(sent);
        while (left > 0 && !out->queue.empty()) {
            queued_frame &first = out->queue.front();
            uint64_t rest = first.frame->size - out->offset;
            if (left < rest) {
                out->offset += left;
                out->bytes -= left;
                break;
            }
            left -= rest;
            out->bytes -= rest;
            out->offset = 0;
            bool closing_frame = first.closing_frame;
            ws_frame_release(first.frame);
            out->queue.pop_front();
            if (closing_frame) {
                __atomic_store_n(&client->closing, 1, __ATOMIC_RELEASE);
                drop_queue(out);
                return true;
            }
        }
    }
    out->drained.notify_all();
    return true;
}

// Queues a frame for a listed client: 1 queued (or written), 0 refused, -1 not listed.
int queue_frame(ws_client_t *client, ws_frame_t *frame, bool closing_frame) {
    ws_out_s *out = client->out;
    std::unique_lock<std::mutex> guard(out->lock);
    if (out->list == nullptr) return -1;
    if (is_closing(client) || out->close_queued) return 0;
    if (!closing_frame && out->bytes + frame->size > WS_QUEUE_LIMIT) {
        printf("Client %s: %llu bytes wait to be sent; the connection is closed\n", client->client_ip,
               static_cast<unsigned long long>(out->bytes));
        fflush(stdout);
        shut_down(client);
        drop_queue(out);
        return 0;
    }
    bool idle = out->queue.empty();
    frame->refs.fetch_add(1, std::memory_order_relaxed);
    out->queue.push_back({frame, mono_ms(), closing_frame});
    out->bytes += frame->size;
    if (closing_frame) out->close_queued = true;
    // The common case is written at once, on the sender's own thread.
    if (idle && !flush_locked(client, out)) wake(out->list);
    return 1;
}

// Waits (bounded) until a listed client's queue is written; at once for another.
void wait_written(ws_client_t *client, int ms) {
    ws_out_s *out = client->out;
    std::unique_lock<std::mutex> guard(out->lock);
    out->drained.wait_for(guard, std::chrono::milliseconds(ms),
                          [out] { return out->list == nullptr || out->queue.empty(); });
}

// Sends all the buffers, changing the iov array as it goes, so the caller cannot reuse it. A send
// timeout also ends up as -1, which is how a peer that stops reading is detected.
int32_t send_all(int fd, struct iovec *iov, int count) {
    while (count > 0) {
        struct msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the process.
        ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        size_t left = static_cast<size_t>(sent);
        // Steps over the buffers that went out whole, then trims the one cut in the middle. With a
        // 4-byte head and 300 bytes of payload, a send of 104 skips the head and leaves the
        // payload 100 bytes further on with 200 to go.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return 0;
}

// Writes the head of an unmasked server frame; returns its length.
uint32_t write_head(uint8_t *head, uint8_t opcode, uint64_t len) {
    // The top bit marks a final fragment, so each outgoing message is a single frame.
    head[0] = static_cast<uint8_t>(0x80 | opcode);
    if (len < 126) {
        head[1] = static_cast<uint8_t>(len);
        return 2;
    }
    // Lengths from 126 to 65535 take two bytes, high byte first: 300 becomes 126, 0x01, 0x2c.
    if (len <= 0xffff) {
        head[1] = 126;
        head[2] = static_cast<uint8_t>(len >> 8);
        head[3] = static_cast<uint8_t>(len);
        return 4;
    }
    // Eight bytes, high byte first. This longest form needs 10 bytes of room in head.
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
    return 10;
}

// One whole frame under the client's send lock; a failed send ends the connection.
int32_t send_frame(ws_client_t *client, const uint8_t *head, uint32_t head_len, const void *payload,
                   uint64_t len, bool closing_frame = false) {
    SendLock guard(client);
    // Tested under the lock; tested earlier, another thread could send the close frame between the
    // test and this write.
    if (is_closing(client)) return -1;
    struct iovec iov[2];
    iov[0].iov_base = const_cast<uint8_t *>(head);
    iov[0].iov_len = head_len;
    iov[1].iov_base = const_cast<void *>(payload);
    iov[1].iov_len = static_cast<size_t>(len);
    // After a partial write the peer can no longer find where the next frame starts, so the
    // connection cannot be used again. An empty payload is left out of the iov, and its pointer
    // may then be null.
    if (send_all(client->socket_id, iov, len > 0 ? 2 : 1) != 0) {
        shut_down(client);
        return -1;
    }
    // Set before the lock is released, so the next sender already sees it. The socket is not shut
    // down here, which lets linger_close go on reading.
    if (closing_frame) __atomic_store_n(&client->closing, 1, __ATOMIC_RELEASE);
    return 0;
}

int32_t send_control(ws_client_t *client, uint8_t opcode, const uint8_t *payload, uint32_t len,
                     bool closing_frame = false) {
    uint8_t *body = nullptr;
    ws_frame_t *frame = ws_frame_alloc(opcode, len, &body);
    if (frame == nullptr) return -1;
    if (len > 0) memcpy(body, payload, len);
    int queued = queue_frame(client, frame, closing_frame);
    ws_frame_release(frame);
    if (queued >= 0) return queued == 1 ? 0 : -1;
    uint8_t head[14];
    uint32_t head_len = write_head(head, opcode, len);
    return send_frame(client, head, head_len, payload, len, closing_frame);
}

// Half-closes and waits (bounded) for the peer to close its side: closing a
// socket with unread input resets the connection, and the peer could lose the
// last reply or close frame we sent.
void linger_close(int fd) {
    shutdown(fd, SHUT_WR);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    char sink[4096];
    while (true) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The limit covers the whole wait and not each read, so a peer that trickles data cannot
        // prolong it: after 400 ms, poll gets the remaining 600.
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= kLingerMs) break;
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(kLingerMs - elapsed));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t got = recv(fd, sink, sizeof sink, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero means that the peer has closed its side, which is the awaited end; an error ends
        // the wait as well.
        if (got <= 0) break;
    }
}

// Decodes each character to its code point, because correct bit patterns alone do not make valid
// UTF-8: overlong forms, surrogates and values above 0x10ffff are refused too. Empty input is
// valid.
bool valid_utf8(const uint8_t *s, uint64_t len) {
    uint64_t i = 0;
    while (i < len) {
        uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        uint32_t cp;
        if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte and its extra bytes must all lie inside the input. With 2 bytes left and
        // extra = 2, one is missing. Subtracting from len avoids an index that could wrap.
        if (len - i <= static_cast<uint64_t>(extra)) return false;
        for (int k = 1; k <= extra; ++k) {
            uint8_t cc = s[i + k];
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Smallest code point for each count of extra bytes. The pair 0xc0 0x80 decodes to 0,
        // below 0x80, and is refused as overlong.
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += static_cast<uint64_t>(extra) + 1;
    }
    return true;
}

// Accepts the codes that a peer may put in a close frame. 1005 and 1006 stand for conditions that
// are reported locally and must not be sent.
bool valid_close_code(uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Reads from the caller's pending bytes first, then from the socket in chunks
// of at most WS_RECV_CHUNK, so that what is left over always fits the
// caller's pending buffer.
class FrameReader {
public:
    // The pending bytes are not copied, so their buffer must outlive the reader. A null pointer
    // counts as no pending bytes, whatever the length says.
    FrameReader(int fd, const char *pending, uint64_t pending_len)
        : fd_(fd), pend_(reinterpret_cast<const uint8_t *>(pending)), pend_len_(pending ? pending_len : 0) {}

    // Fills dst with exactly n bytes or returns false. End of stream and errors look alike here,
    // and dst may then be partly written. Asking for 0 bytes succeeds without touching the socket.
    bool read(uint8_t *dst, uint64_t n) {
        while (n > 0) {
            if (pend_pos_ < pend_len_) {
                uint64_t take = std::min(n, pend_len_ - pend_pos_);
                memcpy(dst, pend_ + pend_pos_, take);
                pend_pos_ += take;
                dst += take;
                n -= take;
            } else if (pos_ < len_) {
                uint64_t take = std::min<uint64_t>(n, len_ - pos_);
                memcpy(dst, buf_ + pos_, take);
                pos_ += take;
                dst += take;
                n -= take;
            } else if (n >= WS_RECV_CHUNK) {
                // Large payloads go straight to their place; nothing beyond them is read.
                ssize_t got = recv_some(dst, static_cast<size_t>(std::min<uint64_t>(n, 1u << 20)));
                if (got <= 0) return false;
                dst += got;
                n -= static_cast<uint64_t>(got);
            } else {
                // Both stores are empty at this point, so buf_ can be overwritten. The read may
                // bring more than n bytes; the rest serves later reads or ends up in surplus.
                ssize_t got = recv_some(buf_, sizeof buf_);
                if (got <= 0) return false;
                len_ = static_cast<size_t>(got);
                pos_ = 0;
            }
        }
        return true;
    }

    // The bytes received beyond what was read.
    const uint8_t *surplus(uint64_t *len) const {
        // While pending bytes remain, the socket has not been read and buf_ is empty, so one range
        // covers everything that is left.
        if (pend_pos_ < pend_len_) {
            *len = pend_len_ - pend_pos_;
            return pend_ + pend_pos_;
        }
        *len = len_ - pos_;
        return buf_ + pos_;
    }

private:
    ssize_t recv_some(uint8_t *dst, size_t n) {
        while (true) {
            ssize_t got = recv(fd_, dst, n, 0);
            if (got < 0 && errno == EINTR) continue;
            return got;
        }
    }

    int fd_;
    const uint8_t *pend_;
    uint64_t pend_len_;
    uint64_t pend_pos_ = 0;
    uint8_t buf_[WS_RECV_CHUNK];
    size_t len_ = 0;
    size_t pos_ = 0;
};

// phase is the offset of data within the frame's payload, so that the 4-byte mask stays aligned if
// a payload is handled in pieces. Callers that hold the payload from its start pass 0.
void unmask(uint8_t *data, uint64_t len, const uint8_t mask[4], uint64_t phase) {
    for (uint64_t i = 0; i < len; ++i) data[i] ^= mask[(phase + i) & 3];
}

// Case-insensitive search for a comma-separated token in a header value.
bool has_token(std::string_view value, std::string_view token) {
    size_t start = 0;
    // The test includes equality so that an empty part at the end is still visited; start then
    // becomes size + 1 and the loop stops. In "keep-alive, Upgrade" the comma is at 10, and the
    // second part starts at 11 and is trimmed to "Upgrade".
    while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string_view::npos) end = value.size();
        std::string_view part = value.substr(start, end - start);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (part.size() == token.size() && strncasecmp(part.data(), token.data(), token.size()) == 0) return true;
        start = end + 1;
    }
    return false;
}

// size counts the terminator. A value that does not fit is refused, not cut short, and dst keeps
// its old content.
bool copy_field(char *dst, size_t size, std::string_view value) {
    if (value.size() >= size) return false;
    memcpy(dst, value.data(), value.size());
    dst[value.size()] = '\0';
    return true;
}

// Reports no failure, since its callers are giving up the connection anyway. It does not take the
// send lock.
void send_text(int fd, const char *text) {
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t sent = send(fd, text, len, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        text += sent;
        len -= static_cast<size_t>(sent);
    }
}

// Answers and marks the header, but leaves the socket open and the reference count as it was;
// releasing the client remains the caller's task.
int32_t refuse(ws_client_t *client, const char *reply) {
    client->header->error = 1;
    send_text(client->socket_id, reply);
    return -1;
}

// Taking references under the list lock lets the caller send after it is released, so a slow peer
// does not block adding or removing clients. The caller must pass each returned client to
// client_free.
std::vector<ws_client_t *> snapshot(ws_list_t *list, ws_client_t *except) {
    std::vector<ws_client_t *> out;
    std::lock_guard<std::mutex> guard(list->lock);
    out.reserve(list->clients.size());
    for (ws_client_t *client : list->clients) {
        if (client == except) continue;
        add_ref(client);
        out.push_back(client);
    }
    return out;
}

// The list's sender thread: writes each queue as its socket takes it and
// closes the pages that stopped reading.
void *sender_main(void *arg) {
    ws_list_s *list = static_cast<ws_list_s *>(arg);
    std::vector<ws_client_t *> busy;
    std::vector<struct pollfd> fds;
    while (!list->stop.load()) {
        int64_t now = mono_ms();
        int timeout = 100;
        busy.clear();
        fds.assign(1, {list->wake_fd, POLLIN, 0});
        for (ws_client_t *client : snapshot(list, nullptr)) {
            ws_out_s *out = client->out;
            bool waiting = false;
            {
                std::lock_guard<std::mutex> guard(out->lock);
                if (!out->queue.empty() && !flush_locked(client, out)) {
                    int64_t age = now - out->queue.front().since_ms;
                    if (age >= WS_STALL_MS) {
                        printf("Client %s has not read for %lld ms (%llu bytes wait); the connection is closed\n",
                               client->client_ip, static_cast<long long>(age),
                               static_cast<unsigned long long>(out->bytes));
                        fflush(stdout);
                        shut_down(client);
                        drop_queue(out);
                    } else {
                        waiting = true;
                        timeout = std::min<int64_t>(timeout, WS_STALL_MS - age);
                    }
                }
            }
            if (waiting) {
                busy.push_back(client);
                fds.push_back({client->socket_id, POLLOUT, 0});
            } else {
                client_free(client);
            }
        }
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            ssize_t ignored = read(list->wake_fd, &count, sizeof count);
            (void)ignored;
        }
        for (ws_client_t *client : busy) client_free(client);
    }
    return nullptr;
}

}  // namespace

extern "C" {

ws_list_t *list_new(void) {
    ws_list_s *list = new (std::nothrow) ws_list_s();
    if (list == nullptr) return nullptr;
    list->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (list->wake_fd < 0 || pthread_create(&list->sender, nullptr, sender_main, list) != 0) {
        printf("WebSocket client list not created: %s\n", strerror(errno));
        fflush(stdout);
        if (list->wake_fd >= 0) close(list->wake_fd);
        delete list;
        return nullptr;
    }
    return list;
}

int32_t list_add(ws_list_t *list, ws_client_t *client) {
    if (list == nullptr || client == nullptr) return -1;
    std::lock_guard<std::mutex> guard(list->lock);
    if (list->closed) return -1;
    add_ref(client);
    {
        std::lock_guard<std::mutex> out_guard(client->out->lock);
        client->out->list = list;
    }
    list->clients.push_back(client);
    return 0;
}

int32_t list_remove(ws_list_t *list, ws_client_t *client) {
    if (list == nullptr || client == nullptr) return -1;
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(list->lock);
        auto it = std::find(list->clients.begin(), list->clients.end(), client);
        if (it != list->clients.end()) {
            list->clients.erase(it);
            found = true;
        }
    }
    if (!found) return -1;
    shut_down(client);
    {
        std::lock_guard<std::mutex> guard(client->out->lock);
        drop_queue(client->out);
        client->out->list = nullptr;
    }
    client_free(client);
    return 0;
}

int32_t list_remove_all(ws_list_t *list) {
    if (list == nullptr) return -1;
    std::vector<ws_client_t *> taken;
    {
        std::lock_guard<std::mutex> guard(list->lock);
        list->closed = true;
        taken.swap(list->clients);
    }
    for (ws_client_t *client : taken) {
        shut_down(client);
        {
            std::lock_guard<std::mutex> guard(client->out->lock);
            drop_queue(client->out);
            client->out->list = nullptr;
        }
        client_free(client);
    }
    return 0;
}

void list_free(ws_list_t *list) {
    if (list == nullptr) return;
    list_remove_all(list);
    list->stop.store(true);
    wake(list);
    pthread_join(list->sender, nullptr);
    close(list->wake_fd);
    delete list;
}

int32_t list_size(ws_list_t *list) {
    if (list == nullptr) return 0;
    std::lock_guard<std::mutex> guard(list->lock);
    return static_cast<int32_t>(list->clients.size());
}

int32_t list_for_each(ws_list_t *list, void (*fn)(ws_client_t *client, void *user), void *user) {
    if (list == nullptr || fn == nullptr) return -1;
    std::lock_guard<std::mutex> guard(list->lock);
    // fn runs with the list lock held. It must not call list functions on the same list, which
    // would deadlock on this non-recursive mutex, and it should be quick. The list's reference
    // keeps client alive during the call; fn must take its own to keep the pointer longer.
    for (ws_client_t *client : list->clients) fn(client, user);
    return 0;
}

int32_t list_multicast(ws_list_t *list, ws_client_t *client) {
    if (list == nullptr || client == nullptr || client->message == nullptr) return -1;
    ws_message_t *source = client->message;
    uint8_t *body = nullptr;
    ws_frame_t *frame =
        ws_frame_alloc(source->opcode == WS_OPCODE_BINARY ? WS_OPCODE_BINARY : WS_OPCODE_TEXT, source->len, &body);
    if (frame == nullptr) return -1;
    if (source->len > 0) memcpy(body, source->msg, source->len);
    int32_t result = 0;
    for (ws_client_t *other : snapshot(list, client)) {
        if (client_send_frame(other, frame) != 0) result = -1;
        client_free(other);
    }
    ws_frame_release(frame);
    return result;
}

namespace {
ws_frame_t *frame_of(const ws_message_t *message) {
    if (message == nullptr || message->head_len == 0 || (message->msg == nullptr && message->len > 0)) return nullptr;
    uint8_t *body = nullptr;
    ws_frame_t *frame = ws_frame_alloc(message->opcode, message->len, &body);
    if (frame != nullptr && message->len > 0) memcpy(body, message->msg, message->len);
    return frame;
}
}  // namespace

int32_t list_multicast_one(ws_list_t *list, ws_client_t *client, ws_message_t *message) {
    (void)list;
    if (client == nullptr) return -1;
    ws_frame_t *frame = frame_of(message);
    if (frame == nullptr) return -1;
    int32_t result = client_send_frame(client, frame);
    ws_frame_release(frame);
    return result;
}

int32_t list_multicast_all(ws_list_t *list, ws_message_t *message) {
    if (list == nullptr) return -1;
    ws_frame_t *frame = frame_of(message);
    if (frame == nullptr) return -1;
    int32_t result = 0;
    for (ws_client_t *client : snapshot(list, nullptr)) {
        if (client_send_frame(client, frame) != 0) result = -1;
        client_free(client);
    }
    ws_frame_release(frame);
    return result;
}

ws_frame_t *ws_frame_alloc(uint8_t opcode, uint64_t len, uint8_t **payload) {
    if (len > (UINT64_MAX >> 2)) return nullptr;
    uint8_t head[14];
    uint32_t head_len = write_head(head, opcode, len);
    void *block = malloc(sizeof(ws_frame_s) + head_len + static_cast<size_t>(len));
    if (block == nullptr) return nullptr;
    ws_frame_s *frame = new (block) ws_frame_s();
    frame->refs.store(1, std::memory_order_relaxed);
    frame->size = head_len + len;
    frame->bytes = reinterpret_cast<uint8_t *>(frame + 1);
    memcpy(frame->bytes, head, head_len);
    if (payload != nullptr) *payload = frame->bytes + head_len;
    return frame;
}

void ws_frame_release(ws_frame_t *frame) {
    if (frame == nullptr || frame->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    frame->~ws_frame_s();
    free(frame);
}

uint64_t ws_frame_bytes(const ws_frame_t *frame) { return frame != nullptr ? frame->size : 0; }

int32_t client_send_frame(ws_client_t *client, ws_frame_t *frame) {
    if (client == nullptr || frame == nullptr) return -1;
    int queued = queue_frame(client, frame, false);
    if (queued >= 0) return queued == 1 ? 0 : -1;
    return send_frame(client, frame->bytes, static_cast<uint32_t>(0), frame->bytes, frame->size);
}

uint64_t client_queued_bytes(ws_client_t *client) {
    if (client == nullptr) return 0;
    std::lock_guard<std::mutex> guard(client->out->lock);
    return client->out->bytes;
}

ws_client_t *client_new(int32_t socket_id, char *address) {
    ws_client_t *client = new (std::nothrow) ws_client_t();
    if (client == nullptr) return nullptr;
    client->out = new (std::nothrow) ws_out_s();
    if (client->out == nullptr) {
        delete client;
        return nullptr;
    }
    client->socket_id = socket_id;
    client->client_ip = address;
    client->refs = 1;
    pthread_mutex_init(&client->send_lock, nullptr);
    struct timeval timeout = {kSendTimeoutSeconds, 0};
    setsockopt(socket_id, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Frames are written whole in one call; waiting to coalesce them only adds latency.
    int one = 1;
    setsockopt(socket_id, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return client;
}

void client_free(ws_client_t *client) {
    if (client == nullptr) return;
    if (__atomic_sub_fetch(&client->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (client->socket_id >= 0) close(client->socket_id);
    free(client->client_ip);
    free(client->headers);
    delete client->header;
    if (client->message != nullptr) {
        message_free(client->message);
        free(client->message);
    }
    {
        std::lock_guard<std::mutex> guard(client->out->lock);
        drop_queue(client->out);
    }
    delete client->out;
    pthread_mutex_destroy(&client->send_lock);
    delete client;
}

size_t ws_head_length(const char *buffer, size_t total) {
    if (buffer == nullptr) return 0;
    std::string_view text(buffer, total);
    size_t crlf = text.find("\r\n\r\n");
    size_t lf = text.find("\n\n");
    // The blank line that comes first ends the head, so bytes after it are not counted in. An
    // incomplete head gives 0. For a "\r\n\r\n" at 20 with "\n\n" at 40 the result is 24.
    if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf + 2 <= lf)) return crlf + 4;
    if (lf != std::string_view::npos) return lf + 2;
    return 0;
}

ws_header_t *header_new(void) { return new (std::nothrow) ws_header_t(); }

int32_t parseHeaders(const char *text, ws_client_t *client) {
    if (text == nullptr || client == nullptr || client->header == nullptr) return -1;
    ws_header_t *header = client->header;
    static const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
    std::string_view rest(text);
    size_t block_end = rest.find("\r\n\r\n");
    if (block_end == std::string_view::npos) block_end = rest.find("\n\n");
    if (block_end != std::string_view::npos) rest = rest.substr(0, block_end);

    auto next_line = [&rest]() {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };

    std::string_view request = next_line();
    size_t sp1 = request.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : request.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || request.substr(0, sp1) != "GET" ||
        request.substr(sp2 + 1).substr(0, 7) != "HTTP/1." ||
        !copy_field(header->resource, sizeof header->resource, request.substr(sp1 + 1, sp2 - sp1 - 1))) {
        return refuse(client, kBadRequest);
    }

    bool upgrade = false;
    bool connection = false;
    bool key_ok = false;
    while (!rest.empty()) {
        std::string_view line = next_line();
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        auto is = [&name](const char *wanted) {
            return name.size() == strlen(wanted) && strncasecmp(name.data(), wanted, name.size()) == 0;
        };
        if (is("Host")) {
            header->host_present =
                header->host_present == 0 && copy_field(header->host, sizeof header->host, value) ? 1 : -1;
        } else if (is("Origin")) {
            header->origin_present =
                header->origin_present == 0 && copy_field(header->origin, sizeof header->origin, value) ? 1 : -1;
        } else if (is("Upgrade")) {
            upgrade = has_token(value, "websocket");
        } else if (is("Connection")) {
            connection = has_token(value, "upgrade");
        } else if (is("Sec-WebSocket-Version")) {
            header->version = 0;
            for (char c : value) {
                if (c < '0' || c > '9' || header->version > 1000) {
                    header->version = -1;
                    break;
                }
                header->version = header->version * 10 + (c - '0');
            }
        } else if (is("Sec-WebSocket-Key")) {
            char nonce[24];
            size_t nonce_len = sizeof nonce;
            key_ok = copy_field(header->key, sizeof header->key, value) &&
                     ws_base64_decode(value.data(), value.size(), nonce, &nonce_len) && nonce_len == 16;
        }
    }
    if (!upgrade || !connection || !key_ok) return refuse(client, kBadRequest);
    if (header->version != 13) {
        return refuse(client, "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n\r\n");
    }
    return 0;
}

int32_t sendHandshake(ws_client_t *client) {
    if (client == nullptr || client->header == nullptr) return -1;
    ws_header_t *header = client->header;
    // Both sizes include a terminator, so key and GUID fit with a byte to spare and joined_len is
    // the true length.
    char joined[sizeof header->key + sizeof kGuid];
    int joined_len = snprintf(joined, sizeof joined, "%s%s", header->key, kGuid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(joined), static_cast<size_t>(joined_len), digest);
    // Page threads are detached and may still be ending when the process
    // exits, after OpenSSL's own clean-up: its state for this thread is freed
    // now rather than by the thread's exit.
    OPENSSL_thread_stop();
    // The 20 digest bytes become 7 groups, or 28 characters. The %s below relies on the
    // terminator, so accept needs at least 29 bytes.
    ws_base64_encode(reinterpret_cast<const char *>(digest), sizeof digest, header->accept, sizeof header->accept);
    char reply[256];
    int len = snprintf(reply, sizeof reply,
                       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: %s\r\n\r\n",
                       header->accept);
    struct iovec iov = {reply, static_cast<size_t>(len)};
    // Keeps a frame sent by another thread from landing in the middle of the reply.
    SendLock guard(client);
    if (send_all(client->socket_id, &iov, 1) != 0) {
        header->error = 1;
        return -1;
    }
    return 0;
}

int32_t communicate(ws_client_t *client, const char *pending, uint64_t pending_len) {
    if (client == nullptr) return -1;
    FrameReader reader(client->socket_id, pending, pending_len);
    uint8_t *data = nullptr;  // the message being reassembled
    uint64_t data_len = 0;
    uint64_t data_cap = 0;
    uint8_t data_opcode = 0;  // 0 while no message is open
    auto fail = [&](uint16_t code) {
        free(data);
        if (code != 0) {
            client_close(client, code);
            // The close frame goes out after what was queued before it.
            wait_written(client, kLingerMs);
            linger_close(client->socket_id);
        }
        return 1;
    };

    while (true) {
        uint8_t head[2];
        if (!reader.read(head, 2)) return fail(0);
        bool fin = (head[0] & 0x80) != 0;
        uint8_t opcode = head[0] & 0x0f;
        bool masked = (head[1] & 0x80) != 0;
        uint64_t len = head[1] & 0x7f;
        // No extension is negotiated, so reserved bits are an error; clients must mask.
        if ((head[0] & 0x70) != 0 || !masked) return fail(WS_CLOSE_PROTOCOL_ERROR);
        if (len == 126) {
            uint8_t ext[2];
            if (!reader.read(ext, 2)) return fail(0);
            len = (static_cast<uint64_t>(ext[0]) << 8) | ext[1];
        } else if (len == 127) {
            uint8_t ext[8];
            if (!reader.read(ext, 8)) return fail(0);
            len = 0;
            for (uint8_t b : ext) len = (len << 8) | b;
            if (len >> 63) return fail(WS_CLOSE_PROTOCOL_ERROR);
        }
        uint8_t mask[4];
        if (!reader.read(mask, 4)) return fail(0);

        if (opcode & 0x8) {
            if (!fin || len > 125 ||
                (opcode != WS_OPCODE_CLOSE && opcode != WS_OPCODE_PING && opcode != WS_OPCODE_PONG)) {
                return fail(WS_CLOSE_PROTOCOL_ERROR);
            }
            uint8_t payload[125];
            if (!reader.read(payload, len)) return fail(0);
            unmask(payload, len, mask, 0);
            if (opcode == WS_OPCODE_PING) {
                send_control(client, WS_OPCODE_PONG, payload, static_cast<uint32_t>(len));
            } else if (opcode == WS_OPCODE_CLOSE) {
                uint16_t code = WS_CLOSE_NORMAL;
                if (len == 1) return fail(WS_CLOSE_PROTOCOL_ERROR);
                if (len >= 2) {
                    code = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
                    if (!valid_close_code(code) || !valid_utf8(payload + 2, len - 2)) {
                        return fail(WS_CLOSE_PROTOCOL_ERROR);
                    }
                }
                return fail(code);  // echo the peer's code, then close
            }
            continue;
        }

        if (opcode != WS_OPCODE_CONTINUATION && opcode != WS_OPCODE_TEXT && opcode != WS_OPCODE_BINARY) {
            return fail(WS_CLOSE_PROTOCOL_ERROR);
        }
        // A continuation needs an open message, a new message needs none.
        if ((opcode == WS_OPCODE_CONTINUATION) != (data_opcode != 0)) return fail(WS_CLOSE_PROTOCOL_ERROR);
        if (opcode != WS_OPCODE_CONTINUATION) data_opcode = opcode;
        if (len > WS_MESSAGE_LIMIT - data_len) return fail(WS_CLOSE_TOO_BIG);
        if (data_len + len + 1 > data_cap) {
            uint64_t cap = std::max<uint64_t>(data_cap * 2, 256);
            cap = std::min<uint64_t>(std::max(cap, data_len + len + 1), WS_MESSAGE_LIMIT + 1);
            uint8_t *grown = static_cast<uint8_t *>(realloc(data, cap));
            if (grown == nullptr) return fail(WS_CLOSE_TOO_BIG);
            data = grown;
            data_cap = cap;
        }
        if (!reader.read(data + data_len, len)) return fail(0);
        unmask(data + data_len, len, mask, 0);
        data_len += len;
        if (!fin) continue;

        if (data_opcode == WS_OPCODE_TEXT && !valid_utf8(data, data_len)) return fail(WS_CLOSE_INVALID_DATA);
        ws_message_t *message = message_new();
        uint64_t surplus_len = 0;
        const uint8_t *surplus = reader.surplus(&surplus_len);
        char *next = nullptr;
        if (surplus_len > 0) {
            next = static_cast<char *>(malloc(surplus_len));
            if (next != nullptr) memcpy(next, surplus, surplus_len);
        }
        if (message == nullptr || (surplus_len > 0 && next == nullptr)) {
            free(message);
            free(next);
            return fail(WS_CLOSE_GOING_AWAY);
        }
        data[data_len] = '\0';
        message->opcode = data_opcode;
        message->msg = reinterpret_cast<char *>(data);
        message->len = data_len;
        message->next = next;
        message->next_len = surplus_len;
        if (client->message != nullptr) {
            message_free(client->message);
            free(client->message);
        }
        client->message = message;
        return 0;
    }
}

// The zeroed fields matter: message_free accepts the null pointers, and head_len 0 marks a message
// that is not yet encoded.
ws_message_t *message_new(void) { return static_cast<ws_message_t *>(calloc(1, sizeof(ws_message_t))); }

// Makes a message with its own zero-terminated copy, or returns null and leaves nothing allocated.
// Null data is accepted with length 0. It still has to be encoded before it can be sent.
ws_message_t *message_copy(const void *data, uint64_t len) {
    if (data == nullptr && len > 0) return nullptr;
    ws_message_t *message = message_new();
    char *copy = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (message == nullptr || copy == nullptr) {
        free(message);
        free(copy);
        return nullptr;
    }
    if (len > 0) memcpy(copy, data, static_cast<size_t>(len));
    copy[len] = '\0';
    message->msg = copy;
    message->len = len;
    return message;
}

// Releases the contents but not the structure, which the caller frees if it was allocated.
// Clearing the fields makes a second call harmless and stops the emptied message from being sent.
void message_free(ws_message_t *message) {
    if (message == nullptr) return;
    free(message->msg);
    free(message->next);
    message->msg = nullptr;
    message->next = nullptr;
    message->len = 0;
    message->next_len = 0;
    message->head_len = 0;
}

// Builds just the frame head; the payload stays where it is. Run it again if len changes, since
// the head would announce the old length. The text is not checked for UTF-8.
int32_t encodeMessage(ws_message_t *message) {
    if (message == nullptr || (message->msg == nullptr && message->len > 0)) return -1;
    message->opcode = WS_OPCODE_TEXT;
    message->head_len = write_head(message->head, WS_OPCODE_TEXT, message->len);
    return 0;
}

int32_t encodeBinary(ws_message_t *message) {
    if (message == nullptr || (message->msg == nullptr && message->len > 0)) return -1;
    message->opcode = WS_OPCODE_BINARY;
    message->head_len = write_head(message->head, WS_OPCODE_BINARY, message->len);
    return 0;
}

// Sends the code high byte first, so 1000 goes out as 0x03 0xe8. After success later sends to this
// client return -1, including a second close, while reading remains possible.
int32_t client_close(ws_client_t *client, uint16_t code) {
    if (client == nullptr) return -1;
    uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    return send_control(client, WS_OPCODE_CLOSE, payload, sizeof payload, true);
}

void server_error(const char *text, int32_t socket_id, ws_list_t *list) {
    (void)list;
    printf("Server error: %s\n", text != nullptr ? text : "");
    fflush(stdout);
    // Closes the bare descriptor, so it must not belong to a client, whose client_free would close
    // the same number again.
    if (socket_id >= 0) close(socket_id);
}

// Consumes the caller's reference. Pass a null reply when parseHeaders has already answered, or
// the peer would get two responses.
void handshake_error(const char *text, const char *reply, ws_client_t *client) {
    if (client == nullptr) return;
    if (reply != nullptr) send_text(client->socket_id, reply);
    printf("%s\n", text != nullptr ? text : "");
    fflush(stdout);
    linger_close(client->socket_id);
    client_free(client);
}

}  // extern "C"
