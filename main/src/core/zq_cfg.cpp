/*
 * Keeps the shared record g_zq_config in step with its JSON file through key tables that serve
 * both parsing and writing. Loading tests the file's presence, size and content before the parser
 * sees it and falls back to defaults when a step fails, so zq_cfg_load returns 0 either way.
 * Saving converts the record to text and swaps it in through a temporary file. Nothing here locks
 * the record, so callers have to keep other threads off it while it is loaded, merged or saved.
 */
#include "zq_cfg.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cjson_struct.h"
#include "log_ctrl.h"

zq_config_t g_zq_config;
int32_t g_zq_cfg_is_load = 0;

namespace {

// Used by both the IPC and the USB camera tables below, so a field added here appears in both
// sections of the file.
const cjson_key_info_t cfg_pileline_key[] = {
    CJSON_KEY_SCALAR(pipeline_cfg_t, sensor_name, KEY_TYPE_STRING),
    CJSON_KEY_SCALAR(pipeline_cfg_t, venc_bitrate, KEY_TYPE_INT32),
    CJSON_KEY_SCALAR(pipeline_cfg_t, alog_id, KEY_TYPE_INT32),
    CJSON_KEY_END(pipeline_cfg_t),
};

const cjson_key_info_t cfg_ipc_key[] = {
    CJSON_KEY_SCALAR(ipc_solution_cfg_t, pipeline_num, KEY_TYPE_INT32),
    CJSON_KEY_ARRAY(ipc_solution_cfg_t, pipelines, KEY_TYPE_OBJECT, cfg_pileline_key),
    CJSON_KEY_END(ipc_solution_cfg_t),
};

const cjson_key_info_t cfg_usb_cam_key[] = {
    CJSON_KEY_OBJECT(usb_cam_solution_cfg_t, pipeline, cfg_pileline_key),
    CJSON_KEY_END(usb_cam_solution_cfg_t),
};

const cjson_key_info_t cfg_box_key[] = {
    CJSON_KEY_SCALAR(box_solution_cfg_t, box_chns, KEY_TYPE_INT32),
    CJSON_KEY_SCALAR(box_solution_cfg_t, venc_bitrate, KEY_TYPE_INT32),
    CJSON_KEY_SCALAR(box_solution_cfg_t, alog_id, KEY_TYPE_INT32),
    CJSON_KEY_END(box_solution_cfg_t),
};

// The root table for loading, saving and the string conversions: a field of zq_config_t without a
// row here is neither read from the file nor written to it.
const cjson_key_info_t zq_cfg_key[] = {
    CJSON_KEY_SCALAR(zq_config_t, solution_id, KEY_TYPE_INT32),
    CJSON_KEY_SCALAR(zq_config_t, solution_id_comment, KEY_TYPE_STRING),
    CJSON_KEY_SCALAR(zq_config_t, alog_id_comment, KEY_TYPE_STRING),
    CJSON_KEY_SCALAR(zq_config_t, disp_dev, KEY_TYPE_INT32),
    CJSON_KEY_OBJECT(zq_config_t, ipc_solution, cfg_ipc_key),
    CJSON_KEY_OBJECT(zq_config_t, usb_cam_solution, cfg_usb_cam_key),
    CJSON_KEY_OBJECT(zq_config_t, box_solution, cfg_box_key),
    CJSON_KEY_END(zq_config_t),
};

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using TextPtr = std::unique_ptr<char, FreeDeleter>;

// A negative fd means there is nothing to close, which lets replace_file disarm the guard after
// closing the descriptor itself.
struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

void set_pipeline(pipeline_cfg_t *pipeline, const char *sensor, int32_t bitrate, int32_t alog_id)
{
    // A name longer than 31 characters is cut, and the result is still terminated.
    snprintf(pipeline->sensor_name, sizeof(pipeline->sensor_name), "%s", sensor);
    pipeline->venc_bitrate = bitrate;
    pipeline->alog_id = alog_id;
}

void set_defaults(zq_config_t *cfg)
{
    // Clearing first gives every byte a known value, including the tails of the text arrays behind
    // their terminators.
    memset(cfg, 0, sizeof(*cfg));
    cfg->solution_id = 2;
    snprintf(cfg->solution_id_comment, sizeof(cfg->solution_id_comment), "%s",
             "0:ipc 1:usb cam 2:video box");
    snprintf(cfg->alog_id_comment, sizeof(cfg->alog_id_comment), "%s",
             "0: off 1: mobilenet_v2, 2: yolov5, 3:tarkel personMultitask, 4:fcos");
    cfg->disp_dev = 0;
    cfg->ipc_solution.pipeline_num = 1;
    set_pipeline(&cfg->ipc_solution.pipelines[0], "F37", 8192, 3);
    // With pipeline_num at 1 the second slot is unused by default and holds an empty name and
    // zeros.
    set_pipeline(&cfg->ipc_solution.pipelines[1], "", 0, 0);
    set_pipeline(&cfg->usb_cam_solution.pipeline, "F37", 8192, 0);
    cfg->box_solution.box_chns = 1;
    cfg->box_solution.venc_bitrate = 8192;
    cfg->box_solution.alog_id = 3;
}

// Only unreadable comes with an errno value in *error; the other results leave it untouched.
enum class ReadResult { ok, unreadable, too_large, not_text };

// The whole file or nothing: a configuration parsed from a cut-off text would
// silently lose the members past the cut.
ReadResult read_whole_file(const char *path, std::string *text, int *error)
{
    FILE *file = fopen(path, "rb");
    if (!file) {
        *error = errno;
        return ReadResult::unreadable;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> guard(file, fclose);
    text->clear();
    char chunk[4096];
    size_t got = 0;
    while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0) {
        text->append(chunk, got);
        // Checking after each chunk keeps the text at most 4096 bytes over the limit, however big
        // the file is. A file of exactly 1048576 bytes still passes.
        if (text->size() > (size_t)ZQ_CFG_FILE_MAX) {
            return ReadResult::too_large;
        }
    }
    // fread returns 0 both at the end of the file and on an error, so the loop's exit alone does
    // not prove that the text is complete.
    if (ferror(file)) {
        *error = errno;
        return ReadResult::unreadable;
    }
    // The parser would stop at a zero byte and take the rest for absent.
    if (memchr(text->data(), '\0', text->size())) {
        return ReadResult::not_text;
    }
    // An empty file also ends here, with empty text, and is left for the parser to judge.
    return ReadResult::ok;
}

bool write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop moves on by what was taken; an
        // interrupted call is simply repeated.
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// Temporary file in the same folder, flushed, then renamed over the old one:
// a crash leaves either the old or the new configuration, never a cut one.
int32_t replace_file(const char *path, const char *text)
{
    // mkstemp replaces the six X characters in place, so tmp_path holds the real name afterwards.
    // The same folder matters because rename cannot cross file systems.
    std::string tmp_path = std::string(path) + ".XXXXXX";
    FdCloser fd{mkstemp(tmp_path.data())};
    if (fd.fd < 0) {
        ZQ_LOGE("cannot create %s: %s", tmp_path.c_str(), strerror(errno));
        return -1;
    }
    struct stat old_st;
    // mkstemp creates the file with owner-only access, so the old file's permission bits are
    // carried over; 0644 applies when there is no old file to ask.
    const mode_t mode = stat(path, &old_st) == 0 ? (old_st.st_mode & 07777) : 0644;
    // The flush has to come before the rename, or the new name could reach the disk ahead of its
    // contents. The chain stops at the first failure, so errno belongs to that step.
    if (!write_all(fd.fd, text, strlen(text)) || fchmod(fd.fd, mode) != 0 || fsync(fd.fd) != 0) {
        ZQ_LOGE("cannot write %s: %s", tmp_path.c_str(), strerror(errno));
        unlink(tmp_path.c_str());
        return -1;
    }
    close(fd.fd);
    // Without this the guard would close the same number again on return, by when it may belong to
    // another open file.
    fd.fd = -1;
    if (rename(tmp_path.c_str(), path) != 0) {
        ZQ_LOGE("cannot replace %s: %s", path, strerror(errno));
        unlink(tmp_path.c_str());
        return -1;
    }
    // Flushing the folder makes the rename itself durable. A failure is ignored because the new
    // file is already in place.
    FdCloser dir{open(ZQ_CFG_DIR, O_RDONLY | O_DIRECTORY)};
    if (dir.fd >= 0) {
        fsync(dir.fd);
    }
    return 0;
}

// An unusable file is moved aside, never overwritten; if it cannot be moved the
// defaults are used in memory only and the file stays as it is.
void recover_from_bad_file(const char *why)
{
    // rename replaces an earlier backup, so only the latest unusable file is kept.
    if (rename(ZQ_CFG_FILE, ZQ_CFG_BACKUP_FILE) != 0) {
        ZQ_LOGE("config file %s %s and cannot be kept as %s (%s): defaults used, file left as it is",
                ZQ_CFG_FILE, why, ZQ_CFG_BACKUP_FILE, strerror(errno));
        // Only memory is reset: saving here would replace the very file that could not be moved
        // away.
        set_defaults(&g_zq_config);
        return;
    }
    ZQ_LOGE("config file %s %s: kept as %s, defaults used", ZQ_CFG_FILE, why, ZQ_CFG_BACKUP_FILE);
    // The file's name is free after the rename, so this save creates a new file and destroys
    // nothing.
    zq_cfg_load_default_config();
}

} // namespace

extern "C" int32_t zq_cfg_load(void)
{
    struct stat st;
    // ENOENT and ENOTDIR both mean that no such file exists and lead to the creation branch below.
    // Other errors, such as a denied permission, must not end in a save.
    if (stat(ZQ_CFG_FILE, &st) != 0 && errno != ENOENT && errno != ENOTDIR) {
        // Something is there that cannot be looked at; writing over it could lose it.
        ZQ_LOGE("config file %s cannot be read (%s): defaults used, file left as it is", ZQ_CFG_FILE,
                strerror(errno));
        set_defaults(&g_zq_config);
        return 0;
    }
    if (stat(ZQ_CFG_FILE, &st) != 0) {
        printf("config file %s not exist\n", ZQ_CFG_FILE);
        // The save's result is dropped: even if the file cannot be created, the record holds the
        // defaults and the program can go on.
        zq_cfg_load_default_config();
        return 0;
    }
    std::string text;
    int error = 0;
    switch (read_whole_file(ZQ_CFG_FILE, &text, &error)) {
    case ReadResult::unreadable:
        ZQ_LOGE("config file %s cannot be read (%s): defaults used, file left as it is", ZQ_CFG_FILE,
                strerror(error));
        set_defaults(&g_zq_config);
        return 0;
    case ReadResult::too_large:
        recover_from_bad_file(("is larger than " + std::to_string(ZQ_CFG_FILE_MAX) + " bytes").c_str());
        return 0;
    case ReadResult::not_text:
        recover_from_bad_file("holds a zero byte");
        return 0;
    case ReadResult::ok:
        break;
    }
    printf("str_json: %s\n", text.c_str());
    // This merges into the record as it stands. Members the file leaves out keep their present
    // value, which is zero from static storage if nothing has filled the record before, not the
    // default.
    if (cjson_string2object_checked(zq_cfg_key, text.c_str(), &g_zq_config) != 0) {
        recover_from_bad_file("is not a JSON object");
    }
    return 0;
}

extern "C" int32_t zq_cfg_save(void)
{
    struct stat st;
    if (stat(ZQ_CFG_DIR, &st) != 0 || !S_ISDIR(st.st_mode)) {
        // mkdir makes one level only, so the parent folder must exist. A plain file of that name
        // makes it fail too, and the save returns -1.
        if (mkdir(ZQ_CFG_DIR, 0775) != 0) {
            printf("mkdir %s error\n", ZQ_CFG_DIR);
            return -1;
        }
    }
    TextPtr text(cjson_object2string(zq_cfg_key, &g_zq_config));
    if (!text) {
        ZQ_LOGE("config record cannot be converted to text");
        return -1;
    }
    return replace_file(ZQ_CFG_FILE, text.get());
}

extern "C" int32_t zq_cfg_load_default_config(void)
{
    // The reset comes before the save, so the defaults are in force in memory even when -1 is
    // returned.
    set_defaults(&g_zq_config);
    return zq_cfg_save();
}

extern "C" char *zq_cfg_obj2string(void)
{
    return cjson_object2string(zq_cfg_key, &g_zq_config);
}

extern "C" int32_t zq_cfg_string2obj(const char *text)
{
    // Changes memory only; the new values reach the file with the next zq_cfg_save.
    return cjson_string2object_checked(zq_cfg_key, text, &g_zq_config);
}
