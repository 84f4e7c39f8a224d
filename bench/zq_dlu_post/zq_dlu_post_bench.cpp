// Yolov5PostProcess and FcosPostProcess on full-size outputs of a busy scene
// (30 objects over a noisy background), each against a straightforward
// reference that takes the sigmoid of every value first, as public examples
// of these decoders do. Before timing, each pair must give the same text.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "zq_dlu_post.h"

namespace {

// Both scenes draw this many objects; the text checks before timing ask for at least 10 boxes in
// the result.
constexpr int kObjects = 30;

// Inverse of the sigmoid, used to plant values that decode to a chosen number: 0.5 gives 0 and
// 0.98 gives about 3.89. p must lie strictly between 0 and 1, or the result is not finite.
float Logit(double p) { return static_cast<float>(log(p / (1.0 - p))); }

// ---------------------------------------------------------------- reference

struct RefBox {
    // Class index, also used directly as the index into the name table.
    int id;
    // Left, top, right and bottom edges in pixels of the original image, already scaled back from
    // the model's input.
    float score, x1, y1, x2, y2;
};

// Stable sort, then greedy suppression of every later same-class box against
// every kept one (no per-class lists), printf formatting.
std::string RefFinish(std::vector<RefBox> boxes, const char *key, float nms, int top_k, const char *const *names) {
    // Stability matters because the texts are compared exactly: boxes with equal scores stay in
    // the order in which the decoder visited them.
    std::stable_sort(boxes.begin(), boxes.end(), [](const RefBox &a, const RefBox &b) { return a.score > b.score; });
    std::vector<bool> dead(boxes.size(), false);
    std::vector<RefBox> kept;
    // The limit counts kept boxes, not candidates, so suppressed ones do not use up top_k.
    for (size_t i = 0; i < boxes.size() && static_cast<int>(kept.size()) < top_k; i++) {
        if (dead[i]) continue;
        kept.push_back(boxes[i]);
        const RefBox &a = boxes[i];
        for (size_t j = i + 1; j < boxes.size(); j++) {
            const RefBox &b = boxes[j];
            if (dead[j] || b.id != a.id) continue;
            float l = std::max(a.x1, b.x1), r = std::min(a.x2, b.x2);
            // Boxes that merely touch have no overlap. Testing the negated comparison also skips
            // NaN coordinates.
            if (!(l < r)) continue;
            float t = std::max(a.y1, b.y1), bo = std::min(a.y2, b.y2);
            if (!(t < bo)) continue;
            float inter = (r - l) * (bo - t);
            float area_a = (a.x2 - a.x1) * (a.y2 - a.y1), area_b = (b.x2 - b.x1) * (b.y2 - b.y1);
            // Intersection over union, with equality surviving. Two 10 x 10 boxes shifted by 3
            // share 70 of 130, or 0.54, and at a limit of 0.45 the later one goes; shifted by 5
            // they share 50 of 150, or 0.33, and both stay.
            if (inter / (area_b + area_a - inter) > nms) dead[j] = true;
        }
    }
    // The key passed in already ends with the opening bracket, so only the closing one is added at
    // the end, and no boxes gives an empty list.
    std::string text = key;
    char item[512];
    for (size_t i = 0; i < kept.size(); i++) {
        const RefBox &b = kept[i];
        // The comma goes in front of every item but the first. %f fixes six decimals, so a small
        // rounding difference in a decoder can show up in the comparison.
        snprintf(item, sizeof(item), "%s{\"bbox\":[%f,%f,%f,%f],\"score\":%f,\"id\":%d,\"name\":\"%s\"}", i ? "," : "",
                 b.x1, b.y1, b.x2, b.y2, b.score, b.id, names[b.id]);
        text += item;
    }
    return text + "]";
}

const char *const *CocoNames() {
    // The position is the class index, so the order must not change. Static storage keeps the
    // returned pointer valid for the whole run.
    static const char *const names[80] = {
        "person", "bicycle", "car", "motorcycle", "airplane", "bus", "train", "truck", "boat", "traffic light",
        "fire hydrant", "stop sign", "parking meter", "bench", "bird", "cat", "dog", "horse", "sheep", "cow",
        "elephant", "bear", "zebra", "giraffe", "backpack", "umbrella", "handbag", "tie", "suitcase", "frisbee",
        "skis", "snowboard", "sports ball", "kite", "baseball bat", "baseball glove", "skateboard", "surfboard",
        "tennis racket", "bottle", "wine glass", "cup", "fork", "knife", "spoon", "bowl", "banana", "apple",
        "sandwich", "orange", "broccoli", "carrot", "hot dog", "pizza", "donut", "cake", "chair", "couch",
        "potted plant", "bed", "dining table", "toilet", "tv", "laptop", "mouse", "remote", "keyboard", "cell phone",
        "microwave", "oven", "toaster", "sink", "refrigerator", "book", "clock", "vase", "scissors", "teddy bear",
        "hair drier", "toothbrush"};
    return names;
}

std::string ReferenceYolov5(const PostProcessInfo_t &job) {
    // Width and height in model pixels, indexed by output level and then by anchor within the
    // cell.
    static const double anchors[3][3][2] = {{{10, 13}, {16, 30}, {33, 23}},
                                            {{30, 61}, {62, 45}, {59, 119}},
                                            {{116, 90}, {156, 198}, {373, 326}}};
    const int strides[3] = {8, 16, 32};
    // Model pixels per image pixel, so coordinates are divided by it later. For a model width of
    // 672 and an image width of 1920 it is 0.35, and x = 336 maps back to 960.
    const double sx = static_cast<double>(job.model_width) / job.ori_width;
    const double sy = static_cast<double>(job.model_height) / job.ori_height;
    std::vector<RefBox> boxes;
    for (int i = 0; i < 3; i++) {
        const krDNNTensor &t = job.output_tensor[i];
        const int h = t.props.valid_shape.dims[1], w = t.props.valid_shape.dims[2];
        // Each cell has 3 anchors of 85 values: 4 for the box, 1 for objectness and 80 class
        // values. An 84 x 84 grid holds 1,799,280 floats.
        const size_t n = static_cast<size_t>(h) * w * 3 * 85;
        const float *raw = static_cast<const float *>(t.mem[0].vir_addr);
        std::vector<float> sig(n);
        for (size_t j = 0; j < n; j++) sig[j] = 1.0f / (1.0f + expf(-raw[j]));
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++)
                for (int a = 0; a < 3; a++) {
                    // Flat offset of one anchor in row, column, anchor, value order. With w = 84,
                    // row 1, column 2 and anchor 1 it is ((84 + 2) * 3 + 1) * 85 = 22015.
                    const float *v = &sig[((static_cast<size_t>(r) * w + c) * 3 + a) * 85];
                    int best = 0;
                    // The strict comparison lets the lowest class index win a tie.
                    for (int k = 1; k < 80; k++)
                        if (v[5 + k] > v[5 + best]) best = k;
                    const double score = static_cast<double>(v[4]) * v[5 + best];
                    // A score equal to the threshold passes here, whereas the FCOS reference
                    // requires it to be strictly greater.
                    if (score < job.score_threshold) continue;
                    // The centre can lie from half a cell before the cell's origin to one and a
                    // half cells after it. For column 10, stride 8 and a sigmoid of 0.5 it is (10
                    // + 1 - 0.5) * 8 = 84.
                    const double cx = (c + 2.0 * v[0] - 0.5) * strides[i];
                    const double cy = (r + 2.0 * v[1] - 0.5) * strides[i];
                    // Half the width, where the full width is (2v)^2 times the anchor and so stays
                    // below four anchors. A sigmoid of 0.5 gives exactly the anchor's width.
                    const double hw = 2.0 * v[2] * 2.0 * v[2] * anchors[i][a][0] / 2;
                    const double hh = 2.0 * v[3] * 2.0 * v[3] * anchors[i][a][1] / 2;
                    double x2 = (cx + hw) / sx, y2 = (cy + hh) / sy, x1 = (cx - hw) / sx, y1 = (cy - hh) / sy;
                    // Tested on the unclamped edges: a box entirely left of or above the image
                    // must go before clamping to 0 hides where it was. The edges that remain are
                    // then limited to the range from 0 to the image size minus 1.
                    if (x2 <= 0 || y2 <= 0 || x1 > x2 || y1 > y2) continue;
                    boxes.push_back(RefBox{best, static_cast<float>(score), static_cast<float>(std::max(x1, 0.0)),
                                           static_cast<float>(std::max(y1, 0.0)),
                                           static_cast<float>(std::min(x2, job.ori_width - 1.0)),
                                           static_cast<float>(std::min(y2, job.ori_height - 1.0))});
                }
    }
    return RefFinish(std::move(boxes), "\"yolov5_result\": [", job.nms_threshold, job.nms_top_k, CocoNames());
}

std::string ReferenceFcos(const PostProcessInfo_t &job) {
    const int strides[5] = {8, 16, 32, 64, 128};
    // The opposite ratio to the YOLOv5 reference: image pixels per model pixel, so coordinates are
    // multiplied by it. An image width of 1920 over a model width of 512 gives 3.75.
    const float sx = static_cast<float>(job.ori_width) / job.model_width;
    const float sy = static_cast<float>(job.ori_height) / job.model_height;
    // Layout 2 is read as batch, channel, height, width, and other values as channels last. The
    // first tensor decides for all fifteen.
    const bool planar = job.output_tensor[0].props.layout == 2;
    // Computed in double and then narrowed to float, unlike the single-precision sigmoid of the
    // YOLOv5 reference. Changing the precision can alter the printed digits.
    auto sigmoid = [](float v) { return static_cast<float>(1.0 / (1.0 + exp(-static_cast<double>(v)))); };
    std::vector<RefBox> boxes;
    for (int l = 0; l < 5; l++) {
        const krDNNShape_t &s = job.output_tensor[l].props.aligned_shape;
        const int ch = planar ? s.dims[1] : s.dims[3];
        const int h = planar ? s.dims[2] : s.dims[1];
        const int w = planar ? s.dims[3] : s.dims[2];
        const size_t cells = static_cast<size_t>(h) * w;
        // The tensors come in three groups of five levels: class values at 0 to 4, box distances
        // at 5 to 9 and centerness at 10 to 14.
        const float *cls = static_cast<const float *>(job.output_tensor[l].mem[0].vir_addr);
        const float *box = static_cast<const float *>(job.output_tensor[5 + l].mem[0].vir_addr);
        float *ctr = static_cast<float *>(job.output_tensor[10 + l].mem[0].vir_addr);
        std::vector<float> cls_sig(cells * ch);
        for (size_t j = 0; j < cells * ch; j++) cls_sig[j] = sigmoid(cls[j]);
        // Overwrites the tensor's own memory, although job is const. Running again without
        // restoring it would apply the sigmoid twice: a logit of 0 becomes 0.5 and then 0.62.
        for (size_t j = 0; j < cells; j++) ctr[j] = sigmoid(ctr[j]);
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++) {
                const size_t cell = static_cast<size_t>(r) * w + c;
                // Planar data keeps a whole grid per class, packed data keeps all classes of a
                // cell together. In a 64 x 64 grid with 80 classes, class 3 of cell 10 is at 3 *
                // 4096 + 10 = 12298 or at 10 * 80 + 3 = 803.
                auto at = [&](int k) { return planar ? cls_sig[k * cells + cell] : cls_sig[cell * ch + k]; };
                int best = 0;
                for (int k = 1; k < ch; k++)
                    if (at(k) > at(best)) best = k;
                // Geometric mean of class and centerness: 0.9 and 0.4 give sqrt(0.36) = 0.6.
                const float score = sqrtf(at(best) * ctr[cell]);
                if (!(score > job.score_threshold)) continue;
                auto dist = [&](int d) { return planar ? box[d * cells + cell] : box[cell * 4 + d]; };
                // The four values are distances from the cell's centre to the left, top, right and
                // bottom edges, in model pixels. Column 2 at stride 8 has its centre at x = 20; a
                // left distance of 12 puts the edge at 8, or 30 after scaling by 3.75. The edges
                // are not clamped to the image.
                const double px = (c + 0.5) * strides[l], py = (r + 0.5) * strides[l];
                boxes.push_back(RefBox{best, score, static_cast<float>((px - dist(0)) * sx),
                                       static_cast<float>((py - dist(1)) * sy), static_cast<float>((px + dist(2)) * sx),
                                       static_cast<float>((py + dist(3)) * sy)});
            }
    }
    return RefFinish(std::move(boxes), "\"fcos_result\": [", job.nms_threshold, job.nms_top_k, CocoNames());
}

// ---------------------------------------------------------------- scenes

struct Object {
    // Centre and size in model pixels, not image pixels.
    double cx, cy, w, h;
    int cls;
};

std::vector<Object> MakeObjects(std::mt19937 &rng, int model) {
    // Centres stay 5% away from the border, but sizes reach 45% of the model, so an object may
    // stick out of the picture. For 672 the sides run from about 27 to 302 pixels.
    std::uniform_real_distribution<double> pos(0.05 * model, 0.95 * model);
    std::uniform_real_distribution<double> size(0.04 * model, 0.45 * model);
    std::uniform_int_distribution<int> cls(0, 79);
    std::vector<Object> objects;
    for (int i = 0; i < kObjects; i++) {
        // Braced initialization evaluates left to right, which fixes the order of the draws; with
        // function-call arguments the order would be unspecified and the scene could differ
        // between compilers.
        objects.push_back(Object{pos(rng), pos(rng), size(rng), size(rng), cls(rng)});
    }
    return objects;
}

// Owns the float buffers and the tensor descriptions that refer to them. A derived constructor
// calls Add for each output, then Bind, then fills the buffers and finally sets job.
class Scene {
public:
    krDNNTensor *tensors() { return tensors_.data(); }
    // Carries a raw pointer into tensors_, so it is only good while this very scene lives and gets
    // no further Add.
    PostProcessInfo_t job{};

protected:
    void Add(int layout, std::vector<int32_t> dims) {
        size_t n = 1;
        for (int32_t d : dims) n *= static_cast<size_t>(d);
        // Creates n zeroed floats; the scene constructors overwrite them with noise.
        data_.emplace_back(n);
        krDNNTensor t{};
        t.props.layout = layout;
        t.props.type = KR_DNN_TYPE_FLOAT32;
        for (size_t i = 0; i < dims.size(); i++) {
            // Valid and aligned shapes are equal, so there is no row padding and flat offsets can
            // be computed from either.
            t.props.valid_shape.dims[i] = t.props.aligned_shape.dims[i] = dims[i];
        }
        t.props.valid_shape.dim_count = t.props.aligned_shape.dim_count = static_cast<int32_t>(dims.size());
        t.props.aligned_byte_size = static_cast<int32_t>(n * 4);
        tensors_.push_back(t);
    }
    // Pairs tensors with buffers by index. It runs after the last Add, because a tensor added
    // later would be left without an address.
    void Bind() {
        for (size_t i = 0; i < tensors_.size(); i++) {
            tensors_[i].mem[0].vir_addr = data_[i].data();
            tensors_[i].mem[0].size = static_cast<uint32_t>(data_[i].size() * 4);
        }
    }
    std::vector<std::vector<float>> data_;
    std::vector<krDNNTensor> tensors_;
};

// Three NHWC outputs of a 672 x 672 model; each object lights up the anchors of
// the 3 x 3 cells around its centre on the stride that suits its size.
class YoloScene : public Scene {
public:
    YoloScene() {
        const int model = 672;
        const int strides[3] = {8, 16, 32};
        // Grids of 84, 42 and 21 cells a side, each with 255 channels for the three anchors.
        for (int s : strides) Add(KR_DNN_LAYOUT_NHWC, {1, model / s, model / s, 3 * 85});
        Bind();
        // The fixed seed makes every run time the same scene.
        std::mt19937 rng(7);
        // All of these are logits. The strongest background anchor gets about 0.018 for objectness
        // and 0.047 for its class, a score below 0.001.
        std::uniform_real_distribution<float> offset(-2, 2), objectness(-12, -4), background(-10, -3);
        for (auto &d : data_) {
            for (size_t i = 0; i < d.size(); i += 85) {
                for (int j = 0; j < 4; j++) d[i + j] = offset(rng);
                d[i + 4] = objectness(rng);
                for (int k = 0; k < 80; k++) d[i + 5 + k] = background(rng);
            }
        }
        static const double anchors[3][3][2] = {{{10, 13}, {16, 30}, {33, 23}},
                                                {{30, 61}, {62, 45}, {59, 119}},
                                                {{116, 90}, {156, 198}, {373, 326}}};
        for (const Object &o : MakeObjects(rng, model)) {
            // The longer side picks the level: 100 x 50 goes to stride 16, for example.
            const int level = std::max(o.w, o.h) < 64 ? 0 : std::max(o.w, o.h) < 160 ? 1 : 2;
            const int s = strides[level], cells = model / s;
            const int r0 = static_cast<int>(o.cy / s), c0 = static_cast<int>(o.cx / s);
            for (int r = r0 - 1; r <= r0 + 1; r++)
                for (int c = c0 - 1; c <= c0 + 1; c++) {
                    // An object near the border has neighbour cells outside the grid; without this
                    // test the offset would reach another row or leave the buffer.
                    if (r < 0 || c < 0 || r >= cells || c >= cells) continue;
                    for (int a = 0; a < 3; a++) {
                        float *v = &data_[level][((static_cast<size_t>(r) * cells + c) * 3 + a) * 85];
                        // Clamping keeps Logit finite and means that a target the decoder cannot
                        // reach is planted as the nearest usable value.
                        auto fit = [](double p) { return Logit(std::clamp(p, 0.02, 0.98)); };
                        // Solves the decoder's centre formula for the sigmoid. With cx = 84 and
                        // stride 8, column 10 needs (10.5 - 10 + 0.5) / 2 = 0.5, while column 11
                        // needs 0, is clamped to 0.02 and decodes to about 84.3.
                        v[0] = fit((o.cx / s - c + 0.5) / 2);
                        v[1] = fit((o.cy / s - r + 0.5) / 2);
                        // Solves the decoder's size formula. A width of 40 on an anchor of 10 asks
                        // for sqrt(4) / 2 = 1, is clamped to 0.98 and decodes to about 38.4.
                        v[2] = fit(sqrt(o.w / anchors[level][a][0]) / 2);
                        v[3] = fit(sqrt(o.h / anchors[level][a][1]) / 2);
                        const int ring = abs(r - r0) + abs(c - c0);
                        // Objectness falls with the distance from the centre cell, and the middle
                        // anchor is favoured: 4.0 for it at the centre, -2.0 for an outer anchor
                        // in a corner. The overlapping candidates of different strength give the
                        // suppression work to do.
                        v[4] = (ring == 0 ? 4.0f : ring == 1 ? 1.0f : -0.5f) - (a == 1 ? 0 : 1.5f);
                        // Only this class value is raised, so when two objects share an anchor the
                        // later one's box replaces the earlier, but both classes stay lit.
                        v[5 + o.cls] = 3.0f + 0.25f * static_cast<float>(a);
                    }
                }
        }
        job = PostProcessInfo_t{model, model, 1080, 1920, 0.3f, 0.45f, 500, 0, tensors()};
    }
};

// Fifteen outputs of a 512 x 512 model in either layout; each object lights up
// the cells of its central region on the level that suits its size.
class FcosScene : public Scene {
public:
    explicit FcosScene(int layout) {
        const int model = 512;
        const int strides[5] = {8, 16, 32, 64, 128};
        const bool planar = layout == KR_DNN_LAYOUT_NCHW;
        // The group order must match what the decoder expects: five class outputs, then five box
        // outputs, then five centerness outputs.
        for (int channels : {80, 4, 1})
            for (int s : strides) {
                const int c = model / s;
                Add(layout, planar ? std::vector<int32_t>{1, channels, c, c} : std::vector<int32_t>{1, c, c, channels});
            }
        Bind();
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> background(-10, -4), centerness(-4, 0), distance(1, 40);
        // The strongest background cell has a class sigmoid of about 0.018 and a centerness below
        // 0.5, so its score stays under 0.1.
        for (int l = 0; l < 5; l++) {
            for (float &v : data_[l]) v = background(rng);
            for (float &v : data_[5 + l]) v = distance(rng);
            for (float &v : data_[10 + l]) v = centerness(rng);
        }
        for (const Object &o : MakeObjects(rng, model)) {
            const double extent = std::max(o.w, o.h);
            // An extent of 100 selects level 2, stride 32. The coarsest level takes everything
            // from 224 up.
            const int l = extent < 48 ? 0 : extent < 96 ? 1 : extent < 160 ? 2 : extent < 224 ? 3 : 4;
            const int s = strides[l], cells = model / s;
            for (int r = 0; r < cells; r++)
                for (int c = 0; c < cells; c++) {
                    const double px = (c + 0.5) * s, py = (r + 0.5) * s;
                    // Keeps cell centres within one and a half strides of the object's centre on
                    // both axes, usually a 3 x 3 block.
                    if (fabs(px - o.cx) > 1.5 * s || fabs(py - o.cy) > 1.5 * s) continue;
                    const size_t cell = static_cast<size_t>(r) * cells + c, n = static_cast<size_t>(cells) * cells;
                    // The small step from row to row gives neighbouring cells of one object
                    // different class scores.
                    data_[l][planar ? o.cls * n + cell : cell * 80 + o.cls] = 2.5f + 0.1f * static_cast<float>(r % 3);
                    // Each lit cell stores the distances to the same four edges, so all cells of
                    // an object decode to practically the same box and suppression can reduce them
                    // to one. A distance is negative where the cell's centre lies outside a narrow
                    // object.
                    const float d[4] = {static_cast<float>(px - (o.cx - o.w / 2)), static_cast<float>(py - (o.cy - o.h / 2)),
                                        static_cast<float>(o.cx + o.w / 2 - px), static_cast<float>(o.cy + o.h / 2 - py)};
                    for (int k = 0; k < 4; k++) data_[5 + l][planar ? k * n + cell : cell * 4 + k] = d[k];
                    // Drops from 1.5 at the centre to 0 at a corner of the region. With a single
                    // channel, both layouts use the same offset.
                    data_[10 + l][cell] = 1.5f - 0.5f * static_cast<float>(fabs(px - o.cx) / s + fabs(py - o.cy) / s);
                }
        }
        // Taken once the objects are planted and before any decoder has run, so the copy holds the
        // finished logits.
        for (int l = 0; l < 5; l++) centerness_logits_.push_back(data_[10 + l]);
        job = PostProcessInfo_t{model, model, 1080, 1920, 0.5f, 0.6f, 500, 0, tensors()};
    }
    // The post-processing turns the centerness logits into sigmoids in place.
    void RestoreCenterness() {
        // Copies into the existing buffers, which keeps the tensors' addresses valid. The five
        // grids hold 5456 floats, 21824 bytes in all.
        for (int l = 0; l < 5; l++) memcpy(data_[10 + l].data(), centerness_logits_[l].data(), centerness_logits_[l].size() * 4);
    }

private:
    std::vector<std::vector<float>> centerness_logits_;
};

// ---------------------------------------------------------------- runs

size_t CountBoxes(const std::string &text) {
    size_t n = 0;
    // Each item starts with this marker exactly once, so counting markers counts boxes.
    for (size_t p = text.find("{\"bbox\""); p != std::string::npos; p = text.find("{\"bbox\"", p + 1)) n++;
    return n;
}

std::string Take(char *text) {
    // A null result becomes an empty string, which has no boxes and so fails the comparison step
    // instead of crashing it.
    std::string s = text ? text : "";
    free(text);
    return s;
}

YoloScene &Yolo() {
    // Built on first use and shared by both YOLOv5 benchmarks. It is returned by reference because
    // job points into this object.
    static YoloScene scene;
    return scene;
}

FcosScene &Fcos(int layout) {
    // The first call builds both scenes, whichever layout is asked for. They use the same seed and
    // the same number of draws, so they contain the same objects.
    static FcosScene planar(KR_DNN_LAYOUT_NCHW);
    static FcosScene packed(KR_DNN_LAYOUT_NHWC);
    return layout == KR_DNN_LAYOUT_NCHW ? planar : packed;
}

bool SameYoloTexts(benchmark::State &state) {
    YoloScene &scene = Yolo();
    const std::string ours = Take(Yolov5PostProcess(&scene.job));
    const std::string reference = ReferenceYolov5(scene.job);
    state.counters["boxes"] = static_cast<double>(CountBoxes(ours));
    // Equal texts alone would also accept two empty results, hence the minimum of 10 boxes.
    if (ours != reference || CountBoxes(ours) < 10) {
        state.SkipWithError("Yolov5PostProcess and the reference disagree (or the scene is too small)");
        return false;
    }
    return true;
}

bool SameFcosTexts(benchmark::State &state, int layout) {
    FcosScene &scene = Fcos(layout);
    // Each decoder needs fresh logits: the first run leaves sigmoids behind, and the reference
    // would otherwise decode those and disagree.
    scene.RestoreCenterness();
    const std::string ours = Take(FcosPostProcess(&scene.job));
    scene.RestoreCenterness();
    const std::string reference = ReferenceFcos(scene.job);
    state.counters["boxes"] = static_cast<double>(CountBoxes(ours));
    if (ours != reference || CountBoxes(ours) < 10) {
        state.SkipWithError("FcosPostProcess and the reference disagree (or the scene is too small)");
        return false;
    }
    return true;
}

void BM_Yolov5PostProcess(benchmark::State &state) {
    // Runs outside the timed loop. The library may call this function several times while it
    // settles on an iteration count, and the check is repeated each time.
    if (!SameYoloTexts(state)) return;
    // Copies only the job description; its tensor pointer still refers to the shared scene.
    PostProcessInfo_t job = Yolo().job;
    for (auto _ : state) {
        char *text = Yolov5PostProcess(&job);
        benchmark::DoNotOptimize(text);
        free(text);
    }
}

void BM_Yolov5Reference(benchmark::State &state) {
    if (!SameYoloTexts(state)) return;
    const PostProcessInfo_t job = Yolo().job;
    for (auto _ : state) {
        std::string text = ReferenceYolov5(job);
        benchmark::DoNotOptimize(text.data());
    }
}

// Both FCOS loops restore the centerness logits each time (22 KB), since
// both write their sigmoids back.
void BM_FcosPostProcess(benchmark::State &state) {
    // The layout given by Arg at registration, so each layout is timed as a run of its own.
    const int layout = static_cast<int>(state.range(0));
    if (!SameFcosTexts(state, layout)) return;
    FcosScene &scene = Fcos(layout);
    for (auto _ : state) {
        // Inside the timed loop, and also in the reference's loop, so the copy adds the same work
        // to both.
        scene.RestoreCenterness();
        char *text = FcosPostProcess(&scene.job);
        benchmark::DoNotOptimize(text);
        free(text);
    }
}

void BM_FcosReference(benchmark::State &state) {
    const int layout = static_cast<int>(state.range(0));
    if (!SameFcosTexts(state, layout)) return;
    FcosScene &scene = Fcos(layout);
    for (auto _ : state) {
        scene.RestoreCenterness();
        // Building and destroying the string is part of the time, as the allocation and free are
        // in the loop above.
        std::string text = ReferenceFcos(scene.job);
        benchmark::DoNotOptimize(text.data());
    }
}

BENCHMARK(BM_Yolov5PostProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Yolov5Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FcosPostProcess)->Arg(KR_DNN_LAYOUT_NCHW)->Arg(KR_DNN_LAYOUT_NHWC)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FcosReference)->Arg(KR_DNN_LAYOUT_NCHW)->Arg(KR_DNN_LAYOUT_NHWC)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
