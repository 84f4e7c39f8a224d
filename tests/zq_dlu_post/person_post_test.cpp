// PersonPostProcess on hand-built box lists and keypoint maps. A body box
// 256 model pixels wide and high has grid cells of exactly 16 pixels, so a
// heat maximum at row r, column c puts the keypoint at (16c + 7.5, 16r + 7.5)
// from the box's corner.
#include <array>
#include <optional>
#include <sstream>

#include "post_fixture.h"

namespace {

// Slots in the 12-tensor set that PersonScene builds. The other slots keep the zeroed placeholder
// that the constructor gives them.
constexpr int kBody = 1, kHead = 3, kFace = 5, kHeat = 10, kOffset = 11;
constexpr int kHeatShift = 4;    // real = raw / 16
constexpr int kOffsetShift = 6;  // real = raw / 64

using Box = std::array<float, 5>;  // x1, y1, x2, y2, score

// One input for PersonPostProcess: the box lists and maps live in set_, tests change them through
// SetBoxes, Heat and Offset, and Run hands them over. A job holds a pointer into set_, so the
// scene has to outlive any job made from it.
class PersonScene {
public:
    // heat_groups is the number of bodies the maps have room for, not the number of boxes;
    // KeypointsStopWhereTheMapsEnd relies on the two differing.
    explicit PersonScene(int heat_groups = 4) : set_(12) {
        for (int i = 0; i < 12; i++) {
            // All twelve slots get a valid shape and block first, so none is left with a null
            // address. The maps and box lists then replace five of them.
            set_.Define(i, KR_DNN_LAYOUT_NHWC, KR_DNN_TYPE_FLOAT32, {1, 6, 1, 1});
        }
        DefineMaps(heat_groups);
        for (int list : {kBody, kHead, kFace}) {
            SetBoxes(list, {});
        }
    }

    void DefineMaps(int groups) {
        // Define zeroes the block, so calling this after Heat or Offset discards what they wrote.
        // The last dimension is 17 keypoints here and 34 below, an x and a y for each keypoint.
        set_.Define(kHeat, KR_DNN_LAYOUT_NHWC, KR_DNN_TYPE_INT32, {groups, 16, 16, 17});
        set_.SetShift(kHeat, kHeatShift);
        set_.Define(kOffset, KR_DNN_LAYOUT_NHWC, KR_DNN_TYPE_INT32, {groups, 16, 16, 34});
        set_.SetShift(kOffset, kOffsetShift);
    }

    // The list's first word states `stated` bytes of records (24 per box by
    // default); the block holds `capacity` records.
    void SetBoxes(int list, const std::vector<Box> &boxes, std::optional<float> stated = std::nullopt,
                  int capacity = -1) {
        const int records = capacity >= 0 ? capacity : static_cast<int>(boxes.size());
        // One 24-byte header record comes before the boxes, so a capacity of 2 gives 72 bytes, the
        // same size as the shape states.
        set_.Define(list, KR_DNN_LAYOUT_NHWC, KR_DNN_TYPE_FLOAT32, {1, records + 1, 6}, 24 + 24 * records);
        // The default follows the number of boxes, not the capacity: two boxes state 48 bytes.
        set_.Put<float>(list, 0, stated.value_or(24.0f * boxes.size()));
        // Boxes beyond the capacity are left out, as Put would report a test failure for them.
        for (size_t i = 0; i < boxes.size() && static_cast<int>(i) < records; i++) {
            for (int f = 0; f < 5; f++) {
                // The + 1 skips the header record: box 0 fills floats 6 to 10 and box 1 floats 12
                // to 16. The sixth float of a record stays 0.
                set_.Put<float>(list, 6 * static_cast<int64_t>(i + 1) + f, boxes[i][f]);
            }
        }
    }

    void Heat(int body, int r, int c, int k, int32_t raw) {
        // Order is body, row, column, keypoint. For body 0, row 2, column 5, keypoint 3 this is (2
        // * 16 + 5) * 17 + 3 = 632.
        set_.Put<int32_t>(kHeat, static_cast<int64_t>(body) * 16 * 16 * 17 + (r * 16 + c) * 17 + k, raw);
    }
    // Overwrites the whole map for all bodies, so it has to come before any call to Heat.
    void FillHeat(int32_t raw) { set_.Fill<int32_t>(kHeat, raw); }
    void Offset(int body, int r, int c, int k, int32_t raw_x, int32_t raw_y) {
        const int64_t base = static_cast<int64_t>(body) * 16 * 16 * 34 + (r * 16 + c) * 34;
        // x and y lie side by side: for row 2, column 5, keypoint 3 they are elements 1258 + 6 =
        // 1264 and 1265.
        set_.Put<int32_t>(kOffset, base + 2 * k, raw_x);
        set_.Put<int32_t>(kOffset, base + 2 * k + 1, raw_y);
    }

    PersonPostProcessInfo_t Job(int32_t model_w = 640, int32_t model_h = 360, int32_t pic_w = 640,
                                int32_t pic_h = 360) {
        // The struct is filled by position and takes height before width, the reverse of this
        // method's parameters.
        return PersonPostProcessInfo_t{model_h, model_w, pic_h, pic_w, set_.tensors(), nullptr};
    }
    std::string Run(PersonPostProcessInfo_t job) { return TakeText(PersonPostProcess(&job)); }
    std::string Run() { return Run(Job()); }

private:
    TensorSet set_;
};

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        n++;
    }
    return n;
}

// The 51 numbers of the first keypoint set.
std::vector<double> FirstKeypoints(const std::string &text) {
    // Values come back as x, y, score triples, so keypoint k starts at index 3k. A failure here
    // does not end the test, which is why callers assert the size before indexing.
    std::vector<double> values;
    const std::string head = "\"kps\": [{\"kps\":[";
    size_t pos = text.find(head);
    if (pos == std::string::npos) {
        ADD_FAILURE() << "no keypoint set in " << text.substr(0, 200);
        return values;
    }
    std::istringstream in(text.substr(pos + head.size()));
    double v;
    char sep = ',';
    // The closing bracket after the last number lands in sep and ends the loop, so later keypoint
    // sets are not read.
    while (sep == ',' && in >> v) {
        values.push_back(v);
        in >> sep;
    }
    EXPECT_EQ(values.size(), 51u);
    return values;
}

std::string Repeat(const std::string &item, int n) {
    std::string s;
    for (int i = 0; i < n; i++) {
        s += (i ? "," : "") + item;
    }
    return s;
}

TEST(PersonPost, WorkedKeypointExample) {
    // (100, 50)-(227, 305): cells of 8 x 16 pixels; all heat values 0, so the
    // maximum is the first cell and every score is sigmoid(0).
    PersonScene scene;
    // Box edges are inclusive: 227 - 100 + 1 = 128 pixels make 16 columns of 8, and 305 - 50 + 1 =
    // 256 make 16 rows of 16.
    scene.SetBoxes(kBody, {{100, 50, 227, 305, 0.9f}});
    EXPECT_EQ(scene.Run(), "\"person_result\": {\"body\": [{\"bbox\":[100,50,227,305],\"score\":0.9}],"
                           "\"face\": [],\"head\": [],\"kps\": [{\"kps\":[" +
                               Repeat("103.75,57.5,0.5", 17) + "],\"score\":0}]}");
}

TEST(PersonPost, WritesEveryListScaledToThePicture) {
    PersonScene scene;
    scene.SetBoxes(kBody, {{100, 50, 227, 305, 0.9f}});
    scene.SetBoxes(kFace, {{10.5f, 20.25f, 30, 40.125f, 0.75f}});
    // These scores pin the number format: six significant digits, and an exponent for small
    // values.
    scene.SetBoxes(kHead, {{1, 2, 3, 4, 0.123456789f}, {5, 6, 7, 8, 1e-7f}});
    // Keypoint 3 at row 2, column 5: heat 3.0, offsets (0.5, -0.25) grid units.
    scene.Heat(0, 2, 5, 3, 3 << kHeatShift);
    // x is 100 + 5 * 8 + 3.75 = 143.75 before the offset and 150 after it; y goes from 89.5 to
    // 83.25. Doubling gives the 300 and 166.5 expected below.
    scene.Offset(0, 2, 5, 3, 32, -16);
    // A 960 x 540 model in a 1920 x 1080 picture: every coordinate doubles.
    std::string kps;
    for (int k = 0; k < 17; k++) {
        kps += k ? "," : "";
        kps += k == 3 ? "300,166.5,0.952574" : "207.5,115,0.5";
    }
    EXPECT_EQ(scene.Run(scene.Job(960, 540, 1920, 1080)),
              "\"person_result\": {"
              "\"body\": [{\"bbox\":[200,100,454,610],\"score\":0.9}],"
              "\"face\": [{\"bbox\":[21,40.5,60,80.25],\"score\":0.75}],"
              "\"head\": [{\"bbox\":[2,4,6,8],\"score\":0.123457},{\"bbox\":[10,12,14,16],\"score\":1e-07}],"
              "\"kps\": [{\"kps\":[" +
                  kps + "],\"score\":0}]}");
}

TEST(PersonPost, EmptyListsAndInvalidJobs) {
    PersonScene scene;
    // No boxes still give a complete text with four empty lists, whereas the invalid jobs below
    // return null.
    EXPECT_EQ(scene.Run(), "\"person_result\": {\"body\": [],\"face\": [],\"head\": [],\"kps\": []}");
    EXPECT_EQ(PersonPostProcess(nullptr), nullptr);
    PersonPostProcessInfo_t no_picture = scene.Job(640, 360, 640, 0);
    EXPECT_EQ(PersonPostProcess(&no_picture), nullptr);
}

TEST(PersonPost, HeatMaximumIsTheFirstInRowOrder) {
    struct Case {
        const char *name;
        // The first case writes row 5 before row 3, so a pass depends on scan order and not on the
        // order of writing.
        std::vector<std::array<int, 3>> cells;  // row, column, raw value
        int row, col;
    } cases[] = {
        {"equal maxima in two rows", {{5, 2, 9}, {3, 7, 9}}, 3, 7},
        {"equal maxima in one row", {{4, 9, 9}, {4, 2, 9}}, 4, 2},
        {"a strictly higher later cell", {{4, 2, 9}, {4, 9, 10}}, 4, 9},
        {"the last cell", {{15, 15, 1}}, 15, 15},
        {"all equal", {}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PersonScene scene;
        scene.SetBoxes(kBody, {{0, 0, 255, 255, 1}});
        for (auto [r, col, raw] : c.cells) {
            scene.Heat(0, r, col, 0, raw);
        }
        std::vector<double> kp = FirstKeypoints(scene.Run());
        ASSERT_EQ(kp.size(), 51u);
        EXPECT_EQ(kp[0], 16 * c.col + 7.5);
        EXPECT_EQ(kp[1], 16 * c.row + 7.5);
        // Index 3 is the x of keypoint 1, so a maximum set for keypoint 0 must not leak into its
        // neighbour.
        EXPECT_EQ(kp[3], 7.5);  // keypoint 1 untouched: first cell
    }
}

TEST(PersonPost, MapsAreFixedPointWithTheirOwnShifts) {
    struct Case {
        const char *name;
        int32_t heat, offset_x, offset_y;
        double score, x, y;  // keypoint 0 of the box (0, 0)-(255, 255), maximum at row 1, column 2
    } cases[] = {
        {"heat 0", 0, 0, 0, 0.5, 39.5, 23.5},
        {"heat 2", 2 << kHeatShift, 0, 0, 0.880797, 39.5, 23.5},
        {"heat -3", -3 << kHeatShift, 0, 0, 0.0474259, 39.5, 23.5},
        {"offsets of a quarter cell", 1, 64 / 4, -64 / 2, 0.5156, 39.5 + 6.25, 23.5 - 12.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PersonScene scene;
        // Raw -1000 is -62.5, below even the -3 case. On a zeroed map the first cell would beat -3
        // and tie with 0, and the maximum would not be at row 1, column 2.
        scene.FillHeat(-1000);
        scene.SetBoxes(kBody, {{0, 0, 255, 255, 1}});
        // Raw 1 in the last case is 1/16, and sigmoid(0.0625) is about 0.5156.
        scene.Heat(0, 1, 2, 0, c.heat);
        scene.Offset(0, 1, 2, 0, c.offset_x, c.offset_y);
        std::vector<double> kp = FirstKeypoints(scene.Run());
        ASSERT_EQ(kp.size(), 51u);
        EXPECT_EQ(kp[0], c.x);
        EXPECT_EQ(kp[1], c.y);
        EXPECT_NEAR(kp[2], c.score, 1e-4);
    }
}

TEST(PersonPost, BoxCountComesFromTheFirstWord) {
    const Box face{1, 2, 3, 4, 0.5f};
    struct Case {
        const char *name;
        // The stated bytes are divided by 24 and the fraction dropped, then limited to the records
        // the block has: 47.9 gives 1, and 24000 gives 1000, cut to 3.
        float stated;
        int records, capacity;
        size_t boxes;
    } cases[] = {
        {"two boxes", 48, 2, 2, 2},
        {"a count below one box", 23.9f, 2, 2, 0},
        {"47.9 bytes is one box", 47.9f, 2, 2, 1},
        {"zero", 0, 2, 2, 0},
        {"negative", -48, 2, 2, 0},
        {"not a number", NAN, 2, 2, 0},
        {"more than the block holds", 24 * 1000, 3, 3, 3},
        {"a huge count", 1e30f, 3, 3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PersonScene scene;
        scene.SetBoxes(kFace, std::vector<Box>(static_cast<size_t>(c.records), face), c.stated, c.capacity);
        // The other lists are empty, so the count covers face boxes only.
        EXPECT_EQ(Count(scene.Run(), "{\"bbox\""), c.boxes);
    }
}

TEST(PersonPost, KeypointsStopWhereTheMapsEnd) {
    PersonScene scene(2);  // map groups for two bodies only
    scene.SetBoxes(kBody, {{0, 0, 255, 255, 1}, {10, 10, 265, 265, 1}, {20, 20, 275, 275, 1}});
    const std::string text = scene.Run();
    EXPECT_EQ(Count(text, "{\"bbox\""), 3u);
    // The brace in the pattern matters: the outer "kps" key follows a comma, so only the sets
    // inside the list are counted.
    EXPECT_EQ(Count(text, "{\"kps\""), 2u);
}

TEST(PersonPost, ABodyThatIsNotANumberGoesWithItsKeypoints) {
    PersonScene scene;
    scene.SetBoxes(kBody, {{NAN, 0, 255, 255, 1}, {10, 10, 265, 265, 0.5f}});
    scene.SetBoxes(kFace, {{1, 2, INFINITY, 4, 1}});
    const std::string text = scene.Run();
    // The one box left is the second body; the first body and the face with an infinite edge are
    // both dropped.
    EXPECT_EQ(Count(text, "{\"bbox\""), 1u);
    EXPECT_EQ(Count(text, "{\"kps\""), 1u);
    EXPECT_EQ(text.find("nan"), std::string::npos);
    EXPECT_EQ(text.find("inf"), std::string::npos);
    std::vector<double> kp = FirstKeypoints(text);
    ASSERT_EQ(kp.size(), 51u);
    // 10 + 7.5; a set kept for the dropped body would have come first.
    EXPECT_EQ(kp[0], 17.5);  // the second body's set
}

}  // namespace
