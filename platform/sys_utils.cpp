// Shell, file and text helpers.
#include "sys_utils.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern "C" {

int32_t exec_cmd_ex(const char *command, char *out, uint32_t size) {
    if (out != nullptr && size > 0) {
        out[0] = '\0';
    }
    if (command == nullptr) {
        return -1;
    }
    fflush(nullptr);  // so the child does not inherit and repeat our buffered output
    FILE *pipe = popen(command, "r");
    if (pipe == nullptr) {
        return -1;
    }
    size_t used = 0;
    size_t room = (out != nullptr && size > 0) ? size - 1 : 0;
    char sink[1024];
    // Read to the end even past the caller's room, so the command runs to
    // completion instead of dying on a closed pipe.
    for (;;) {
        char *dst = used < room ? out + used : sink;
        size_t want = used < room ? room - used : sizeof(sink);
        size_t got = fread(dst, 1, want, pipe);
        if (got == 0) {
            break;
        }
        if (dst != sink) {
            used += got;
        }
    }
    if (out != nullptr && size > 0) {
        out[used] = '\0';
    }
    int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

int32_t print_file(const char *path) {
    if (path == nullptr) {
        return -1;
    }
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        return -1;
    }
    fflush(stdout);
    char block[4096];
    size_t got;
    while ((got = fread(block, 1, sizeof(block), file)) > 0) {
        fwrite(block, 1, got, stdout);
    }
    fclose(file);
    fflush(stdout);
    return 0;
}

int32_t is_dir_exist(const char *path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) {
        return -1;
    }
    return S_ISDIR(st.st_mode) ? 0 : -1;
}

int32_t is_file_exist(const char *path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) {
        return -1;
    }
    return 0;
}

const char *fcc_to_string(uint32_t fcc) {
    thread_local char text[5];
    for (int i = 0; i < 4; ++i) {
        text[i] = static_cast<char>((fcc >> (8 * i)) & 0xFF);
    }
    text[4] = '\0';
    return text;
}

}  // extern "C"
