// The UVC gadget library on a PC: the USB host is a program on a local
// socket, spoken to in the line protocol of UVC.md. One host at a time; the
// library's thread serves it, paces the frame requests and calls the user's
// handlers, exactly as the kernel's video function would drive them.
#include "uvc_gadget.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kr_mipi.h"
#include "sim_core.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kDefaultSocket = "../uvc.sock";
// Counts the bytes before the newline. read_host applies it to finished lines and to a tail still
// waiting for its newline, so a host that never sends one cannot grow the buffer without end.
constexpr size_t kLineMax = 255;
constexpr uint32_t kSizeMin = 16;
constexpr uint32_t kSizeMax = 8192;
constexpr int32_t kPollMs = 100;        // how soon a stop is seen
constexpr int32_t kStallMs = 3000;      // a host that takes nothing for this long is gone
constexpr int64_t kFrameMax = 64 << 20; // larger "frames" are a user's fault, not sent

// mask_bit is matched against params.format_mask, so a format can be known here and still not be
// offered.
struct format_row_t {
    uint32_t fourcc;
    uint32_t mask_bit;
};
const format_row_t s_formats[] = {
    {UVC_FMT_H264, 1u << 0},
    {UVC_FMT_MJPG, 1u << 1},
    {UVC_FMT_NV12, 1u << 2},
    {UVC_FMT_H265, 1u << 3},
};

struct frame_size_t {
    uint32_t width;
    uint32_t height;
};
const frame_size_t s_sizes[] = {
    {320, 240}, {640, 360}, {640, 480}, {1280, 720}, {1920, 1080}, {2560, 1440}, {2688, 1520}, {3840, 2160},
};

// All state of one gadget. The context handed to the user is the ctx member itself, so that
// pointer lives exactly as long as this object and must not be freed separately. While the thread
// runs, it alone changes the connection, the stream state and the pacing; other threads only clear
// run and join.
struct gadget_t {
    uvc_context_t ctx{};
    uvc_gadget_user_params_t params{};
    uvc_streamon_handler_t on_stream = nullptr;
    void *on_stream_user = nullptr;
    uvc_prepare_data_handler_t on_prepare = nullptr;
    void *on_prepare_user = nullptr;
    uvc_release_data_handler_t on_release = nullptr;
    void *on_release_user = nullptr;

    std::string path;
    int listen_fd = -1;
    int host_fd = -1;
    // Set by COMMIT and required by STREAMON. A STREAMOFF leaves it set, so the host may start
    // again without a new COMMIT; a change of host clears it.
    bool committed = false;
    // Bytes received but not yet handled; between reads it holds at most one unfinished line.
    std::string input;
    // Number of the next FRAME header. It is not reset by a new stream or a new host, so a host
    // may see its first frame with a number above 0.
    uint32_t seq = 0;
    // When the next frame request may be made; it has meaning only while ctx.stream_on is set.
    Clock::time_point due{};

    std::thread thread;
    // The one field another thread changes while serving. serve and send_all poll it, which is how
    // a stop gets through even when the host takes no data.
    std::atomic<bool> run{false};
};

int64_t steady_us(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

gadget_t *gadget_of(uvc_context_t *ctx) { return ctx ? static_cast<gadget_t *>(ctx->priv) : nullptr; }

// The code's lowest byte is the first character: 0x34333231 gives "1234".
std::string fourcc_text(uint32_t fcc)
{
    std::string s(4, ' ');
    for (int i = 0; i < 4; i++) {
        s[i] = (char)((fcc >> (8 * i)) & 0xff);
    }
    return s;
}

// The match is exact and case-sensitive. The format mask is not looked at here; check_format does
// that.
const format_row_t *format_of_text(std::string_view text)
{
    if (text.size() != 4) {
        return nullptr;
    }
    for (const format_row_t &row : s_formats) {
        if (fourcc_text(row.fourcc) == text) {
            return &row;
        }
    }
    return nullptr;
}

bool parse_u32(std::string_view text, uint32_t *out)
{
    // Nine digits at most, so the largest value, 999999999, fits in 32 bits.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    // The whole text must be digits: "640" passes, "640x" stops early at the x and is refused. In
    // that case *out has already been written, so callers must go by the result alone.
    return ec == std::errc() && end == text.data() + text.size();
}

// The words are views into line, so they are valid only while the caller keeps that text. Runs of
// spaces count as one separator and give no empty words: "PROBE  MJPG 640 480" yields four.
std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') i++;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') i++;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// The sensor's size: the largest picture a configured MIPI host receives.
frame_size_t largest_offered(const gadget_t &g)
{
    // Limits given by the user win over the sensor, but only when both are set; one alone is
    // ignored.
    if (g.params.max_width && g.params.max_height) {
        return {g.params.max_width, g.params.max_height};
    }
    frame_size_t best{0, 0};
    for (uint32_t host = 0; host < KR_MIPI_HOST_MAX; host++) {
        uint32_t w = 0, h = 0, fps = 0, vcs = 0;
        // Compared by area in 64 bits, so the product cannot wrap. The strict comparison keeps the
        // lower host number when two are equal.
        if (zq_sim::mipi_host_geometry(host, &w, &h, &fps, &vcs) && (uint64_t)w * h > (uint64_t)best.width * best.height) {
            best = {w, h};
        }
    }
    // No MIPI host reported a picture, so LIST still has a size to offer.
    if (best.width == 0) {
        best = {1920, 1080};
    }
    return best;
}

// Writes all of data, waiting for a slow host in bounded steps. False when the
// host is gone, stalls too long or the library stops.
bool send_all(gadget_t &g, const void *data, size_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    auto last_progress = Clock::now();
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished host into an EPIPE error here; without it SIGPIPE would
        // end the whole process.
        ssize_t n = send(g.host_fd, p, size, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            size -= (size_t)n;
            // The stall limit runs from the last byte taken, not from the start, so a large frame
            // to a slow but living host may take longer than kStallMs in total.
            last_progress = Clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        // Reached only when the socket took nothing. Data that flows freely is therefore sent to
        // its end even after a stop was asked for.
        if (!g.run.load() || Clock::now() - last_progress > std::chrono::milliseconds(kStallMs)) {
            return false;
        }
        // Waits for room in short steps rather than for the full stall time, so that run is looked
        // at again at least every kPollMs.
        pollfd pfd{g.host_fd, POLLOUT, 0};
        poll(&pfd, 1, kPollMs);
    }
    return true;
}

bool reply(gadget_t &g, const std::string &line)
{
    if (g.params.trace) {
        printf("uvc: -> %s\n", line.c_str());
    }
    std::string text = line + "\n";
    return send_all(g, text.data(), text.size());
}

// Does nothing when no stream is on, so the handler hears one stream-off however many stream-ons
// came before it. Both STREAMOFF and the loss of the host end up here.
void stream_off(gadget_t &g)
{
    if (!g.ctx.stream_on) {
        return;
    }
    g.ctx.stream_on = 0;
    if (g.on_stream) {
        g.on_stream(&g.ctx, 0, g.on_stream_user);
    }
}

// Returns to the user's default format. Each new host starts from it and must COMMIT before
// streaming, whatever the previous host chose.
void reset_format(gadget_t &g)
{
    g.ctx.fcc = g.params.fourcc;
    g.ctx.width = g.params.width;
    g.ctx.height = g.params.height;
    g.committed = false;
}

void host_gone(gadget_t &g)
{
    if (g.host_fd < 0) {
        return;
    }
    // Comes before reset_format, so the stream-off handler still sees the format that was
    // streaming in ctx.
    stream_off(g);
    close(g.host_fd);
    g.host_fd = -1;
    // A half-received command must not become the start of the next host's first line.
    g.input.clear();
    reset_format(g);
}

// PROBE and COMMIT: "<FCC> <W> <H>"; empty when valid, else the error text.
std::string check_format(const gadget_t &g, const std::vector<std::string_view> &words, uint32_t *fcc,
                         uint32_t *width, uint32_t *height)
{
    // The command itself is words[0], hence four words. The caller has already returned for an
    // empty line, so words[0] exists.
    if (words.size() != 4) {
        return "usage: " + std::string(words[0]) + " FOURCC WIDTH HEIGHT";
    }
    const format_row_t *row = format_of_text(words[1]);
    if (!row || !(g.params.format_mask & row->mask_bit)) {
        return "format not offered";
    }
    if (!parse_u32(words[2], width) || !parse_u32(words[3], height)) {
        return "width and height are decimal numbers";
    }
    // Any even size from 16 to 8192 is accepted, including sizes that LIST does not name: 642x362
    // passes, 641x362 does not.
    if (*width < kSizeMin || *height < kSizeMin || *width > kSizeMax || *height > kSizeMax || (*width & 1) ||
        (*height & 1)) {
        return "frame size out of range";
    }
    *fcc = row->fourcc;
    return {};
}

std::string format_words(uint32_t fcc, uint32_t width, uint32_t height)
{
    return fourcc_text(fcc) + " " + std::to_string(width) + " " + std::to_string(height);
}

// One command line of the host; false when the connection is to end.
bool handle_line(gadget_t &g, std::string_view line)
{
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    // Only printable ASCII goes further, so control bytes never reach the trace output. The
    // connection stays open after this error. A tab counts as unreadable, which is why split_words
    // looks for spaces only.
    for (char c : line) {
        if ((unsigned char)c < 0x20 || (unsigned char)c > 0x7e) {
            return reply(g, "ERROR unreadable command");
        }
    }
    std::vector<std::string_view> words = split_words(line);
    if (words.empty()) {
        return true;
    }
    if (g.params.trace) {
        printf("uvc: <- %.*s\n", (int)line.size(), line.data());
    }
    const std::string_view cmd = words[0];
    if (cmd == "LIST") {
        const frame_size_t top = largest_offered(g);
        int32_t count = 0;
        // With a top of 1920x1080 and all four formats offered, each format gets five sizes and
        // the list closes with "END 20".
        for (const format_row_t &row : s_formats) {
            if (!(g.params.format_mask & row.mask_bit)) continue;
            bool top_listed = false;
            for (const frame_size_t &s : s_sizes) {
                if (s.width > top.width || s.height > top.height) continue;
                top_listed |= s.width == top.width && s.height == top.height;
                if (!reply(g, "FORMAT " + format_words(row.fourcc, s.width, s.height) + " " +
                                  std::to_string(g.params.fps)))
                    return false;
                count++;
            }
            // A top size missing from s_sizes gets a line of its own. For 1600x1200 the table
            // gives four sizes, up to 1280x720, and this adds the fifth.
            if (!top_listed) {
                if (!reply(g, "FORMAT " + format_words(row.fourcc, top.width, top.height) + " " +
                                  std::to_string(g.params.fps)))
                    return false;
                count++;
            }
        }
        return reply(g, "END " + std::to_string(count));
    }
    if (cmd == "PROBE" || cmd == "COMMIT") {
        uint32_t fcc = 0, width = 0, height = 0;
        std::string error = check_format(g, words, &fcc, &width, &height);
        if (!error.empty()) {
            return reply(g, "ERROR " + error);
        }
        // PROBE only checks; neither ctx nor committed changes, so it is also allowed while
        // streaming.
        if (cmd == "PROBE") {
            return reply(g, "PROBED " + format_words(fcc, width, height));
        }
        // The user's handlers read the format from ctx, so it must not change under a running
        // stream. The host has to send STREAMOFF first.
        if (g.ctx.stream_on) {
            return reply(g, "ERROR stream is on");
        }
        g.ctx.fcc = fcc;
        g.ctx.width = width;
        g.ctx.height = height;
        g.committed = true;
        return reply(g, "COMMITTED " + format_words(fcc, width, height));
    }
    if (cmd == "STREAMON" && words.size() == 1) {
        if (!g.committed) {
            return reply(g, "ERROR nothing committed");
        }
        // A repeated stream-on (the host selecting the streaming interface
        // again) reaches the handler again, as the kernel's function passes it.
        g.ctx.stream_on = 1;
        if (g.on_stream) {
            g.on_stream(&g.ctx, 1, g.on_stream_user);
        }
        // The first frame is due at once. It still follows the STREAMING reply, because frames are
        // sent by serve on this same thread after the line is handled.
        g.due = Clock::now();
        return reply(g, "STREAMING " + format_words(g.ctx.fcc, g.ctx.width, g.ctx.height));
    }
    if (cmd == "STREAMOFF" && words.size() == 1) {
        stream_off(g);
        return reply(g, "STOPPED");
    }
    if (cmd == "BYE" && words.size() == 1) {
        // No reply is sent; the false result makes serve call host_gone, which also ends a running
        // stream.
        return false;
    }
    return reply(g, "ERROR unknown command");
}

// Reads what the host sent and runs its complete lines.
bool read_host(gadget_t &g)
{
    char buffer[4096];
    ssize_t n = recv(g.host_fd, buffer, sizeof buffer, 0);
    // Zero bytes means the host closed its side. EAGAIN and EINTR only mean there is nothing to
    // read now.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return false;
    }
    if (n < 0) {
        return true;
    }
    // A read may end in the middle of a line. From "LIST\nPRO" the LIST is run and "PRO" waits for
    // the rest.
    g.input.append(buffer, (size_t)n);
    size_t start = 0;
    for (;;) {
        size_t end = g.input.find('\n', start);
        if (end == std::string::npos) break;
        std::string line = g.input.substr(start, end - start);
        start = end + 1;
        if (line.size() > kLineMax) {
            reply(g, "ERROR line too long");
            return false;
        }
        if (!handle_line(g, line)) {
            return false;
        }
        if (g.host_fd < 0) {
            return false;
        }
    }
    g.input.erase(0, start);
    if (g.input.size() > kLineMax) {
        reply(g, "ERROR line too long");
        return false;
    }
    return true;
}

// One request to the user and, with a frame, its delivery and release.
bool serve_frame(gadget_t &g)
{
    // Without a prepare handler a stream may be on but sends no frames; the host stays connected.
    if (!g.on_prepare) {
        return true;
    }
    void *buf = nullptr;
    int32_t len = 0;
    void *entity = nullptr;
    const auto requested = Clock::now();
    const int32_t ret = g.on_prepare(&g.ctx, &buf, &len, &entity, g.on_prepare_user);
    const auto ready = Clock::now();
    bool alive = true;
    // A negative result, no buffer or a zero length means there is no frame this time: nothing is
    // sent, no sequence number is used and the connection lives on.
    if (ret >= 0 && buf && len > 0 && len <= kFrameMax) {
        // The longest header is 68 characters: a length of at most 8 digits, a 10-digit number and
        // two times of up to 20 characters.
        char header[96];
        int hn = snprintf(header, sizeof header, "FRAME %d %u %lld %lld\n", (int)len, g.seq++,
                          (long long)steady_us(requested), (long long)steady_us(ready));
        // The header gives the byte count and exactly that many raw bytes follow with no end mark.
        // A failure part way leaves the host out of step, so the connection has to end.
        alive = send_all(g, header, (size_t)hn) && send_all(g, buf, (size_t)len);
    }
    // Runs after the sending is finished with buf, and also when the frame was refused or the
    // sending failed, so that whatever the user handed out comes back to him.
    if ((buf || entity) && g.on_release) {
        g.on_release(&g.ctx, &entity, g.on_release_user);
    }
    return alive;
}

void accept_host(gadget_t &g)
{
    int fd = accept4(g.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // The second caller gets one send that does not wait, so it cannot hold up the frames of the
    // host being served.
    if (g.host_fd >= 0) {
        static const char busy[] = "ERROR busy: one host at a time\n";
        (void)!send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
        return;
    }
    g.host_fd = fd;
    reset_format(g);
    char hello[128];
    snprintf(hello, sizeof hello, "HELLO uvc-gadget 1 %s %u", g.params.bulk_mode ? "bulk" : "isoc",
             g.params.max_packet);
    if (!reply(g, hello)) {
        host_gone(g);
    }
}

void serve(gadget_t &g)
{
    zq_sim::name_thread("uvc", 0);
    // In whole microseconds: 30 frames a second gives 33333.
    const auto period = std::chrono::microseconds(1000000 / (g.params.fps ? g.params.fps : 30));
    while (g.run.load()) {
        int timeout = kPollMs;
        if (g.ctx.stream_on) {
            // Rounds down to whole milliseconds, so poll does not sleep past the due time: 33.3 ms
            // left waits 33, and 0.3 ms left does not wait. The clamp covers a due time already
            // past and keeps the wait within kPollMs, so a stop is noticed.
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(g.due - Clock::now()).count();
            timeout = (int)std::clamp<long long>(wait, 0, kPollMs);
        }
        pollfd fds[2] = {{g.listen_fd, POLLIN, 0}, {g.host_fd, POLLIN, 0}};
        int n = poll(fds, g.host_fd >= 0 ? 2 : 1, timeout);
        if (n > 0 && (fds[0].revents & POLLIN)) {
            accept_host(g);
        }
        // fds[1] was filled before accept_host ran. For a host accepted in this turn it still
        // holds -1, so the comparison leaves that host's input to the next turn. Any event counts,
        // as a hang-up or error is then reported by recv.
        if (n > 0 && g.host_fd >= 0 && fds[1].fd == g.host_fd && fds[1].revents) {
            if (!read_host(g)) {
                host_gone(g);
            }
        }
        // Checked after the host's commands, so a STREAMOFF just read prevents another frame.
        if (g.host_fd >= 0 && g.ctx.stream_on && Clock::now() >= g.due) {
            if (!serve_frame(g)) {
                host_gone(g);
                continue;
            }
            // Steps from the planned time, not from now, so small delays do not add up.
            g.due += period;
            // Behind by more than a frame (a slow user): ask again at once, then keep the pace.
            if (g.due + period < Clock::now()) {
                // At 33 ms a frame, a handler that took 50 ms leaves due at 33 and the next
                // request catches up. One that took 100 ms would leave several requests owing;
                // they are dropped and due becomes 100.
                g.due = Clock::now();
            }
        }
    }
    // On a stop the stream-off handler is thus called on this thread, before the join in
    // stop_serving returns.
    host_gone(g);
}

// Binds the socket; an existing socket that nobody serves is replaced, a live
// one or any other file is left alone.
int listen_on(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the closing zero, so a path of exactly its size is already too long.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        printf("uvc: socket path \"%s\" is empty or too long\n", path.c_str());
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st{};
    // lstat does not follow links: a symbolic link at this path counts as "no socket" and is left
    // alone, even when it points to one.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            printf("uvc: \"%s\" exists and is no socket\n", path.c_str());
            return -1;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A socket file outlives its process, so its presence proves nothing. Only a successful
        // connect shows that someone is listening.
        bool live = probe >= 0 && connect(probe, (sockaddr *)&addr, sizeof addr) == 0;
        if (probe >= 0) close(probe);
        if (live) {
            printf("uvc: \"%s\" is served by another device\n", path.c_str());
            return -1;
        }
        // bind refuses a path that already exists, so the left-over file has to go first.
        unlink(path.c_str());
    }
    // Non-blocking, so that accept_host returns instead of hanging when a caller has gone between
    // poll and accept4.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (bind(fd, (sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 4) != 0) {
        printf("uvc: cannot listen on \"%s\": %s\n", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Gives a complete set that uvc_gadget_init accepts, so a user can change just the fields he cares
// about. The mask 0xf covers the four rows of s_formats.
extern "C" int32_t uvc_gadget_user_params_init(uvc_gadget_user_params_t *params)
{
    if (!params) {
        return -1;
    }
    *params = uvc_gadget_user_params_t{};
    params->fps = 30;
    params->format_mask = 0xf;
    params->bulk_mode = 1;
    params->max_packet = 3072;
    params->nbufs = 4;
    params->width = 640;
    params->height = 480;
    params->fourcc = UVC_FMT_MJPG;
    params->trace = 1;
    return 0;
}

extern "C" int32_t uvc_gadget_init(uvc_context_t **ctx, const char *uvc_dev, const char *v4l2_dev,
                                   const uvc_gadget_user_params_t *params)
{
    (void)uvc_dev;
    (void)v4l2_dev;
    return zq_sim::call("uvc_gadget_init", {}, [&]() -> int32_t {
        // fps must be 1 to 240 and nbufs 1 to 32. On a refusal *ctx is not touched.
        if (!ctx || !params || params->fps == 0 || params->fps > 240 || params->nbufs == 0 || params->nbufs > 32) {
            return -EINVAL;
        }
        gadget_t *g = new gadget_t;
        // A copy, so the caller's params may go away or change after this call without effect on
        // the gadget.
        g->params = *params;
        const char *path = getenv("ZQ_SIM_UVC_SOCKET");
        g->path = path && *path ? path : kDefaultSocket;
        // The way back from the public context to the gadget; gadget_of depends on it, so users
        // must leave priv alone.
        g->ctx.priv = g;
        g->ctx.fps = params->fps;
        reset_format(*g);
        *ctx = &g->ctx;
        return 0;
    });
}

namespace {
// Handlers are read by the library's thread without a lock: set them before start.
template <typename Handler>
int32_t set_handler(uvc_context_t *ctx, Handler handler, void *user, Handler gadget_t::*slot, void *gadget_t::*user_slot)
{
    gadget_t *g = gadget_of(ctx);
    // Refused while the thread runs, since handler and user pointer are two separate writes and
    // the thread could call the new one with the old pointer. A null handler is accepted and
    // switches that callback off.
    if (!g || g->run.load()) {
        return -1;
    }
    g->*slot = handler;
    g->*user_slot = user;
    return 0;
}
} // namespace

extern "C" int32_t uvc_set_streamon_handler(uvc_context_t *ctx, uvc_streamon_handler_t handler, void *user)
{
    return set_handler(ctx, handler, user, &gadget_t::on_stream, &gadget_t::on_stream_user);
}

extern "C" int32_t uvc_set_prepare_data_handler(uvc_context_t *ctx, uvc_prepare_data_handler_t handler, void *user)
{
    return set_handler(ctx, handler, user, &gadget_t::on_prepare, &gadget_t::on_prepare_user);
}

extern "C" int32_t uvc_set_release_data_handler(uvc_context_t *ctx, uvc_release_data_handler_t handler, void *user)
{
    return set_handler(ctx, handler, user, &gadget_t::on_release, &gadget_t::on_release_user);
}

extern "C" int32_t uvc_gadget_start(uvc_context_t *ctx)
{
    return zq_sim::call("uvc_gadget_start", {}, [&]() -> int32_t {
        gadget_t *g = gadget_of(ctx);
        if (!g || g->run.load()) {
            return -EINVAL;
        }
        g->listen_fd = listen_on(g->path);
        if (g->listen_fd < 0) {
            return -EIO;
        }
        // Must be set before the thread exists: serve loops only while run is true and would
        // otherwise return at once.
        g->run = true;
        if (!zq_sim::spawn(g->thread, serve, std::ref(*g))) {
            // Undone so that the gadget counts as stopped; a later start is possible and the
            // handlers can still be set.
            g->run = false;
            ::close(g->listen_fd);
            g->listen_fd = -1;
            return -ENOMEM;
        }
        return 0;
    });
}

namespace {
// Also the stop used by deinit, so it accepts null and a gadget that is not running. It must not
// be called from one of the user's handlers: they run on the very thread that is joined here.
int32_t stop_serving(gadget_t *g)
{
    if (!g || !g->run.load()) {
        return -EINVAL;
    }
    g->run = false;
    // Waits for a running handler to return. The listening socket is closed only afterwards,
    // because the thread polls it until its end.
    g->thread.join();
    close(g->listen_fd);
    g->listen_fd = -1;
    // Removes the name, so the next start finds the path free. Handlers and params are kept and
    // the gadget can be started again.
    unlink(g->path.c_str());
    return 0;
}
} // namespace

extern "C" int32_t uvc_gadget_stop(uvc_context_t *ctx)
{
    return zq_sim::call("uvc_gadget_stop", {}, [&]() -> int32_t { return stop_serving(gadget_of(ctx)); });
}

extern "C" void uvc_gadget_deinit(uvc_context_t *ctx)
{
    // Journaled but never faulted: a release that fails leaks the context.
    gadget_t *g = gadget_of(ctx);
    // Has to come before the delete, as destroying a std::thread that is still joinable ends the
    // program. The error for a gadget that was never started is of no interest here.
    stop_serving(g);
    delete g;
    // g is only compared with null here, not followed, so using it after the delete is fine.
    zq_sim::call_leave("uvc_gadget_deinit", {}, false, g ? 0 : -EINVAL);
}
