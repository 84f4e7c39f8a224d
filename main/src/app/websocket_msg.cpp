#include "websocket_msg.h"

#include <cjson/cJSON.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>

#include "board_clock.h"
#include "log_ctrl.h"
#include "mthread.h"
#include "sdk_cmd.h"
#include "shm_stream.h"
#include "rtsp_server_handle.h"
#include "websocket_push.h"
#include "zq_solution_common.h"
#include "zq_venc.h"

namespace {

// The record crosses the bus as an untyped pointer, so a change of its size has to stop the build;
// the receiver could not notice it.
static_assert(sizeof(zq_venc_chn_info_param_t) == 60, "command 22 carries 60 bytes");

// Sent when start_app fails, whether at camera init or at camera start. The text asks the user to
// check that the sensor is connected properly.
constexpr char kAppStatus[] = "{\"kind\":1,\"app_status\": \"请检查sensor是否连接正常\"}";
// Slept once after camera init and once after camera start, so a successful start_app holds the
// request lock for at least one second.
constexpr useconds_t kSettleUs = 500 * 1000;

// The camera handle, the configuration record and the RTSP session table are
// not locked; requests of different pages (and the start-up's own start) take
// turns here so that two of them never change those at once.
std::mutex s_request_lock;

// What a handler needs, borrowed for the length of the call. The tree under root belongs to
// handle_user_msg, so a handler must neither free it nor keep pointers into it.
struct Request {
    ws_list_t *list;
    ws_client_t *client;
    cJSON *root;
    int32_t kind;
};

void say(const char *text) {
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// Unlike say, this adds no line end; the format has to bring its own. The attribute lets the
// compiler check the arguments against the format.
__attribute__((format(printf, 1, 2))) void say_f(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

// Formats into the caller's buffer, which must hold WS_MSG_REPLY_MAX bytes, and sends it to the
// requesting page. A text that would be cut is dropped instead, since the page could not parse
// half a JSON object.
__attribute__((format(printf, 3, 4))) int32_t reply_f(const Request &request, char *buffer, const char *format,
                                                       ...) {
    memset(buffer, 0, WS_MSG_REPLY_MAX);
    va_list args;
    va_start(args, format);
    int len = vsnprintf(buffer, WS_MSG_REPLY_MAX, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs without its terminator, so a result equal
    // to the buffer size already means a cut.
    if (len < 0 || len >= WS_MSG_REPLY_MAX) {
        ZQ_LOGE("reply of kind %d does not fit %d bytes", request.kind, WS_MSG_REPLY_MAX);
        return -1;
    }
    return ws_send_respose(request.list, request.client, buffer);
}

// Numbers are read as integers, cut toward zero (a page may send the time as
// fractional seconds); a number beyond 32 bits would be saturated into a
// wrong value, so it is refused.
bool json_int(const cJSON *item, int32_t *value) {
    // NaN has to go first: its comparisons are false, so it would slip through the range test
    // below into an undefined cast.
    if (!cJSON_IsNumber(item) || !isfinite(item->valuedouble)) return false;
    double whole = trunc(item->valuedouble);
    // Examples: 1700000000.75 gives 1700000000, -0.5 gives 0, and 3000000000 is refused because it
    // exceeds 2147483647.
    if (whole < INT32_MIN || whole > INT32_MAX) return false;
    *value = static_cast<int32_t>(whole);
    return true;
}

// The page's members; a member that is missing or of another JSON type is
// reported and the message ignored, never used as if present.
bool member_int(const Request &request, const char *name, int32_t *value) {
    if (!json_int(cJSON_GetObjectItemCaseSensitive(request.root, name), value)) {
        say_f("WS message kind %d ignored: \"%s\" is not a 32-bit number\n", request.kind, name);
        return false;
    }
    return true;
}

// The array is taken by reference so that sizeof yields 2048 and not the size of a pointer. On
// failure the buffer is left all zero.
bool member_text(const Request &request, const char *name, char (&buffer)[WS_MSG_TEXT_MAX]) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(request.root, name);
    memset(buffer, 0, sizeof buffer);
    // cJSON_IsString is false for a null item, so a missing member and one of the wrong type take
    // the same path.
    if (!cJSON_IsString(item) || item->valuestring == nullptr) {
        say_f("WS message kind %d ignored: \"%s\" is not a string\n", request.kind, name);
        return false;
    }
    size_t len = strlen(item->valuestring);
    if (len >= sizeof buffer) {
        say_f("WS message kind %d ignored: \"%s\" has %zu bytes, at most %zu fit\n", request.kind, name, len,
              sizeof buffer - 1);
        return false;
    }
    // The terminator comes from the memset above; the length test guarantees that at least one
    // zero byte stays behind the text.
    memcpy(buffer, item->valuestring, len);
    return true;
}

// Truncation as the page expects, without undefined behaviour for odd values.
int32_t frame_rate_int(float rate) {
    // Written as a negated test so that NaN yields 0 as well. Example: 29.97 gives 29.
    if (!(rate >= 0.0f)) return 0;
    if (rate > 1000.0f) return 1000;
    return static_cast<int32_t>(rate);
}

// The push's one reader of a channel ("ws_id_...") and the channel's ring.
void ring_names(int32_t type, int32_t chn, char *id, char *name) {
    zq_stream_ring_name("ws_id", type, static_cast<uint32_t>(chn), id, SHM_STREAM_ID_LEN);
    zq_stream_ring_name("name", type, static_cast<uint32_t>(chn), name, SHM_STREAM_NAME_LEN);
}

// The ring that the camera writes for encoder channel `chn` now.
int32_t ring_of(int32_t chn, char *id, char *name, uint32_t *infos, uint32_t *size) {
    zq_venc_chn_info_param_t info = {};
    info.channle = static_cast<uint32_t>(chn);
    if (sdk_cmd_impl(SDK_CMD_CAMERA_VENC_CHN_PARAM_GET, &info) < 0) return -1;
    ring_names(static_cast<int32_t>(info.type), chn, id, name);
    *infos = static_cast<uint32_t>(frame_rate_int(info.frame_rate));
    *size = info.stream_buf_size;
    return 0;
}

// The pages that watch keep watching across the restart, from the new rings.
class PushPause {
public:
    PushPause() { ws_push_suspend(); }
    ~PushPause() { ws_push_resume(ring_of); }
    PushPause(const PushPause &) = delete;
    PushPause &operator=(const PushPause &) = delete;
};

int32_t start_app(const char *param) {
    if (param == nullptr) return -1;
    PushPause pause;
    say("===================== DEL SMS =======================");
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_DEL_ALL_SMS, nullptr);
    say("===================== STOP CAMERA =======================");
    sdk_cmd_impl(SDK_CMD_CAMERA_STOP, nullptr);
    say("===================== UNINIT CAMERA =======================");
    sdk_cmd_impl(SDK_CMD_CAMERA_UNINIT, nullptr);
    say("===================== Start new APP =======================");
    sdk_cmd_impl(SDK_CMD_CAMERA_SET_SOLUTION_CONFIG, const_cast<char *>(param));

    int32_t result = sdk_cmd_impl(SDK_CMD_CAMERA_INIT, nullptr);
    if (result < 0) {
        say_f("SDK_Cmd_Impl: SDK_CMD_CAMERA_INIT Error, ERRCODE: %d\n", result);
        return result;
    }
    usleep(kSettleUs);
    result = sdk_cmd_impl(SDK_CMD_CAMERA_START, nullptr);
    if (result < 0) {
        say_f("SDK_Cmd_Impl: SDK_CMD_CAMERA_START Error, ERRCODE: %d\n", result);
        return result;
    }
    usleep(kSettleUs);
    uint32_t status = 0;
    sdk_cmd_impl(SDK_CMD_CAMERA_VENC_CHNS_STATUS_GET, &status);
    say_f("venc_chns_status: %u\n", status);

    for (int32_t chn = 0; chn < 32; ++chn) {
        if ((status & (1u << chn)) == 0) continue;
        zq_venc_chn_info_param_t info = {};
        info.channle = static_cast<uint32_t>(chn);
        result = sdk_cmd_impl(SDK_CMD_CAMERA_VENC_CHN_PARAM_GET, &info);
        if (result < 0) {
            say_f("SDK_Cmd_Impl: SDK_CMD_CAMERA_VENC_CHN_PARAM_GET Error, ERRCODE: %d\n", result);
            continue;
        }
        say_f("venc chn %d id %s, type: %d, frameRate: %f\n", chn, info.status == 1 ? "enable" : "disable",
              static_cast<int32_t>(info.type), static_cast<double>(info.frame_rate));
        rtspserver_param_t stream;
        memset(&stream, 0, sizeof stream);
        snprintf(stream.stream_name, sizeof stream.stream_name, "stream_chn%d.h264", chn);
        stream.port = 0;
        stream.audio_enable = 0;
        stream.video_enable = 1;
        stream.video_type = 0;
        stream.frame_rate = frame_rate_int(info.frame_rate);
        const int32_t type = static_cast<int32_t>(info.type);
        zq_stream_ring_name("rtsp_id", type, static_cast<uint32_t>(chn), stream.shm_id, sizeof stream.shm_id);
        zq_stream_ring_name("name", type, static_cast<uint32_t>(chn), stream.shm_name, sizeof stream.shm_name);
        stream.stream_buf_size = static_cast<int32_t>(info.stream_buf_size);
        result = sdk_cmd_impl(SDK_CMD_RTSP_SERVER_ADD_SMS, &stream);
        if (result < 0) say_f("SDK_Cmd_Impl: SDK_CMD_RTSP_SERVER_START Error, ERRCODE: %d\n", result);
    }
    return 0;
}

int32_t do_start_app(const Request &request) {
    char param[WS_MSG_TEXT_MAX];
    if (!member_text(request, "param", param)) return -1;
    say_f("cmd_context: %s\n", param);
    if (start_app(param) < 0) {
        ws_send_respose(request.list, request.client, kAppStatus);
        return -1;
    }
    // A page that went away meanwhile changes nothing: the camera runs.
    ws_send_respose(request.list, request.client, "{\"kind\":1,\"Status\":\"200\"}");
    return 0;
}

int32_t do_snap(const Request &request) {
    char type[WS_MSG_TEXT_MAX];
    if (!member_text(request, "snap_type", type)) return -1;
    say_f("WS_CMD_SNAP type: %s\n", type);
    static const struct {
        const char *name;
        uint32_t command;
    } kSnaps[] = {
        {"raw", SDK_CMD_CAMERA_SNAP_RAW},
        {"yuv", SDK_CMD_CAMERA_SNAP_YUV},
        {"jpeg", SDK_CMD_CAMERA_SNAP_JPEG},
    };
    // Only as many characters as the page sent are compared: "j" selects jpeg, while "jpegs"
    // matches no row because its fifth character meets the name's terminator.
    size_t len = strlen(type);
    for (const auto &snap : kSnaps) {
        // The page may abbreviate: the first name that begins with the text wins.
        if (strncmp(snap.name, type, len) != 0) continue;
        uint32_t zero = 0;
        int32_t result = sdk_cmd_impl(snap.command, &zero);
        if (result < 0) {
            say_f("SDK_Cmd_Impl Error, ERRCODE: %d\n", result);
            return -1;
        }
        return 0;
    }
    say("WS cmder undefined!");
    return 0;
}

int32_t do_start_stream(const Request &request) {
    ws_client_t *client = request.client;
    int32_t chn = 0;
    if (!member_int(request, "stream_chn", &chn)) return -1;
    if (chn < 0 || chn >= 32) {
        // The channel number indexes the solutions' encoder tables.
        say_f("WS message kind 3 ignored: stream_chn %d is no encoder channel (0..31)\n", chn);
        return -1;
    }
    // One push per page: a second request while one runs is ignored.
    if (ws_push_active(client)) {
        say_f("ws venc chn%d stream already pushed to this page\n", chn);
        return 0;
    }
    say_f("start ws venc chn%d stream\n", chn);
    zq_venc_chn_info_param_t info = {};
    info.channle = static_cast<uint32_t>(chn);
    int32_t result = sdk_cmd_impl(SDK_CMD_CAMERA_VENC_CHN_PARAM_GET, &info);
    if (result < 0) {
        say_f("SDK_Cmd_Impl: SDK_CMD_CAMERA_VENC_CHN_PARAM_GET Error, ERRCODE: %d\n", result);
        say("start websocket push stream failed");
        return -1;
    }
    say_f("[%s][%d] venc chn %d id %s, type: %d, frameRate: %f\n", "_do_start_stream", 152, chn,
          info.status == 1 ? "enable" : "disable", static_cast<int32_t>(info.type),
          static_cast<double>(info.frame_rate));
    char id[SHM_STREAM_ID_LEN];
    char name[SHM_STREAM_NAME_LEN];
    ring_names(static_cast<int32_t>(info.type), chn, id, name);
    result = ws_push_start(client, chn, id, name, static_cast<uint32_t>(frame_rate_int(info.frame_rate)),
                           info.stream_buf_size);
    if (result == WS_PUSH_STARTED || result == WS_PUSH_ALREADY) return 0;
    // The page is told, so that it can say why it shows no picture.
    const char *why = result == WS_PUSH_TOO_MANY_VIEWERS ? WS_PUSH_TOO_MANY : WS_PUSH_UNAVAILABLE;
    say_f("start websocket push stream failed: %s (%d watching, at most %d)\n", why, ws_push_viewers(),
          ws_push_viewer_limit());
    char reply[WS_MSG_REPLY_MAX];
    reply_f(request, reply, "{\"kind\":3,\"stream_chn\":%d,\"live_status\":\"%s\"}", chn, why);
    return -1;
}

int32_t do_stop_stream(const Request &request) {
    int32_t chn = 0;
    if (!member_int(request, "stream_chn", &chn)) return -1;
    say_f("stop ws venc chn%d stream\n", chn);
    ws_push_stop(request.client);
    return 0;
}

int32_t do_set_time(const Request &request) {
    int32_t seconds = 0;
    if (!member_int(request, "time", &seconds)) return -1;
    say_f("sync pc time to : %d\n", seconds);
    struct timespec ts = {};
    ts.tv_sec = static_cast<time_t>(static_cast<int64_t>(seconds));
    ts.tv_nsec = 0;
    zq_board_clock_settime(&ts);
    return 0;
}

// Answers with up to four separate messages of kind 6, each with one member. The chip type comes
// last, so when that query fails the other three have already been handled.
int32_t do_info(const Request &request) {
    char reply[WS_MSG_REPLY_MAX];
    uint32_t sensors = 0;
    sdk_cmd_impl(SDK_CMD_CAMERA_GET_SENSOR_LIST, &sensors);
    say_f("sensor_list: %u\n", sensors);
    reply_f(request, reply, "{\"kind\":6,\"sensor_list\": %u}", sensors);

    char config[WS_MSG_TEXT_MAX];
    memset(config, 0, sizeof config);
    sdk_cmd_impl(SDK_CMD_CAMERA_GET_SOLUTION_CONFIG, config);
    // Whatever the command wrote, the last byte ends the text, so the %s below stops inside the
    // buffer.
    config[sizeof config - 1] = '\0';
    // The text goes in without quotes, as a JSON value of its own. At most 2047 bytes plus 31 of
    // wrapper make 2078, which fits the 2112 of the reply buffer.
    reply_f(request, reply, "{\"kind\":6,\"solution_configs\": %s}", config);

    reply_f(request, reply, "{\"kind\":6,\"app_version\": \"pelmora camera build time:%s %s\"}", __DATE__, __TIME__);

    char chip[16];
    memset(chip, 0, sizeof chip);
    int32_t result = sdk_cmd_impl(SDK_CMD_CAMERA_GET_CHIP_TYPE, chip);
    if (result < 0) {
        say_f("SDK_Cmd_Impl: SDK_CMD_CAMERA_GET_CHIP_TYPE Error, ERRCODE: %d\n", result);
        return -1;
    }
    chip[sizeof chip - 1] = '\0';
    reply_f(request, reply, "{\"kind\":6,\"chip_type\": \"%s\"}", chip);
    return 0;
}

int32_t do_set_bitrate(const Request &request) {
    int32_t bitrate = 0;
    if (!member_int(request, "bitrate", &bitrate)) return -1;
    ZQ_LOGI("bitrate = %d", bitrate);
    uint32_t value = static_cast<uint32_t>(bitrate);
    sdk_cmd_impl(SDK_CMD_CAMERA_SET_BITRATE, &value);
    return 0;
}

int32_t do_save_config(const Request &request) {
    char param[WS_MSG_TEXT_MAX];
    if (!member_text(request, "param", param)) return -1;
    sdk_cmd_impl(SDK_CMD_CAMERA_SAVE_SOLUTION_CONFIG, param);
    return 0;
}

// Returns the text the command leaves in config in the same form as do_info, so the page can take
// both alike.
int32_t do_restore_config(const Request &request) {
    char config[WS_MSG_TEXT_MAX];
    memset(config, 0, sizeof config);
    sdk_cmd_impl(SDK_CMD_CAMERA_RECOVERY_SOLUTION_CONFIG, config);
    config[sizeof config - 1] = '\0';
    char reply[WS_MSG_REPLY_MAX];
    reply_f(request, reply, "{\"kind\":6,\"solution_configs\": %s}", config);
    return 0;
}

// Makes kind 0 a known request, so that it is accepted silently and not reported as undefined.
int32_t do_nothing(const Request &) { return 0; }

struct kind_entry {
    int32_t kind;
    int32_t (*handler)(const Request &request);
};

// Found by the kind field and not by position, so a new request needs only a row here and its
// handler.
const kind_entry kKinds[] = {
    {0, do_nothing},
    {1, do_start_app},
    {2, do_snap},
    {3, do_start_stream},
    {4, do_stop_stream},
    {5, do_set_time},
    {6, do_info},
    {7, do_set_bitrate},
    {8, do_save_config},
    {9, do_restore_config},
};

// The tree was not made with new, so unique_ptr needs this to release it on each way out of
// handle_user_msg.
struct JsonDelete {
    void operator()(cJSON *json) const { cJSON_Delete(json); }
};

}  // namespace

extern "C" {

int32_t handle_user_msg(ws_list_t *list, ws_client_t *client, const char *text) {
    if (client == nullptr || text == nullptr) return -1;
    std::unique_ptr<cJSON, JsonDelete> root(cJSON_Parse(text));
    if (root == nullptr) {
        say("WS message is not JSON, ignored");
        return -1;
    }
    Request request = {list, client, root.get(), -1};
    if (!cJSON_IsObject(root.get()) ||
        !json_int(cJSON_GetObjectItemCaseSensitive(root.get(), "kind"), &request.kind)) {
        say("WS message without a numeric \"kind\", ignored");
        return -1;
    }
    // Parsing is done before the lock, so malformed text never waits for another page. From here
    // requests run one at a time, and a camera start holds up those behind it.
    std::lock_guard<std::mutex> turn(s_request_lock);
    for (const kind_entry &entry : kKinds) {
        if (entry.kind == request.kind) return entry.handler(request);
    }
    say("WS cmder undefined!");
    return 0;
}

// Must not be called from a handler: the mutex is not recursive and the handler's thread already
// holds it.
int32_t websocket_msg_start_app(const char *param) {
    std::lock_guard<std::mutex> turn(s_request_lock);
    return start_app(param);
}

int32_t websocket_msg_run_alone(int32_t (*fn)(void *user), void *user) {
    std::lock_guard<std::mutex> turn(s_request_lock);
    return fn(user);
}

int32_t ws_send_respose(ws_list_t *list, ws_client_t *client, const char *text) {
    if (client == nullptr || text == nullptr) return -1;
    size_t len = strlen(text);
    ws_message_t *message = message_copy(text, len);
    if (message == nullptr) {
        ZQ_LOGE("no memory for a reply of %zu bytes", len);
        return -1;
    }
    int32_t result = encodeMessage(message);
    // Nothing is sent when encoding fails; both ways go through the release below.
    if (result == 0) result = list_multicast_one(list, client, message);
    message_free(message);
    free(message);
    return result;
}

}  // extern "C"
