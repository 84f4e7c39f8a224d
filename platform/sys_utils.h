// Shell, file and text helpers.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Runs the command through the shell and copies its standard output into out
// (at most size-1 bytes and a terminating zero; the rest is read and dropped so
// that the command runs to its end). Returns the command's exit status, -1 on
// failure or when it was killed by a signal.
int32_t exec_cmd_ex(const char *command, char *out, uint32_t size);
// Copies the file to standard output; an unopenable path prints nothing.
int32_t print_file(const char *path);
// 0 when the path exists and is a folder, non-zero when not.
int32_t is_dir_exist(const char *path);
// 0 when the path exists (file, folder or device node), non-zero when not.
int32_t is_file_exist(const char *path);
// The four characters of a FourCC code, lowest byte first (static per-thread buffer).
const char *fcc_to_string(uint32_t fcc);

#ifdef __cplusplus
}
#endif
