// Levelled console logging with an optional rotated log file.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    LOG_LEVEL_ERROR = 1,
    LOG_LEVEL_WARN = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_DEBUG = 4,
    LOG_LEVEL_TRACE = 5,
};

typedef struct log_ctrl_s {
    // Null after a failed reopen; log_ctrl_file_write then tries again from path.
    FILE *file;
    // Holds at most 127 characters plus the terminator; log_ctrl_create refuses longer paths.
    char path[128];
    // Highest level still printed: at 3, INFO passes and DEBUG is dropped.
    int32_t level;
    // Non-zero sends printed lines to the file as well as the console.
    int32_t wt;
} log_ctrl_t;

log_ctrl_t *log_ctrl_create(const char *path, int32_t level, int32_t wt);
// Once an instance exists, later calls return it and ignore their arguments.
log_ctrl_t *log_ctrl_instance_create(const char *path, int32_t level, int32_t wt);
int32_t log_ctrl_destory(log_ctrl_t *ctrl);
// A null ctrl means the shared instance, or the process-wide level while there is none.
int32_t log_ctrl_level_set(log_ctrl_t *ctrl, int32_t level);
int32_t log_ctrl_wt_set(log_ctrl_t *ctrl, int32_t wt);
int32_t log_ctrl_file_copy(log_ctrl_t *ctrl);
int32_t log_ctrl_file_write(log_ctrl_t *ctrl, const char *data, int32_t len);
int32_t log_ctrl_print(log_ctrl_t *ctrl, int32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

// The calling convention of every module: "[function][line]" then the message.
#define ZQ_LOG(level, fmt, ...) \
    log_ctrl_print(NULL, (level), "[%s][%04d]" fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)
#define ZQ_LOGE(fmt, ...) ZQ_LOG(LOG_LEVEL_ERROR, fmt, ##__VA_ARGS__)
#define ZQ_LOGW(fmt, ...) ZQ_LOG(LOG_LEVEL_WARN, fmt, ##__VA_ARGS__)
#define ZQ_LOGI(fmt, ...) ZQ_LOG(LOG_LEVEL_INFO, fmt, ##__VA_ARGS__)
#define ZQ_LOGD(fmt, ...) ZQ_LOG(LOG_LEVEL_DEBUG, fmt, ##__VA_ARGS__)
#define ZQ_LOGT(fmt, ...) ZQ_LOG(LOG_LEVEL_TRACE, fmt, ##__VA_ARGS__)
