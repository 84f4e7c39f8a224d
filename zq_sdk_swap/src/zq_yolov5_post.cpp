// YOLOv5 post-processing: three output grids of anchors to boxes in picture
// coordinates, sorted, suppressed per class and written as "yolov5_result".
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "log_ctrl.h"
#include "zq_dlu_post.h"
#include "zq_dlu_post_common.h"

using zq_dlu_post::Detection;

namespace {

struct Yolov5Config {
    std::array<int32_t, 3> strides;
    std::array<std::array<std::array<double, 2>, 3>, 3> anchors_table;  // per stride: (width, height)
    int32_t class_num;
    const char *const *class_names;
};

constexpr Yolov5Config default_yolov5_config = {
    {8, 16, 32},
    {{{{{10, 13}, {16, 30}, {33, 23}}}, {{{30, 61}, {62, 45}, {59, 119}}}, {{{116, 90}, {156, 198}, {373, 326}}}}},
    zq_dlu_post::kCocoClassCount,
    zq_dlu_post::kCocoClassNames,
};

constexpr int64_t kPrefetchAnchors = 32;

inline float Sigmoid(float v) { return 1.0f / (1.0f + expf(-v)); }

// Rows and columns of an output by its layout code; false for an unknown code.
bool GetTensorHW(const krDNNTensor &tensor, int32_t *height, int32_t *width) {
    const krDNNShape_t &shape = tensor.props.valid_shape;
    switch (tensor.props.layout) {
    case KR_DNN_LAYOUT_NHWC:
        *height = shape.dims[1];
        *width = shape.dims[2];
        return true;
    case KR_DNN_LAYOUT_NCHW:
        *height = shape.dims[2];
        *width = shape.dims[3];
        return true;
    default:
        return false;
    }
}

// Below this objectness logit no score can reach the threshold, so the class
// scores and the sigmoids of most anchors are never looked at. The margin keeps
// the test conservative against the rounding of the single-precision sigmoid;
// every anchor above it gets the exact test.
double ObjectnessCutoff(float threshold) {
    if (!(threshold >= 1e-3f && threshold <= 0.999f)) {
        return -std::numeric_limits<double>::infinity();
    }
    return log(threshold / (1.0 - threshold)) - 1e-3;
}

void DecodeOutput(const krDNNTensor &tensor, int32_t stride_index, const PostProcessInfo_t &job, double sx,
                  double sy, std::vector<Detection> *candidates) {
    const Yolov5Config &config = default_yolov5_config;
    int32_t rows = 0;
    int32_t cols = 0;
    if (!GetTensorHW(tensor, &rows, &cols)) {
        printf("get_tensor_hw failed\n");
        return;
    }
    if (rows <= 0 || cols <= 0) {
        return;
    }
    const int32_t anchor_count = static_cast<int32_t>(config.anchors_table[stride_index].size());
    const int64_t values_per_anchor = 5 + config.class_num;
    const int64_t value_count = zq_dlu_post::ElementCount({rows, cols, anchor_count, values_per_anchor});
    std::span<const float> data = zq_dlu_post::TensorElements<const float>(&tensor, value_count);
    if (data.empty()) {
        ZQ_LOGE("output %d: %d x %d cells need %lld floats, block 0 holds %u bytes", stride_index, rows, cols,
                static_cast<long long>(value_count), tensor.mem[0].size);
        return;
    }

    const double stride = config.strides[stride_index];
    const double threshold = job.score_threshold;
    const double objectness_cutoff = ObjectnessCutoff(job.score_threshold);
    const double picture_right = job.ori_width - 1.0;
    const double picture_bottom = job.ori_height - 1.0;
    const float *values = data.data();
    int64_t prefetch_index = kPrefetchAnchors * values_per_anchor + 4;
    const int64_t prefetch_end = value_count;
    for (int32_t r = 0; r < rows; r++) {
        for (int32_t c = 0; c < cols; c++) {
            for (int32_t a = 0; a < anchor_count; a++, values += values_per_anchor) {
                // Each objectness sits on a cache line of its own; fetching ahead
                // hides the memory latency that otherwise dominates this loop.
                if (prefetch_index < prefetch_end) {
                    __builtin_prefetch(data.data() + prefetch_index);
                }
                prefetch_index += values_per_anchor;
                // Negated comparisons so that a NaN never becomes a box.
                if (!(values[4] >= objectness_cutoff)) {
                    continue;
                }
                const float objectness = Sigmoid(values[4]);
                if (!(objectness >= threshold)) {
                    continue;  // the class factor is at most 1
                }
                const float *class_scores = values + 5;
                float top = class_scores[0];
                const int32_t best = config.class_num < 2 ? 0 : zq_dlu_post::FirstArgMax(class_scores, config.class_num, &top);
                const double score = static_cast<double>(objectness) * Sigmoid(top);
                if (!(score >= threshold)) {
                    continue;
                }
                const double cx = (c + 2.0 * Sigmoid(values[0]) - 0.5) * stride;
                const double cy = (r + 2.0 * Sigmoid(values[1]) - 0.5) * stride;
                const double tw = 2.0 * Sigmoid(values[2]);
                const double th = 2.0 * Sigmoid(values[3]);
                const double half_w = tw * tw * config.anchors_table[stride_index][a][0] / 2;
                const double half_h = th * th * config.anchors_table[stride_index][a][1] / 2;
                double x2 = (cx + half_w) / sx;
                if (!(x2 > 0)) {
                    continue;
                }
                double y2 = (cy + half_h) / sy;
                if (!(y2 > 0)) {
                    continue;
                }
                double x1 = (cx - half_w) / sx;
                if (!(x1 <= x2)) {
                    continue;
                }
                double y1 = (cy - half_h) / sy;
                if (!(y1 <= y2)) {
                    continue;
                }
                x1 = std::max(x1, 0.0);
                y1 = std::max(y1, 0.0);
                x2 = std::min(x2, picture_right);
                y2 = std::min(y2, picture_bottom);
                candidates->push_back(Detection{best, static_cast<float>(score), static_cast<float>(x1),
                                                static_cast<float>(y1), static_cast<float>(x2),
                                                static_cast<float>(y2), config.class_names[best]});
            }
        }
    }
}

}  // namespace

char *Yolov5PostProcess(PostProcessInfo_t *post_info) {
    if (!zq_dlu_post::JobUsable(post_info)) {
        return nullptr;
    }
    const PostProcessInfo_t &job = *post_info;
    // Scale mode 0, the only one the engine sets: each axis on its own, no offset.
    const double sx = static_cast<double>(job.model_width) / job.ori_width;
    const double sy = static_cast<double>(job.model_height) / job.ori_height;

    std::vector<Detection> candidates;
    candidates.reserve(256);
    for (int32_t i = 0; i < static_cast<int32_t>(default_yolov5_config.strides.size()); i++) {
        DecodeOutput(job.output_tensor[i], i, job, sx, sy, &candidates);
    }
    std::vector<Detection> results =
        zq_dlu_post::SortAndSuppress(std::move(candidates), job.nms_threshold, job.nms_top_k);
    return zq_dlu_post::FormatDetections("\"yolov5_result\": [", results);
}
