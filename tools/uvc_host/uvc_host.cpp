// A simulated USB host for the camera's UVC gadget: lists what the device
// offers, negotiates a format and frame size, receives frames for a count or
// a time and writes them to a file (H.264 as an Annex-B stream, MJPEG as
// concatenated JPEG pictures, NV12 raw).
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "uvc_host_client.h"

namespace {

void usage()
{
    fprintf(stderr,
            "usage: uvc_host [--socket PATH] --list\n"
            "       uvc_host [--socket PATH] --format H264|MJPG|NV12|H265 --size WxH\n"
            "                [--frames N | --seconds S] [--output FILE]\n"
            "PATH defaults to $ZQ_SIM_UVC_SOCKET, else ../uvc.sock; at least one of --frames and\n"
            "--seconds ends the capture (default 100 frames).\n");
}

// The trailing %c catches leftovers: "640x480" converts two fields and passes, "640x480p" converts
// three and "640" one, and both are refused. The outputs are written only on success.
bool parse_size(const char *text, uint32_t *width, uint32_t *height)
{
    unsigned w = 0, h = 0;
    char tail = 0;
    if (sscanf(text, "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0) {
        return false;
    }
    *width = w;
    *height = h;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *env = getenv("ZQ_SIM_UVC_SOCKET");
    // An empty variable counts as unset. --socket, read later, overrides both the variable and the
    // default.
    std::string path = env && *env ? env : "../uvc.sock";
    std::string fourcc = "MJPG";
    std::string output;
    uint32_t width = 640, height = 480;
    // A negative value means that the limit was not given.
    long frames_wanted = -1;
    double seconds = -1;
    bool list = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--list") {
            list = true;
        } else if (arg == "--socket" && has_value) {
            path = argv[++i];
        } else if (arg == "--format" && has_value) {
            fourcc = argv[++i];
        } else if (arg == "--size" && has_value) {
            if (!parse_size(argv[++i], &width, &height)) {
                fprintf(stderr, "uvc_host: bad size \"%s\" (WIDTHxHEIGHT)\n", argv[i]);
                return 2;
            }
        } else if (arg == "--frames" && has_value) {
            frames_wanted = strtol(argv[++i], nullptr, 10);
        } else if (arg == "--seconds" && has_value) {
            seconds = strtod(argv[++i], nullptr);
        } else if (arg == "--output" && has_value) {
            output = argv[++i];
        } else {
            usage();
            return 2;
        }
    }
    // The default applies only when neither limit is given; with both, the one reached first ends
    // the capture.
    if (frames_wanted < 0 && seconds < 0) {
        frames_wanted = 100;
    }

    uvc_host::client_t host;
    if (!host.connect(path, 5000)) {
        fprintf(stderr, "uvc_host: %s\n", host.error().c_str());
        return 1;
    }
    // Messages and progress go to stderr, while the format list and the final summary go to
    // stdout, where a script can read them alone.
    fprintf(stderr, "uvc_host: %s\n", host.hello().c_str());
    if (list) {
        std::vector<uvc_host::format_t> formats;
        if (!host.list(&formats, 5000)) {
            fprintf(stderr, "uvc_host: %s\n", host.error().c_str());
            return 1;
        }
        for (const auto &f : formats) {
            printf("%s %ux%u %u fps\n", f.fourcc.c_str(), f.width, f.height, f.fps);
        }
        host.bye(2000);
        return 0;
    }

    // Opened before the stream is started, so that a path that cannot be written ends the run
    // before the device is asked for frames.
    FILE *file = nullptr;
    if (!output.empty()) {
        file = fopen(output.c_str(), "wb");
        if (!file) {
            fprintf(stderr, "uvc_host: cannot write %s: %s\n", output.c_str(), strerror(errno));
            return 1;
        }
    }
    if (!host.start(fourcc, width, height, 5000)) {
        fprintf(stderr, "uvc_host: device refused %s %ux%u: %s\n", fourcc.c_str(), width, height,
                host.error().c_str());
        if (file) fclose(file);
        return 1;
    }

    const int64_t begin = mono_clock_us();
    // Without --seconds the end is INT64_MAX, which the clock does not reach, so the same
    // comparisons serve both cases.
    const int64_t end = seconds >= 0 ? begin + int64_t(seconds * 1e6) : INT64_MAX;
    int64_t first = 0, last = 0, last_progress = begin;
    long count = 0;
    unsigned long long bytes = 0;
    int status = 0;
    while ((frames_wanted < 0 || count < frames_wanted) && mono_clock_us() < end) {
        uvc_host::frame_t frame;
        // The division rounds down, so the wait below adds 1: with 400 us left it asks for 1 ms,
        // not 0. The limit of 3000 is applied in 64 bits before the cast to int, as the time left
        // without --seconds would not fit.
        const int64_t left_ms = (end - mono_clock_us()) / 1000;
        // A device that says nothing for 3 s sends no frames for this format.
        if (!host.next_frame(&frame, (int)std::min<int64_t>(left_ms + 1, 3000))) {
            // A wait that fails after the end time is just the end of the capture; before it, the
            // failure is reported and sets the exit status.
            if (mono_clock_us() < end) {
                fprintf(stderr, "\nuvc_host: %s\n", host.error().c_str());
                status = 1;
            }
            break;
        }
        // The rate is measured between the arrivals of the first and the last frame, so the time
        // the device takes to deliver its first picture does not lower it.
        if (count == 0) first = frame.received_us;
        last = frame.received_us;
        count++;
        bytes += frame.data.size();
        if (file && fwrite(frame.data.data(), 1, frame.data.size(), file) != frame.data.size()) {
            fprintf(stderr, "\nuvc_host: writing %s failed\n", output.c_str());
            status = 1;
            break;
        }
        // Prints at most twice a second, judged by frame arrival; the carriage return overwrites
        // the previous figures.
        if (frame.received_us - last_progress >= 500000) {
            last_progress = frame.received_us;
            const double span = (last - first) / 1e6;
            fprintf(stderr, "\rframes %ld  %.1f fps  %llu bytes", count, span > 0 ? (count - 1) / span : 0.0,
                    bytes);
        }
    }
    // The closing exchange needs a live connection, so it is left out when the link has already
    // gone.
    if (host.connected()) {
        host.stop(5000);
        host.bye(2000);
    }
    // Data still buffered is written here, so a full disk may show only now.
    if (file && fclose(file) != 0) {
        status = 1;
    }
    // N frames span N - 1 intervals: 61 frames over 2 s give 30 fps. With no frame or a single one
    // the span is 0, and the rate is printed as 0 instead of dividing by it. The summary also
    // appears after a failed capture and counts the frames received, including one whose write
    // failed.
    const double span = (last - first) / 1e6;
    fprintf(stderr, "\n");
    printf("frames: %ld, frame rate: %.2f fps, bytes: %llu\n", count, span > 0 ? (count - 1) / span : 0.0, bytes);
    return status;
}
