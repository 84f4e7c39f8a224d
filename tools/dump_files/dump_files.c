/* FastCGI responder behind the web server's /dumps/: hands out a frame dump
 * only when it is a regular file that the camera wrote. Anyone may create
 * names in /tmp, so the file is opened without following a link, and owner
 * and link count are checked on what was opened, not on the name: a planted
 * symbolic link, hard link, FIFO or another user's file is refused.
 * Environment (set by the web server): DUMP_DIR, the dumps' folder, and
 * DUMP_OWNER, the user id of the camera. */
#include <fcgi_stdio.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void answer(int status, const char *reason) {
    FCGI_printf("Status: %d %s\r\nContent-Type: text/plain\r\n\r\n%s\n", status, reason, reason);
}

/* The last part of the request's path, when it is a plain file name. */
static const char *requested_name(void) {
    static char path[512];
    const char *script = getenv("SCRIPT_NAME");
    const char *info = getenv("PATH_INFO");
    int n = snprintf(path, sizeof(path), "%s%s", script ? script : "", info ? info : "");
    if (n <= 0 || (size_t)n >= sizeof(path)) return NULL;
    const char *name = strrchr(path, '/');
    name = name ? name + 1 : path;
    if (name[0] == '\0' || name[0] == '.' || strlen(name) > 128) return NULL;
    for (const char *c = name; *c; c++) {
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_' ||
              *c == '-' || *c == '.')) {
            return NULL;
        }
    }
    return name;
}

static void serve(int dir, uid_t owner) {
    const char *method = getenv("REQUEST_METHOD");
    if (!method || (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)) {
        answer(405, "Method Not Allowed");
        return;
    }
    const char *name = requested_name();
    if (!name) {
        answer(404, "Not Found");
        return;
    }
    /* O_NONBLOCK: a FIFO planted under the name must not hold the responder. */
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            answer(404, "Not Found");
        else
            answer(403, "Forbidden");
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != owner) {
        close(fd);
        answer(403, "Forbidden");
        return;
    }
    const char *dot = strrchr(name, '.');
    const char *type = dot && strcmp(dot, ".jpg") == 0 ? "image/jpeg" : "application/octet-stream";
    FCGI_printf("Status: 200 OK\r\nContent-Type: %s\r\nContent-Length: %lld\r\n\r\n", type, (long long)st.st_size);
    if (strcmp(method, "GET") == 0) {
        /* Sends what the file held when it was opened, at most its size then,
         * so that the length announced above stays true. */
        static char chunk[64 * 1024];
        long long left = (long long)st.st_size;
        while (left > 0) {
            ssize_t got = read(fd, chunk, left < (long long)sizeof(chunk) ? (size_t)left : sizeof(chunk));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            FCGI_fwrite(chunk, 1, (size_t)got, FCGI_stdout);
            left -= got;
        }
    }
    close(fd);
}

int main(void) {
    const char *dir_name = getenv("DUMP_DIR");
    const char *owner_text = getenv("DUMP_OWNER");
    char *end = NULL;
    long owner = owner_text ? strtol(owner_text, &end, 10) : -1;
    int dir = dir_name ? open(dir_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    int usable = dir >= 0 && owner_text && *owner_text && end && *end == '\0' && owner >= 0;
    while (FCGI_Accept() >= 0) {
        if (usable)
            serve(dir, (uid_t)owner);
        else
            answer(500, "Internal Server Error");
    }
    return 0;
}
