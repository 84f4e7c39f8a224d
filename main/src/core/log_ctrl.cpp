// Levelled console logging with an optional rotated log file.
#include "log_ctrl.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace {

struct log_level_style_t {
    const char *label;
    const char *colour;
};

// Index = level; anything outside 1..5 is shown as an error.
const log_level_style_t s_level_styles[] = {
    {"ERROR", "\33[1;31m"},
    {"ERROR", "\33[1;31m"},
    {"!WARN", "\33[1;33m"},
    {"!INFO", "\33[1;36m"},
    {"DEBUG", "\33[1;32m"},
    {"TRACE", ""},
};

constexpr long LOG_FILE_ROTATE_SIZE = 102400;
constexpr size_t LOG_LINE_FORMAT_SIZE = 256;
constexpr size_t LOG_FILE_LINE_SIZE = 2048;
constexpr size_t LOG_COPY_BLOCK = 1024;

std::atomic<int32_t> s_log_level{LOG_LEVEL_INFO};
std::atomic<log_ctrl_t *> s_log_ctrl{nullptr};
// Recursive, so that log_ctrl_file_write and log_ctrl_file_copy can take it
// when called on their own and also under log_ctrl_print, which holds it.
pthread_mutex_t s_buffer_mtx = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
char s_log_buffer[LOG_FILE_LINE_SIZE];

class buffer_lock_t {
public:
    buffer_lock_t() { pthread_mutex_lock(&s_buffer_mtx); }
    ~buffer_lock_t() { pthread_mutex_unlock(&s_buffer_mtx); }
    buffer_lock_t(const buffer_lock_t &) = delete;
    buffer_lock_t &operator=(const buffer_lock_t &) = delete;
};

// The setters take no lock; relaxed atomics keep the unlocked reads defined.
int32_t load_field(int32_t &field) { return std::atomic_ref<int32_t>(field).load(std::memory_order_relaxed); }
void store_field(int32_t &field, int32_t value) {
    std::atomic_ref<int32_t>(field).store(value, std::memory_order_relaxed);
}

const log_level_style_t &style_of(int32_t level) {
    if (level < LOG_LEVEL_ERROR || level > LOG_LEVEL_TRACE) {
        return s_level_styles[0];
    }
    return s_level_styles[level];
}

// A line format: time stamp and label as text, then the caller's format as it
// is. Composed in the fixed buffer when it fits, otherwise in a heap buffer, so
// that a long caller format is never cut into an invalid one.
class line_format_t {
public:
    line_format_t(const char *colour, const char *reset, const struct tm &tm, int32_t msec, const char *label,
                  const char *format) {
        int32_t need = compose(fixed_, sizeof(fixed_), colour, reset, tm, msec, label, format);
        if (need < 0) {
            return;
        }
        if (static_cast<size_t>(need) < sizeof(fixed_)) {
            text_ = fixed_;
            return;
        }
        heap_ = static_cast<char *>(malloc(static_cast<size_t>(need) + 1));
        if (heap_ != nullptr &&
            compose(heap_, static_cast<size_t>(need) + 1, colour, reset, tm, msec, label, format) == need) {
            text_ = heap_;
        }
    }
    ~line_format_t() { free(heap_); }
    line_format_t(const line_format_t &) = delete;
    line_format_t &operator=(const line_format_t &) = delete;

    // Null when the format could not be composed (no memory).
    const char *text() const { return text_; }

private:
    static int32_t compose(char *out, size_t size, const char *colour, const char *reset, const struct tm &tm,
                           int32_t msec, const char *label, const char *format) {
        return snprintf(out, size, "%s%04d/%02d/%02d %02d:%02d:%02d.%03d %s %s\n%s", colour, tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msec, label, format, reset);
    }

    char fixed_[LOG_LINE_FORMAT_SIZE];
    char *heap_ = nullptr;
    const char *text_ = nullptr;
};

log_ctrl_t *instance_of(log_ctrl_t *ctrl) { return ctrl != nullptr ? ctrl : s_log_ctrl.load(std::memory_order_acquire); }

}  // namespace

extern "C" {

log_ctrl_t *log_ctrl_create(const char *path, int32_t level, int32_t wt) {
    // A longer path would be stored cut, and the cut name would be the one
    // reopened and backed up later.
    if (path == nullptr || strlen(path) >= sizeof(log_ctrl_t::path)) {
        printf("log_ctrl_create error to open file %s\n", path != nullptr ? path : "(null)");
        return nullptr;
    }
    log_ctrl_t *ctrl = static_cast<log_ctrl_t *>(calloc(1, sizeof(log_ctrl_t)));
    if (ctrl == nullptr) {
        printf("log_ctrl_create error to open file %s\n", path);
        return nullptr;
    }
    ctrl->file = fopen(path, "a");
    if (ctrl->file == nullptr) {
        free(ctrl);
        printf("log_ctrl_create error to open file %s\n", path);
        return nullptr;
    }
    memcpy(ctrl->path, path, strlen(path) + 1);
    ctrl->level = level;
    ctrl->wt = wt;
    return ctrl;
}

log_ctrl_t *log_ctrl_instance_create(const char *path, int32_t level, int32_t wt) {
    // Two racing first calls must not both install an instance.
    static pthread_mutex_t create_mtx = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&create_mtx);
    log_ctrl_t *ctrl = s_log_ctrl.load(std::memory_order_acquire);
    if (ctrl == nullptr) {
        ctrl = log_ctrl_create(path, level, wt);
        s_log_ctrl.store(ctrl, std::memory_order_release);
    }
    pthread_mutex_unlock(&create_mtx);
    return ctrl;
}

int32_t log_ctrl_destory(log_ctrl_t *ctrl) {
    if (ctrl == nullptr) {
        return -1;
    }
    {
        buffer_lock_t lock;
        if (ctrl->file != nullptr) {
            fclose(ctrl->file);
            ctrl->file = nullptr;
        }
    }
    free(ctrl);
    return 0;
}

int32_t log_ctrl_level_set(log_ctrl_t *ctrl, int32_t level) {
    log_ctrl_t *target = instance_of(ctrl);
    if (target != nullptr) {
        store_field(target->level, level);
    } else {
        s_log_level.store(level, std::memory_order_relaxed);
    }
    return 0;
}

int32_t log_ctrl_wt_set(log_ctrl_t *ctrl, int32_t wt) {
    log_ctrl_t *target = instance_of(ctrl);
    if (target != nullptr) {
        store_field(target->wt, wt);
    }
    return 0;
}

int32_t log_ctrl_file_copy(log_ctrl_t *ctrl) {
    if (ctrl == nullptr) {
        return -1;
    }
    buffer_lock_t lock;
    // Room for any stored path plus ".bak": a cut backup name could equal the
    // log path itself and truncate the log.
    char bak_path[sizeof(ctrl->path) + 8];
    snprintf(bak_path, sizeof(bak_path), "%s.bak", ctrl->path);

    FILE *src = fopen(ctrl->path, "r+");
    if (src == nullptr) {
        return -1;
    }
    FILE *dst = fopen(bak_path, "w+");
    if (dst == nullptr) {
        fclose(src);
        return -1;
    }
    char block[LOG_COPY_BLOCK];
    int32_t result = 0;
    size_t got;
    while ((got = fread(block, 1, sizeof(block), src)) > 0) {
        if (fwrite(block, 1, got, dst) != got) {
            result = -1;
            break;
        }
    }
    if (ferror(src)) {
        result = -1;
    }
    fclose(src);
    // A backup that did not reach the disk must not lead to a truncated log.
    if (fclose(dst) != 0) {
        result = -1;
    }
    return result;
}

int32_t log_ctrl_file_write(log_ctrl_t *ctrl, const char *data, int32_t len) {
    if (ctrl == nullptr || len < 0 || (data == nullptr && len > 0)) {
        return -1;
    }
    buffer_lock_t lock;
    if (ctrl->file == nullptr) {
        ctrl->file = fopen(ctrl->path, "a+");
        if (ctrl->file == nullptr) {
            return 0;  // the line is dropped from the file; the console has it
        }
    }
    if (len > 0) {
        fwrite(data, 1, static_cast<size_t>(len), ctrl->file);
    }
    fflush(ctrl->file);

    struct stat st;
    if (fstat(fileno(ctrl->file), &st) != 0) {
        return 0;
    }
    if (st.st_size > LOG_FILE_ROTATE_SIZE) {
        fclose(ctrl->file);
        ctrl->file = nullptr;
        if (log_ctrl_file_copy(ctrl) == 0) {
            ctrl->file = fopen(ctrl->path, "w+");
        } else {
            ctrl->file = fopen(ctrl->path, "a+");
        }
    }
    return 0;
}

int32_t log_ctrl_print(log_ctrl_t *ctrl, int32_t level, const char *format, ...) {
    log_ctrl_t *target = instance_of(ctrl);
    int32_t limit = target != nullptr ? load_field(target->level) : s_log_level.load(std::memory_order_relaxed);
    if (limit < level || format == nullptr) {
        return 0;
    }

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &tm);
    int32_t msec = static_cast<int32_t>(tv.tv_usec / 1000);
    const log_level_style_t &style = style_of(level);

    va_list args;
    va_start(args, format);

    if (target != nullptr && load_field(target->wt) != 0) {
        line_format_t file_format("", "", tm, msec, style.label, format);
        if (file_format.text() != nullptr) {
            va_list file_args;
            va_copy(file_args, args);
            buffer_lock_t lock;
            memset(s_log_buffer, 0, sizeof(s_log_buffer));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            int32_t n = vsnprintf(s_log_buffer, sizeof(s_log_buffer), file_format.text(), file_args);
#pragma GCC diagnostic pop
            va_end(file_args);
            if (n > 0) {
                int32_t kept = n < static_cast<int32_t>(sizeof(s_log_buffer)) ? n
                                                                               : static_cast<int32_t>(sizeof(s_log_buffer)) - 1;
                log_ctrl_file_write(target, s_log_buffer, kept);
            }
        }
    }

    line_format_t console_format(style.colour, "\33[m", tm, msec, style.label, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (console_format.text() != nullptr) {
        // One call per line: stdio holds the stream lock for the whole write.
        vfprintf(stdout, console_format.text(), args);
    } else {
        vfprintf(stdout, format, args);
        fputc('\n', stdout);
    }
#pragma GCC diagnostic pop
    va_end(args);
    fflush(stdout);
    return 0;
}

}  // extern "C"
