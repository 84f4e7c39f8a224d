// A real WebSocket client for tests and benchmarks: node with the `ws`
// package (tests/js/ws_client.js), driven through pipes, one JSON line per
// command and per event. Every wait is bounded.
#pragma once

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

// POSIX leaves this declaration to the program. The constructor passes it on, so node runs with
// the caller's environment.
extern char **environ;

namespace pelmora_test {

// Frees the whole tree, so a pointer to a child item, or its text, must not outlive the Json that
// owns the root.
struct JsonDelete {
    void operator()(cJSON *json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDelete>;

// Gives "" for a missing name and for a value that is not a string, so callers cannot tell these
// from an empty text.
inline std::string json_text(const cJSON *json, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(json, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

inline double json_number(const cJSON *json, const char *name, double fallback = -1) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(json, name);
    return cJSON_IsNumber(item) ? item->valuedouble : fallback;
}

// Escapes a text for a JSON string.
inline std::string json_quote(const std::string &text) {
    // The result carries its own quotes: a"b becomes "a\"b". The text is taken as a C string and
    // ends at its first zero byte.
    cJSON *item = cJSON_CreateString(text.c_str());
    char *printed = cJSON_PrintUnformatted(item);
    std::string out = printed;
    cJSON_free(printed);
    cJSON_Delete(item);
    return out;
}

// The `ws` package that tools/install-deps.sh installs into tests/js.
inline bool ws_package_installed() {
    return access((std::string(PELMORA_SOURCE_DIR) + "/tests/js/node_modules/ws/package.json").c_str(), R_OK) == 0;
}

class NodeClient {
public:
    // `script`: a program of tests/js speaking JSON lines.
    explicit NodeClient(const char *script_name = "ws_client.js") {
        int to_child[2];
        int from_child[2];
        // An early return leaves pid_, in_ and out_ at -1, which running() reports as false.
        // Close-on-exec keeps the original pipe ends out of node; if it inherited the write end of
        // its own stdin, closing in_ would not end its input.
        if (pipe2(to_child, O_CLOEXEC) != 0) return;
        if (pipe2(from_child, O_CLOEXEC) != 0) {
            close(to_child[0]);
            close(to_child[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicates on 0 and 1 do not carry the close-on-exec flag, so they survive into
        // node. Its stderr stays that of the caller.
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        std::string dir = std::string(PELMORA_SOURCE_DIR) + "/tests/js";
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        std::string script = dir + "/" + script_name;
        char *argv[] = {const_cast<char *>("node"), const_cast<char *>(script.c_str()), nullptr};
        // The pid is unspecified after a failed spawn, so it is set back to -1 to keep the
        // destructor from waiting for or killing another process.
        if (posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends. With its own copy of the write end open, reads from
        // out_ would not see the end of the stream after node exits.
        close(to_child[0]);
        close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
    }

    ~NodeClient() {
        if (in_ >= 0) {
            command("{\"op\":\"exit\"}");
            close(in_);
        }
        if (pid_ > 0) {
            // Bounded: node exits on the command or on the closed pipe.
            for (int i = 0; i < 300; ++i) {
                // 300 tries of 10 ms give node about 3 s before SIGKILL. Either way the child is
                // reaped and leaves no zombie.
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                usleep(10 * 1000);
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        // Closed last, so that node can still write events while it shuts down.
        if (out_ >= 0) close(out_);
    }

    NodeClient(const NodeClient &) = delete;
    NodeClient &operator=(const NodeClient &) = delete;

    // Tells that the start worked; it does not ask whether node is still alive.
    bool running() const { return pid_ > 0 && in_ >= 0 && out_ >= 0; }

    // A pipe may take part of the text, so the loop goes on from where the last write stopped. A
    // failed write ends it without a report.
    void command(const std::string &line) {
        std::string text = line + "\n";
        const char *p = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t n = write(in_, p, left);
            if (n <= 0) return;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

    // Returns once the command is written; the outcome comes later as an event with the same id.
    // The path is inserted without JSON escaping, so it must need none.
    void open(int id, int port, const std::string &path = "/", bool quiet = false) {
        command("{\"op\":\"open\",\"id\":" + std::to_string(id) + ",\"url\":\"ws://127.0.0.1:" + std::to_string(port) +
                path + "\",\"quiet\":" + (quiet ? "true" : "false") + "}");
    }
    void send(int id, const std::string &text) {
        command("{\"op\":\"send\",\"id\":" + std::to_string(id) + ",\"text\":" + json_quote(text) + "}");
    }

    // Next event, or null after `timeout_ms` without one.
    Json next(int timeout_ms) {
        // Fixed once, so that partial lines trickling in do not extend the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            // Buffered lines come before any poll: one read may bring several events, and each
            // call hands out one. They are returned even with a timeout of 0.
            size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                Json event(cJSON_Parse(line.c_str()));
                if (event) return event;
                // A line that is not JSON is dropped and the search goes on.
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            struct pollfd pfd = {out_, POLLIN, 0};
            int ready = poll(&pfd, 1, static_cast<int>(left.count()));
            // A timeout or an interrupted poll goes back to the deadline check, which decides
            // whether to give up.
            if (ready <= 0) continue;
            char chunk[65536];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return nullptr;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Next event of one kind ("open", "text", ...) on one connection; other
    // events on the way are kept for later calls of next_any.
    Json expect(const std::string &ev, int id, int timeout_ms = 5000) {
        // Events passed over earlier are searched first, oldest first, since next() does not look
        // at held_.
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (json_text(it->get(), "ev") == ev && json_number(it->get(), "id") == id) {
                Json found = std::move(*it);
                held_.erase(it);
                return found;
            }
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            // Each call gets what is left of the budget: after 2 s of other events, a 5 s wait has
            // 3 s to go.
            Json event = next(static_cast<int>(left.count()));
            if (!event) return nullptr;
            if (json_text(event.get(), "ev") == ev && json_number(event.get(), "id") == id) return event;
            held_.push_back(std::move(event));
        }
    }

    // Events that expect() passed over, oldest first.
    std::deque<Json> &held() { return held_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::deque<Json> held_;
};

}  // namespace pelmora_test
