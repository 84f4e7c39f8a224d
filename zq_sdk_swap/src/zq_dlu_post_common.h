// What the detector post-processing steps share: the COCO class names, the
// candidate record, sorting with class-aware suppression, bounded tensor
// access and the growable result text.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <charconv>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "kr_dnn.h"
#include "log_ctrl.h"

namespace zq_dlu_post {

inline constexpr int32_t kCocoClassCount = 80;
extern const char *const kCocoClassNames[kCocoClassCount];

// One candidate or result box, corners in picture pixels.
struct Detection {
    int32_t id;
    float score;
    float x1, y1, x2, y2;
    const char *class_name;
};

// Stable sort by score, highest first (equal scores keep decoding order), then
// greedy suppression within each class: a later box goes when its IoU with a
// kept one is strictly above iou_threshold. Gives at most top_k boxes.
std::vector<Detection> SortAndSuppress(std::vector<Detection> candidates, float iou_threshold, int32_t top_k);

// Whether a job can be decoded: an output set, and model and picture sizes
// that the scaling may divide by. Logs why not.
template <typename Job>
bool JobUsable(const Job *job) {
    if (job == nullptr || job->output_tensor == nullptr) {
        ZQ_LOGE("no job or no output set");
        return false;
    }
    if (job->model_width <= 0 || job->model_height <= 0 || job->ori_width <= 0 || job->ori_height <= 0) {
        ZQ_LOGE("invalid sizes: model %dx%d, picture %dx%d", job->model_width, job->model_height, job->ori_width,
                job->ori_height);
        return false;
    }
    return true;
}

// Product of the dimensions, or -1 when one is negative or the product does not
// fit: shapes come from the runtime and are not trusted.
inline int64_t ElementCount(std::initializer_list<int64_t> dims) {
    int64_t count = 1;
    for (int64_t d : dims) {
        if (d < 0 || __builtin_mul_overflow(count, d, &count)) {
            return -1;
        }
    }
    return count;
}

// Index of the first highest of n values (n >= 1), as a scan that replaces
// only on a strictly greater value; *top gets that value. The maximum is found
// eight lanes at a time, which breaks the compare chain of the plain scan,
// then its first position; values with a NaN take the plain scan.
inline int32_t FirstArgMax(const float *values, int32_t n, float *top) {
    typedef float Float4 __attribute__((vector_size(16)));
    typedef int32_t Int4 __attribute__((vector_size(16)));
    int32_t i = 0;
    float best = values[0];
    if (n >= 8) {
        Float4 a, b;
        memcpy(&a, values, sizeof(a));
        memcpy(&b, values + 4, sizeof(b));
        Int4 nan = (a != a) | (b != b);
        for (i = 8; i + 8 <= n; i += 8) {
            Float4 x, y;
            memcpy(&x, values + i, sizeof(x));
            memcpy(&y, values + i + 4, sizeof(y));
            nan |= (x != x) | (y != y);
            a = x > a ? x : a;
            b = y > b ? y : b;
        }
        if (!(nan[0] | nan[1] | nan[2] | nan[3])) {
            a = b > a ? b : a;
            best = a[0];
            for (int32_t lane = 1; lane < 4; lane++) {
                best = a[lane] > best ? a[lane] : best;
            }
            for (; i < n; i++) {
                best = values[i] > best ? values[i] : best;
            }
            int32_t first = 0;
            while (!(values[first] == best)) {
                first++;
            }
            *top = values[first];
            return first;
        }
        i = 0;
        best = values[0];
    }
    int32_t first = 0;
    for (i = 1; i < n; i++) {
        if (values[i] > best) {
            best = values[i];
            first = i;
        }
    }
    *top = best;
    return first;
}

// Block 0 of a tensor as `count` elements of T, or an empty span when the block
// is missing or smaller than that: nothing past the block is ever read.
template <typename T>
std::span<T> TensorElements(const krDNNTensor *tensor, int64_t count) {
    if (tensor == nullptr || tensor->mem[0].vir_addr == nullptr || count <= 0) {
        return {};
    }
    if (static_cast<uint64_t>(count) > tensor->mem[0].size / sizeof(T)) {
        return {};
    }
    return {static_cast<T *>(tensor->mem[0].vir_addr), static_cast<size_t>(count)};
}

// The result text in a malloc'd buffer that grows as needed. Numbers are
// formatted without the C locale's help, so a decimal comma set elsewhere in
// the process cannot break the JSON.
class ResultText {
public:
    ResultText() = default;
    ResultText(const ResultText &) = delete;
    ResultText &operator=(const ResultText &) = delete;
    ~ResultText();

    void Append(std::string_view text);
    void AppendFixed6(double value);   // as printf "%.6f"
    void AppendGeneral(double value);  // as printf "%g"
    void AppendInt(int32_t value);
    // The NUL-terminated text for the caller to free, or NULL after a failed allocation.
    char *Release();

private:
    bool Reserve(size_t extra);
    // Six digits after the point (fixed) or six significant ones (general), as printf.
    void AppendDouble(double value, std::chars_format format);

    char *buf_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
    bool failed_ = false;
};

// key "[" {"bbox":[x1,y1,x2,y2],"score":s,"id":k,"name":"n"} "," ... "]"
char *FormatDetections(std::string_view key, const std::vector<Detection> &results);

}  // namespace zq_dlu_post
