#include "auth_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace {

std::mutex g_current_lock;
std::shared_ptr<const auth_file> g_current;

constexpr off_t kMaxFileBytes = 64 * 1024;

bool printable(std::string_view text)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::string where(const char *path, int line)
{
    return std::string("credentials file ") + path + " line " + std::to_string(line);
}

}  // namespace

int32_t auth_file_load(const char *path, auth_file *out, std::string *error)
{
    std::string ignored;
    std::string &why = error ? *error : ignored;
    if (path == nullptr || *path == '\0' || out == nullptr) {
        why = "no credentials file named";
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        why = std::string("credentials file ") + path + " cannot be opened (" + strerror(errno) + ")";
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        why = std::string("credentials file ") + path + " is not a regular file";
        return -1;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        close(fd);
        why = std::string("credentials file ") + path +
              " may be read or changed by other users; make it private (chmod 600)";
        return -1;
    }
    if (st.st_size > kMaxFileBytes) {
        close(fd);
        why = std::string("credentials file ") + path + " is larger than 64 KiB";
        return -1;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(got);

    auth_file loaded;
    loaded.path = path;
    int line_number = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
        ++line_number;
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == line.size()) {
            why = where(path, line_number) + " is not user:password";
            return -1;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view password = line.substr(colon + 1);
        if (!printable(line)) {
            why = where(path, line_number) + " holds a control character";
            return -1;
        }
        if (auth_file_find(loaded, name) != nullptr) {
            why = where(path, line_number) + " names user " + std::string(name) + " a second time";
            return -1;
        }
        loaded.users.push_back({std::string(name), std::string(password)});
    }
    if (loaded.users.empty()) {
        why = std::string("credentials file ") + path + " names no user";
        return -1;
    }
    *out = std::move(loaded);
    return 0;
}

int32_t auth_file_init(std::string *error)
{
    const char *path = getenv(AUTH_FILE_SETTING);
    std::shared_ptr<const auth_file> next;
    int32_t result = 0;
    if (path != nullptr && *path != '\0') {
        auto file = std::make_shared<auth_file>();
        result = auth_file_load(path, file.get(), error);
        if (result == 0) next = std::move(file);
    }
    std::lock_guard<std::mutex> hold(g_current_lock);
    g_current = std::move(next);
    return result;
}

std::shared_ptr<const auth_file> auth_file_current()
{
    std::lock_guard<std::mutex> hold(g_current_lock);
    return g_current;
}

const auth_user *auth_file_find(const auth_file &file, std::string_view name)
{
    for (const auth_user &user : file.users) {
        if (user.name == name) return &user;
    }
    return nullptr;
}

bool auth_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}
