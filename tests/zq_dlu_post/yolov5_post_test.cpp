// Yolov5PostProcess on small hand-built grids. Logits of +30 and -200 give
// sigmoids of exactly 1 and 0 in single precision, and 0 gives 0.5, so boxes
// land on exact coordinates: with tx = ty = tw = th = 0 an anchor box is
// centred on its cell, (c + 0.5) * stride, at the anchor's own size.
#include <algorithm>
#include <array>

#include "post_fixture.h"

namespace {

constexpr float kSure = 30.0f;
constexpr float kNever = -200.0f;
// sigmoid(-20) is about 2e-9: far below the usual threshold, yet not zero, which
// BestClassIsTheFirstHighestLogit makes use of.
constexpr float kBackground = -20.0f;
// Four box values, the objectness and 80 class scores, at indices 0 to 3, 4 and 5 to 84.
constexpr int32_t kValues = 85;

// The defaults describe a class 0 box of score 1 with the anchor's own size. Designated
// initialisers in the tests have to name fields in this order.
struct AnchorOut {
    float tx = 0, ty = 0, tw = 0, th = 0;
    float objectness = kSure;
    int32_t cls = 0;
    float cls_logit = kSure;
};

// Three output grids for Yolov5PostProcess, filled with background so that only anchors written by
// a test can become boxes. rows_ and cols_ are the one record of the grid sizes, shared by Define,
// Index and Job.
class YoloScene {
public:
    // Rows and columns of the stride 8, 16 and 32 outputs.
    explicit YoloScene(std::array<std::array<int32_t, 2>, 3> hw = {{{8, 8}, {4, 4}, {2, 2}}},
                       int32_t layout = KR_DNN_LAYOUT_NHWC)
        : set_(3) {
        for (size_t i = 0; i < 3; i++) {
            // Stored before Define, which reads them to build the shape.
            rows_[i] = hw[i][0];
            cols_[i] = hw[i][1];
            Define(i, layout);
        }
    }

    void Define(size_t i, int32_t layout, int64_t bytes = -1) {
        const int32_t h = rows_[i];
        const int32_t w = cols_[i];
        // Only the order of the dimensions differs between layouts. Index places the values in the
        // same order for both, so two scenes with equal boxes hold equal bytes.
        std::vector<int32_t> dims = layout == KR_DNN_LAYOUT_NCHW ? std::vector<int32_t>{1, 3 * kValues, h, w}
                                                                 : std::vector<int32_t>{1, h, w, 3 * kValues};
        set_.Define(i, layout, KR_DNN_TYPE_FLOAT32, dims, bytes);
        // Covers the box values too, and wipes earlier boxes, so a slot has to be redefined before
        // Put is called on it.
        set_.Fill<float>(i, kBackground);
    }

    int64_t Index(int s, int r, int c, int a, int value) const {
        // Order is row, column, anchor, value. With 8 columns, the objectness of anchor 0 at row
        // 1, column 1 is ((8 + 1) * 3 + 0) * 85 + 4 = 2299.
        return ((static_cast<int64_t>(r) * cols_[s] + c) * 3 + a) * kValues + value;
    }
    void Set(int s, int r, int c, int a, int value, float v) { set_.Put<float>(s, Index(s, r, c, a, value), v); }

    void Put(int s, int r, int c, int a, const AnchorOut &v) {
        Set(s, r, c, a, 0, v.tx);
        Set(s, r, c, a, 1, v.ty);
        Set(s, r, c, a, 2, v.tw);
        Set(s, r, c, a, 3, v.th);
        Set(s, r, c, a, 4, v.objectness);
        // Only one class score is written. A second Put on the same anchor leaves the earlier
        // class in place beside the new one.
        Set(s, r, c, a, 5 + v.cls, v.cls_logit);
    }

    PostProcessInfo_t Job(int32_t model_w, int32_t model_h, int32_t pic_w, int32_t pic_h) {
        // Filled by position with height before width, the reverse of the parameters. The tests
        // count on the 0.3 score threshold, the 0.45 IoU threshold and the limit of 500 boxes
        // unless they change them.
        return PostProcessInfo_t{model_h, model_w, pic_h, pic_w, 0.3f, 0.45f, 500, 0, set_.tensors()};
    }
    // Model and picture of the stride 8 grid's size.
    PostProcessInfo_t Job() { return Job(cols_[0] * 8, rows_[0] * 8, cols_[0] * 8, rows_[0] * 8); }

    // The job is passed by value, so a test can run the same one again or alter its own copy.
    static std::string Run(PostProcessInfo_t job) { return TakeText(Yolov5PostProcess(&job)); }
    std::string Run() { return Run(Job()); }
    std::vector<ParsedBox> Boxes(PostProcessInfo_t job) { return ParseDetections(Run(job), "yolov5_result"); }
    std::vector<ParsedBox> Boxes() { return Boxes(Job()); }

    TensorSet &set() { return set_; }

private:
    TensorSet set_;
    int32_t rows_[3];
    int32_t cols_[3];
};

void ExpectBox(const ParsedBox &b, std::array<double, 4> corners) {
    EXPECT_DOUBLE_EQ(b.x1, corners[0]);
    EXPECT_DOUBLE_EQ(b.y1, corners[1]);
    EXPECT_DOUBLE_EQ(b.x2, corners[2]);
    EXPECT_DOUBLE_EQ(b.y2, corners[3]);
}

TEST(Yolov5Post, WritesTheExactText) {
    YoloScene scene;
    // The centre is (12, 12) and anchor 0 of stride 8 is 10 x 13, hence 7 to 17 and 5.5 to 18.5.
    scene.Put(0, 1, 1, 0, AnchorOut{.cls = 2});
    // Stride 16, anchor (62, 45) at (8, 8): clamped at the top left; score 1 x 0.5.
    scene.Put(1, 0, 0, 1, AnchorOut{.cls = 0, .cls_logit = 0});
    // Before clamping the second box runs from (-23, -14.5) to (39, 30.5). Its lower score puts it
    // last.
    EXPECT_EQ(scene.Run(),
              "\"yolov5_result\": ["
              "{\"bbox\":[7.000000,5.500000,17.000000,18.500000],\"score\":1.000000,\"id\":2,\"name\":\"car\"},"
              "{\"bbox\":[0.000000,0.000000,39.000000,30.500000],\"score\":0.500000,\"id\":0,\"name\":\"person\"}]");
}

TEST(Yolov5Post, EmptyAndInvalidJobs) {
    YoloScene scene;
    EXPECT_EQ(scene.Run(), "\"yolov5_result\": []");

    // A sure box is needed here, so that the empty list below can only come from the limit of 0.
    scene.Put(0, 1, 1, 0, AnchorOut{});
    PostProcessInfo_t no_topk = scene.Job();
    no_topk.nms_top_k = 0;
    EXPECT_EQ(YoloScene::Run(no_topk), "\"yolov5_result\": []");

    EXPECT_EQ(Yolov5PostProcess(nullptr), nullptr);
    PostProcessInfo_t no_set = scene.Job();
    no_set.output_tensor = nullptr;
    EXPECT_EQ(Yolov5PostProcess(&no_set), nullptr);
    PostProcessInfo_t no_picture = scene.Job(64, 64, 0, 64);
    EXPECT_EQ(Yolov5PostProcess(&no_picture), nullptr);
}

TEST(Yolov5Post, ScoreEqualToTheThresholdPasses) {
    const float at = LogitFor(0.3f, SigmoidF);
    ASSERT_EQ(SigmoidF(at), 0.3f);
    float below = at;
    // Several neighbouring floats can round to a sigmoid of 0.3, so this steps down until the
    // result really drops below it.
    while (SigmoidF(below) >= 0.3f) {
        below = nextafterf(below, -100.0f);
    }
    struct Case {
        const char *name;
        // kSure gives exactly 1, so the product is exactly the other factor and the comparison
        // with the threshold has no rounding in it. In the last case 0.982 * 0.993 is about 0.975.
        float objectness, cls_logit;
        size_t boxes;
    } cases[] = {
        {"class score at the threshold", kSure, at, 1},
        {"class score just below", kSure, below, 0},
        {"objectness at the threshold", at, kSure, 1},
        {"objectness just below", below, kSure, 0},
        {"both large", 4.0f, 5.0f, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        YoloScene scene;
        scene.Put(0, 2, 2, 1, AnchorOut{.objectness = c.objectness, .cls = 7, .cls_logit = c.cls_logit});
        std::vector<ParsedBox> boxes = scene.Boxes();
        ASSERT_EQ(boxes.size(), c.boxes);
        if (c.boxes) {
            EXPECT_EQ(boxes[0].id, 7);
            EXPECT_EQ(boxes[0].name, "truck");
        }
    }
}

TEST(Yolov5Post, BestClassIsTheFirstHighestLogit) {
    struct Case {
        const char *name;
        // In the tie the higher class is listed and written first, so the winner depends on class
        // order alone.
        std::vector<std::pair<int32_t, float>> logits;
        int32_t id;
    } cases[] = {
        {"tie goes to the lower class", {{9, 3.0f}, {5, 3.0f}}, 5},
        {"a later class strictly higher", {{5, 3.0f}, {9, 3.5f}}, 9},
        {"the last class", {{0, 2.0f}, {79, 2.5f}}, 79},
        {"all at background", {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        YoloScene scene;
        // The score of this anchor is 1 * 2e-9, just over the 1e-9 threshold, while a background
        // anchor reaches only about 4e-18.
        scene.Put(0, 1, 1, 0, AnchorOut{.cls = 0, .cls_logit = kBackground});
        for (auto [cls, logit] : c.logits) {
            scene.Set(0, 1, 1, 0, 5 + cls, logit);
        }
        PostProcessInfo_t job = scene.Job();
        job.score_threshold = 1e-9f;  // lets this anchor's background class through, not the background anchors
        std::vector<ParsedBox> boxes = scene.Boxes(job);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].id, c.id);
    }
}

// A NaN compares false everywhere, so the plain rules would let it through
// into the text as "nan", which is not JSON: it never becomes a box.
TEST(Yolov5Post, NotANumberNeverBecomesABox) {
    struct Case {
        const char *name;
        int value;  // 0..3 box, 4 objectness, 5.. class scores
        size_t boxes;
        int32_t id;
    } cases[] = {
        {"objectness", 4, 0, 0},
        {"box centre", 0, 0, 0},
        {"box height", 3, 0, 0},
        {"first class score", 5, 0, 0},
        {"another class score", 5 + 40, 1, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        YoloScene scene;
        scene.Put(0, 2, 2, 0, AnchorOut{.cls = 7});
        // Has to follow Put, which would overwrite a NaN in the box values or the objectness. In
        // class 0 the NaN costs the box; in class 40 it is passed over and class 7 still wins.
        scene.Set(0, 2, 2, 0, c.value, NAN);
        const std::string text = scene.Run();
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;
        std::vector<ParsedBox> boxes = ParseDetections(text, "yolov5_result");
        ASSERT_EQ(boxes.size(), c.boxes);
        if (c.boxes) {
            EXPECT_EQ(boxes[0].id, c.id);
        }
    }
}

TEST(Yolov5Post, SuppressesOnlyAboveTheIouThreshold) {
    // Anchor (33, 23) at columns 4 and 5 of row 4: the boxes overlap 25 of 33
    // columns, IoU 575 / 943 = 25 / 41 (0.61). Anchor (16, 30) there: IoU 1/3.
    const float iou = 25.0f / 41.0f;
    struct Case {
        const char *name;
        // Class 3 matches the first box and class 4 does not; suppression applies only within one
        // class.
        int32_t anchor, second_class;
        // Equal to the threshold keeps both boxes, so the comparison is strict. Lowering the
        // threshold by a single float step is enough to drop one.
        float nms_threshold;
        size_t boxes;
    } cases[] = {
        {"IoU above the engine's 0.45", 2, 3, 0.45f, 1},
        {"IoU equal to the threshold", 2, 3, iou, 2},
        {"IoU just above the threshold", 2, 3, nextafterf(iou, 0.0f), 1},
        {"different classes", 2, 4, 0.45f, 2},
        {"IoU 1/3 below 0.45", 1, 3, 0.45f, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The larger grid gives a 128-pixel picture, so clamping does not change the overlap of
        // these boxes.
        YoloScene scene({{{16, 16}, {8, 8}, {4, 4}}});
        // The weaker box scores sigmoid(2), about 0.88, so it is the one that suppression removes.
        scene.Put(0, 4, 5, c.anchor, AnchorOut{.cls = c.second_class, .cls_logit = 2.0f});
        scene.Put(0, 4, 4, c.anchor, AnchorOut{.cls = 3});
        PostProcessInfo_t job = scene.Job();
        job.nms_threshold = c.nms_threshold;
        std::vector<ParsedBox> boxes = scene.Boxes(job);
        ASSERT_EQ(boxes.size(), c.boxes);
        EXPECT_EQ(boxes[0].score, 1.0);  // the higher score always stays, and comes first
        // Both anchors are centred at x = 36 in column 4: 36 - 16.5 = 19.5 for the 33-wide one and
        // 36 - 8 = 28 for the 16-wide one.
        EXPECT_EQ(boxes[0].x1, c.anchor == 2 ? 19.5 : 28.0);
    }
}

TEST(Yolov5Post, EqualScoresKeepDecodingOrder) {
    // 42 stride-8 boxes and 2 stride-16 boxes, all of score 1: enough for an
    // unstable sort to reorder them. Anchor-0 neighbours overlap with IoU < 0.45.
    YoloScene scene;
    // Class 1 keeps these two from being suppressed by the class 0 boxes they overlap. They are
    // written first and in reverse, so the expected order cannot come from the order of writing.
    scene.Put(1, 0, 1, 0, AnchorOut{.cls = 1});
    scene.Put(1, 0, 0, 0, AnchorOut{.cls = 1});
    for (int r = 5; r >= 0; r--) {
        for (int c = 6; c >= 0; c--) {
            scene.Put(0, r, c, 0, AnchorOut{});
        }
    }
    std::vector<ParsedBox> boxes = scene.Boxes();
    ASSERT_EQ(boxes.size(), 44u);
    size_t i = 0;
    for (int r = 0; r < 6; r++) {
        for (int c = 0; c < 7; c++, i++) {
            SCOPED_TRACE(testing::Message() << "stride 8 row " << r << " column " << c);
            // The centre is 8c + 4 and half the anchor's width is 5; for y it is 8r + 4 plus 6.5.
            EXPECT_EQ(boxes[i].x2, 8 * c + 9);
            EXPECT_EQ(boxes[i].y2, 8 * r + 10.5);
        }
    }
    EXPECT_EQ(boxes[42].x2, 8 + 15);  // stride 16 column 0, then column 1
    EXPECT_EQ(boxes[43].x2, 24 + 15);
}

TEST(Yolov5Post, TopKWritesTheHighestScoresFirst) {
    // 600 separate boxes on a 25 x 24 grid; the first 100 in decoding order score lower.
    YoloScene scene({{{25, 24}, {1, 1}, {1, 1}}});
    for (int cell = 0; cell < 600; cell++) {
        // The first 100 cells score sigmoid(1), about 0.73, and the other 500 score 1, so a limit
        // of 500 selects exactly cells 100 to 599.
        scene.Put(0, cell / 24, cell % 24, 0, AnchorOut{.cls_logit = cell < 100 ? 1.0f : kSure});
    }
    struct Case {
        int32_t top_k;
        // A limit above the number of boxes writes all 600, and a negative one acts like 0.
        size_t boxes;
    } cases[] = {{500, 500}, {1000, 600}, {1, 1}, {0, 0}, {-1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "top-k " << c.top_k);
        PostProcessInfo_t job = scene.Job();
        job.nms_top_k = c.top_k;
        std::vector<ParsedBox> boxes = scene.Boxes(job);
        ASSERT_EQ(boxes.size(), c.boxes);
        for (size_t i = 0; i < boxes.size(); i++) {
            // Maps output position to cell: position 0 is cell 100, 499 is cell 599, and 500
            // starts the lower scores at cell 0.
            const int cell = static_cast<int>(i < 500 ? i + 100 : i - 500);
            // The picture is 192 pixels wide and x is clamped to 191: the box in column 23 would
            // end at 193. In row 0 the top edge would be -2.5 and becomes 0.
            ASSERT_EQ(boxes[i].x2, std::min(8 * (cell % 24) + 9, 191)) << "box " << i;
            ASSERT_EQ(boxes[i].y1, std::max(8 * (cell / 24) + 4 - 6.5, 0.0)) << "box " << i;
        }
    }
}

TEST(Yolov5Post, ClampsToThePictureAndDropsBoxesOutsideIt) {
    // Together with kNever for tw or th, which gives a size of 0, this puts an edge exactly on a
    // cell boundary.
    const float quarter = LogitFor(0.25f, SigmoidF);  // 2 * sigmoid - 0.5 = 0: the centre on the cell's corner
    ASSERT_EQ(SigmoidF(quarter), 0.25f);
    struct Case {
        const char *name;
        int r, c;
        AnchorOut out;
        bool kept;
        // A size logit of kSure gives four times the anchor: 40 wide around x = 60 is 40 to 80,
        // cut to 63. An offset logit of kNever moves the centre half a cell out, to -4. A right
        // edge at 0 drops the box, while a zero-width box at x = 8 is kept.
        std::array<double, 4> box;
    } cases[] = {
        {"past the right edge", 3, 7, {.tw = kSure}, true, {40, 21.5, 63, 34.5}},
        {"past the bottom edge", 7, 3, {.th = kSure}, true, {23, 34, 33, 63}},
        {"past the top left corner", 0, 0, {}, true, {0, 0, 9, 10.5}},
        {"right edge left of the picture", 3, 0, {.tx = kNever, .tw = kNever}, false, {}},
        {"bottom edge above the picture", 0, 3, {.ty = kNever, .th = kNever}, false, {}},
        {"right edge exactly at 0", 3, 0, {.tx = quarter, .tw = kNever}, false, {}},
        {"zero width inside", 3, 1, {.tx = quarter, .tw = kNever}, true, {8, 21.5, 8, 34.5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        YoloScene scene;
        scene.Put(0, c.r, c.c, 0, c.out);
        std::vector<ParsedBox> boxes = scene.Boxes();
        // Asserting the size also guards boxes[0] below, which exists only for a kept box.
        ASSERT_EQ(boxes.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            ExpectBox(boxes[0], c.box);
        }
    }
}

TEST(Yolov5Post, ScalesEachAxisToThePicture) {
    YoloScene scene({{{2, 2}, {1, 1}, {1, 1}}});
    scene.Put(0, 1, 1, 0, AnchorOut{});
    // (7, 5.5)-(17, 18.5) in a 672 x 672 model: x times 1920 / 672, y times 1080 / 672.
    EXPECT_EQ(YoloScene::Run(scene.Job(672, 672, 1920, 1080)),
              "\"yolov5_result\": [{\"bbox\":[20.000000,8.839286,48.571430,29.732143],\"score\":1.000000,"
              "\"id\":0,\"name\":\"person\"}]");
}

TEST(Yolov5Post, ReadsRowsAndColumnsByLayoutCode) {
    auto scene_with_boxes = [](int32_t layout) {
        // Rows and columns differ in all three grids, so reading them the wrong way round would
        // move or lose boxes.
        auto scene = std::make_unique<YoloScene>(std::array<std::array<int32_t, 2>, 3>{{{4, 6}, {2, 3}, {1, 2}}},
                                                 layout);
        scene->Put(0, 3, 5, 2, AnchorOut{.cls = 1});
        scene->Put(1, 1, 2, 0, AnchorOut{.cls = 2});
        scene->Put(2, 0, 1, 1, AnchorOut{.cls = 3});
        return scene;
    };
    // The temporary scene lives until the end of the full expression, so its blocks are still
    // there while Run reads them.
    const std::string nhwc = scene_with_boxes(KR_DNN_LAYOUT_NHWC)->Run();
    EXPECT_EQ(ParseDetections(nhwc, "yolov5_result").size(), 3u);
    EXPECT_EQ(scene_with_boxes(KR_DNN_LAYOUT_NCHW)->Run(), nhwc);

    auto scene = scene_with_boxes(KR_DNN_LAYOUT_NHWC);
    (*scene).set()[1].props.layout = 1;
    // Capturing has to start before Boxes and end with GetCapturedStdout. The comparison also
    // requires that nothing else is printed.
    testing::internal::CaptureStdout();
    std::vector<ParsedBox> boxes = scene->Boxes();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "get_tensor_hw failed\n");
    ASSERT_EQ(boxes.size(), 2u);
    // Only the stride 16 output, which held class 2, is lost; the one after it is still decoded.
    EXPECT_EQ(boxes[0].id, 1);
    EXPECT_EQ(boxes[1].id, 3);
}

TEST(Yolov5Post, NeverReadsPastAnOutputBlock) {
    YoloScene scene;
    scene.Put(0, 1, 1, 0, AnchorOut{.cls = 1});
    // The stride 16 block holds 2 of its 4 rows: the output is skipped whole.
    scene.Define(1, KR_DNN_LAYOUT_NHWC, 2 * 4 * 3 * kValues * 4);
    // This box lies inside the half that exists, so its absence from the result shows that no part
    // of a short output is used.
    scene.Put(1, 0, 0, 0, AnchorOut{.cls = 2});
    // No block at all behind stride 32.
    scene.Define(2, KR_DNN_LAYOUT_NHWC, 0);
    std::vector<ParsedBox> boxes = scene.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    // The stride 8 box survives, so a bad output does not make the whole job fail.
    EXPECT_EQ(boxes[0].id, 1);
}

TEST(Yolov5Post, ClassNamesFollowTheCocoOrder) {
    struct Case {
        int32_t id;
        const char *name;
    } cases[] = {
        {0, "person"},         {1, "bicycle"},  {2, "car"},        {3, "motorcycle"},  {4, "airplane"},
        {9, "traffic light"},  {11, "stop sign"}, {39, "bottle"},  {56, "chair"},      {57, "couch"},
        {58, "potted plant"},  {60, "dining table"}, {62, "tv"},   {67, "cell phone"}, {77, "teddy bear"},
        {78, "hair drier"},    {79, "toothbrush"},
    };
    for (const Case &c : cases) {
        YoloScene scene;
        // Id 79 uses value 84, the last of an anchor, so the table reaches both ends of the class
        // range.
        scene.Put(0, 1, 1, 0, AnchorOut{.cls = c.id});
        std::vector<ParsedBox> boxes = scene.Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].id, c.id);
        EXPECT_EQ(boxes[0].name, c.name);
    }
}

}  // namespace
