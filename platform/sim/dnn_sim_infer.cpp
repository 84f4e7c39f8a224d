// The simulator's stand-in for a network: it finds the marker objects that the
// simulated scene draws (solid rectangles of a reserved chroma, class in the
// luma) and writes them in the output format of each model, so that the
// post-processing finds boxes where the objects are. Not a trained network.
#include <math.h>
#include <string.h>

#include <algorithm>

#include "dnn_sim_internal.h"

namespace dnn_sim {

namespace {

// Marker colour: U = 16, V = 240, luma 40 + 2 * class id; scaling blurs the
// edges, hence the tolerance.
constexpr int32_t kMarkerU = 16;
constexpr int32_t kMarkerV = 240;
// The tolerance applies to U and V separately, so a sample counts as a marker when U is at most 28
// and V is from 228 to 252.
constexpr int32_t kChromaTolerance = 12;
// Connected areas with fewer chroma samples are dropped as noise. A marker of 4 x 4 pixels on even
// coordinates covers exactly 4 samples and is still kept.
constexpr int32_t kMinChromaSamples = 4;
// Class ids are clamped to 0..79, so the highest id is drawn with luma 40 + 2 * 79 = 198.
constexpr int32_t kClassCount = 80;

// Logits written for "surely yes" and "surely not".
constexpr float kYes = 6.0f;
// Through a sigmoid, 6 becomes about 0.998 and -12 about 0.000006. The sign matters too: encoders
// test a slot for > 0 to see whether a marker already holds it.
constexpr float kNo = -12.0f;

// Inverse of the sigmoid. The clamp keeps p = 0 and p = 1 finite, at about -13.8 and +13.8.
float logit(double p) {
    p = std::clamp(p, 1e-6, 1.0 - 1e-6);
    return float(log(p / (1.0 - p)));
}

// Returns a pointer into d.params, or null when the key is absent. The encoders dereference it
// directly, because check_encoder has to accept the model first and demands the keys.
const std::vector<double> *param(const ModelDesc &d, const char *key) {
    auto it = d.params.find(key);
    return it == d.params.end() ? nullptr : &it->second;
}

// Returns -1 unless the shape has four dimensions. rows() and cols() index without that test, so
// check_encoder compares the channel counts before it calls them.
int32_t channels(const TensorDesc &t) {
    if (t.valid.size() != 4) return -1;
    return t.layout == KR_DNN_LAYOUT_NHWC ? t.valid[3] : t.valid[1];
}
int32_t rows(const TensorDesc &t) { return t.layout == KR_DNN_LAYOUT_NHWC ? t.valid[1] : t.valid[2]; }
int32_t cols(const TensorDesc &t) { return t.layout == KR_DNN_LAYOUT_NHWC ? t.valid[2] : t.valid[3]; }

// True when the tensor has no padding, which lets the float encoders treat it as one dense array.
bool same_shapes(const TensorDesc &t) { return t.valid == t.aligned; }

// ---- classifier: one score per class, the largest marker's class wins ----

void encode_classifier(Model &m, uint8_t *const *data) {
    const TensorDesc &t = m.desc.outputs[0];
    // The first dimension is left out of the product, so a shape of 1,1000 gives 1000 scores.
    int64_t n = 1;
    for (size_t i = 1; i < t.valid.size(); ++i) n *= t.valid[i];
    float *scores = reinterpret_cast<float *>(data[0]);
    std::fill(scores, scores + n, 0.0f);
    // Stays null without markers, which leaves all scores at zero. On equal areas the marker found
    // first wins.
    const Marker *best = nullptr;
    for (int32_t i = 0; i < m.marker_count; ++i)
        if (!best || m.markers[i].area > best->area) best = &m.markers[i];
    // A class id past the end of the output is ignored, so a model with few classes may report
    // nothing.
    if (best && best->class_id < n) scores[best->class_id] = 0.9f;
}

// ---- YOLOv5: three NHWC grids, 3 anchors of 5 + classes values per cell ----

void encode_yolov5(Model &m, uint8_t *const *data) {
    const auto &strides = *param(m.desc, "strides");
    const auto &anchors = *param(m.desc, "anchors");
    const int32_t levels = int32_t(strides.size());
    // The anchors are a flat list of width and height pairs, level after level. With 18 numbers
    // and 3 strides there are 18 / 2 / 3 = 3 anchors per level, and 255 channels then give 255 / 3
    // = 85 values per record.
    const int32_t per_level = int32_t(anchors.size()) / 2 / levels;
    const int32_t values = channels(m.desc.outputs[0]) / per_level;
    for (int32_t l = 0; l < levels; ++l) {
        const TensorDesc &t = m.desc.outputs[l];
        float *p = reinterpret_cast<float *>(data[l]);
        const int64_t records = int64_t(rows(t)) * cols(t) * per_level;
        std::fill(p, p + records * values, 0.0f);
        // Value 4 is the objectness. Setting it to kNo hides the record from the post-processing
        // and also marks it as free for the placement loop below.
        for (int64_t i = 0; i < records; ++i) p[i * values + 4] = kNo;
    }
    for (int32_t i = 0; i < m.marker_count; ++i) {
        const Marker &mk = m.markers[i];
        // find_markers returns boxes at least 2 pixels wide and high, so the logarithms and square
        // roots below get positive numbers.
        const double w = mk.x2 - mk.x1, h = mk.y2 - mk.y1;
        const double cx = (mk.x1 + mk.x2) / 2, cy = (mk.y1 + mk.y2) / 2;
        // The anchor whose shape is nearest, among those that can reach the
        // size ((2 sigmoid)^2 < 4) and whose slot is still free.
        int32_t best_l = -1, best_a = 0;
        float *best_rec = nullptr;
        double best_cost = 1e30;
        for (int32_t l = 0; l < levels; ++l) {
            const TensorDesc &t = m.desc.outputs[l];
            const double s = strides[l];
            // The cell that holds the centre: cy = 100 with stride 8 gives row 12. The clamp keeps
            // the index inside a grid that is smaller than the picture divided by the stride.
            const int32_t r = std::clamp(int32_t(cy / s), 0, rows(t) - 1);
            const int32_t c = std::clamp(int32_t(cx / s), 0, cols(t) - 1);
            for (int32_t a = 0; a < per_level; ++a) {
                const double aw = anchors[(l * per_level + a) * 2], ah = anchors[(l * per_level + a) * 2 + 1];
                const double rw = w / aw, rh = h / ah;
                // A ratio just under 3.9 needs a sigmoid of sqrt(3.9) / 2, about 0.987, which is
                // still clear of the limit of 1 where the logit would run into its clamp.
                if (rw >= 3.9 || rh >= 3.9) continue;
                float *rec = reinterpret_cast<float *>(data[l]) + ((int64_t(r) * cols(t) + c) * per_level + a) * values;
                // An earlier marker owns this record. Skipping it sends the current one to its
                // next best anchor or level instead of overwriting the first.
                if (rec[4] > 0) continue;
                // The logarithm makes an anchor that is twice too large cost the same as one that
                // is half the size, 0.69 in both cases. The worse of the two axes decides.
                const double cost = std::max(fabs(log(rw)), fabs(log(rh)));
                if (cost < best_cost) {
                    best_cost = cost, best_l = l, best_a = a, best_rec = rec;
                }
            }
        }
        if (best_l < 0) continue;  // larger than any anchor can reach, or crowded out
        // Row and column are worked out again with the winning stride. They must match the cell
        // that best_rec points to, since the centre offsets are relative to it.
        const double s = strides[best_l];
        const int32_t r = std::clamp(int32_t(cy / s), 0, rows(m.desc.outputs[best_l]) - 1);
        const int32_t c = std::clamp(int32_t(cx / s), 0, cols(m.desc.outputs[best_l]) - 1);
        const double aw = anchors[(best_l * per_level + best_a) * 2];
        const double ah = anchors[(best_l * per_level + best_a) * 2 + 1];
        // cx = (c + 2 sigmoid(tx) - 0.5) s; half width = (2 sigmoid(tw))^2 aw / 2.
        best_rec[0] = logit((cx / s - c + 0.5) / 2);
        // For cy = 100, stride 8 and r = 12 this is logit((12.5 - 12 + 0.5) / 2) = logit(0.5) = 0,
        // the middle of the cell.
        best_rec[1] = logit((cy / s - r + 0.5) / 2);
        // A marker as wide as its anchor gives logit(0.5) = 0, and the decoder squares 2 * 0.5
        // back to a factor of 1.
        best_rec[2] = logit(sqrt(w / aw) / 2);
        best_rec[3] = logit(sqrt(h / ah) / 2);
        best_rec[4] = kYes;
        // When the class id lies beyond the model's classes, each class gets kNo although the
        // objectness stays high.
        for (int32_t k = 0; k < values - 5; ++k) best_rec[5 + k] = k == mk.class_id ? kYes : kNo;
    }
}

// ---- FCOS: per level class logits, box distances and centerness ----

float &at(const TensorDesc &t, uint8_t *base, int32_t ch, int32_t r, int32_t c) {
    float *p = reinterpret_cast<float *>(base);
    // Indexing uses the valid shape, which is correct here because check_encoder accepts FCOS
    // outputs only when the valid and aligned shapes are equal. The reference points into the
    // caller's output buffer.
    const int32_t H = rows(t), W = cols(t), C = channels(t);
    if (t.layout == KR_DNN_LAYOUT_NHWC) return p[(int64_t(r) * W + c) * C + ch];
    return p[(int64_t(ch) * H + r) * W + c];
}

// Outputs are grouped by kind, not by level: first all class tensors, then all box tensors, then
// all centerness tensors. With 5 levels, level 1 uses outputs 1, 6 and 11. Each output is filled
// with its background before the markers are placed.
void encode_fcos(Model &m, uint8_t *const *data) {
    const auto &strides = *param(m.desc, "strides");
    const int32_t levels = int32_t(strides.size());
    for (int32_t l = 0; l < levels; ++l) {
        const TensorDesc &cls = m.desc.outputs[l];
        const int64_t cells = int64_t(rows(cls)) * cols(cls);
        float *pc = reinterpret_cast<float *>(data[l]);
        std::fill(pc, pc + cells * channels(cls), kNo);
        float *pb = reinterpret_cast<float *>(data[levels + l]);
        std::fill(pb, pb + cells * 4, 0.0f);
        float *pz = reinterpret_cast<float *>(data[2 * levels + l]);
        // A centerness of kNo also means that the cell is free, which the placement loop relies
        // on.
        std::fill(pz, pz + cells, kNo);
    }
    for (int32_t i = 0; i < m.marker_count; ++i) {
        const Marker &mk = m.markers[i];
        const float size = std::max(mk.x2 - mk.x1, mk.y2 - mk.y1);
        const float cx = (mk.x1 + mk.x2) / 2, cy = (mk.y1 + mk.y2) / 2;
        // The finest level whose stride suits the size, moving up when the
        // centre cell is taken by another marker.
        for (int32_t l = 0; l < levels; ++l) {
            // With stride 8 a longer side of up to 64 pixels stays on the level, and 65 moves on.
            // The last level takes whatever is left, however large.
            if (size > 8 * strides[l] && l + 1 < levels) continue;
            const TensorDesc &cls = m.desc.outputs[l];
            const float s = float(strides[l]);
            const int32_t r = std::clamp(int32_t(cy / s), 0, rows(cls) - 1);
            const int32_t c = std::clamp(int32_t(cx / s), 0, cols(cls) - 1);
            float &ctr = at(m.desc.outputs[2 * levels + l], data[2 * levels + l], 0, r, c);
            // Goes on to the next coarser level. If the cell is taken on the last level too, the
            // marker is left out of the outputs.
            if (ctr > 0) continue;
            ctr = kYes;
            if (mk.class_id < channels(cls)) at(cls, data[l], mk.class_id, r, c) = kYes;
            const TensorDesc &box = m.desc.outputs[levels + l];
            // Centre of the cell in input pixels: c = 12 and stride 8 give 100. The distances to
            // the four edges are written in pixels, not in strides, so x1 = 80 gives a left
            // distance of 20.
            const float px = (c + 0.5f) * s, py = (r + 0.5f) * s;
            at(box, data[levels + l], 0, r, c) = px - mk.x1;
            at(box, data[levels + l], 1, r, c) = py - mk.y1;
            at(box, data[levels + l], 2, r, c) = mk.x2 - px;
            at(box, data[levels + l], 3, r, c) = mk.y2 - py;
            break;
        }
    }
}

// ---- multitask person model: box lists, per-body keypoint heat maps and offsets ----

// Where the 17 keypoints sit in a body box (fractions of its width and height):
// nose, eyes, ears, shoulders, elbows, wrists, hips, knees, ankles.
constexpr float kKeypoints[17][2] = {
    {0.50f, 0.07f}, {0.55f, 0.05f}, {0.45f, 0.05f}, {0.60f, 0.06f}, {0.40f, 0.06f}, {0.70f, 0.20f},
    {0.30f, 0.20f}, {0.80f, 0.35f}, {0.20f, 0.35f}, {0.85f, 0.48f}, {0.15f, 0.48f}, {0.62f, 0.52f},
    {0.38f, 0.52f}, {0.62f, 0.73f}, {0.38f, 0.73f}, {0.62f, 0.94f}, {0.38f, 0.94f},
};
// Cells per side of the keypoint grid, and also the size of one cell: a body box is mapped to 16 x
// 16 cells of 16 units, 256 units in all.
constexpr int32_t kGrid = 16;
constexpr int32_t kKeypointCount = 17;

// In model input pixels, with x2 and y2 exclusive as in Marker.
struct Box {
    float x1, y1, x2, y2;
};

// A list of 24-byte records after a 24-byte header whose first word, as a
// float, is the byte count of the records.
void write_box_list(const TensorDesc &t, uint8_t *base, const Box *boxes, int32_t count) {
    const int64_t bytes = aligned_bytes(t);
    memset(base, 0, size_t(bytes));
    // One record's worth of space goes to the header, so a tensor of 2400 bytes holds at most 99
    // boxes and the rest are cut off.
    count = std::min<int64_t>(count, bytes / 24 - 1);
    float *f = reinterpret_cast<float *>(base);
    // Two boxes give 48.0 here. The count is taken after the cut above, so the header agrees with
    // the records that follow.
    f[0] = float(count * 24);
    for (int32_t i = 0; i < count; ++i) {
        // The header takes six floats, so record i starts at float 6 * (i + 1).
        float *rec = f + 6 * (i + 1);
        rec[0] = boxes[i].x1, rec[1] = boxes[i].y1, rec[2] = boxes[i].x2, rec[3] = boxes[i].y2;
        rec[4] = 0.95f;
        rec[5] = 0.0f;
    }
}

// The positions of the outputs come from the model's parameters, so they can be in any order. The
// box lists and the keypoint tensors share one body index: entry b in each of them describes the
// same person, and any filter or limit has to apply to all of them alike.
void encode_multitask(Model &m, uint8_t *const *data) {
    const auto &box_outputs = *param(m.desc, "box_outputs");  // body, head, face
    const auto &kps_outputs = *param(m.desc, "keypoint_outputs");  // heat maps, offsets
    const int32_t body_out = int32_t(box_outputs[0]), head_out = int32_t(box_outputs[1]);
    const int32_t face_out = int32_t(box_outputs[2]);
    const int32_t heat_out = int32_t(kps_outputs[0]), off_out = int32_t(kps_outputs[1]);
    // Clears the padding too. Offset cells that no keypoint uses keep this zero.
    for (size_t i = 0; i < m.desc.outputs.size(); ++i) memset(data[i], 0, size_t(aligned_bytes(m.desc.outputs[i])));

    std::array<Box, kMaxMarkers> bodies, heads, faces;
    int32_t n = 0;
    for (int32_t i = 0; i < m.marker_count; ++i) {
        const Marker &mk = m.markers[i];
        // Skipped markers leave no gap, because the arrays are filled at n and not at i.
        if (mk.class_id != 0) continue;  // the model sees people only
        const float w = mk.x2 - mk.x1, h = mk.y2 - mk.y1, cx = (mk.x1 + mk.x2) / 2;
        bodies[n] = {mk.x1, mk.y1, mk.x2, mk.y2};
        // The head is a third of the body's width and a seventh of its height: a body of 60 x 140
        // gets a head of 20 x 20. The face lies inside it, 15 wide and from 3.5 to 17.5 below the
        // top.
        heads[n] = {cx - w / 6, mk.y1, cx + w / 6, mk.y1 + h / 7};
        faces[n] = {cx - w / 8, mk.y1 + h / 40, cx + w / 8, mk.y1 + h / 8};
        ++n;
    }
    const TensorDesc &heat = m.desc.outputs[heat_out];
    const TensorDesc &off = m.desc.outputs[off_out];
    // The first dimension of the keypoint tensors is the number of bodies they can hold. The limit
    // is applied before the lists are written, so that the lists do not name bodies without
    // keypoints.
    const int32_t max_bodies = std::min(heat.aligned[0], off.aligned[0]);
    n = std::min(n, max_bodies);
    write_box_list(m.desc.outputs[body_out], data[body_out], bodies.data(), n);
    write_box_list(m.desc.outputs[head_out], data[head_out], heads.data(), n);
    write_box_list(m.desc.outputs[face_out], data[face_out], faces.data(), n);

    // Strides come from the aligned shape, because these integer tensors may be padded, unlike the
    // float outputs of the other encoders.
    const int32_t H1 = heat.aligned[1], H2 = heat.aligned[2], H3 = heat.aligned[3];
    const int32_t E1 = off.aligned[1], E2 = off.aligned[2], E3 = off.aligned[3];
    const int32_t heat_shift = heat.shifts[0], off_shift = off.shifts[0];
    int32_t *hp = reinterpret_cast<int32_t *>(data[heat_out]);
    int32_t *op = reinterpret_cast<int32_t *>(data[off_out]);
    // Values are fixed point, scaled by 2 to the power of the shift. With a shift of 4 the
    // background of -4 is stored as -64 and a hit of 3 as 48.
    std::fill(hp, hp + int64_t(heat.aligned[0]) * H1 * H2 * H3, -(4 << heat_shift));
    for (int32_t b = 0; b < n; ++b) {
        const Box &bx = bodies[b];
        // Inverse of the decoding: x = x1 + sx (16 c + 7.5) + 25 sx ox, sx = (x2 - x1 + 1) / 256.
        const float sx = (bx.x2 - bx.x1 + 1) / 256, sy = (bx.y2 - bx.y1 + 1) / 256;
        int32_t *hb = hp + int64_t(b) * H1 * H2 * H3;
        int32_t *ob = op + int64_t(b) * E1 * E2 * E3;
        for (int32_t k = 0; k < kKeypointCount; ++k) {
            // Position of the keypoint in the 256-unit space of the box. For a body with x2 - x1 =
            // 255, sx is 1 and the nose, at 0.50, gets qx = 127.5.
            const float qx = kKeypoints[k][0] * (bx.x2 - bx.x1) / sx;
            const float qy = kKeypoints[k][1] * (bx.y2 - bx.y1) / sy;
            const int32_t c = std::clamp(int32_t(qx / kGrid), 0, kGrid - 1);
            const int32_t r = std::clamp(int32_t(qy / kGrid), 0, kGrid - 1);
            // Each keypoint has its own channel, so two that fall into the same cell, such as the
            // eyes, do not overwrite each other.
            hb[(r * H2 + c) * H3 + k] = 3 << heat_shift;
            // Continuing with qx = 127.5: c is 7, the cell's reference point is 119.5, and the
            // offset is 8 / 25 = 0.32. With a shift of 8 that is stored as 82. The x offset goes
            // to channel 2k and the y offset to 2k + 1.
            ob[(r * E2 + c) * E3 + 2 * k] = int32_t(lroundf((qx - (16 * c + 7.5f)) / 25 * float(1 << off_shift)));
            ob[(r * E2 + c) * E3 + 2 * k + 1] = int32_t(lroundf((qy - (16 * r + 7.5f)) / 25 * float(1 << off_shift)));
        }
    }
}

// Ties the encoder name in a model file to its function. A new entry also needs a branch in
// check_encoder, which otherwise rejects the name as unknown.
struct Encoder {
    const char *name;
    void (*encode)(Model &m, uint8_t *const *data);
};

const Encoder kEncoders[] = {
    {"classifier", encode_classifier},
    {"yolov5", encode_yolov5},
    {"fcos", encode_fcos},
    {"multitask", encode_multitask},
};

// Checks the range from..to, with to excluded and cut at the end of the list. It says nothing
// about the number of dimensions.
bool all_float(const std::vector<TensorDesc> &ts, size_t from, size_t to) {
    for (size_t i = from; i < to && i < ts.size(); ++i)
        if (ts[i].type != KR_DNN_TYPE_FLOAT32 || !same_shapes(ts[i])) return false;
    return true;
}

}  // namespace

// Returns the reason for a refusal, or an empty string. The encoders index parameters and shapes
// without checks of their own, so whatever they depend on has to be tested here. The input size
// must be even because NV12 has one chroma sample per 2 x 2 pixels.
std::string check_encoder(const ModelDesc &d) {
    if (d.inputs.size() != 1 || d.inputs[0].type != KR_DNN_TYPE_NV12 || d.inputs[0].valid[2] < 2 ||
        d.inputs[0].valid[3] < 2 || d.inputs[0].valid[2] % 2 || d.inputs[0].valid[3] % 2)
        return "the simulator needs one NV12 input of even size";
    const auto &out = d.outputs;
    if (d.encoder == "classifier") {
        if (out.size() != 1 || !all_float(out, 0, 1)) return "classifier: one float output";
        return {};
    }
    if (d.encoder == "yolov5") {
        const auto *strides = param(d, "strides");
        const auto *anchors = param(d, "anchors");
        // The order matters: an empty stride list has to be caught before the remainder is taken,
        // or it would divide by zero. The remainder makes sure each level gets the same number of
        // whole pairs.
        if (!strides || !anchors || strides->empty() || out.size() != strides->size() ||
            anchors->size() % (2 * strides->size()) || anchors->empty())
            return "yolov5: strides, anchors and one output per stride";
        const int32_t per_level = int32_t(anchors->size() / 2 / strides->size());
        // Written as a negated comparison so that NaN, which strtod can return, is refused as
        // well.
        for (double a : *anchors)
            if (!(a > 0)) return "yolov5: anchors must be positive";
        for (const auto &t : out) {
            // At least 6 values per anchor means the box, the objectness and one class. Equal
            // channel counts are required because the encoder derives the record size from the
            // first output alone.
            const int32_t ch = channels(t);
            if (t.layout != KR_DNN_LAYOUT_NHWC || ch < 0 || ch % per_level || ch / per_level < 6 ||
                channels(t) != channels(out[0]))
                return "yolov5: NHWC outputs of anchors x (5 + classes)";
        }
        if (!all_float(out, 0, out.size())) return "yolov5: float outputs";
        return {};
    }
    if (d.encoder == "fcos") {
        const auto *strides = param(d, "strides");
        if (!strides || strides->empty() || out.size() != 3 * strides->size() || !all_float(out, 0, out.size()))
            return "fcos: strides and three float outputs per level";
        const size_t L = strides->size();
        for (size_t l = 0; l < L; ++l) {
            const TensorDesc &c = out[l], &b = out[L + l], &z = out[2 * L + l];
            // The channel tests come first and fail for shapes without four dimensions, so rows()
            // and cols() are not reached with a shorter shape.
            if (channels(c) < 1 || channels(b) != 4 || channels(z) != 1 || c.layout != out[0].layout ||
                b.layout != c.layout || z.layout != c.layout || rows(b) != rows(c) || cols(b) != cols(c) ||
                rows(z) != rows(c) || cols(z) != cols(c) || (c.layout != 0 && c.layout != 2) || !((*strides)[l] > 0))
                return "fcos: class, box (4) and centerness (1) tensors of one grid per level";
        }
        return {};
    }
    if (d.encoder == "multitask") {
        const auto *boxes = param(d, "box_outputs");
        const auto *kps = param(d, "keypoint_outputs");
        if (!boxes || !kps || boxes->size() != 3 || kps->size() != 2) return "multitask: box and keypoint outputs";
        // The range is tested before the value is used as an index. 48 bytes are the header plus
        // one box.
        for (double v : *boxes) {
            if (v < 0 || v >= double(out.size()) || out[size_t(v)].type != KR_DNN_TYPE_FLOAT32 ||
                aligned_bytes(out[size_t(v)]) < 48)
                return "multitask: box lists are float tensors of at least two records";
        }
        for (double v : *kps) {
            if (v < 0 || v >= double(out.size())) return "multitask: keypoint output out of range";
            const TensorDesc &t = out[size_t(v)];
            // Limiting the shift to 16 keeps 4 << shift, at most 262144, well inside an int32.
            if (t.type != KR_DNN_TYPE_INT32 || t.aligned.size() != 4 || t.shifts.empty() || t.shifts[0] > 16 ||
                t.aligned[1] < kGrid || t.aligned[2] < kGrid)
                return "multitask: int32 keypoint tensors (bodies, 16, 16, n) with a shift";
        }
        if (out[size_t((*kps)[0])].aligned[3] < kKeypointCount || out[size_t((*kps)[1])].aligned[3] < 2 * kKeypointCount)
            return "multitask: 17 heat maps and 34 offsets per cell";
        return {};
    }
    return "unknown encoder";
}

// Works on chroma samples, a quarter of the pixels, and turns each connected area of marker colour
// into one entry. m.labels and m.stack must each hold (width / 2) * (height / 2) elements. Markers
// come out in scan order, by their topmost row.
void find_markers(Model &m, const uint8_t *y, const uint8_t *uv, int32_t width, int32_t height) {
    const int32_t cw = width / 2, ch = height / 2;
    m.marker_count = 0;
    std::fill(m.labels.begin(), m.labels.begin() + int64_t(cw) * ch, 0);
    auto is_marker = [&](int32_t i) {
        const int32_t cx = i % cw, cy = i / cw;
        // U and V are interleaved, so a chroma row is as long as a luma row, and both planes are
        // read with a row stride equal to width.
        const int32_t u = uv[int64_t(cy) * width + 2 * cx], v = uv[int64_t(cy) * width + 2 * cx + 1];
        return abs(u - kMarkerU) <= kChromaTolerance && abs(v - kMarkerV) <= kChromaTolerance;
    };
    for (int32_t start = 0; start < cw * ch; ++start) {
        if (m.labels[start] || !is_marker(start)) continue;
        // Flood fill over 4-neighbours with an explicit stack.
        int32_t top = 0, count = 0;
        int32_t min_x = cw, min_y = ch, max_x = -1, max_y = -1;
        int32_t hist[256] = {};
        m.stack[top++] = start;
        // Samples are labelled when pushed, not when popped. Each one therefore enters the stack
        // at most once, which bounds the stack by the number of samples.
        m.labels[start] = 1;
        while (top > 0) {
            const int32_t i = m.stack[--top];
            const int32_t cx = i % cw, cy = i / cw;
            ++count;
            min_x = std::min(min_x, cx), max_x = std::max(max_x, cx);
            min_y = std::min(min_y, cy), max_y = std::max(max_y, cy);
            // Each chroma sample covers 2 x 2 luma pixels, so the histogram ends up with 4 * count
            // entries.
            for (int32_t dy = 0; dy < 2; ++dy)
                for (int32_t dx = 0; dx < 2; ++dx) ++hist[y[int64_t(2 * cy + dy) * width + 2 * cx + dx]];
            // The edge tests give -1 for a missing neighbour. Without them, i - 1 in the first
            // column would reach the end of the row above.
            const int32_t next[4] = {cx > 0 ? i - 1 : -1, cx + 1 < cw ? i + 1 : -1, cy > 0 ? i - cw : -1,
                                     cy + 1 < ch ? i + cw : -1};
            for (int32_t j : next) {
                if (j >= 0 && !m.labels[j] && is_marker(j)) {
                    m.labels[j] = 1;
                    m.stack[top++] = j;
                }
            }
        }
        // The area keeps its labels, so it is not filled again. Once the table is full, later
        // markers are dropped in scan order, whatever their size.
        if (count < kMinChromaSamples || m.marker_count >= kMaxMarkers) continue;
        // The median luma, so that blurred edges do not shift the class.
        int32_t seen = 0, median = 0;
        while (median < 255 && (seen + hist[median]) * 2 < count * 4) seen += hist[median++];
        // A median of 46 gives class 3, and 45 gives 2.5, which also rounds to 3. Luma outside the
        // range is clamped to the first or last class.
        const int32_t class_id = std::clamp(int32_t(lround((median - 40) / 2.0)), 0, kClassCount - 1);
        // Samples 10 to 19 become the pixel edges 20 and 40; the + 1 makes the right and bottom
        // edges exclusive.
        m.markers[m.marker_count++] = {float(2 * min_x), float(2 * min_y), float(2 * (max_x + 1)),
                                       float(2 * (max_y + 1)), class_id, count};
    }
}

// Leaves the buffers untouched when no name matches, which check_encoder rules out for the models
// it accepts.
void encode_outputs(Model &m, uint8_t *const *data) {
    for (const auto &e : kEncoders)
        if (m.desc.encoder == e.name) return e.encode(m, data);
}

}  // namespace dnn_sim
