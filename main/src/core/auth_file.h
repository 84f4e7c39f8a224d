// The camera's credentials: a file of "user:password" lines named by the
// setting PELMORA_AUTH_FILE. RTSP, the ONVIF services and the start-up check
// read the same file that the web server's login uses, so one password
// guards every door.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

constexpr char AUTH_FILE_SETTING[] = "PELMORA_AUTH_FILE";

struct auth_user {
    std::string name;
    std::string password;
};

struct auth_file {
    std::string path;
    std::vector<auth_user> users;
};

// Reads `path`: 0 and `out` filled when it holds at least one well-formed
// "user:password" line (blank lines are skipped) and neither its group nor
// others may read or write it; otherwise -1, and `error` says why, naming the
// file and the line. The password is never put in `error`.
int32_t auth_file_load(const char *path, auth_file *out, std::string *error);

// Loads the file that PELMORA_AUTH_FILE names and makes it the current one:
// 0 when the setting is unset or empty (the camera is open) or the file is
// usable; -1 with `error` set when it is not (the current one is then unset).
int32_t auth_file_init(std::string *error);

// The credentials in force; nullptr while the camera is open.
std::shared_ptr<const auth_file> auth_file_current();

// The user called `name`, or nullptr.
const auth_user *auth_file_find(const auth_file &file, std::string_view name);

// Compares in time that depends only on the lengths, so that a wrong
// password does not tell how much of it was right.
bool auth_equal(std::string_view a, std::string_view b);
