// Multitask person post-processing: the model's own body, face and head box
// lists, 17 keypoints per body from its heat maps and offsets, all scaled to
// the picture and written as "person_result".
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "log_ctrl.h"
#include "zq_dlu_post.h"
#include "zq_dlu_post_common.h"

namespace {

// Corner coordinates, first in model pixels and later overwritten in place with picture pixels.
// GetRppRects sets id, extra and class_name to zero or empty, and the written result uses only the
// corners and the score.
template <typename T>
struct BBox_ {
    T x1, y1, x2, y2;
    float score;
    int32_t id;
    float extra;
    std::string class_name;
};

template <typename T>
struct Point_ {
    T x, y;
    float score;
};

// One body's keypoints in heat map channel order. GetKps2 sets the score of the set to 0 and
// AppendKeypoints writes it as it stands; the real scores are in the points.
struct Points {
    std::vector<Point_<float>> points;
    float score;
};

constexpr int32_t kBodyTensor = 1;
constexpr int32_t kHeadTensor = 3;
constexpr int32_t kFaceTensor = 5;
constexpr int32_t kHeatTensor = 10;
// Holds two channels per keypoint: x at 2k and y at 2k + 1.
constexpr int32_t kOffsetTensor = 11;

constexpr int32_t kBoxListHeaderBytes = 24;
// Room for six floats, of which GetRppRects reads the first five: four corners and the score.
constexpr int32_t kBoxRecordBytes = 24;
// The 16 by 16 cells cover a body box divided into 256 steps each way, so one cell is 16 steps
// wide.
constexpr int32_t kGridRows = 16;
constexpr int32_t kGridCols = 16;
constexpr int32_t kKeypoints = 17;

// The first word, as a float, is the byte count of the records that follow the
// 24-byte header. A count larger than the block is cut to what the block holds.
void GetRppRects(const krDNNTensor &tensor, const char *what, std::vector<BBox_<float>> *boxes) {
    // Cleared before any check, so each early return leaves an empty list and not old boxes.
    boxes->clear();
    const auto *data = static_cast<const unsigned char *>(tensor.mem[0].vir_addr);
    if (data == nullptr || tensor.mem[0].size < sizeof(float)) {
        ZQ_LOGE("%s: no box list", what);
        return;
    }
    float first_word;
    memcpy(&first_word, data, sizeof(first_word));
    // A first word of 72 gives 72 / 24 = 3 boxes; 80 gives 3.33, cut to 3.
    const double stated = trunc(static_cast<double>(first_word) / kBoxRecordBytes);
    if (!(stated >= 1)) {
        return;  // also a NaN count
    }
    // A block shorter than the header holds 0 records; without this test the subtraction would go
    // below zero. A 100-byte block holds (100 - 24) / 24 = 3.
    const uint32_t fits =
        tensor.mem[0].size >= kBoxListHeaderBytes ? (tensor.mem[0].size - kBoxListHeaderBytes) / kBoxRecordBytes : 0;
    uint32_t count = fits;
    // Compared as a double before the cast, because converting an infinite or oversized float to
    // uint32_t is undefined. Such a count takes the other branch and keeps `fits`.
    if (stated <= fits) {
        count = static_cast<uint32_t>(stated);
    } else {
        ZQ_LOGE("%s: %.0f boxes stated, the block holds %u", what, stated, fits);
    }
    boxes->reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        float v[5];
        memcpy(v, data + kBoxListHeaderBytes + static_cast<size_t>(i) * kBoxRecordBytes, sizeof(v));
        boxes->push_back(BBox_<float>{v[0], v[1], v[2], v[3], v[4], 0, 0.0f, std::string()});
    }
}

// Turns the tensor's first shift into a factor of 2 to the power -shift: shift 8 gives 1/256, so
// raw 512 means 2.0. Without a shift the raw value is used unchanged.
float FixedPointScale(const krDNNTensor &tensor) {
    const krDNNTensorProperties_t &p = tensor.props;
    const int32_t shift = (p.shift != nullptr && p.shift_count > 0) ? p.shift[0] : 0;
    return static_cast<float>(ldexp(1.0, -shift));
}

// One map group per body: `dims` are dimensions 1 to 3 of the aligned shape.
struct MapGroups {
    // A view into the tensor's own memory, so it is valid only as long as that memory is.
    std::span<const int32_t> data;
    int64_t d1 = 0, d2 = 0, d3 = 0;
    float scale = 1.0f;  // real value = raw * scale

    int64_t GroupSize() const { return d1 * d2 * d3; }
    // Whether the grid cells up to channel `last_channel` of group g lie in the block.
    bool Has(int64_t group, int32_t last_channel) const {
        const int64_t size = static_cast<int64_t>(data.size());
        const int64_t group_size = zq_dlu_post::ElementCount({d1, d2, d3});
        if (d1 <= 0 || d2 <= 0 || d3 <= 0 || group_size < 0 || group_size > size) {
            return false;
        }
        // Index of the last element GetKps2 may read for this group. With d1 = d2 = 16 and d3 =
        // 17, group 0 ends at (15 * 16 + 15) * 17 + 16 = 4351, so the block needs 4352 values.
        const int64_t last = group * group_size + ((kGridRows - 1) * d2 + (kGridCols - 1)) * d3 + last_channel;
        return last < size;
    }
    // Does no range check of its own; call it only after Has accepted the group. The channel index
    // varies fastest, then the column, then the row.
    int32_t At(int64_t group, int32_t r, int32_t c, int32_t channel) const {
        return data[group * GroupSize() + (r * d2 + c) * d3 + channel];
    }
};

MapGroups ViewMapGroups(const krDNNTensor &tensor) {
    MapGroups m;
    const krDNNShape_t &shape = tensor.props.aligned_shape;
    m.d1 = shape.dims[1];
    m.d2 = shape.dims[2];
    m.d3 = shape.dims[3];
    // With a null address the span stays empty, and Has then refuses each group.
    if (tensor.mem[0].vir_addr != nullptr) {
        m.data = {static_cast<const int32_t *>(tensor.mem[0].vir_addr), tensor.mem[0].size / sizeof(int32_t)};
    }
    m.scale = FixedPointScale(tensor);
    return m;
}

// Keypoints of each body in model pixels, before any scaling. Stops at the
// first body whose map groups lie past the blocks, so that every set written
// belongs to the body at the same place in the list.
void GetKps2(const krDNNTensor *outputs, const std::vector<BBox_<float>> &bodies, std::vector<Points> *kps) {
    kps->clear();
    if (bodies.empty()) {
        return;
    }
    const MapGroups heat = ViewMapGroups(outputs[kHeatTensor]);
    const MapGroups offset = ViewMapGroups(outputs[kOffsetTensor]);
    for (size_t b = 0; b < bodies.size(); b++) {
        // The highest channels read are 16 in the heat maps and 33 in the offsets.
        if (!heat.Has(static_cast<int64_t>(b), kKeypoints - 1) ||
            !offset.Has(static_cast<int64_t>(b), 2 * kKeypoints - 1)) {
            ZQ_LOGE("keypoint maps hold %zu of %zu bodies", b, bodies.size());
            return;
        }
        const BBox_<float> &box = bodies[b];
        // Both edges count as part of the box: from x1 = 100 to x2 = 355 the width is 256 and sx
        // is 1.
        const float sx = (box.x2 - box.x1 + 1) / 256;
        const float sy = (box.y2 - box.y1 + 1) / 256;
        Points set;
        set.points.reserve(kKeypoints);
        set.score = 0;
        for (int32_t k = 0; k < kKeypoints; k++) {
            int32_t best_r = 0;
            int32_t best_c = 0;
            // Starts from a real cell and not from zero, so a map of negative values still yields
            // its peak.
            int32_t best = heat.At(static_cast<int64_t>(b), 0, 0, k);
            for (int32_t r = 0; r < kGridRows; r++) {
                for (int32_t c = 0; c < kGridCols; c++) {
                    const int32_t value = heat.At(static_cast<int64_t>(b), r, c, k);
                    // Raw values can be compared directly because the scale is positive. On a tie
                    // the first cell in row order wins.
                    if (value > best) {
                        best = value;
                        best_r = r;
                        best_c = c;
                    }
                }
            }
            const float ox = static_cast<float>(offset.At(static_cast<int64_t>(b), best_r, best_c, 2 * k)) * offset.scale;
            const float oy =
                static_cast<float>(offset.At(static_cast<int64_t>(b), best_r, best_c, 2 * k + 1)) * offset.scale;
            const float heat_value = static_cast<float>(best) * heat.scale;
            Point_<float> p;
            // The 7.5 is the middle of a cell's steps 0 to 15, and offsets count in units of 25
            // steps. With x1 = 100, sx = 1, best_c = 4 and ox = 0.2, x is 100 + 71.5 + 5 = 176.5.
            p.x = box.x1 + sx * (16 * best_c + 7.5f) + 25 * sx * ox;
            p.y = box.y1 + sy * (16 * best_r + 7.5f) + 25 * sy * oy;
            // The sigmoid maps a heat value of 0 to 0.5 and a very negative one to 0.
            p.score = static_cast<float>(1.0 / (1.0 + exp(-static_cast<double>(heat_value))));
            set.points.push_back(p);
        }
        kps->push_back(std::move(set));
    }
}

// Scales in place without clamping, so a box that reaches past the edge still does afterwards.
// With a picture width of 1920 and a model width of 512, x = 256 becomes 960.
void CoordinateBbox(std::vector<BBox_<float>> *boxes, float picture_w, float picture_h, float model_w,
                    float model_h) {
    for (BBox_<float> &b : *boxes) {
        b.x1 = b.x1 * picture_w / model_w;
        b.y1 = b.y1 * picture_h / model_h;
        b.x2 = b.x2 * picture_w / model_w;
        b.y2 = b.y2 * picture_h / model_h;
    }
}

void CoordinateLandmarks(std::vector<Points> *kps, float picture_w, float picture_h, float model_w, float model_h) {
    for (Points &set : *kps) {
        for (Point_<float> &p : set.points) {
            p.x = p.x * picture_w / model_w;
            p.y = p.y * picture_h / model_h;
        }
    }
}

// Runs on scaled boxes, so an overflow during scaling is caught as well.
bool IsFiniteBox(const BBox_<float> &b) {
    return isfinite(b.x1) && isfinite(b.y1) && isfinite(b.x2) && isfinite(b.y2) && isfinite(b.score);
}

bool IsFiniteSet(const Points &set) {
    for (const Point_<float> &p : set.points) {
        if (!(isfinite(p.x) && isfinite(p.y) && isfinite(p.score))) {
            return false;
        }
    }
    return true;
}

// NaN or infinity is not JSON: a box with one is left out, and a body goes
// together with its keypoint set so that the two lists stay paired.
std::vector<uint8_t> WrittenBoxes(const std::vector<BBox_<float>> &boxes, const std::vector<Points> *kps) {
    std::vector<uint8_t> written(boxes.size());
    for (size_t i = 0; i < boxes.size(); i++) {
        // When GetKps2 stopped early, the bodies after the last set are judged by their box alone.
        // With five bodies and three sets, bodies 3 and 4 can still be written without keypoints.
        written[i] = IsFiniteBox(boxes[i]) && (kps == nullptr || i >= kps->size() || IsFiniteSet((*kps)[i]));
    }
    return written;
}

// `key` also opens the JSON array; the caller appends the closing bracket.
void AppendBoxes(zq_dlu_post::ResultText *text, const char *key, const std::vector<BBox_<float>> &boxes,
                 const std::vector<uint8_t> &written) {
    text->Append(key);
    // A flag and not i == 0, because the first box may be skipped and a leading comma would break
    // the JSON.
    bool first = true;
    for (size_t i = 0; i < boxes.size(); i++) {
        if (!written[i]) {
            continue;
        }
        const BBox_<float> &b = boxes[i];
        text->Append(first ? "{\"bbox\":[" : ",{\"bbox\":[");
        first = false;
        text->AppendGeneral(b.x1);
        text->Append(",");
        text->AppendGeneral(b.y1);
        text->Append(",");
        text->AppendGeneral(b.x2);
        text->Append(",");
        text->AppendGeneral(b.y2);
        text->Append("],\"score\":");
        text->AppendGeneral(b.score);
        text->Append("}");
    }
}

void AppendKeypoints(zq_dlu_post::ResultText *text, const std::vector<Points> &kps,
                     const std::vector<uint8_t> &body_written) {
    text->Append("\"kps\": [");
    bool first = true;
    for (size_t i = 0; i < kps.size(); i++) {
        // Indexing by set is valid because GetKps2 adds at most one set per body, in body order.
        if (!body_written[i]) {
            continue;
        }
        text->Append(first ? "{\"kps\":[" : ",{\"kps\":[");
        first = false;
        for (size_t j = 0; j < kps[i].points.size(); j++) {
            const Point_<float> &p = kps[i].points[j];
            if (j) {
                text->Append(",");
            }
            text->AppendGeneral(p.x);
            text->Append(",");
            text->AppendGeneral(p.y);
            text->Append(",");
            text->AppendGeneral(p.score);
        }
        text->Append("],\"score\":");
        text->AppendGeneral(kps[i].score);
        text->Append("}");
    }
}

}  // namespace

char *PersonPostProcess(PersonPostProcessInfo_t *post_info) {
    if (!zq_dlu_post::JobUsable(post_info)) {
        return nullptr;
    }
    const PersonPostProcessInfo_t &job = *post_info;
    const krDNNTensor *outputs = job.output_tensor;
    std::vector<BBox_<float>> bodies;
    std::vector<BBox_<float>> faces;
    std::vector<BBox_<float>> heads;
    GetRppRects(outputs[kBodyTensor], "body", &bodies);
    GetRppRects(outputs[kFaceTensor], "face", &faces);
    GetRppRects(outputs[kHeadTensor], "head", &heads);

    std::vector<Points> kps;
    // Must come before CoordinateBbox, since it places the keypoints from boxes in model pixels.
    GetKps2(outputs, bodies, &kps);

    const float pw = static_cast<float>(job.ori_width);
    const float ph = static_cast<float>(job.ori_height);
    const float mw = static_cast<float>(job.model_width);
    const float mh = static_cast<float>(job.model_height);
    CoordinateBbox(&bodies, pw, ph, mw, mh);
    CoordinateBbox(&faces, pw, ph, mw, mh);
    CoordinateBbox(&heads, pw, ph, mw, mh);
    CoordinateLandmarks(&kps, pw, ph, mw, mh);

    // Worked out once, after scaling, and used for both the body and the kps list so that they
    // drop the same entries.
    const std::vector<uint8_t> body_written = WrittenBoxes(bodies, &kps);
    zq_dlu_post::ResultText text;
    // Builds a named JSON member without outer braces. With no detections the pieces add up to
    // "person_result": {"body": [],"face": [],"head": [],"kps": []}.
    text.Append("\"person_result\": {");
    AppendBoxes(&text, "\"body\": [", bodies, body_written);
    text.Append("],");
    AppendBoxes(&text, "\"face\": [", faces, WrittenBoxes(faces, nullptr));
    text.Append("],");
    AppendBoxes(&text, "\"head\": [", heads, WrittenBoxes(heads, nullptr));
    text.Append("],");
    AppendKeypoints(&text, kps, body_written);
    text.Append("]}");
    return text.Release();
}
