/*
 * Turns the configured solution id into a table of functions and sends init, start, stop, set and
 * get through it. One global handle holds a copy of that table: init creates it, the forwarding
 * calls return -1 while it is missing or the table lacks the function, and a successful uninit
 * frees it. The configuration calls work on the shared configuration instead and need no handle.
 * Nothing here takes a lock, so callers must not let uninit overlap with another call that uses
 * the handle.
 */
#include "camera_handle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log_ctrl.h"
#include "zq_box.h"
#include "zq_cfg.h"
#include "zq_ipc.h"
#include "zq_usb_cam.h"

camera_handle_t *g_camera_handle = nullptr;
hard_capability_t g_hard_capability;

namespace {

struct solution_row_t {
    uint32_t solution_id;
    solution_impl_t impl;
};

constexpr uint32_t kSolutionEnd = UINT32_MAX;

// One row per solution; the row with kSolutionEnd ends the table.
const solution_row_t s_solution_table[] = {
    {0, {zq_ipc_init_param, zq_ipc_init, zq_ipc_uninit, zq_ipc_start, zq_ipc_stop, zq_ipc_param_set, zq_ipc_param_get}},
    {1, {zq_usb_cam_init_param, zq_usb_cam_init, zq_usb_cam_uninit, zq_usb_cam_start, zq_usb_cam_stop,
         zq_usb_cam_param_set, zq_usb_cam_param_get}},
    {2, {zq_box_init_param, zq_box_init, zq_box_uninit, zq_box_start, zq_box_stop, zq_box_param_set, zq_box_param_get}},
    {kSolutionEnd, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
};

// Counts as empty while its id is kSolutionEnd.
solution_row_t s_test_row = {kSolutionEnd, {}};

const solution_impl_t *find_solution(uint32_t solution_id)
{
    for (const solution_row_t *row = s_solution_table; row->solution_id != kSolutionEnd; row++) {
        if (row->solution_id == solution_id) {
            return &row->impl;
        }
    }
    // The built-in rows are searched first, so a test row with id 0, 1 or 2 is never reached. The
    // first condition keeps an empty test row from matching a configured id of -1, which becomes
    // UINT32_MAX and equals the end mark.
    if (s_test_row.solution_id != kSolutionEnd && s_test_row.solution_id == solution_id) {
        return &s_test_row.impl;
    }
    return nullptr;
}

// Out of memory here leaves nothing sensible to run; stop loudly, naming what failed.
void require_allocation(const void *pointer, const char *what)
{
    if (!pointer) {
        fprintf(stderr, "camera_handle: assertion failed: %s\n", what);
        abort();
    }
}

// Frees the table copy before the handle that points to it. Clearing the global makes a second
// call harmless and lets a later init start afresh.
void release_handle()
{
    if (g_camera_handle) {
        free(g_camera_handle->impl);
        free(g_camera_handle);
        g_camera_handle = nullptr;
    }
}

// Probes the hardware, makes sure the configuration is loaded, then binds and starts up the
// solution. Every failure return releases the handle, so the next camera_handle_init tries again
// from the beginning.
int32_t _camera_handle_init()
{
    memset(&g_hard_capability, 0, sizeof(g_hard_capability));
    zq_get_hard_capability(&g_hard_capability);

    // Skipped when main has already loaded the configuration; loading again would discard changes
    // merged in since.
    if (g_zq_cfg_is_load == 0) {
        zq_cfg_load();
        g_zq_cfg_is_load = 1;
    }

    camera_handle_t *handle = (camera_handle_t *)calloc(1, sizeof(camera_handle_t));
    require_allocation(handle, "handle");
    // Published before the solution's own init functions run, so they can already reach the
    // handle.
    g_camera_handle = handle;
    handle->solution_id = (uint32_t)g_zq_config.solution_id;

    const solution_impl_t *impl = find_solution(handle->solution_id);
    if (!impl) {
        printf("Solution(%d) not implemented, Please look forward to it!\n", (int)handle->solution_id);
        printf("_camera_handle_init failed!\n");
        release_handle();
        return -1;
    }
    handle->impl = (solution_impl_t *)malloc(sizeof(solution_impl_t));
    require_allocation(handle->impl, "handle->impl");
    *handle->impl = *impl;

    ZQ_LOGI("Start Solution: %d", (int)handle->solution_id);

    // A missing function counts as success. When either step fails only the handle is freed; the
    // solution's uninit is not called.
    if (handle->impl->init_param && handle->impl->init_param() != 0) {
        printf("handle->impl->init_param failed!\n");
        release_handle();
        return -1;
    }
    if (handle->impl->init && handle->impl->init() != 0) {
        printf("handle->impl->init failed!\n");
        release_handle();
        return -1;
    }
    return 0;
}

int32_t copy_config_text(char *buffer)
{
    if (!buffer) {
        return -1;
    }
    char *text = zq_cfg_obj2string();
    if (!text) {
        ZQ_LOGE("configuration cannot be converted to text");
        snprintf(buffer, CAMERA_HANDLE_CONFIG_TEXT_MAX, "{}");
        return -1;
    }
    const size_t length = strlen(text);
    int32_t ret = 0;
    // The closing zero needs a byte too: a text of 2047 bytes fits, one of 2048 does not.
    if (length >= CAMERA_HANDLE_CONFIG_TEXT_MAX) {
        // A cut text would be broken JSON to the page; send an empty object instead.
        ZQ_LOGE("configuration text of %zu bytes does not fit in %d", length, CAMERA_HANDLE_CONFIG_TEXT_MAX);
        snprintf(buffer, CAMERA_HANDLE_CONFIG_TEXT_MAX, "{}");
        ret = -1;
    } else {
        memcpy(buffer, text, length + 1);
    }
    free(text);
    return ret;
}

} // namespace

extern "C" int32_t camera_handle_init(void)
{
    // A repeated init does nothing and reports success. A changed solution id therefore takes
    // effect only after an uninit, since the id is read when the handle is made.
    if (g_camera_handle) {
        return 0;
    }
    return _camera_handle_init();
}

extern "C" int32_t camera_handle_uninit(void)
{
    if (!g_camera_handle || !g_camera_handle->impl || !g_camera_handle->impl->uninit) {
        return -1;
    }
    // When the solution refuses, the handle is kept, so uninit can be tried again.
    if (g_camera_handle->impl->uninit() != 0) {
        printf("handle->impl->uninit failed!\n");
        return -1;
    }
    release_handle();
    return 0;
}

extern "C" int32_t camera_handle_start(void)
{
    if (!g_camera_handle || !g_camera_handle->impl || !g_camera_handle->impl->start) {
        return -1;
    }
    return g_camera_handle->impl->start();
}

extern "C" int32_t camera_handle_stop(void)
{
    if (!g_camera_handle || !g_camera_handle->impl || !g_camera_handle->impl->stop) {
        return -1;
    }
    return g_camera_handle->impl->stop();
}

extern "C" int32_t camera_handle_param_set(camera_param_id id, const void *buffer, uint32_t length)
{
    if (!g_camera_handle || !g_camera_handle->impl || !g_camera_handle->impl->param_set) {
        return -1;
    }
    return g_camera_handle->impl->param_set(id, buffer, length);
}

extern "C" int32_t camera_handle_param_get(camera_param_id id, void *buffer, uint32_t *length)
{
    if (!g_camera_handle || !g_camera_handle->impl || !g_camera_handle->impl->param_get) {
        return -1;
    }
    // The length goes both ways: the caller sets it to the buffer's capacity, and the solution may
    // change it.
    return g_camera_handle->impl->param_get(id, buffer, length);
}

extern "C" uint32_t camera_handle_get_sensor_list(void)
{
    return g_hard_capability.sensor_list;
}

extern "C" int32_t camera_handle_get_solution_config(char *buffer)
{
    return copy_config_text(buffer);
}

extern "C" int32_t camera_handle_set_solution_config(const char *text)
{
    // Changes the configuration in memory without calling zq_cfg_save; the running solution is not
    // told.
    zq_cfg_string2obj(text);
    return 0;
}

extern "C" int32_t camera_handle_save_solution_config(const char *text)
{
    zq_cfg_string2obj(text);
    return zq_cfg_save();
}

extern "C" int32_t camera_handle_recovery_solution_config(char *buffer)
{
    // The defaults replace the configuration in memory even if copying the text out then fails.
    // Keeping them on disk takes a separate save.
    zq_cfg_load_default_config();
    return copy_config_text(buffer);
}

extern "C" int32_t camera_handle_test_solution_set(uint32_t solution_id, const solution_impl_t *impl)
{
    if (!impl) {
        s_test_row = {kSolutionEnd, {}};
        return 0;
    }
    // This id marks an empty row, so a solution stored under it could never be found.
    if (solution_id == kSolutionEnd) {
        return -1;
    }
    s_test_row = {solution_id, *impl};
    return 0;
}
