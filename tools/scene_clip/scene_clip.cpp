// scene_clip OUT [--frames N] [--width W] [--height H] [--fps F] [--still]
// Draws frames 1..N of the simulated sensors' scene (the marker objects the
// simulated DLU recognises, the bar, the frame counter) and encodes them with
// ffmpeg's libx264 into an Annex-B H.264 file: a key frame every second, no
// B-frames, as the video box's decoder input expects. The file appears under
// its name only when complete. --still repeats the first picture (tests that
// compare decoded pictures with their source).
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zq_sim.h"

extern char **environ;

namespace {

struct Options {
    std::string out;
    long frames = 300;
    long width = 1920;
    long height = 1080;
    long fps = 30;
    bool still = false;
};

// Accepts a whole decimal number within low..high; "30x", an empty text and an overflow are
// refused, and *out is then left alone. errno is zeroed first because strtol() sets it on overflow
// but does not clear it.
bool parse_number(const char *text, long low, long high, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

int usage() {
    fprintf(stderr, "usage: scene_clip OUT [--frames N] [--width W] [--height H] [--fps F] [--still]\n");
    return 2;
}

// A pipe may take only part of a picture per call, so this goes on from where the last write
// ended. A signal is no failure; any other error is.
bool write_all(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option with a value sets target and its limits and falls through to the parser at the
        // end of the loop; the others finish with continue. A second file name ends in the usage
        // message, as o.out is already filled.
        long *target = nullptr;
        long low = 1, high = 100000;
        if (a == "--frames") target = &o.frames;
        else if (a == "--width") { target = &o.width; low = 16; high = 4096; }
        else if (a == "--height") { target = &o.height; low = 16; high = 4096; }
        else if (a == "--fps") { target = &o.fps; high = 120; }
        else if (a == "--still") { o.still = true; continue; }
        else if (!a.empty() && a[0] != '-' && o.out.empty()) { o.out = a; continue; }
        else return usage();
        if (i + 1 >= argc || !parse_number(argv[++i], low, high, target)) return usage();
    }
    // The 4:2:0 formats used here hold one chroma pair per 2x2 pixels, so both sides must be even.
    if (o.out.empty() || (o.width & 1) || (o.height & 1)) return usage();
    // If ffmpeg exits early, write() then fails with EPIPE instead of ending this process, which
    // leaves it able to remove the partial file.
    signal(SIGPIPE, SIG_IGN);

    const std::string part = o.out + ".part";
    const std::string size = std::to_string(o.width) + "x" + std::to_string(o.height);
    const std::string rate = std::to_string(o.fps);
    const std::string gop = std::to_string(o.fps);
    // Options before "-i" describe the raw input and those after it the output, which is why
    // -pix_fmt appears twice. The output format is named because ffmpeg cannot tell it from the
    // ".part" ending.
    std::vector<std::string> args = {"ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "nv12",
                                     "-s", size, "-r", rate, "-i", "-", "-c:v", "libx264", "-preset", "veryfast",
                                     "-g", gop, "-bf", "0", "-threads", "1", "-pix_fmt", "yuv420p", "-f", "h264",
                                     part};
    // The pointers lead into the strings of args, which must stay unchanged until the process is
    // started.
    std::vector<char *> argp;
    for (auto &s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        perror("pipe");
        return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    // The child must not keep the write end, or ffmpeg would hold its own input open and never see
    // it end.
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's read end closed, ffmpeg holds the only one, so its exit makes writes fail
    // rather than block.
    close(pipe_fds[0]);
    if (rc != 0) {
        fprintf(stderr, "scene_clip: ffmpeg cannot be started: %s\n", strerror(rc));
        close(pipe_fds[1]);
        return 1;
    }

    const size_t luma = size_t(o.width) * size_t(o.height);
    // NV12 takes one and a half bytes per pixel: 1920x1080 needs 2,073,600 for luma and 1,036,800
    // for chroma, which follows directly.
    std::vector<uint8_t> picture(luma * 3 / 2);
    bool ok = true;
    for (long f = 1; f <= o.frames && ok; ++f) {
        zq_sim_scene_draw(picture.data(), picture.data() + luma, uint32_t(o.width), uint32_t(o.width),
                          uint32_t(o.height), o.still ? 1u : uint32_t(f));
        ok = write_all(pipe_fds[1], picture.data(), picture.size());
    }
    // This is ffmpeg's end of input. It must come before waitpid(), or each process would wait for
    // the other.
    close(pipe_fds[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "scene_clip: ffmpeg failed to encode %s\n", o.out.c_str());
        unlink(part.c_str());
        return 1;
    }
    if (rename(part.c_str(), o.out.c_str()) != 0) {
        perror("rename");
        unlink(part.c_str());
        return 1;
    }
    return 0;
}
