// Client side of the simulated UVC gadget's protocol (platform/sim/UVC.md):
// what the USB host program, the tests and the benchmark speak to the camera.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "mono_clock.h"

namespace uvc_host {

struct format_t {
    std::string fourcc;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
};

struct frame_t {
    std::vector<uint8_t> data;
    uint32_t seq = 0;
    int64_t request_us = 0;   // the device's request, CLOCK_MONOTONIC
    int64_t ready_us = 0;     // the frame in the device's hand, same clock
    int64_t received_us = 0;  // the last byte's arrival, same clock
};

class client_t {
public:
    client_t() = default;
    ~client_t();
    client_t(const client_t &) = delete;
    client_t &operator=(const client_t &) = delete;

    // Connects and reads the device's greeting; retries until timeout_ms
    // while the socket is not there yet.
    bool connect(const std::string &path, int timeout_ms);
    void close();  // at once, as a host that vanishes
    // Says BYE and waits (bounded) until the device has let the connection go,
    // so that the next host is served at once.
    void bye(int timeout_ms);
    bool connected() const { return fd_ >= 0; }
    const std::string &hello() const { return hello_; }
    const std::string &error() const { return error_; }

    bool send_line(const std::string &line);
    // The next reply line; frames that arrive first are kept for next_frame.
    bool read_line(std::string *line, int timeout_ms);
    // A command and its one reply line.
    bool request(const std::string &line, std::string *reply, int timeout_ms);

    bool list(std::vector<format_t> *formats, int timeout_ms);
    // COMMIT then STREAMON; false (with error()) when the device refuses.
    bool start(const std::string &fourcc, uint32_t width, uint32_t height, int timeout_ms);
    // STREAMOFF; frames still on their way are dropped.
    bool stop(int timeout_ms);
    bool next_frame(frame_t *frame, int timeout_ms);

private:
    // One line or one frame from the input; false on timeout or a closed connection.
    bool next_item(std::string *line, frame_t *frame, bool *is_frame, int64_t deadline_us);
    bool fill(int64_t deadline_us);

    int fd_ = -1;
    std::string hello_;
    std::string error_;
    std::vector<uint8_t> in_;
    std::vector<frame_t> frames_;
    std::vector<std::string> lines_;
};

}  // namespace uvc_host
