// FcosPostProcess on small hand-built levels. With a model as large as the
// picture a box is exactly (c + 0.5) * stride -/+ its distances; logits of +30
// give a class sigmoid and a centerness of exactly 1 in single precision.
#include <array>

#include "post_fixture.h"

namespace {

constexpr float kSure = 30.0f;
constexpr float kBackground = -20.0f;
constexpr int kLevels = 5;

// One cell's raw outputs. Distances are in model pixels from the cell centre; the defaults give an
// 8 x 8 box of class 0 with score 1. Designated initializers must name members in this order.
struct CellOut {
    int32_t cls = 0;
    float cls_logit = kSure;
    float ctr_logit = kSure;
    float left = 4, top = 4, right = 4, bottom = 4;
};

// Builds the 15 input tensors of five levels: class logits at 0 to 4, box distances at 5 to 9 and
// centerness logits at 10 to 14, with level l at the group's first index plus l. Tests place cells
// with Put, then run a job on the scene.
class FcosScene {
public:
    // Level sizes for a 64 x 64 model: 8 x 8 cells at stride 8 down to 1 x 1.
    explicit FcosScene(int32_t layout = KR_DNN_LAYOUT_NHWC, int32_t classes = 80,
                       std::array<std::array<int32_t, 2>, kLevels> hw = {{{8, 8}, {4, 4}, {2, 2}, {1, 1}, {1, 1}}})
        : set_(15), layout_(layout), classes_(classes) {
        for (int l = 0; l < kLevels; l++) {
            rows_[l] = hw[l][0];
            cols_[l] = hw[l][1];
            Define(l, 0, classes_);
            Define(l, 5, 4);
            Define(l, 10, 1);
            // Filling comes after Define, which sets the blocks' shapes. Box blocks get no fill;
            // Put is what writes distances.
            set_.Fill<float>(l, kBackground);
            set_.Fill<float>(10 + l, kBackground);
        }
    }

    // Tests call this again with an explicit bytes value to make a block shorter than its shape.
    void Define(int level, int first, int channels, int64_t bytes = -1) {
        const int32_t h = rows_[level];
        const int32_t w = cols_[level];
        std::vector<int32_t> dims = layout_ == KR_DNN_LAYOUT_NCHW ? std::vector<int32_t>{1, channels, h, w}
                                                                  : std::vector<int32_t>{1, h, w, channels};
        set_.Define(first + level, layout_, KR_DNN_TYPE_FLOAT32, dims, bytes);
    }

    // Element offset of one channel of one cell. For row 1, column 1, channel 2 of an 8 x 8 level
    // with 80 channels, the cell number is 9: NHWC gives 9 * 80 + 2 = 722 and NCHW gives 2 * 64 +
    // 9 = 137. A layout other than NCHW is addressed like NHWC.
    int64_t Index(int level, int channels, int r, int c, int ch) const {
        const int64_t cell = static_cast<int64_t>(r) * cols_[level] + c;
        const int64_t cells = static_cast<int64_t>(rows_[level]) * cols_[level];
        return layout_ == KR_DNN_LAYOUT_NCHW ? ch * cells + cell : cell * channels + ch;
    }
    void SetClass(int level, int r, int c, int cls, float logit) {
        set_.Put<float>(level, Index(level, classes_, r, c, cls), logit);
    }
    // Writes a single class logit and leaves the cell's others as they were, so a second Put with
    // another class does not remove the first.
    void Put(int level, int r, int c, const CellOut &v) {
        SetClass(level, r, c, v.cls, v.cls_logit);
        const float d[4] = {v.left, v.top, v.right, v.bottom};
        for (int i = 0; i < 4; i++) {
            set_.Put<float>(5 + level, Index(level, 4, r, c, i), d[i]);
        }
        set_.Put<float>(10 + level, Index(level, 1, r, c, 0), v.ctr_logit);
    }
    float Centerness(int level, int r, int c) const { return set_.Get<float>(10 + level, Index(level, 1, r, c, 0)); }

    // Arguments are width first, but the struct takes height first. The job works on this scene's
    // tensors, and a run overwrites the centerness logits with their sigmoids, so a second run on
    // the same scene would apply the sigmoid to values already converted.
    PostProcessInfo_t Job(int32_t model_w, int32_t model_h, int32_t pic_w, int32_t pic_h) {
        return PostProcessInfo_t{model_h, model_w, pic_h, pic_w, 0.5f, 0.6f, 500, 0, set_.tensors()};
    }
    // Level 0 has stride 8, so 8 x 8 cells mean a 64 x 64 model; with a picture of the same size
    // the scale is 1.
    PostProcessInfo_t Job() { return Job(cols_[0] * 8, rows_[0] * 8, cols_[0] * 8, rows_[0] * 8); }

    static std::string Run(PostProcessInfo_t job) { return TakeText(FcosPostProcess(&job)); }
    std::string Run() { return Run(Job()); }
    std::vector<ParsedBox> Boxes(PostProcessInfo_t job) { return ParseDetections(Run(job), "fcos_result"); }
    std::vector<ParsedBox> Boxes() { return Boxes(Job()); }

    TensorSet &set() { return set_; }

private:
    TensorSet set_;
    int32_t layout_;
    int32_t classes_;
    int32_t rows_[kLevels];
    int32_t cols_[kLevels];
};

// A small scene used in both layouts.
void PutTwoBoxes(FcosScene *scene) {
    // Centre (4, 4) with left 6 and the rest 4 gives x from -2 to 8 and y from 0 to 8, score 1.
    scene->Put(0, 0, 0, CellOut{.cls = 2, .left = 6});
    // Level 1 has stride 16, so the centre is (24, 24) and the box runs from 16 to 32 both ways.
    // Logit 0 is a sigmoid of 0.5, and sqrt(0.5 x 1) = 0.707107.
    scene->Put(1, 1, 1, CellOut{.cls = 0, .cls_logit = 0, .left = 8, .top = 8, .right = 8, .bottom = 8});
}

// The blocks stay at 8 x 8 cells and smaller although the model is 512 wide: strides are fixed,
// and the model size only sets the scale. The first box's x from -2 to 8 becomes -7.5 to 30, and
// its bottom 8 becomes 16.875.
TEST(FcosPost, WritesTheExactTextScaledToThePicture) {
    FcosScene scene;
    PutTwoBoxes(&scene);
    // A 512 x 512 model in a 1920 x 1080 picture: x times 3.75, y times 2.109375.
    // The first box starts left of the picture and is reported as computed.
    EXPECT_EQ(FcosScene::Run(scene.Job(512, 512, 1920, 1080)),
              "\"fcos_result\": ["
              "{\"bbox\":[-7.500000,0.000000,30.000000,16.875000],\"score\":1.000000,\"id\":2,\"name\":\"car\"},"
              "{\"bbox\":[60.000000,33.750000,120.000000,67.500000],\"score\":0.707107,\"id\":0,\"name\":\"person\"}]");
}

TEST(FcosPost, EmptyAndInvalidJobs) {
    FcosScene scene;
    EXPECT_EQ(scene.Run(), "\"fcos_result\": []");
    PutTwoBoxes(&scene);
    for (int32_t top_k : {0, -1}) {
        PostProcessInfo_t job = scene.Job();
        job.nms_top_k = top_k;
        EXPECT_EQ(FcosScene::Run(job), "\"fcos_result\": []");
    }
    PostProcessInfo_t one = scene.Job();
    // With room for one box the higher score wins, here 1 over 0.707.
    one.nms_top_k = 1;
    std::vector<ParsedBox> boxes = scene.Boxes(one);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].id, 2);

    // A null job or a model width of 0 gives a null pointer, unlike the empty list for a valid job
    // without boxes.
    EXPECT_EQ(FcosPostProcess(nullptr), nullptr);
    PostProcessInfo_t no_model = scene.Job(0, 64, 64, 64);
    EXPECT_EQ(FcosPostProcess(&no_model), nullptr);
}

TEST(FcosPost, ScoreEqualToTheThresholdIsDropped) {
    const float quarter = LogitFor(0.25f, SigmoidD);  // sqrt(0.25 x 1) = 0.5, the engine's threshold
    // Without this exact rounding the first two cases would miss the boundary and prove nothing
    // about equality.
    ASSERT_EQ(static_cast<float>(SigmoidD(quarter)), 0.25f);
    struct Case {
        const char *name;
        float cls_logit, ctr_logit;
        bool kept;
    } cases[] = {
        {"centerness gives exactly 0.5", kSure, quarter, false},
        {"class gives exactly 0.5", quarter, kSure, false},
        {"a little above", kSure, -1.0f, true},  // sqrt(0.2689) = 0.519
        {"class sigmoid 0.3 with sure centerness", -0.8473f, kSure, true},  // sqrt(0.3) = 0.548
        {"low centerness, sure class", kSure, -3.0f, false},
    };
    // The score is the square root of class sigmoid times centerness sigmoid, so either factor
    // alone can drop a cell. Logit -3 is a sigmoid of 0.047, and even with a sure class that gives
    // only 0.218.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FcosScene scene;
        scene.Put(0, 3, 3, CellOut{.cls = 5, .cls_logit = c.cls_logit, .ctr_logit = c.ctr_logit});
        std::vector<ParsedBox> boxes = scene.Boxes();
        ASSERT_EQ(boxes.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(boxes[0].name, "bus");
        }
    }
}

TEST(FcosPost, ReadsBothLayoutsTheSameAndRejectsOthers) {
    FcosScene nhwc(KR_DNN_LAYOUT_NHWC);
    PutTwoBoxes(&nhwc);
    nhwc.Put(2, 1, 0, CellOut{.cls = 79, .left = 1, .top = 2, .right = 3, .bottom = 5});
    nhwc.Put(4, 0, 0, CellOut{.cls = 40, .left = 60, .top = 50, .right = 40, .bottom = 30});
    FcosScene nchw(KR_DNN_LAYOUT_NCHW);
    PutTwoBoxes(&nchw);
    nchw.Put(2, 1, 0, CellOut{.cls = 79, .left = 1, .top = 2, .right = 3, .bottom = 5});
    nchw.Put(4, 0, 0, CellOut{.cls = 40, .left = 60, .top = 50, .right = 40, .bottom = 30});
    const std::string text = nhwc.Run();
    std::vector<ParsedBox> boxes = ParseDetections(text, "fcos_result");
    ASSERT_EQ(boxes.size(), 4u);
    // Scores 1 in level order, then the 0.707 of level 1.
    EXPECT_EQ(boxes[1].name, "toothbrush");
    // Level 2 (stride 32), row 1, column 0: centre (16, 48).
    EXPECT_EQ(boxes[1].x1, 15);
    EXPECT_EQ(boxes[1].y1, 46);
    EXPECT_EQ(boxes[1].x2, 19);
    EXPECT_EQ(boxes[1].y2, 53);
    EXPECT_EQ(boxes[2].name, "wine glass");
    EXPECT_EQ(boxes[3].id, 0);
    // Comparing the whole text covers order and digits as well as the boxes.
    EXPECT_EQ(nchw.Run(), text);

    FcosScene other(1);
    // The exact output match means the message appears once, not once per level, and the result is
    // an empty list instead of null.
    PutTwoBoxes(&other);
    testing::internal::CaptureStdout();
    const std::string rejected = other.Run();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tensor layout error.\n");
    EXPECT_EQ(rejected, "\"fcos_result\": []");
}

TEST(FcosPost, SuppressesOnlyAboveTheIouThreshold) {
    // The sure box (0, 0)-(10, 10) of area 100 and a lower one (0, 0)-(10, y2)
    // inside it: IoU = y2 / 10.
    struct Case {
        const char *name;
        float second_left, second_bottom;  // distances from the centre (12, 4) of column 1
        int32_t second_class;
        float nms_threshold;
        size_t boxes;
    } cases[] = {
        {"IoU exactly 0.6", 12, 2, 3, 0.6f, 2},
        {"IoU 0.61", 12, 2.1f, 3, 0.6f, 1},
        {"IoU 0.61, other class", 12, 2.1f, 4, 0.6f, 2},
        {"touching edges do not overlap", 2, 6, 3, -1.0f, 2},
        {"one column of overlap", 3, 6, 3, -1.0f, 1},
    };
    // The second box has its top at 0. With left 12 and bottom 2 it covers (0, 0)-(10, 6), so the
    // IoU is 60 / 100, which is not above 0.6. With a threshold of -1 even an IoU of 0 would
    // exceed it, so the touching pair shows that boxes without overlap are not compared at all;
    // one shared column gives 10 / 200 = 0.05 and suppresses.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FcosScene scene;
        scene.Put(0, 0, 0, CellOut{.cls = 3, .right = 6, .bottom = 6});
        // A negative distance puts the right edge left of the centre: 12 - 2 = 10.
        const float right = c.second_left == 12 ? -2.0f : 8.0f;  // ends at 10, or at 20 beside the first
        // Logit 3 scores about 0.976, so this box ranks behind the sure one and is the one to be
        // suppressed.
        scene.Put(0, 0, 1, CellOut{.cls = c.second_class, .cls_logit = 3, .left = c.second_left, .right = right,
                                   .bottom = c.second_bottom});
        PostProcessInfo_t job = scene.Job();
        job.nms_threshold = c.nms_threshold;
        std::vector<ParsedBox> boxes = scene.Boxes(job);
        ASSERT_EQ(boxes.size(), c.boxes);
        EXPECT_EQ(boxes[0].score, 1.0);
    }
}

// All 22 cells score 1, so the sort has to leave ties in scan order: level, then row, then column.
// On level 0 the centre is 8c + 4, hence x1 = 8c + 3; on level 1 the centres 8 and 24 give 7 and
// 23.
TEST(FcosPost, EqualScoresKeepLevelRowColumnOrder) {
    FcosScene scene;
    const CellOut dot{.left = 1, .top = 1, .right = 1, .bottom = 1};  // 2 x 2 boxes: no overlaps
    scene.Put(1, 0, 1, dot);
    scene.Put(1, 0, 0, dot);
    for (int r = 4; r >= 0; r--) {
        for (int c = 3; c >= 0; c--) {
            scene.Put(0, r, c, dot);
        }
    }
    std::vector<ParsedBox> boxes = scene.Boxes();
    ASSERT_EQ(boxes.size(), 22u);
    size_t i = 0;
    for (int r = 0; r < 5; r++) {
        for (int c = 0; c < 4; c++, i++) {
            SCOPED_TRACE(testing::Message() << "level 0 row " << r << " column " << c);
            EXPECT_EQ(boxes[i].x1, 8 * c + 3);
            EXPECT_EQ(boxes[i].y1, 8 * r + 3);
        }
    }
    EXPECT_EQ(boxes[20].x1, 7);
    EXPECT_EQ(boxes[21].x1, 23);
}

// The write-back also reaches cells that yield no box, such as the untouched ones checked last.
// The expected values are double-precision sigmoids rounded to float and must match exactly.
TEST(FcosPost, StoresTheCenternessSigmoidBack) {
    FcosScene scene;
    scene.Put(0, 2, 5, CellOut{.ctr_logit = 0});
    scene.Put(3, 0, 0, CellOut{.ctr_logit = 2});
    scene.Put(4, 0, 0, CellOut{.ctr_logit = -1});
    scene.Run();
    EXPECT_EQ(scene.Centerness(0, 2, 5), 0.5f);
    EXPECT_EQ(scene.Centerness(3, 0, 0), static_cast<float>(SigmoidD(2)));
    EXPECT_EQ(scene.Centerness(4, 0, 0), static_cast<float>(SigmoidD(-1)));
    EXPECT_EQ(scene.Centerness(0, 0, 0), static_cast<float>(SigmoidD(kBackground)));
    EXPECT_EQ(scene.Centerness(2, 1, 1), static_cast<float>(SigmoidD(kBackground)));
}

TEST(FcosPost, BestClassIsTheFirstHighestLogit) {
    struct Case {
        const char *name;
        int32_t layout, classes;
        std::vector<std::pair<int32_t, float>> logits;
        int32_t id;
        const char *class_name;
    } cases[] = {
        {"tie goes to the lower class", KR_DNN_LAYOUT_NHWC, 80, {{9, 3.0f}, {5, 3.0f}}, 5, "bus"},
        {"tie, planar layout", KR_DNN_LAYOUT_NCHW, 80, {{9, 3.0f}, {5, 3.0f}}, 5, "bus"},
        {"a later class strictly higher", KR_DNN_LAYOUT_NCHW, 80, {{5, 3.0f}, {9, 3.5f}}, 9, "traffic light"},
        {"a single class", KR_DNN_LAYOUT_NCHW, 1, {{0, 3.0f}}, 0, "person"},
        {"more classes than names", KR_DNN_LAYOUT_NHWC, 90, {{85, 3.0f}}, 85, ""},
        {"the last of 90 classes", KR_DNN_LAYOUT_NHWC, 90, {{3, 2.0f}, {89, 3.0f}}, 89, ""},
        {"a NaN logit is never the best", KR_DNN_LAYOUT_NHWC, 80, {{20, NAN}, {30, 3.0f}}, 30, "skis"},
        {"a NaN logit, planar layout", KR_DNN_LAYOUT_NCHW, 80, {{20, NAN}, {30, 3.0f}}, 30, "skis"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FcosScene scene(c.layout, c.classes);
        // Sets centerness and distances while no class stands out yet, so the logits added next
        // decide the class alone.
        scene.Put(1, 2, 3, CellOut{.cls = 0, .cls_logit = kBackground});
        // The order of the pairs does not matter, since each goes to its own slot. A comparison
        // with NaN is false, so a NaN must not become the running best either, or nothing could
        // replace it.
        for (auto [cls, logit] : c.logits) {
            scene.SetClass(1, 2, 3, cls, logit);
        }
        std::vector<ParsedBox> boxes = scene.Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].id, c.id);
        EXPECT_EQ(boxes[0].name, c.class_name);
    }
}

// Boxes are not clamped, but one with a NaN or infinite corner is left out:
// it would be written as "nan" or "inf", which is not JSON.
TEST(FcosPost, NotANumberNeverBecomesABox) {
    // The bad value enters at a different point each time: a distance spoils a corner, centerness
    // spoils the score, and a NaN at class 0 sits where a search for the highest logit would
    // begin.
    struct Case {
        const char *name;
        CellOut out;
        bool planar;
    } cases[] = {
        {"NaN distance", {.left = NAN}, false},
        {"infinite distance", {.bottom = INFINITY}, true},
        {"NaN centerness", {.ctr_logit = NAN}, false},
        {"NaN first class logit", {.cls = 0, .cls_logit = NAN}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FcosScene scene(c.planar ? KR_DNN_LAYOUT_NCHW : KR_DNN_LAYOUT_NHWC);
        scene.Put(0, 1, 1, c.out);
        // This good cell has to survive, which shows that only the bad cell is left out and not
        // its level.
        scene.Put(0, 5, 5, CellOut{.cls = 1});
        const std::string text = scene.Run();
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;
        EXPECT_EQ(text.find("inf"), std::string::npos) << text;
        std::vector<ParsedBox> boxes = ParseDetections(text, "fcos_result");
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].id, 1);
    }
}

// A level with a short block is dropped whole. Level 1's class block keeps 15 of 16 cells, 4800 of
// 5120 bytes; in NHWC the cell at (1, 1) lies well inside that part, yet it is not reported. Level
// 0 is unaffected, so its class 1 box remains.
TEST(FcosPost, NeverReadsPastALevelsBlocks) {
    for (int32_t layout : {KR_DNN_LAYOUT_NHWC, KR_DNN_LAYOUT_NCHW}) {
        SCOPED_TRACE(layout);
        FcosScene scene(layout);
        scene.Put(0, 1, 1, CellOut{.cls = 1});
        scene.Put(1, 1, 1, CellOut{.cls = 2});
        scene.Put(2, 1, 1, CellOut{.cls = 3});
        // Level 1's class block holds one cell less than its shape; level 2 has no box block.
        scene.Define(1, 0, 80, (4 * 4 - 1) * 80 * 4);
        scene.Define(2, 5, 4, 0);
        std::vector<ParsedBox> boxes = scene.Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].id, 1);
    }
}

}  // namespace
