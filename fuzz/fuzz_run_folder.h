// A run folder of its own for a fuzz target whose code opens "../test_data/":
// made under /tmp, entered at bin/, removed at exit.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

inline void fuzz_enter_run_folder() {
    char root[] = "/tmp/pelmora_fuzz_folder_XXXXXX";
    if (mkdtemp(root) == nullptr) abort();
    static std::string s_root = root;
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(s_root, ignored);
    });
    std::string bin = s_root + "/bin";
    std::string data = s_root + "/test_data";
    if (mkdir(bin.c_str(), 0755) != 0 || mkdir(data.c_str(), 0755) != 0 || chdir(bin.c_str()) != 0) abort();
}
