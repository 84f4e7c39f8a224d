#include "zq_dump_file.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

bool write_all(int fd, const void *data, size_t size) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// The kind of a dump: its name with every run of digits as '#'.
std::string kind_of(const std::string &path) {
    std::string kind;
    for (size_t i = 0; i < path.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(path[i]))) {
            kind += path[i];
        } else if (kind.empty() || kind.back() != '#') {
            kind += '#';
        }
    }
    return kind;
}

// The dumps this process wrote, oldest first, by kind. Only these are ever
// removed: a file of the same shape that someone else put there stays.
std::mutex s_lock;
std::unordered_map<std::string, std::deque<std::string>> s_written;

void keep_newest(const std::string &path) {
    std::lock_guard<std::mutex> lock(s_lock);
    std::deque<std::string> &names = s_written[kind_of(path)];
    for (auto it = names.begin(); it != names.end(); ++it) {
        if (*it == path) {
            names.erase(it);
            break;
        }
    }
    names.push_back(path);
    while (names.size() > ZQ_DUMP_FILE_KEEP) {
        // unlink removes a link planted meanwhile, never what it points at.
        unlink(names.front().c_str());
        names.pop_front();
    }
}

// "dir/.name.<pid>.<n>": in the dump's folder, so the rename stays on one file
// system; hidden and unlike any dump name, so nothing serves it half-written.
std::string temporary_name(const std::string &path, uint32_t attempt) {
    static std::atomic<uint32_t> s_counter{0};
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char suffix[48];
    snprintf(suffix, sizeof suffix, ".%d.%u.%u", int(getpid()), s_counter.fetch_add(1), attempt);
    return dir + "." + base + suffix;
}

int32_t write_dump(const char *path, const zq_dump_chunk_t *chunks, size_t count) {
    const std::string name = path;
    std::string tmp;
    Fd file;
    for (uint32_t attempt = 0; attempt < 16 && file.fd < 0; ++attempt) {
        tmp = temporary_name(name, attempt);
        file.fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (file.fd < 0 && errno != EEXIST) return -1;
    }
    if (file.fd < 0) return -1;
    bool ok = fchmod(file.fd, 0644) == 0;  // whatever the umask
    for (size_t i = 0; ok && i < count; ++i) {
        if (chunks[i].size && !chunks[i].data) {
            errno = EINVAL;
            ok = false;
        } else {
            ok = write_all(file.fd, chunks[i].data, chunks[i].size);
        }
    }
    const int closed = close(file.fd);
    file.fd = -1;
    ok = ok && closed == 0 && rename(tmp.c_str(), path) == 0;
    if (!ok) {
        const int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return -1;
    }
    keep_newest(name);
    return 0;
}

}  // namespace

extern "C" int32_t zq_dump_file_write(const char *path, const zq_dump_chunk_t *chunks, size_t count) {
    if (!path || !*path || (!chunks && count)) {
        errno = EINVAL;
        return -1;
    }
    try {
        return write_dump(path, chunks, count);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}
