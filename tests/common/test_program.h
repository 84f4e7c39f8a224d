// The real pelmora_camera started in a run folder on free loopback ports:
// a free-port helper, start with the run folder's settings, stop by a signal,
// and the end of what it printed for a failure's message; a connect probe and
// whole files for tests that talk to it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_support {

// A TCP port kept for this process: bound with SO_REUSEADDR and never
// listened on, so that other programs' bind(0) and connect() never hand it
// out, while the program under test, which binds with SO_REUSEADDR too, can
// still listen on it. Tests of other processes running at the same time
// (ctest -j) cannot pick it between our choice and the program's bind, nor
// while a restart has it closed. Kept until the process ends.
// type SOCK_DGRAM: a UDP port bound and released at once (an RTP port).
// 0 when none could be had.
inline int free_port(int type = SOCK_STREAM)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(type == SOCK_STREAM ? INADDR_ANY : INADDR_LOOPBACK);
    if (type == SOCK_STREAM) {
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    socklen_t len = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &len) == 0) {
        port = ntohs(address.sin_port);
    }
    if (type != SOCK_STREAM || port == 0) close(fd);
    return port;
}

// True when something accepts TCP connections on the loopback port.
inline bool port_accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

inline std::string read_text_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first of `count` consecutive free UDP ports, even, for an RTP range
// (each stream takes a pair); 0 when none was found.
inline int free_rtp_base(int count = 20)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int base = free_port(SOCK_DGRAM) & ~1;
        if (base <= 0 || base + count > 65535) continue;
        bool all_free = true;
        for (int p = base; p < base + count && all_free; ++p) {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(p));
            all_free = bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
            close(fd);
        }
        if (all_free) return base;
    }
    return 0;
}

class test_program_t {
public:
    ~test_program_t()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Starts the program in root/bin with `settings` (NAME=value) in place of
    // the caller's PELMORA_* and ZQ_SIM_* variables; its output goes to
    // root/console.txt. False when it could not be started.
    bool start(const std::string &program, const std::string &root, const std::vector<std::string> &settings)
    {
        std::vector<std::string> env = settings;
        for (char **e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            if (entry.rfind("PELMORA_", 0) != 0 && entry.rfind("ZQ_SIM_", 0) != 0) env.push_back(entry);
        }
        std::vector<char *> envp;
        for (auto &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (access(program.c_str(), X_OK) != 0) return false;
        console_ = root + "/console.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, (root + "/bin").c_str());
        posix_spawn_file_actions_addopen(&actions, 1, console_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::string path = program;
        char *argv[] = {path.data(), nullptr};
        const bool started = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (!started) pid_ = -1;
        return started;
    }

    // Exit status after the signal, or -1 when it did not end within 10 s.
    int stop(int signal_number)
    {
        kill(pid_, signal_number);
        return wait_exit(10000);
    }

    // Exit status once the program has ended, or -1 when it still runs after
    // timeout_ms (or was never started).
    int wait_exit(int timeout_ms)
    {
        for (int waited = 0; pid_ > 0 && waited < timeout_ms; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10 * 1000);
        }
        return -1;
    }

    pid_t pid() const { return pid_; }
    const std::string &console_path() const { return console_; }

    std::string console_tail(size_t tail = 8192) const
    {
        std::ifstream in(console_, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.size() > tail ? text.substr(text.size() - tail) : text;
    }

private:
    pid_t pid_ = -1;
    std::string console_;
};

// pelmora_camera of this build in a run folder, on free loopback ports.
class camera_program_t : public test_program_t {
public:
    // Takes the ports; false when some could not be had.
    bool take_ports()
    {
        ws_port = free_port();
        rtsp_port = free_port();
        rtp_base = free_rtp_base();
        return ws_port > 0 && rtsp_port > 0 && rtp_base > 0;
    }

    // Starts it in the run folder at root with its board (board_file in place
    // of the folder's board.txt when given) and the further settings.
    bool start_in(const std::string &root, const std::vector<std::string> &more = {}, const std::string &board_file = "")
    {
        std::vector<std::string> settings = {
            "PELMORA_WS_PORT=" + std::to_string(ws_port),
            "PELMORA_RTSP_PORT=" + std::to_string(rtsp_port),
            "PELMORA_RTP_PORT_BASE=" + std::to_string(rtp_base),
            "ZQ_SIM_SYSROOT=" + root + "/board",
            "ZQ_SIM_BOARD=" + (board_file.empty() ? root + "/board/board.txt" : board_file),
        };
        settings.insert(settings.end(), more.begin(), more.end());
        return start(program_path(), root, settings);
    }

    // True once its WebSocket and RTSP ports accept connections, within timeout_ms.
    bool wait_ready(int timeout_ms = 15000)
    {
        for (int waited = 0; waited < timeout_ms; waited += 20) {
            if (port_accepts(ws_port) && port_accepts(rtsp_port)) return true;
            usleep(20 * 1000);
        }
        return false;
    }

    static std::string program_path() { return std::string(PELMORA_BINARY_DIR) + "/main/src/pelmora_camera"; }

    int ws_port = 0;
    int rtsp_port = 0;
    int rtp_base = 0;
};

}  // namespace test_support
