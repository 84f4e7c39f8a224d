// A raw socket WebSocket client, for what a well-behaved client library
// never sends, and bounded waits; used by the tests and the benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace pelmora_test {

// The condition is tried before the clock, so it is checked at least once even with a timeout of
// 0.
inline bool wait_until(const std::function<bool()> &done, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A frame as the server sent it.
struct Frame {
    int opcode = -1;  // -1: nothing arrived in time or the connection ended
    bool fin = false;
    std::string payload;
    uint16_t close_code() const {
        // The code is big-endian: bytes 0x03 0xe8 give 1000. Without the unsigned casts, 0xe8
        // could be a negative char and its sign bits would spoil the upper byte. A payload under
        // two bytes gives 0.
        return payload.size() >= 2 ? static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                                                           static_cast<uint8_t>(payload[1]))
                                   : 0;
    }
};

class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect leaves fd_ at -1, which connected() reports and fill() and the
        // destructor check.
        if (connect(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
        int one = 1;
        // Turns off Nagle's algorithm, so a small frame does not wait for the acknowledgement of
        // the one before it.
        if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    void send_bytes(const std::string &bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            // With MSG_NOSIGNAL a connection closed by the server gives an error here and not a
            // SIGPIPE that would end the test program.
            ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // Ends the sending direction; replies can still be read.
    void half_close() { shutdown(fd_, SHUT_WR); }

    // Everything until the peer closes or `timeout_ms` passes.
    std::string read_all(int timeout_ms = 3000) {
        std::string out;
        // The timeout applies to each wait, so it starts anew with every chunk. Bytes left from an
        // earlier call are still in buffer_ and come out first.
        while (fill(timeout_ms)) {
            out += buffer_;
            buffer_.clear();
        }
        out += buffer_;
        buffer_.clear();
        return out;
    }

    // The response head of the upgrade (up to the blank line).
    std::string handshake(const std::string &request) {
        send_bytes(request);
        while (buffer_.find("\r\n\r\n") == std::string::npos) {
            if (!fill(3000)) break;
        }
        size_t end = buffer_.find("\r\n\r\n");
        // No complete head arrived: the caller gets what there is, and the bytes also stay
        // buffered.
        if (end == std::string::npos) return buffer_;
        std::string head = buffer_.substr(0, end + 4);
        // The server may send frames right behind the head. Those bytes stay in buffer_ for
        // read_frame().
        buffer_.erase(0, end + 4);
        return head;
    }
    bool upgrade() {
        return handshake(request()).rfind("HTTP/1.1 101", 0) == 0;
    }
    // `extra` goes right before the blank line, so each header in it must end with its own \r\n.
    static std::string request(const std::string &key = "dGhlIHNhbXBsZSBub25jZQ==", const std::string &extra = "") {
        return "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n";
    }

    // A client frame; `length_bytes` forces the 16- or 64-bit length form.
    static std::string frame(int opcode, const std::string &payload, bool fin = true, bool masked = true,
                             int rsv = 0, int length_bytes = 0) {
        std::string out;
        // A final text frame starts with 0x81; with rsv 4 it becomes 0xc1. Nothing is checked, so
        // tests can build frames that break the protocol.
        out += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
        uint64_t len = payload.size();
        char mask_bit = masked ? static_cast<char>(0x80) : 0;
        // Picks the shortest form: 125 bytes fit in the first length byte, 126 take the 16-bit
        // form and 65536 the 64-bit one.
        if (length_bytes == 0) length_bytes = len < 126 ? 1 : (len <= 0xffff ? 2 : 8);
        if (length_bytes == 1) {
            out += static_cast<char>(mask_bit | static_cast<char>(len));
        } else if (length_bytes == 2) {
            // The length follows in network order: a masked payload of 300 bytes gives 0xfe 0x01
            // 0x2c.
            out += static_cast<char>(mask_bit | 126);
            out += static_cast<char>(len >> 8);
            out += static_cast<char>(len);
        } else {
            out += static_cast<char>(mask_bit | 127);
            for (int i = 7; i >= 0; --i) out += static_cast<char>(len >> (8 * i));
        }
        const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
        if (masked) out.append(reinterpret_cast<const char *>(mask), 4);
        for (size_t i = 0; i < payload.size(); ++i) {
            // The four mask bytes repeat over the payload: "H" (0x48) goes out as 0x48 ^ 0x37 =
            // 0x7f, and byte 4 uses mask[0] again.
            out += masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i];
        }
        return out;
    }

    Frame read_frame(int timeout_ms = 3000) {
        Frame frame;
        // Bytes are removed only once the whole frame is there. After a timeout the opcode is -1
        // and a later call starts again at the same header.
        if (!need(2, timeout_ms)) return frame;
        uint8_t b0 = static_cast<uint8_t>(buffer_[0]);
        uint8_t b1 = static_cast<uint8_t>(buffer_[1]);
        // Drops the mask bit. No mask key is read, as a server sends its frames unmasked.
        uint64_t len = b1 & 0x7f;
        size_t head = 2;
        if (len == 126) {
            if (!need(4, timeout_ms)) return frame;
            len = (static_cast<uint64_t>(static_cast<uint8_t>(buffer_[2])) << 8) | static_cast<uint8_t>(buffer_[3]);
            head = 4;
        } else if (len == 127) {
            if (!need(10, timeout_ms)) return frame;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(buffer_[2 + i]);
            head = 10;
        }
        if (!need(head + len, timeout_ms)) return frame;
        frame.opcode = b0 & 0x0f;
        frame.fin = (b0 & 0x80) != 0;
        frame.payload = buffer_.substr(head, len);
        buffer_.erase(0, head + len);
        return frame;
    }

    // The next frame of this opcode, skipping others (texts the server broadcasts, pongs).
    Frame read_until(int opcode, int timeout_ms = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            // Each read gets the full timeout, and the deadline is checked between frames, so the
            // call can last longer than timeout_ms.
            Frame frame = read_frame(timeout_ms);
            if (frame.opcode == opcode || frame.opcode < 0) return frame;
        }
        return Frame{};
    }

    // True once the server closed the TCP connection.
    bool peer_closed(int timeout_ms = 3000) {
        while (fill(timeout_ms)) buffer_.clear();
        // fill() fails on a timeout as well as at the end; eof_ tells the two apart. Whatever was
        // still buffered or arriving is thrown away.
        return eof_;
    }

private:
    // The timeout covers each wait for more bytes, not the whole of them.
    bool need(size_t n, int timeout_ms) {
        while (buffer_.size() < n) {
            if (!fill(timeout_ms)) return false;
        }
        return true;
    }
    bool fill(int timeout_ms) {
        if (fd_ < 0 || eof_) return false;
        struct pollfd pfd = {fd_, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) return false;
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        // An error such as a reset counts as the end, just like an orderly close. The flag stays
        // set, so later calls return at once.
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool eof_ = false;
    std::string buffer_;
};

}  // namespace pelmora_test
