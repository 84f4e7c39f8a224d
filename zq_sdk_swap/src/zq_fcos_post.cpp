// FCOS post-processing: five levels of class, box-distance and centerness maps
// to boxes in picture coordinates, sorted, suppressed per class and written as
// "fcos_result".
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <vector>

#include "log_ctrl.h"
#include "zq_dlu_post.h"
#include "zq_dlu_post_common.h"

using zq_dlu_post::Detection;

namespace {

struct PTQFcosConfig {
    std::array<int32_t, 5> strides;
    int32_t class_num;
    const char *const *class_names;
};

constexpr PTQFcosConfig fcos_config_ = {
    {8, 16, 32, 64, 128},
    zq_dlu_post::kCocoClassCount,
    zq_dlu_post::kCocoClassNames,
};

constexpr int32_t kLevelCount = 5;
constexpr int32_t kBoxTensor = 5;     // first box-distance tensor
constexpr int32_t kCenterTensor = 10;  // first centerness tensor

inline double Sigmoid(double v) { return 1.0 / (1.0 + exp(-v)); }

// Element strides of one level's maps in either layout: the value of channel
// `ch` at cell `cell` (r * W + c) is element cell * cell_step + ch * channel_step.
struct LevelView {
    int32_t rows, cols, classes;
    int64_t class_cell_step, class_channel_step;
    int64_t box_cell_step, box_channel_step;
};

bool GetLevelView(const krDNNTensor &class_tensor, int32_t layout, LevelView *view) {
    const krDNNShape_t &shape = class_tensor.props.aligned_shape;
    if (layout == KR_DNN_LAYOUT_NCHW) {
        view->classes = shape.dims[1];
        view->rows = shape.dims[2];
        view->cols = shape.dims[3];
    } else {
        view->rows = shape.dims[1];
        view->cols = shape.dims[2];
        view->classes = shape.dims[3];
    }
    if (view->rows < 0 || view->cols < 0 || view->classes <= 0) {
        return false;
    }
    const int64_t cells = static_cast<int64_t>(view->rows) * view->cols;
    if (layout == KR_DNN_LAYOUT_NCHW) {
        view->class_cell_step = 1;
        view->class_channel_step = cells;
        view->box_cell_step = 1;
        view->box_channel_step = cells;
    } else {
        view->class_cell_step = view->classes;
        view->class_channel_step = 1;
        view->box_cell_step = 4;
        view->box_channel_step = 1;
    }
    return true;
}

// Below this best logit the class sigmoid is under threshold squared, and with
// a centerness of at most 1 the score cannot pass: such cells skip the exp. The
// margin keeps the bound safe against rounding; cells above it get the exact test.
double ClassCutoff(float threshold) {
    const double square = static_cast<double>(threshold) * threshold;
    if (!(threshold > 0 && square >= 1e-3 && square <= 0.999)) {
        return -HUGE_VAL;
    }
    return log(square / (1.0 - square)) - 1e-3;
}

// The running maximum of each cell over one more class plane, eight cells at a
// time. Only the value: the class is looked up afterwards, for the few cells
// whose score passes, which keeps this loop, the costliest of the level, lean.
void TakeMax(const float *plane, float *best_logit, size_t count) {
    typedef float Float4 __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        Float4 a, b, best_a, best_b;
        memcpy(&a, plane + i, sizeof(a));
        memcpy(&b, plane + i + 4, sizeof(b));
        memcpy(&best_a, best_logit + i, sizeof(best_a));
        memcpy(&best_b, best_logit + i + 4, sizeof(best_b));
        best_a = a > best_a ? a : best_a;
        best_b = b > best_b ? b : best_b;
        memcpy(best_logit + i, &best_a, sizeof(best_a));
        memcpy(best_logit + i + 4, &best_b, sizeof(best_b));
    }
    for (; i < count; i++) {
        best_logit[i] = plane[i] > best_logit[i] ? plane[i] : best_logit[i];
    }
}

void DecodeLevel(krDNNTensor *outputs, int32_t level, int32_t layout, float sx, float sy, float threshold,
                 std::vector<Detection> *candidates) {
    LevelView v;
    if (!GetLevelView(outputs[level], layout, &v)) {
        ZQ_LOGE("level %d: invalid class shape", level);
        return;
    }
    const int64_t cells = static_cast<int64_t>(v.rows) * v.cols;
    if (cells == 0) {
        return;
    }
    std::span<const float> class_map =
        zq_dlu_post::TensorElements<const float>(&outputs[level], zq_dlu_post::ElementCount({cells, v.classes}));
    std::span<const float> box_map =
        zq_dlu_post::TensorElements<const float>(&outputs[kBoxTensor + level], zq_dlu_post::ElementCount({cells, 4}));
    std::span<float> center_map = zq_dlu_post::TensorElements<float>(&outputs[kCenterTensor + level], cells);
    if (class_map.empty() || box_map.empty() || center_map.empty()) {
        ZQ_LOGE("level %d: %d x %d cells of %d classes do not fit the output blocks", level, v.rows, v.cols,
                v.classes);
        return;
    }

    const double stride = fcos_config_.strides[level];
    const size_t cell_count = static_cast<size_t>(cells);
    // The score is at most sqrt(centerness): cells that cannot pass skip the class scan.
    std::vector<uint8_t> live(cell_count);
    bool any_live = false;
    for (size_t cell = 0; cell < cell_count; cell++) {
        const float ctr = static_cast<float>(Sigmoid(center_map[cell]));
        center_map[cell] = ctr;
        live[cell] = sqrtf(ctr) > threshold;
        any_live |= live[cell] != 0;
    }
    if (!any_live) {
        return;
    }

    // Highest logit, lowest class on a tie, read in address order.
    std::vector<float> best_logit(cell_count);
    std::vector<int32_t> best_class(cell_count);
    const float *classes = class_map.data();
    if (v.class_channel_step == 1) {
        // Cell by cell, and only for cells that can pass.
        for (size_t cell = 0; cell < cell_count; cell++) {
            if (!live[cell]) {
                continue;
            }
            best_class[cell] = zq_dlu_post::FirstArgMax(classes + cell * v.class_cell_step, v.classes, &best_logit[cell]);
        }
    } else {
        // Plane by plane: hopping between planes cell by cell would miss the
        // cache on every class. Blocks of cells keep the running maxima in L1.
        constexpr size_t kBlock = 1024;
        std::copy(classes, classes + cell_count, best_logit.begin());
        for (size_t first = 0; first < cell_count; first += kBlock) {
            const size_t n = std::min(kBlock, cell_count - first);
            for (int32_t k = 1; k < v.classes; k++) {
                TakeMax(classes + k * v.class_channel_step + first, best_logit.data() + first, n);
            }
        }
    }
    // The scan that replaces only on a strictly greater value ends on the first
    // class holding the maximum. With a NaN first logit the maximum is NaN, no
    // class matches and the class stays 0, as with that scan; its score is NaN
    // and the cell is dropped anyway.
    auto first_class_of_max = [&](int64_t cell) {
        if (v.class_channel_step == 1) {
            return best_class[cell];
        }
        for (int32_t k = 0; k < v.classes; k++) {
            if (classes[k * v.class_channel_step + cell] == best_logit[cell]) {
                return k;
            }
        }
        return 0;
    };

    const double class_cutoff = ClassCutoff(threshold);
    for (int32_t r = 0; r < v.rows; r++) {
        for (int32_t c = 0; c < v.cols; c++) {
            const int64_t cell = static_cast<int64_t>(r) * v.cols + c;
            if (!live[cell]) {
                continue;
            }
            if (!(best_logit[cell] >= class_cutoff)) {
                continue;
            }
            const float ctr = center_map[cell];
            const float score = sqrtf(static_cast<float>(Sigmoid(best_logit[cell])) * ctr);
            if (!(score > threshold)) {
                continue;
            }
            const float *box = box_map.data() + cell * v.box_cell_step;
            const double left = box[0];
            const double top = box[v.box_channel_step];
            const double right = box[2 * v.box_channel_step];
            const double bottom = box[3 * v.box_channel_step];
            const double px = (c + 0.5) * stride;
            const double py = (r + 0.5) * stride;
            const float x1 = static_cast<float>((px - left) * sx);
            const float y1 = static_cast<float>((py - top) * sy);
            const float x2 = static_cast<float>((px + right) * sx);
            const float y2 = static_cast<float>((py + bottom) * sy);
            // Boxes are not clamped, but one with an infinite or NaN corner is not JSON.
            if (!(isfinite(x1) && isfinite(y1) && isfinite(x2) && isfinite(y2))) {
                continue;
            }
            const int32_t k = first_class_of_max(cell);
            const char *name = k < fcos_config_.class_num ? fcos_config_.class_names[k] : "";
            candidates->push_back(Detection{k, score, x1, y1, x2, y2, name});
        }
    }
}

}  // namespace

char *FcosPostProcess(PostProcessInfo_t *post_info) {
    if (!zq_dlu_post::JobUsable(post_info)) {
        return nullptr;
    }
    const PostProcessInfo_t &job = *post_info;
    const float sx = static_cast<float>(job.ori_width) / static_cast<float>(job.model_width);
    const float sy = static_cast<float>(job.ori_height) / static_cast<float>(job.model_height);

    std::vector<Detection> candidates;
    const int32_t layout = job.output_tensor[0].props.layout;
    if (layout != KR_DNN_LAYOUT_NHWC && layout != KR_DNN_LAYOUT_NCHW) {
        printf("tensor layout error.\n");
    } else {
        candidates.reserve(256);
        for (int32_t level = 0; level < kLevelCount; level++) {
            DecodeLevel(job.output_tensor, level, layout, sx, sy, job.score_threshold, &candidates);
        }
    }
    std::vector<Detection> results =
        zq_dlu_post::SortAndSuppress(std::move(candidates), job.nms_threshold, job.nms_top_k);
    return zq_dlu_post::FormatDetections("\"fcos_result\": [", results);
}
