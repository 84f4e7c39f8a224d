// The inference engine against the simulated DLU runtime: pictures with marker
// objects go in through zq_dlu_input_feed, results come out on the command bus.
#include <dirent.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cJSON.h"
#include "dnn_sim.h"
#include "kr_dnn.h"
#include "kr_sys.h"
#include "sdk_cmd.h"
#include "zq_sim.h"
#include "zq_dlu_predict.h"

namespace {

using namespace std::chrono_literals;

// ---- messages that reach the bus (command 172) ----

struct Capture {
    // Guards messages, which engine threads append to while the test thread reads. result is not
    // covered by it: the tests set it in SetUp or before a direct call of the standard callback,
    // while no engine is running.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> messages;
    int32_t result = 0;  // what the "web module" answers

    // Copies the text into a std::string, so the caller's buffer need not outlive the call.
    void push(const char *text) {
        std::lock_guard<std::mutex> g(m);
        messages.emplace_back(text);
        cv.notify_all();
    }
    // Returns true once n messages in total have arrived since the last clear, including those
    // that came before the call, and false when the limit runs out. The count is cumulative:
    // wait_for(3) after a successful wait_for(2) asks for one more message.
    bool wait_for(size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, limit, [&] { return messages.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return messages.size();
    }
    // Returns a copy, because a push from another thread may reallocate the vector and would
    // invalidate a reference. An index that has not arrived throws std::out_of_range, so tests
    // wait or check count() first.
    std::string at(size_t i) {
        std::lock_guard<std::mutex> g(m);
        return messages.at(i);
    }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        messages.clear();
    }
};

// Global because a bus handler gets the command id and the payload but no user pointer through
// which a test could pass its own object.
Capture g_capture;

// Reads the payload as zero-terminated text. The return value is the handler's answer to the
// sender, which the standard callback is expected to hand back to its own caller.
int32_t on_send_message(uint32_t id, void *payload) {
    if (id == SDK_CMD_WEBSOCKET_SEND_MESSAGE) g_capture.push(static_cast<const char *>(payload));
    return g_capture.result;
}

// Threads of the engine, which all name themselves "thread_..." (sanitizers
// add threads of their own, so the process total does not tell).
int32_t thread_count() {
    int32_t n = 0;
    DIR *d = opendir("/proc/self/task");
    // Returns -1 when the task list cannot be opened. Callers compare the count with an earlier
    // one, so they must not take it for a real number of threads.
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char path[300], name[32] = {};
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        // A thread can end between readdir and fopen. Its comm file is then gone, the open fails
        // and the thread is simply not counted.
        if (FILE *f = fopen(path, "r")) {
            if (fgets(name, sizeof name, f) && strncmp(name, "thread_", 7) == 0) ++n;
            fclose(f);
        }
    }
    closedir(d);
    return n;
}

// Polls done about every 2 ms until it holds or the limit passes. done runs at least once and
// usually many times, on the calling thread; several tests rely on that and feed another frame
// from inside it. The steady clock keeps the limit independent of changes to the system time.
template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// ---- pictures ----

struct Rect {
    // In picture pixels, with x and y the top left corner. The order matters for the brace
    // initialisers: {400, 150, 120, 300, 0} covers columns 400 to 519 and rows 150 to 449 with
    // class 0.
    int32_t x, y, w, h, class_id;
};

// An NV12 picture in the runtime's cached memory, so that it has physical addresses.
class Picture {
public:
    Picture(int32_t width, int32_t height) : width_(width), height_(height) {
        // NV12 has one luma byte per pixel and a U,V byte pair for each 2 x 2 block, so the second
        // plane is half the size of the first. For 1280 x 720 that is 921600 and 460800 bytes.
        EXPECT_EQ(krSysAllocCachedMem(&y_, uint32_t(width * height)), 0);
        EXPECT_EQ(krSysAllocCachedMem(&uv_, uint32_t(width * height / 2)), 0);
        // 128 in both planes is a plain mid grey with neutral chroma, so the markers are the only
        // coloured areas of the picture.
        memset(y_.vir_addr, 128, y_.size);
        memset(uv_.vir_addr, 128, uv_.size);
    }
    // A Picture is a local of the test body, so its blocks are back before TearDown compares the
    // number of live blocks with the one taken in SetUp.
    ~Picture() {
        krSysFreeMem(&y_);
        krSysFreeMem(&uv_);
    }
    // A copy would hold the same two blocks and free them a second time.
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;

    // A marker: chroma U=16 V=240, luma 40 + 2 x class.
    void draw(const Rect &r) {
        // The rectangle is not clipped, so it has to lie inside the picture. Class 2 gives luma 44
        // and class 17 gives 74; the class can be read back from the luma as (luma - 40) / 2.
        auto *y = static_cast<uint8_t *>(y_.vir_addr);
        auto *uv = static_cast<uint8_t *>(uv_.vir_addr);
        for (int32_t row = r.y; row < r.y + r.h; ++row)
            memset(y + row * width_ + r.x, 40 + 2 * r.class_id, size_t(r.w));
        // The chroma plane has half the rows and half the columns, but two bytes per sample, so a
        // row is still width_ bytes long. kPerson gets chroma rows 75 to 224 and samples 200 to
        // 259, which are bytes 400 to 519 of each row. Even coordinates and sizes keep chroma and
        // luma of a marker in step.
        for (int32_t row = r.y / 2; row < (r.y + r.h) / 2; ++row)
            for (int32_t col = r.x / 2; col < (r.x + r.w) / 2; ++col) {
                uv[row * width_ + 2 * col] = 16;
                uv[row * width_ + 2 * col + 1] = 240;
            }
    }
    // by_physical: only the physical addresses, as frames of the media SDK carry them.
    kr_image_addr_t frame(bool by_physical = false) const {
        // Zero initialisation leaves the virtual addresses null when by_physical is set. The frame
        // borrows the planes of this Picture and is valid as long as the Picture lives. The rows
        // have no padding, hence stride equals width.
        kr_image_addr_t f = {};
        f.width = uint16_t(width_);
        f.height = uint16_t(height_);
        f.stride = uint16_t(width_);
        f.phy_addr[0] = y_.phy_addr;
        f.phy_addr[1] = uv_.phy_addr;
        if (!by_physical) {
            f.vir_addr[0] = static_cast<uint8_t *>(y_.vir_addr);
            f.vir_addr[1] = static_cast<uint8_t *>(uv_.vir_addr);
        }
        return f;
    }
    const uint8_t *luma() const { return static_cast<const uint8_t *>(y_.vir_addr); }

private:
    int32_t width_, height_;
    krSysMem_t y_ = {}, uv_ = {};
};

// The default scene: a person (taller than wide) and a car.
const Rect kPerson = {400, 150, 120, 300, 0};
// Reaches from (760, 400) to (1080, 560). Both default markers need a picture of at least 1080 x
// 560, and they do not overlap, so each one can be expected as a separate box.
const Rect kCar = {760, 400, 320, 160, 2};

// ---- engine lifetime ----

struct Engine {
    // Null when creation was refused. The destructor still runs in that case and hands null to the
    // release functions, which accept it.
    zq_dlu_handle_t *h = nullptr;
    explicit Engine(int32_t alg) : h(zq_dlu_sample_init(alg)) {}
    // Stops first, so that the threads have ended before the callback is taken away and the handle
    // is released. Whatever a callback uses, such as a Gate, should be declared before the Engine
    // so that it is destroyed after it.
    ~Engine() {
        zq_dlu_predict_stop(h);
        zq_dlu_predict_callback_unregister(h);
        EXPECT_EQ(zq_dlu_predict_unint(h), 0);
    }
};

class DluPredict : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Model files are found as "../model_zoom/..." like on the board.
        ASSERT_EQ(chdir(PELMORA_BINARY_DIR "/tests"), 0);
    }
    void SetUp() override {
        dnn_sim_reset();
        g_capture.clear();
        g_capture.result = 0;
        sdk_cmd_register(SDK_CMD_WEBSOCKET_SEND_MESSAGE, on_send_message, 1);
        // Starting values rather than zero are recorded, so that something left behind by an
        // earlier test does not make the following ones fail as well. TearDown compares blocks,
        // packed models and threads with them.
        blocks_before_ = dnn_sim_live_blocks();
        packed_before_ = dnn_sim_live_packed();
        threads_before_ = thread_count();
        tasks_before_ = dnn_sim_live_tasks();
    }
    void TearDown() override {
        dnn_sim_reset();
        sdk_cmd_unregister(SDK_CMD_WEBSOCKET_SEND_MESSAGE);
        // Every engine of the test is gone: nothing of the runtime, no thread.
        EXPECT_EQ(dnn_sim_live_blocks(), blocks_before_);
        EXPECT_EQ(dnn_sim_live_packed(), packed_before_);
        // A joined thread can stay listed for a moment after pthread_join.
        EXPECT_TRUE(wait_until([&] { return thread_count() == threads_before_; }));
    }
    int32_t blocks_before_ = 0, packed_before_ = 0, threads_before_ = 0;
    // A task whose release failed stays with the runtime for good.
    int32_t tasks_before_ = 0;
};

struct Box {
    // Top left and bottom right corners. id stays -1 for lists that are read without one.
    double x1, y1, x2, y2;
    int32_t id;
};

// Turns a result array into boxes. An entry whose bbox does not have four numbers is reported as a
// failure and left out, and a missing array gives an empty vector, so callers check the number of
// boxes before they index.
std::vector<Box> boxes_of(const cJSON *array, bool with_id) {
    std::vector<Box> out;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, array) {
        const cJSON *bbox = cJSON_GetObjectItemCaseSensitive(item, "bbox");
        EXPECT_EQ(cJSON_GetArraySize(bbox), 4);
        if (cJSON_GetArraySize(bbox) != 4) continue;
        Box b = {cJSON_GetArrayItem(bbox, 0)->valuedouble, cJSON_GetArrayItem(bbox, 1)->valuedouble,
                 cJSON_GetArrayItem(bbox, 2)->valuedouble, cJSON_GetArrayItem(bbox, 3)->valuedouble, -1};
        if (with_id) b.id = cJSON_GetObjectItemCaseSensitive(item, "id")->valueint;
        out.push_back(b);
    }
    return out;
}

// The marker, in picture coordinates scaled into ori_w x ori_h.
Box expected(const Rect &r, int32_t pic_w, int32_t pic_h, int32_t ori_w, int32_t ori_h) {
    // kCar of a 1280 x 720 picture scaled to 1920 x 1080 has factor 1.5 both ways: (760,
    // 400)-(1080, 560) becomes (1140, 600)-(1620, 840).
    const double sx = double(ori_w) / pic_w, sy = double(ori_h) / pic_h;
    return {r.x * sx, r.y * sy, (r.x + r.w) * sx, (r.y + r.h) * sy, r.class_id};
}

::testing::AssertionResult near_box(const Box &got, const Box &want, double tol_x, double tol_y) {
    // Each of the four sides is compared on its own, so a box of the right size in the wrong place
    // fails as well as one of the wrong size.
    if (fabs(got.x1 - want.x1) > tol_x || fabs(got.x2 - want.x2) > tol_x || fabs(got.y1 - want.y1) > tol_y ||
        fabs(got.y2 - want.y2) > tol_y)
        return ::testing::AssertionFailure() << "box (" << got.x1 << "," << got.y1 << ")-(" << got.x2 << ","
                                             << got.y2 << ") is not near (" << want.x1 << "," << want.y1 << ")-("
                                             << want.x2 << "," << want.y2 << ")";
    return ::testing::AssertionSuccess();
}

// ---- results on the objects ----

struct DetectorCase {
    // Becomes the suffix of the test name, so it may hold only letters, digits and underscores and
    // must be unique in the list.
    const char *name;
    int32_t alg;
    // The JSON member that holds the box array, which differs from one algorithm to the other.
    const char *key;
    // Input size of the model. It is used here only to work out the tolerance; that the engine
    // reads the same size from the model is checked in EngineReadsTheModelInputSize.
    int32_t model_w, model_h;
    bool set_picture_size;  // false: the default 1920 x 1080
    bool by_physical;
    int32_t pipeline;       // -1: standard callback with a null user
};

class Detectors : public DluPredict, public ::testing::WithParamInterface<DetectorCase> {};

TEST_P(Detectors, BoxesLieOnTheMarkersScaledToThePicture) {
    const DetectorCase &c = GetParam();
    constexpr int32_t kW = 1280, kH = 720;
    Picture pic(kW, kH);
    pic.draw(kPerson);
    pic.draw(kCar);
    {
        // The inner block ends the engine before the message is examined, so no engine thread is
        // still adding messages while the test reads them.
        Engine e(c.alg);
        ASSERT_NE(e.h, nullptr);
        int32_t pipeline = c.pipeline;
        zq_dlu_predict_callback_register(e.h, zq_dlu_predict_general_result_handle,
                                         c.pipeline < 0 ? nullptr : &pipeline);
        // Without this call the engine scales its boxes to 1920 x 1080, although the picture fed
        // is 1280 x 720. The expected boxes below follow the configured size and not that of the
        // frame.
        if (c.set_picture_size) zq_dlu_predict_set_ori_hw(e.h, kW, kH);
        ASSERT_EQ(zq_dlu_predict_start(e.h), 0);
        kr_image_addr_t frame = pic.frame(c.by_physical);
        ASSERT_EQ(zq_dlu_input_feed(e.h, &frame), 0);
        ASSERT_TRUE(g_capture.wait_for(1));
    }
    const std::string msg = g_capture.at(0);
    // The start of the message is compared byte for byte, including the single space after the
    // first comma, before the rest is parsed as JSON. A null user must come out as pipeline 0.
    const std::string head = "{\"kind\":3, \"pipeline\":" + std::to_string(c.pipeline < 0 ? 0 : c.pipeline) + ",\"" +
                             c.key + "\": [";
    EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
    cJSON *json = cJSON_Parse(msg.c_str());
    ASSERT_NE(json, nullptr) << msg;
    std::vector<Box> got = boxes_of(cJSON_GetObjectItemCaseSensitive(json, c.key), true);
    cJSON_Delete(json);

    const int32_t ori_w = c.set_picture_size ? kW : 1920, ori_h = c.set_picture_size ? kH : 1080;
    // Scaling blurs the marker edges by a chroma sample or so of the model input.
    const double tol_x = 6.0 * ori_w / c.model_w, tol_y = 6.0 * ori_h / c.model_h;
    // Exactly two, so a marker reported twice fails here, even though the search below would
    // accept it. The search itself makes no assumption about the order of the boxes.
    ASSERT_EQ(got.size(), 2u) << msg;
    for (const Rect &r : {kPerson, kCar}) {
        Box want = expected(r, kW, kH, ori_w, ori_h);
        bool found = false;
        for (const Box &b : got) found = found || (b.id == r.class_id && near_box(b, want, tol_x, tol_y));
        EXPECT_TRUE(found) << "no box of class " << r.class_id << " near the marker in " << msg;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Detectors,
    ::testing::Values(DetectorCase{"yolov5", 2, "yolov5_result", 672, 672, true, false, 1},
                      DetectorCase{"yolov5_default_size", 2, "yolov5_result", 672, 672, false, false, 0},
                      DetectorCase{"yolov5_physical_frame", 2, "yolov5_result", 672, 672, true, true, -1},
                      DetectorCase{"fcos", 4, "fcos_result", 512, 512, true, false, 3},
                      DetectorCase{"fcos_default_size", 4, "fcos_result", 512, 512, false, true, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DluPredict, PersonModelFindsBodyHeadFaceAndKeypointsOnThePerson) {
    constexpr int32_t kW = 1280, kH = 720;
    Picture pic(kW, kH);
    pic.draw(kPerson);
    pic.draw(kCar);  // not a person: no body
    {
        Engine e(ZQ_DLU_ALG_PERSON_MULTITASK);
        ASSERT_NE(e.h, nullptr);
        int32_t pipeline = 2;
        zq_dlu_predict_callback_register(e.h, zq_dlu_predict_general_result_handle, &pipeline);
        zq_dlu_predict_set_ori_hw(e.h, kW, kH);
        zq_dlu_predict_start(e.h);
        kr_image_addr_t frame = pic.frame();
        ASSERT_EQ(zq_dlu_input_feed(e.h, &frame), 0);
        ASSERT_TRUE(g_capture.wait_for(1));
    }
    const std::string msg = g_capture.at(0);
    EXPECT_EQ(msg.rfind("{\"kind\":3, \"pipeline\":2,\"person_result\": {", 0), 0u) << msg;
    cJSON *json = cJSON_Parse(msg.c_str());
    ASSERT_NE(json, nullptr) << msg;
    const cJSON *result = cJSON_GetObjectItemCaseSensitive(json, "person_result");
    // These lists are read without ids, since the name of the list already tells what was found.
    // Unlike the other detectors, person_result is an object of several arrays and not a single
    // array.
    std::vector<Box> body = boxes_of(cJSON_GetObjectItemCaseSensitive(result, "body"), false);
    std::vector<Box> head = boxes_of(cJSON_GetObjectItemCaseSensitive(result, "head"), false);
    std::vector<Box> face = boxes_of(cJSON_GetObjectItemCaseSensitive(result, "face"), false);
    const cJSON *kps = cJSON_GetObjectItemCaseSensitive(result, "kps");
    ASSERT_EQ(body.size(), 1u) << msg;
    ASSERT_EQ(head.size(), 1u) << msg;
    ASSERT_EQ(face.size(), 1u) << msg;
    ASSERT_EQ(cJSON_GetArraySize(kps), 1) << msg;
    const double tol_x = 6.0 * kW / 960, tol_y = 6.0 * kH / 544;
    EXPECT_TRUE(near_box(body[0], expected(kPerson, kW, kH, kW, kH), tol_x, tol_y));
    // True for a point inside the body box widened by the tolerance on every side. It uses the box
    // that was found, not the marker, so head, face and keypoints are checked for agreement with
    // the body of the same result.
    auto inside = [&](double x, double y) {
        return x >= body[0].x1 - tol_x && x <= body[0].x2 + tol_x && y >= body[0].y1 - tol_y &&
               y <= body[0].y2 + tol_y;
    };
    for (const Box &b : {head[0], face[0]}) {
        EXPECT_TRUE(inside(b.x1, b.y1) && inside(b.x2, b.y2)) << msg;
        // Head and face sit in the top part of the body.
        EXPECT_LT(b.y2, body[0].y1 + (body[0].y2 - body[0].y1) / 3) << msg;
    }
    const cJSON *points = cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(kps, 0), "kps");
    // The points are one flat array of x, y and score for 17 keypoints, 51 numbers in all.
    // Keypoint 5, for example, is at indices 15, 16 and 17.
    ASSERT_EQ(cJSON_GetArraySize(points), 17 * 3) << msg;
    // Start values beyond any picture coordinate, so that the first keypoint replaces both.
    // Without the spread check below, 17 points all in one spot inside the body would pass.
    double min_y = 1e9, max_y = -1e9;
    for (int32_t k = 0; k < 17; ++k) {
        const double x = cJSON_GetArrayItem(points, 3 * k)->valuedouble;
        const double y = cJSON_GetArrayItem(points, 3 * k + 1)->valuedouble;
        const double score = cJSON_GetArrayItem(points, 3 * k + 2)->valuedouble;
        EXPECT_TRUE(inside(x, y)) << "keypoint " << k << " at " << x << "," << y;
        EXPECT_GT(score, 0.9);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
    // Head to feet: the keypoints span most of the body.
    EXPECT_GT(max_y - min_y, 0.7 * (body[0].y2 - body[0].y1));
    cJSON_Delete(json);
}

// The scene of the simulated sensors, drawn by the media SDK simulator into its
// own memory and handed over by physical address only, as a VPS frame is.
TEST_F(DluPredict, SensorSceneMarkersAreFoundInMediaSdkFrames) {
    constexpr uint32_t kW = 1920, kH = 1080;
    uint64_t phy = 0;
    void *vir = nullptr;
    // One block for both planes at 1.5 bytes per pixel, 3110400 bytes here. The chroma plane
    // starts at byte 2073600, which is why the second physical address below is derived from the
    // first.
    ASSERT_EQ(KR_SYS_Alloc(&phy, &vir, kW * kH * 3 / 2), 0);
    auto *y = static_cast<uint8_t *>(vir);
    memset(y, 128, kW * kH * 3 / 2);
    zq_sim_marker_t markers[8];
    const int32_t n = zq_sim_scene_markers(0, kW, kH, markers, 8);
    // With no markers the loops below would check nothing and the test would pass without having
    // tested anything.
    ASSERT_GE(n, 1);
    for (int32_t i = 0; i < n; ++i) zq_sim_draw_marker(y, y + kW * kH, kW, kW, kH, &markers[i]);
    kr_image_addr_t frame = {};
    frame.width = frame.stride = kW;
    frame.height = kH;
    frame.phy_addr[0] = phy;
    frame.phy_addr[1] = phy + kW * kH;
    {
        Engine e(ZQ_DLU_ALG_YOLOV5);
        ASSERT_NE(e.h, nullptr);
        zq_dlu_predict_callback_register(e.h, zq_dlu_predict_general_result_handle, nullptr);
        zq_dlu_predict_start(e.h);
        ASSERT_EQ(zq_dlu_input_feed(e.h, &frame), 0);
        ASSERT_TRUE(g_capture.wait_for(1));
    }
    // The block is freed after the engine's scope has closed, so no engine thread can still be
    // reading the frame.
    EXPECT_EQ(KR_SYS_Free(phy, vir), 0);
    cJSON *json = cJSON_Parse(g_capture.at(0).c_str());
    ASSERT_NE(json, nullptr);
    std::vector<Box> got = boxes_of(cJSON_GetObjectItemCaseSensitive(json, "yolov5_result"), true);
    cJSON_Delete(json);
    const double tol_x = 6.0 * kW / 672, tol_y = 6.0 * kH / 672;
    for (int32_t i = 0; i < n; ++i) {
        // Markers partly outside the picture are clamped like the boxes.
        const auto &m = markers[i];
        // The box is cut at 0 on the left and top and at the last pixel, 1919 or 1079, on the
        // right and bottom. A marker at x = -20 with width 100 is expected from 0 to 80.
        Box want = {std::max(0, m.x) * 1.0, std::max(0, m.y) * 1.0, std::min<int32_t>(m.x + m.width, kW - 1) * 1.0,
                    std::min<int32_t>(m.y + m.height, kH - 1) * 1.0, m.class_id};
        if (want.x2 - want.x1 < 8 || want.y2 - want.y1 < 8) continue;  // hardly visible
        bool found = false;
        for (const Box &b : got) found = found || (b.id == m.class_id && near_box(b, want, tol_x, tol_y));
        EXPECT_TRUE(found) << "marker of class " << m.class_id << " at " << m.x << "," << m.y << " " << m.width
                           << "x" << m.height << " not found in " << g_capture.at(0);
    }
}

struct ClassifierCase {
    const char *name;
    std::vector<Rect> markers;
    // The whole result text between the message head and the closing brace. The test compares the
    // complete message, so spacing and the three decimals of the score count.
    const char *text;
};

class Classifier : public DluPredict, public ::testing::WithParamInterface<ClassifierCase> {};

TEST_P(Classifier, ReportsTheClassOfTheLargestObject) {
    const ClassifierCase &c = GetParam();
    Picture pic(640, 360);
    // Markers are drawn in list order. In car_larger_than_person the areas are 60 x 150 = 9000 and
    // 200 x 120 = 24000, so class 17 has to win although it comes second in the list.
    for (const Rect &r : c.markers) pic.draw(r);
    {
        Engine e(ZQ_DLU_ALG_MOBILENETV2);
        ASSERT_NE(e.h, nullptr);
        zq_dlu_predict_callback_register(e.h, zq_dlu_predict_general_result_handle, nullptr);
        zq_dlu_predict_start(e.h);
        kr_image_addr_t frame = pic.frame();
        ASSERT_EQ(zq_dlu_input_feed(e.h, &frame), 0);
        ASSERT_TRUE(g_capture.wait_for(1));
    }
    EXPECT_EQ(g_capture.at(0), std::string("{\"kind\":3, \"pipeline\":0,") + c.text + "}");
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Classifier,
    ::testing::Values(
        ClassifierCase{"car_larger_than_person", {{100, 60, 60, 150, 0}, {300, 100, 200, 120, 17}},
                       "\"mobilenetv2_result\": \"id=17, score=0.900\""},
        ClassifierCase{"person", {{100, 60, 60, 150, 0}}, "\"mobilenetv2_result\": \"id=0, score=0.900\""},
        // Nothing above 0.0: index 0 with score 0.
        ClassifierCase{"empty_scene", {}, "\"mobilenetv2_result\": \"id=0, score=0.000\""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- queues that drop instead of blocking ----

TEST_F(DluPredict, FeedWithTwoFramesQueuedDropsWithoutResizing) {
    Picture pic(640, 360);
    pic.draw({100, 60, 60, 150, 0});
    Engine e(ZQ_DLU_ALG_MOBILENETV2);
    ASSERT_NE(e.h, nullptr);
    zq_dlu_predict_callback_register(e.h, zq_dlu_predict_general_result_handle, nullptr);
    kr_image_addr_t frame = pic.frame();
    // Not started yet: the first two wait in the queue, the rest are dropped at once.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(zq_dlu_input_feed(e.h, &frame), 0);
    EXPECT_EQ(dnn_sim_call_count("krDNNResize"), 2);
    zq_dlu_predict_start(e.h);
    ASSERT_TRUE(g_capture.wait_for(2));
    ASSERT_TRUE(wait_until([] { return dnn_sim_call_count("krDNNInfer") == 2; }));
    // Room again: the next frame is taken.
    EXPECT_EQ(zq_dlu_input_feed(e.h, &frame), 0);
    ASSERT_TRUE(g_capture.wait_for(3));
    EXPECT_EQ(dnn_sim_call_count("krDNNResize"), 3);
}

// A callback that holds the post-processing thread until released.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // Stays true once set, so later callbacks pass without waiting.
    bool open = false;
    int32_t entered = 0;
};

// Opens the gate when the test leaves, so that a failed assertion cannot leave
// the post-processing thread waiting while the engine is stopped.
struct GateOpener {
    // Has to be declared after the Engine: locals are destroyed in reverse order, so the gate
    // opens before the engine's destructor stops the threads.
    Gate &gate;
    void open() {
        // open is changed under the mutex, so a callback cannot miss the change between testing
        // its condition and going to sleep. Calling open() again, as the destructor does after an
        // explicit call, changes nothing.
        std::lock_guard<std::mutex> g(gate.m);
        gate.open = true;
        gate.cv.notify_all();
    }
    ~GateOpener() { open(); }
};

// Holds the calling thread until the gate opens and then records the text as it came, without the
// kind and pipeline wrapper. Tests that use it therefore look for messages that start with the
// result key.
int32_t gated_callback(const char *text, void *user) {
    auto *gate = static_cast<Gate *>(user);
    {
        std::unique_lock<std::mutex> g(gate->m);
        ++gate->entered;
        gate->cv.notify_all();
        // The wait gives up the mutex while it blocks, so the test can read entered and open the
        // gate in the meantime. The block closes before the push, so the gate's lock is not held
        // while the capture's lock is taken.
        gate->cv.wait(g, [&] { return gate->open; });
    }
    g_capture.push(text);
    return 0;
}

TEST_F(DluPredict, SlowPostProcessingDropsResultsButKeepsInferring) {
    Picture pic(640, 360);
    pic.draw({100, 60, 60, 150, 0});
    Gate gate;
    constexpr int32_t kInferences = 9;
    {
        Engine e(ZQ_DLU_ALG_YOLOV5);
        ASSERT_NE(e.h, nullptr);
        GateOpener opener{gate};
        zq_dlu_predict_callback_register(e.h, gated_callback, &gate);
        zq_dlu_predict_start(e.h);
        kr_image_addr_t frame = pic.frame();
        // One job held in the callback, three queued; the inferences after them are dropped.
        ASSERT_TRUE(wait_until([&] {
            zq_dlu_input_feed(e.h, &frame);
            // The gate is still closed here. A runner that waited for room in the post-processing
            // queue would stop well before nine inferences, so reaching nine shows that it drops
            // results and carries on.
            return dnn_sim_call_count("krDNNInfer") >= kInferences;
        }));
        {
            std::unique_lock<std::mutex> g(gate.m);
            ASSERT_TRUE(gate.cv.wait_for(g, 10s, [&] { return gate.entered >= 1; }));
            // One thread does the post-processing, so a second callback cannot begin while the
            // first is held.
            EXPECT_EQ(gate.entered, 1);
        }
        opener.open();
        // The held one and the three queued ones come out, then only fresh inferences.
        ASSERT_TRUE(g_capture.wait_for(4));
    }
    // Read after the engine is gone, so this number and the number of messages are both final. If
    // the runner ended at exactly 9 inferences, at most 5 messages may exist: 5 + (9 - 5) = 9.
    const int32_t inferences = dnn_sim_call_count("krDNNInfer");
    // Of the first kInferences, at most 4 were taken while the gate was closed,
    // and one more that was still running when it opened.
    EXPECT_LE(int32_t(g_capture.count()) + (kInferences - 5), inferences);
    // rfind with position 0 can match only at the very start, so this tests for a prefix. It also
    // requires at least one box, since the text goes on to the first bbox.
    for (size_t i = 0; i < g_capture.count(); ++i)
        EXPECT_EQ(g_capture.at(i).rfind("\"yolov5_result\": [{\"bbox\"", 0), 0u) << g_capture.at(i);
}

// ---- creation and release ----

TEST_F(DluPredict, UnsupportedAlgorithmIdsGiveNoEngine) {
    // 0 and 5 lie directly outside the supported ids 1 to 4. The call count below shows that they
    // are refused before any model file is loaded.
    for (int32_t id : {0, 5, -1, 1000}) EXPECT_EQ(zq_dlu_sample_init(id), nullptr) << id;
    EXPECT_EQ(dnn_sim_call_count("krDNNInitializeFromFiles"), 0);
}

TEST_F(DluPredict, NullEngineIsAcceptedEverywhere) {
    kr_image_addr_t frame = {};
    EXPECT_EQ(zq_dlu_predict_set_ori_hw(nullptr, 1280, 720), 0);
    EXPECT_EQ(zq_dlu_predict_callback_register(nullptr, zq_dlu_predict_general_result_handle, nullptr), 0);
    EXPECT_EQ(zq_dlu_predict_callback_unregister(nullptr), 0);
    EXPECT_EQ(zq_dlu_predict_start(nullptr), 0);
    EXPECT_EQ(zq_dlu_input_feed(nullptr, &frame), 0);
    EXPECT_EQ(zq_dlu_predict_stop(nullptr), 0);
    EXPECT_EQ(zq_dlu_predict_unint(nullptr), 0);
    // A null path is refused even with a valid algorithm id.
    EXPECT_EQ(zq_dlu_predict_init(nullptr, 2), nullptr);
    Engine e(ZQ_DLU_ALG_MOBILENETV2);
    // A null frame is ignored on a live engine too, and reported as 0 like a dropped one.
    EXPECT_EQ(zq_dlu_input_feed(e.h, nullptr), 0);
}

TEST_F(DluPredict, EngineReadsTheModelInputSize) {
    // Width first, despite the name of the setter; the model size from the model, not the file name.
    struct {
        int32_t alg, w, h;
    } cases[] = {{1, 224, 224}, {2, 672, 672}, {3, 960, 544}, {4, 512, 512}};
    for (const auto &c : cases) {
        Engine e(c.alg);
        ASSERT_NE(e.h, nullptr);
        EXPECT_EQ(e.h->model_width, c.w);
        EXPECT_EQ(e.h->model_height, c.h);
        EXPECT_EQ(e.h->ori_width, 1920);
        EXPECT_EQ(e.h->ori_height, 1080);
        zq_dlu_predict_set_ori_hw(e.h, 1280, 720);
        EXPECT_EQ(e.h->ori_width, 1280);
        EXPECT_EQ(e.h->ori_height, 720);
        // Two blocks per input slot and nothing else: the output memory is allocated by the
        // runner, which has not been started here.
        EXPECT_EQ(dnn_sim_live_blocks() - blocks_before_, 2 * ZQ_DLU_INPUT_SLOTS);
    }
}

TEST_F(DluPredict, CreationFailingAtAnyRuntimeCallReleasesWhatItAcquired) {
    const char *const calls[] = {
        "krDNNInitializeFromFiles", "krDNNGetModelNameList", "krDNNGetModelHandle",
        "krDNNGetInputCount", "krDNNGetOutputCount", "krDNNGetInputTensorProperties",
        "krDNNGetOutputTensorProperties", "krSysAllocCachedMem",
    };
    for (int32_t alg : {ZQ_DLU_ALG_YOLOV5, ZQ_DLU_ALG_PERSON_MULTITASK}) {
        // The calls of one good creation.
        dnn_sim_reset();
        // A clean run tells how often creation makes each call. Every one of those calls is then
        // made to fail in turn, so a call added to creation later is covered without a change to
        // this test.
        zq_dlu_predict_unint(zq_dlu_sample_init(alg));
        std::vector<int32_t> counts;
        for (const char *call : calls) counts.push_back(dnn_sim_call_count(call));
        for (size_t i = 0; i < std::size(calls); ++i) {
            // A name that creation does not use would give an empty inner loop and so check
            // nothing.
            ASSERT_GT(counts[i], 0) << calls[i];
            for (int32_t nth = 1; nth <= counts[i]; ++nth) {
                SCOPED_TRACE(std::string(calls[i]) + " #" + std::to_string(nth) + " alg " + std::to_string(alg));
                // Restarts the call counters, so that nth is counted from the beginning of this
                // creation and not from the previous round.
                dnn_sim_reset();
                dnn_sim_fail_call(calls[i], nth, KR_DNN_ERR_INJECTED);
                zq_dlu_handle_t *h = zq_dlu_sample_init(alg);
                const std::string call = calls[i];
                // The first pass of the name list, handle, counts and properties only prints the model.
                const bool diagnostic = call == "krDNNGetInputCount" || call == "krDNNGetOutputCount" ||
                                        call == "krDNNGetOutputTensorProperties" ||
                                        ((call == "krDNNGetModelNameList" || call == "krDNNGetModelHandle" ||
                                          call == "krDNNGetInputTensorProperties") &&
                                         nth < counts[i]);
                // Only the last name list, handle and input property calls are needed for the
                // engine. If a call is made twice, failure of #1 must still give an engine and
                // failure of #2 must give none.
                EXPECT_EQ(h != nullptr, diagnostic);
                // Takes null as well, so the same line serves both outcomes. After it, all blocks
                // and the packed model must be back, whichever call failed.
                EXPECT_EQ(zq_dlu_predict_unint(h), 0);
                EXPECT_EQ(dnn_sim_live_blocks(), blocks_before_);
                EXPECT_EQ(dnn_sim_live_packed(), packed_before_);
            }
        }
    }
}

TEST_F(DluPredict, UnusableModelFilesGiveNoEngine) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/dlu_models_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    struct {
        const char *name;
        // Null means that no file is written at all, which differs from the empty file of the next
        // case. Among the others, odd_input has height 223, aligned_below_valid stores 9 values
        // where 10 are valid, and huge_tensor has 65536 x 65536 elements, a product that wraps to
        // 0 in 32 bits.
        const char *text;
    } cases[] = {
        {"missing", nullptr},
        {"empty", ""},
        {"not_a_model", "hello world\n"},
        {"no_end", "ZQSIMDNN 1\nmodel m\nencoder classifier\n"},
        {"no_outputs", "ZQSIMDNN 1\nmodel m\nencoder classifier\n"
                       "input layout 2 type 2 valid 1,3,224,224 aligned 1,3,224,224 shift -\nend\n"},
        {"odd_input", "ZQSIMDNN 1\nmodel m\nencoder classifier\n"
                      "input layout 2 type 2 valid 1,3,223,224 aligned 1,3,223,224 shift -\n"
                      "output layout 2 type 0 valid 1,10,1,1 aligned 1,10,1,1 shift -\nend\n"},
        {"aligned_below_valid", "ZQSIMDNN 1\nmodel m\nencoder classifier\n"
                                "input layout 2 type 2 valid 1,3,224,224 aligned 1,3,224,224 shift -\n"
                                "output layout 2 type 0 valid 1,10,1,1 aligned 1,9,1,1 shift -\nend\n"},
        {"huge_tensor", "ZQSIMDNN 1\nmodel m\nencoder classifier\n"
                        "input layout 2 type 2 valid 1,3,224,224 aligned 1,3,224,224 shift -\n"
                        "output layout 2 type 0 valid 1,65536,65536,1 aligned 1,65536,65536,1 shift -\nend\n"},
        {"too_many_dims", "ZQSIMDNN 1\nmodel m\nencoder classifier\n"
                          "input layout 2 type 2 valid 1,3,224,224 aligned 1,3,224,224 shift -\n"
                          "output layout 2 type 0 valid 1,1,1,1,1,1,1,1,1 aligned 1,1,1,1,1,1,1,1,1 shift -\nend\n"},
        {"yolo_without_anchors", "ZQSIMDNN 1\nmodel m\nencoder yolov5\nparam strides 8\n"
                                 "input layout 2 type 2 valid 1,3,64,64 aligned 1,3,64,64 shift -\n"
                                 "output layout 0 type 0 valid 1,8,8,255 aligned 1,8,8,255 shift -\nend\n"},
        {"unknown_encoder", "ZQSIMDNN 1\nmodel m\nencoder magic\n"
                            "input layout 2 type 2 valid 1,3,224,224 aligned 1,3,224,224 shift -\n"
                            "output layout 2 type 0 valid 1,10,1,1 aligned 1,10,1,1 shift -\nend\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string(dir) + "/" + c.name + ".bin";
        if (c.text) {
            FILE *f = fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fputs(c.text, f);
            fclose(f);
        }
        // Calls the function that takes a path, since zq_dlu_sample_init picks the model from the
        // algorithm id alone.
        EXPECT_EQ(zq_dlu_predict_init(path.c_str(), ZQ_DLU_ALG_MOBILENETV2), nullptr);
        // rmdir below succeeds only on an empty directory, so each file goes as soon as it was
        // tried. For the missing case this call fails without consequence.
        remove(path.c_str());
    }
    rmdir(dir);
    EXPECT_EQ(dnn_sim_live_packed(), packed_before_);
}

// ---- runner failures ----

struct RunnerFaultCase {
    const char *name;
    int32_t alg;
    // Name of the runtime call that fails. The calls come from different stages of the runner:
    // output set-up, input flush, inference, wait, output flush and release of the task.
    const char *call;
    int32_t nth;  // counted from start
};

class RunnerFaults : public DluPredict, public ::testing::WithParamInterface<RunnerFaultCase> {};

TEST_P(RunnerFaults, RunnerEndsAndLaterFramesAreDropped) {
    const RunnerFaultCase &c = GetParam();
    Picture pic(640, 360);
    pic.draw({100, 60, 60, 150, 0});
    Engine e(c.alg);
    ASSERT_NE(e.h, nullptr);
    zq_dlu_predict_callback_register(e.h, zq_dlu_predict_general_result_handle, nullptr);
    kr_image_addr_t frame = pic.frame();
    // One frame waits before start, so that the calls counted from here are the runner's.
    ASSERT_EQ(zq_dlu_input_feed(e.h, &frame), 0);
    // Has to come after the feed and before the start. The feed makes runtime calls of its own,
    // which would otherwise be counted and shift nth.
    dnn_sim_reset();
    dnn_sim_fail_call(c.call, c.nth, KR_DNN_ERR_INJECTED);
    zq_dlu_predict_start(e.h);
    ASSERT_TRUE(wait_until([&] { return dnn_sim_call_count(c.call) >= c.nth; }));
    // Frames go on being fed; with the runner gone the queue fills and stays full.
    ASSERT_TRUE(wait_until([&] {
        // Feeding must go on returning 0 with the runner gone; the caller learns of the failure
        // only by the missing results.
        EXPECT_EQ(zq_dlu_input_feed(e.h, &frame), 0);
        return mQueueIsFull(&e.h->m_input_queue) != 0;
    }));
    const int32_t resized = dnn_sim_call_count("krDNNResize");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(zq_dlu_input_feed(e.h, &frame), 0);
    EXPECT_EQ(dnn_sim_call_count("krDNNResize"), resized);
    // Counted since the reset, so the first frame is not included. If the runner took that frame
    // before it failed, two more fill the queue of two; if it failed earlier, during output
    // set-up, the first frame is still queued and one more is enough.
    EXPECT_LE(resized, 2);
    EXPECT_EQ(g_capture.count(), 0u);
}

// yolov5_output_memory fails the 7th of 15 output allocations, so the runner has blocks to give
// back; TearDown checks that it does. person_output_flush uses the second flush because the first
// is that of the input.
INSTANTIATE_TEST_SUITE_P(
    Engine, RunnerFaults,
    ::testing::Values(RunnerFaultCase{"yolov5_output_memory", 2, "krSysAllocCachedMem", 7},
                      RunnerFaultCase{"yolov5_output_properties", 2, "krDNNGetOutputTensorProperties", 1},
                      RunnerFaultCase{"yolov5_infer", 2, "krDNNInfer", 1},
                      RunnerFaultCase{"fcos_wait", 4, "krDNNWaitTaskDone", 1},
                      RunnerFaultCase{"fcos_input_flush", 4, "krSysFlushMem", 1},
                      RunnerFaultCase{"person_output_flush", 3, "krSysFlushMem", 2},
                      RunnerFaultCase{"person_release_task", 3, "krDNNReleaseTask", 1},
                      RunnerFaultCase{"mobilenetv2_infer", 1, "krDNNInfer", 1},
                      RunnerFaultCase{"mobilenetv2_output_memory", 1, "krSysAllocCachedMem", 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DluPredict, ResizeFailureReturnsTheCodeAndKeepsTheSlot) {
    Picture pic(640, 360);
    Engine e(ZQ_DLU_ALG_MOBILENETV2);
    ASSERT_NE(e.h, nullptr);
    kr_image_addr_t frame = pic.frame();
    dnn_sim_fail_call("krDNNResize", 1, KR_DNN_ERR_INJECTED);
    EXPECT_EQ(zq_dlu_input_feed(e.h, &frame), KR_DNN_ERR_INJECTED);
    // The index advances only after a successful resize, so the next feed reuses the same slot and
    // no unfilled slot reaches the runner.
    EXPECT_EQ(e.h->input_index, 0);
    EXPECT_EQ(zq_dlu_input_feed(e.h, &frame), 0);
    EXPECT_EQ(e.h->input_index, 1);
    // A frame the runtime cannot read (odd size) is refused the same way.
    kr_image_addr_t odd = frame;
    odd.height = 359;
    EXPECT_NE(zq_dlu_input_feed(e.h, &odd), 0);
    EXPECT_EQ(e.h->input_index, 1);
    // A resize that fails must not leave a task behind in the runtime.
    EXPECT_EQ(dnn_sim_live_tasks(), tasks_before_);
}

TEST_F(DluPredict, StopEndsEveryThreadAndQueuedJobsAreFreed) {
    Picture pic(640, 360);
    pic.draw({100, 60, 60, 150, 0});
    Gate gate;
    Engine e(ZQ_DLU_ALG_FCOS);
    ASSERT_NE(e.h, nullptr);
    GateOpener opener{gate};
    zq_dlu_predict_callback_register(e.h, gated_callback, &gate);
    zq_dlu_predict_start(e.h);
    // This algorithm runs two threads, the runner and the post-processing. Both must be up before
    // the count after the stop means anything.
    EXPECT_TRUE(wait_until([&] { return thread_count() == threads_before_ + 2; }));
    kr_image_addr_t frame = pic.frame();
    // Leave jobs in the post-processing queue: one in the callback, more queued.
    ASSERT_TRUE(wait_until([&] {
        zq_dlu_input_feed(e.h, &frame);
        // The closed gate holds one job in the callback, so further results pile up until the
        // queue is full. Frames are fed again on each poll because many of them are dropped.
        return mQueueIsFull(&e.h->m_post_queue) != 0;
    }));
    // Must come before the stop, which would otherwise wait for a thread that is still held in the
    // callback.
    opener.open();
    zq_dlu_predict_stop(e.h);
    EXPECT_TRUE(wait_until([&] { return thread_count() == threads_before_; }));
    // Stopping twice is harmless; the sanitizers see whether the queued jobs leak.
    zq_dlu_predict_stop(e.h);
}

// Solutions stop and start their engine again. Jobs queued at the stop point
// into output sets the runner freed when it ended: they must be gone, so the
// restarted post-processing reads only fresh inferences.
TEST_F(DluPredict, RestartAfterAStopWithQueuedJobsGivesFreshResults) {
    struct {
        int32_t alg;
        // Expected start of each raw result. It includes the first bbox, so an empty result after
        // the restart counts as a failure.
        const char *head;
    } cases[] = {
        {ZQ_DLU_ALG_YOLOV5, "\"yolov5_result\": [{\"bbox\""},
        {ZQ_DLU_ALG_PERSON_MULTITASK, "\"person_result\": {\"body\": [{\"bbox\""},
        {ZQ_DLU_ALG_FCOS, "\"fcos_result\": [{\"bbox\""},
    };
    Picture pic(640, 360);
    pic.draw({100, 60, 60, 150, 0});
    kr_image_addr_t frame = pic.frame();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.alg);
        g_capture.clear();
        Gate gate;
        Engine e(c.alg);
        ASSERT_NE(e.h, nullptr);
        GateOpener opener{gate};
        zq_dlu_predict_callback_register(e.h, gated_callback, &gate);
        zq_dlu_predict_start(e.h);
        ASSERT_TRUE(wait_until([&] {
            zq_dlu_input_feed(e.h, &frame);
            return mQueueIsFull(&e.h->m_post_queue) != 0;
        }));
        opener.open();
        zq_dlu_predict_stop(e.h);
        void *stale = nullptr;
        // A dequeue with a timeout of 0 must fail, which shows that the queue is empty. If a job
        // does come out, the test owns it and frees it below; stale stays null otherwise, and free
        // accepts null.
        EXPECT_NE(mQueueDequeueTimed(&e.h->m_post_queue, 0, &stale), 0) << "jobs outlived the stop";
        free(stale);

        // Jobs that the first run delivered up to the stop are counted here, so the loop at the
        // end looks only at results of the restarted engine.
        const size_t before = g_capture.count();
        zq_dlu_predict_start(e.h);
        ASSERT_TRUE(wait_until([&] {
            zq_dlu_input_feed(e.h, &frame);
            return g_capture.count() >= before + 3;
        }));
        zq_dlu_predict_stop(e.h);
        for (size_t i = before; i < g_capture.count(); ++i)
            EXPECT_EQ(g_capture.at(i).rfind(c.head, 0), 0u) << g_capture.at(i);
    }
}

TEST_F(DluPredict, StoppingAMobileNetEngineStopsItsRunner) {
    Engine e(ZQ_DLU_ALG_MOBILENETV2);
    ASSERT_NE(e.h, nullptr);
    zq_dlu_predict_start(e.h);
    // One thread here, against two for the FCOS engine in the test above.
    EXPECT_TRUE(wait_until([&] { return thread_count() == threads_before_ + 1; }));
    EXPECT_EQ(zq_dlu_predict_stop(e.h), 0);
    EXPECT_TRUE(wait_until([&] { return thread_count() == threads_before_; }));
}

// ---- the standard callback ----

TEST_F(DluPredict, StandardCallbackWrapsTheTextAsKind3) {
    int32_t pipeline = 1;
    // The smallest int32_t, written as a sum because 2147483648 itself does not fit in an int and
    // the minus sign is applied afterwards. It checks the longest pipeline number the message can
    // hold.
    int32_t big = -2147483647 - 1;
    struct {
        void *user;
        const char *text;
        const char *message;
    } cases[] = {
        {&pipeline, "\"yolov5_result\": []", "{\"kind\":3, \"pipeline\":1,\"yolov5_result\": []}"},
        {nullptr, "\"x\": 1", "{\"kind\":3, \"pipeline\":0,\"x\": 1}"},
        {&big, "", "{\"kind\":3, \"pipeline\":-2147483648,}"},
    };
    for (const auto &c : cases) {
        g_capture.clear();
        // Called directly on the test thread, so the message is already captured on return and no
        // wait is needed.
        EXPECT_EQ(zq_dlu_predict_general_result_handle(c.text, c.user), 0);
        ASSERT_EQ(g_capture.count(), 1u);
        EXPECT_EQ(g_capture.at(0), c.message);
    }
    // The command's result is passed back.
    g_capture.result = -7;
    EXPECT_EQ(zq_dlu_predict_general_result_handle("\"x\": 1", nullptr), -7);
}

// ---- the simulated runtime itself ----

TEST_F(DluPredict, SimulatedResizeScalesThePicture) {
    Picture pic(1280, 720);
    // Left half dark, right half bright; a marker in the chroma of the right half.
    auto *y = const_cast<uint8_t *>(pic.luma());
    // Overwrites the luma only. The chroma keeps the 128 set by the Picture constructor, which the
    // check on the second plane below relies on.
    for (int row = 0; row < 720; ++row) memset(y + row * 1280, 30, 640), memset(y + row * 1280 + 640, 220, 640);
    krDNNTensor dst = {};
    ASSERT_EQ(krSysAllocCachedMem(&dst.mem[0], 224 * 126), 0);
    ASSERT_EQ(krSysAllocCachedMem(&dst.mem[1], 224 * 126 / 2), 0);
    // The dimensions are batch, channels, height and width, so the target is 224 wide and 126
    // high. That keeps the 16:9 shape of the source.
    dst.props.valid_shape = dst.props.aligned_shape = {{1, 3, 126, 224}, 4};
    dst.props.layout = KR_DNN_LAYOUT_NCHW;
    dst.props.type = KR_DNN_TYPE_NV12;
    kr_image_addr_t f = pic.frame(true);
    krDNNTensor src = {};
    // Physical address, no virtual address and the size, the way a media SDK frame reaches the
    // runtime.
    src.mem[0] = {f.phy_addr[0], nullptr, 1280 * 720};
    src.mem[1] = {f.phy_addr[1], nullptr, 1280 * 720 / 2};
    src.props.valid_shape = src.props.aligned_shape = {{1, 3, 720, 1280}, 4};
    src.props.layout = KR_DNN_LAYOUT_NCHW;
    src.props.type = KR_DNN_TYPE_NV12;
    krDNNResizeCtrl_t ctrl = {};
    krDNNTask_t task = nullptr;
    ASSERT_EQ(krDNNResize(&task, &dst, &src, nullptr, &ctrl), 0);
    EXPECT_EQ(krDNNWaitTaskDone(task, 0), 0);
    EXPECT_EQ(krDNNReleaseTask(task), 0);
    EXPECT_NE(krDNNReleaseTask(task), 0);  // a task goes back once
    const auto *out = static_cast<const uint8_t *>(dst.mem[0].vir_addr);
    // Row 60 of the output, away from the edge between the halves at column 112. Column 10 comes
    // from about source column 57 and column 200 from about 1143; the margin of 2 allows for
    // rounding in the scaling.
    EXPECT_NEAR(out[60 * 224 + 10], 30, 2);
    EXPECT_NEAR(out[60 * 224 + 200], 220, 2);
    EXPECT_NEAR(static_cast<const uint8_t *>(dst.mem[1].vir_addr)[30 * 224 + 100], 128, 2);
    // A destination block too small for the shape is refused.
    dst.props.valid_shape.dims[2] = 128;
    EXPECT_NE(krDNNResize(&task, &dst, &src, nullptr, &ctrl), 0);
    EXPECT_EQ(krSysFreeMem(&dst.mem[0]), 0);
    EXPECT_EQ(krSysFreeMem(&dst.mem[1]), 0);
    EXPECT_NE(krSysFreeMem(&dst.mem[1]), 0);  // freed already
}

TEST_F(DluPredict, SimulatedRuntimeCountsMemoryCalls) {
    Picture pic(640, 360);
    // The two planes of pic are allocated after the reset in SetUp and show up in the allocation
    // count, so they are subtracted to leave the engine's own.
    const int32_t pictures = 2;
    pic.draw({100, 60, 60, 150, 0});
    {
        Engine e(ZQ_DLU_ALG_YOLOV5);
        ASSERT_NE(e.h, nullptr);
        EXPECT_EQ(dnn_sim_call_count("krSysAllocCachedMem") - pictures, 2 * ZQ_DLU_INPUT_SLOTS);
        zq_dlu_predict_callback_register(e.h, zq_dlu_predict_general_result_handle, nullptr);
        zq_dlu_predict_start(e.h);
        kr_image_addr_t frame = pic.frame();
        ASSERT_EQ(zq_dlu_input_feed(e.h, &frame), 0);
        ASSERT_TRUE(g_capture.wait_for(1));
        // Output sets: 5 of 3 tensors, allocated once by the runner.
        EXPECT_EQ(dnn_sim_call_count("krSysAllocCachedMem") - pictures, 2 * ZQ_DLU_INPUT_SLOTS + 5 * 3);
        // One clean of the input, one invalidate per output.
        EXPECT_EQ(dnn_sim_call_count("krSysFlushMem"), 1 + 3);
    }
    // The planes of pic are still allocated at this point, so the count covers the engine's blocks
    // alone and nothing is subtracted.
    EXPECT_EQ(dnn_sim_call_count("krSysFreeMem"), 2 * ZQ_DLU_INPUT_SLOTS + 5 * 3);
    EXPECT_EQ(dnn_sim_call_count("krDNNRelease"), 1);
    // An unknown name gives -1 and not 0, so a misspelt call in a test cannot pass for a call that
    // was not made.
    EXPECT_EQ(dnn_sim_call_count("krDNNNoSuchCall"), -1);
}

}  // namespace
