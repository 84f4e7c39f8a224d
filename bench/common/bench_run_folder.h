// Run folders and a quiet console for the benchmarks that start the whole
// camera in their own process.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

extern char **environ;

namespace sim_bench {

// A run folder with the board, the model files and the scene's clip as
// test_data/1080P_test.h264; the working directory is its bin/. `tmpl` is a
// mkdtemp template; root is empty when the folder could not be made.
struct RunFolder {
    std::filesystem::path root;
    explicit RunFolder(const char *tmpl) {
        namespace fs = std::filesystem;
        std::string name = tmpl;
        if (!mkdtemp(name.data())) return;
        root = name;
        for (const char *d : {"bin", "test_data", "model_zoom"}) fs::create_directories(root / d);
        for (const auto &e : fs::directory_iterator(fs::path(PELMORA_BINARY_DIR) / "model_zoom"))
            fs::copy_file(e.path(), root / "model_zoom" / e.path().filename());
        fs::copy(fs::path(PELMORA_SOURCE_DIR) / "tools/board/default", root / "board", fs::copy_options::recursive);
        setenv("ZQ_SIM_SYSROOT", (root / "board").c_str(), 1);
        setenv("ZQ_SIM_BOARD", (root / "board/board.txt").c_str(), 1);
        std::string tool = std::string(PELMORA_BINARY_DIR) + "/tools/scene_clip/scene_clip";
        std::string out = clip().string();
        std::string frames = "300";
        char *argv[] = {tool.data(), out.data(), const_cast<char *>("--frames"), frames.data(), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
        if (chdir((root / "bin").c_str()) != 0) root.clear();
    }
    ~RunFolder() {
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
    RunFolder(const RunFolder &) = delete;
    RunFolder &operator=(const RunFolder &) = delete;
    std::filesystem::path clip() const { return root / "test_data/1080P_test.h264"; }
};

// The camera's console goes to a file while it runs.
class QuietStdout {
public:
    explicit QuietStdout(const std::string &file) {
        std::cout.flush();
        fflush(stdout);
        fSaved = dup(1);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            close(fd);
        }
    }
    ~QuietStdout() {
        std::cout.flush();
        fflush(stdout);
        if (fSaved >= 0) {
            dup2(fSaved, 1);
            close(fSaved);
        }
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    int fSaved = -1;
};

}  // namespace sim_bench
