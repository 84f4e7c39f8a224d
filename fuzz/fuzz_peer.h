// The far end of a connection for the fuzz targets: a socket pair whose peer
// side gets the input and swallows whatever the code under test sends back,
// on a thread of its own so that no reply can fill the pair and block it.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

class FuzzPeer {
public:
    // Sends `data` and then ends the peer's writing side.
    FuzzPeer(const uint8_t *data, size_t size) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) abort();
        thread_ = std::thread([this, data, size] {
            size_t off = 0;
            while (off < size) {
                ssize_t n = send(fds_[1], data + off, size - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            shutdown(fds_[1], SHUT_WR);
            char sink[4096];
            while (recv(fds_[1], sink, sizeof sink, 0) > 0) {}
            close(fds_[1]);
        });
    }
    // The side the code under test owns (it closes it).
    int fd() const { return fds_[0]; }
    ~FuzzPeer() { thread_.join(); }
    FuzzPeer(const FuzzPeer &) = delete;
    FuzzPeer &operator=(const FuzzPeer &) = delete;

private:
    int fds_[2] = {-1, -1};
    std::thread thread_;
};
