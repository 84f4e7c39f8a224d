/*
 * Talks to a device over a Unix stream socket on which text lines and raw frame bytes share one
 * byte stream. fill() appends what arrives to in_, and next_item() cuts one whole line or frame
 * off its front. read_line() and next_frame() each wait for their own kind and park the other in
 * frames_ or lines_. connect() has to succeed first. There is no lock, so one thread at a time may
 * use a client.
 */
#include "uvc_host_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

namespace uvc_host {

namespace {
constexpr size_t kLineMax = 1024;
constexpr uint64_t kFrameMax = 64u << 20;  // more is a broken device, not a picture
}  // namespace

client_t::~client_t() { close(); }

// Input and both queues go with the socket, so a new connection cannot start with leftovers.
// hello_ and error_ stay readable, which matters after a failed connect().
void client_t::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    in_.clear();
    frames_.clear();
    lines_.clear();
}

void client_t::bye(int timeout_ms)
{
    if (fd_ >= 0 && send_line("BYE")) {
        const int64_t deadline = mono_clock_us() + int64_t(timeout_ms) * 1000;
        while (fill(deadline)) {
            in_.clear();  // frames still on their way
        }
    }
    close();
}

bool client_t::connect(const std::string &path, int timeout_ms)
{
    close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        error_ = "socket path too long";
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int64_t deadline = mono_clock_us() + int64_t(timeout_ms) * 1000;
    for (;;) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && ::connect(fd_, (sockaddr *)&addr, sizeof addr) == 0) {
            break;
        }
        // Built before close(), which could overwrite errno. The deadline is looked at only after
        // a try, so a timeout of 0 still makes one.
        error_ = std::string("cannot connect to ") + path + ": " + strerror(errno);
        close();
        if (mono_clock_us() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The greeting gets its own wait of at least a second: with timeout_ms 200 the socket is tried
    // for 200 ms, but the line may take 1000.
    if (!read_line(&hello_, std::max<int>(timeout_ms, 1000))) {
        close();
        return false;
    }
    if (hello_.rfind("HELLO ", 0) != 0) {
        error_ = "device refused: " + hello_;
        close();
        return false;
    }
    return true;
}

bool client_t::send_line(const std::string &line)
{
    if (fd_ < 0) {
        error_ = "not connected";
        return false;
    }
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        // A vanished peer must come back as an error here; without MSG_NOSIGNAL it would raise
        // SIGPIPE and by default end the process. A short send goes round again with the rest.
        ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            error_ = "connection lost";
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

// One poll and at most one recv. True means only that the caller may go on, not that bytes came,
// so callers look at in_ again and call again.
bool client_t::fill(int64_t deadline_us)
{
    const int64_t left = deadline_us - mono_clock_us();
    if (left <= 0) {
        error_ = "timed out";
        return false;
    }
    pollfd pfd{fd_, POLLIN, 0};
    // The added 1 keeps a rest below a millisecond from becoming a poll of 0 that spins: 400 us
    // gives 1 ms, while 5 s gives 5001, cut to 1000.
    int n = poll(&pfd, 1, (int)std::min<int64_t>(left / 1000 + 1, 1000));
    if (n < 0 && errno != EINTR) {
        error_ = "poll failed";
        return false;
    }
    if (n <= 0) {
        return true;
    }
    uint8_t buffer[65536];
    ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) {
        if (got < 0 && errno == EINTR) return true;
        error_ = "connection closed by the device";
        return false;
    }
    in_.insert(in_.end(), buffer, buffer + got);
    return true;
}

bool client_t::next_item(std::string *line, frame_t *frame, bool *is_frame, int64_t deadline_us)
{
    if (fd_ < 0) {
        error_ = "not connected";
        return false;
    }
    for (;;) {
        // The front of in_ is the start of an item, so newline bytes inside a payload are not
        // mistaken for line ends.
        auto nl = std::find(in_.begin(), in_.end(), (uint8_t)'\n');
        if (nl != in_.end()) {
            std::string text(in_.begin(), nl);
            const size_t header = text.size() + 1;
            if (text.rfind("FRAME ", 0) == 0) {
                std::istringstream words(text.substr(6));
                uint64_t size = 0;
                uint32_t seq = 0;
                int64_t request = 0, ready = 0;
                if (!(words >> size >> seq >> request >> ready) || size == 0 || size > kFrameMax) {
                    error_ = "bad frame header: " + text;
                    close();
                    return false;
                }
                // Nothing is erased until the payload is whole, so a timeout midway loses nothing
                // and the next call resumes. For "FRAME 4 7 100 200" header is 18: with 20 bytes
                // buffered it waits, with 22 it takes the frame and erases all 22.
                if (in_.size() - header >= size) {
                    frame->data.assign(in_.begin() + header, in_.begin() + header + size);
                    frame->seq = seq;
                    frame->request_us = request;
                    frame->ready_us = ready;
                    frame->received_us = mono_clock_us();
                    in_.erase(in_.begin(), in_.begin() + header + size);
                    *is_frame = true;
                    return true;
                }
            } else {
                in_.erase(in_.begin(), nl + 1);
                *line = text;
                *is_frame = false;
                return true;
            }
        } else if (in_.size() > kLineMax) {
            error_ = "device sent an endless line";
            close();
            return false;
        }
        if (!fill(deadline_us)) {
            return false;
        }
    }
}

bool client_t::read_line(std::string *line, int timeout_ms)
{
    if (!lines_.empty()) {
        *line = lines_.front();
        lines_.erase(lines_.begin());
        return true;
    }
    const int64_t deadline = mono_clock_us() + int64_t(timeout_ms) * 1000;
    for (;;) {
        frame_t frame;
        bool is_frame = false;
        if (!next_item(line, &frame, &is_frame, deadline)) {
            return false;
        }
        if (!is_frame) {
            return true;
        }
        frames_.push_back(std::move(frame));
    }
}

bool client_t::next_frame(frame_t *frame, int timeout_ms)
{
    if (!frames_.empty()) {
        *frame = std::move(frames_.front());
        frames_.erase(frames_.begin());
        return true;
    }
    const int64_t deadline = mono_clock_us() + int64_t(timeout_ms) * 1000;
    for (;;) {
        std::string line;
        bool is_frame = false;
        if (!next_item(&line, frame, &is_frame, deadline)) {
            return false;
        }
        if (is_frame) {
            return true;
        }
        // Lines met while waiting are parked, and the next read_line() returns them before
        // anything newer.
        lines_.push_back(line);
    }
}

// Replies carry no identifier: the first line available counts as the answer, so an older line
// left unread would be taken for it.
bool client_t::request(const std::string &line, std::string *reply, int timeout_ms)
{
    return send_line(line) && read_line(reply, timeout_ms);
}

bool client_t::list(std::vector<format_t> *formats, int timeout_ms)
{
    formats->clear();
    if (!send_line("LIST")) {
        return false;
    }
    for (;;) {
        std::string line;
        if (!read_line(&line, timeout_ms)) {
            return false;
        }
        if (line.rfind("END", 0) == 0) {
            return true;
        }
        std::istringstream words(line);
        std::string tag;
        format_t f;
        if (!(words >> tag >> f.fourcc >> f.width >> f.height >> f.fps) || tag != "FORMAT") {
            error_ = "unexpected reply: " + line;
            return false;
        }
        formats->push_back(f);
    }
}

// Both replies must repeat the format word for word: "MJPG", 1280, 720 needs "COMMITTED MJPG 1280
// 720". A device that picks another size therefore counts as refusing, and its reply becomes
// error().
bool client_t::start(const std::string &fourcc, uint32_t width, uint32_t height, int timeout_ms)
{
    const std::string format = fourcc + " " + std::to_string(width) + " " + std::to_string(height);
    std::string reply;
    if (!request("COMMIT " + format, &reply, timeout_ms)) {
        return false;
    }
    if (reply != "COMMITTED " + format) {
        error_ = reply;
        return false;
    }
    if (!request("STREAMON", &reply, timeout_ms)) {
        return false;
    }
    if (reply != "STREAMING " + format) {
        error_ = reply;
        return false;
    }
    return true;
}

bool client_t::stop(int timeout_ms)
{
    std::string reply;
    if (!request("STREAMOFF", &reply, timeout_ms)) {
        return false;
    }
    // Drops older unread frames as well as those queued ahead of the reply, whatever the reply
    // says.
    frames_.clear();
    if (reply != "STOPPED") {
        error_ = reply;
        return false;
    }
    return true;
}

}  // namespace uvc_host
