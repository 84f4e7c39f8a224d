// Post-processing of the detectors and the person model on arbitrary output
// sets: shapes, layouts, types, shifts, block sizes and values all come from
// the input. Each block is exactly as large as the input says, so a read past
// it is an AddressSanitizer report; every result is JSON-safe text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "zq_dlu_post.h"

namespace {

// Reads the input front to back; past its end, zeros.
class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    float f32() {
        uint32_t bits = static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16);
        float value;
        memcpy(&value, &bits, sizeof value);
        return value;
    }
    // The rest of the input, cycled into `out`.
    void fill(uint8_t *out, size_t n) {
        size_t rest = size_ - pos_;
        if (rest == 0) {
            memset(out, 0, n);
            return;
        }
        for (size_t done = 0; done < n;) {
            size_t take = n - done < rest ? n - done : rest;
            memcpy(out + done, data_ + pos_, take);
            done += take;
        }
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

constexpr int kTensors = 16;            // more than any model's output set
constexpr int64_t kMaxBytes = 1 << 16;  // per tensor: keeps one run short

struct OutputSet {
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    std::vector<uint8_t> shifts = std::vector<uint8_t>(kTensors * 4);
    krDNNTensor tensors[kTensors];
};

void describe(Bytes &in, OutputSet &set) {
    memset(set.tensors, 0, sizeof set.tensors);
    for (int t = 0; t < kTensors; ++t) {
        krDNNTensor &tensor = set.tensors[t];
        krDNNTensorProperties_t &p = tensor.props;
        p.layout = in.u8() % 2 == 0 ? KR_DNN_LAYOUT_NHWC : KR_DNN_LAYOUT_NCHW;
        p.type = in.u8() % 4;
        p.valid_shape.dim_count = 1 + in.u8() % KR_DNN_MAX_DIMS;
        p.aligned_shape.dim_count = p.valid_shape.dim_count;
        int64_t elements = 1;
        for (int d = 0; d < p.valid_shape.dim_count; ++d) {
            int32_t dim = in.u8() % 64;
            int32_t aligned = dim + in.u8() % 4;
            p.valid_shape.dims[d] = dim;
            p.aligned_shape.dims[d] = aligned;
            elements = elements * aligned > kMaxBytes ? kMaxBytes : elements * aligned;
        }
        uint8_t shift_mode = in.u8();
        if (shift_mode % 3 != 0) {
            p.shift_count = 1 + shift_mode % 4;
            p.shift = set.shifts.data() + t * 4;
            for (int s = 0; s < p.shift_count; ++s) p.shift[s] = in.u8();
        }
        // Usually the shape's bytes, sometimes fewer: the size is what the block really has.
        int64_t bytes = elements * 4;
        uint8_t cut = in.u8();
        if (cut % 4 == 0) bytes = bytes * (cut / 4) / 64;
        if (bytes > kMaxBytes) bytes = kMaxBytes;
        p.aligned_byte_size = static_cast<int32_t>(bytes);
        if (bytes > 0) {
            set.blocks.emplace_back(new uint8_t[static_cast<size_t>(bytes)]);
            tensor.mem[0].vir_addr = set.blocks.back().get();
            tensor.mem[0].size = static_cast<uint32_t>(bytes);
        }
    }
}

void check(char *text) {
    if (text == nullptr) return;
    for (const char *c = text; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20) abort();  // a control byte would break the page's JSON
    }
    free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Bytes in(data, size);
    const uint8_t which = in.u8() % 3;
    OutputSet set;
    const int32_t model_h = in.u16() % 2048, model_w = in.u16() % 2048;
    const int32_t ori_h = in.u16() % 4096, ori_w = in.u16() % 4096;
    if (which == 2) {
        PersonPostProcessInfo_t job = {};
        job.model_height = model_h;
        job.model_width = model_w;
        job.ori_height = ori_h;
        job.ori_width = ori_w;
        describe(in, set);
        for (int t = 0; t < kTensors; ++t) {
            if (set.tensors[t].mem[0].vir_addr)
                in.fill(static_cast<uint8_t *>(set.tensors[t].mem[0].vir_addr), set.tensors[t].mem[0].size);
        }
        job.output_tensor = set.tensors;
        check(PersonPostProcess(&job));
        return 0;
    }
    PostProcessInfo_t job = {};
    job.model_height = model_h;
    job.model_width = model_w;
    job.ori_height = ori_h;
    job.ori_width = ori_w;
    job.score_threshold = in.f32();
    job.nms_threshold = in.f32();
    job.nms_top_k = static_cast<int16_t>(in.u16());
    job.scale_mode = in.u8() % 2;
    describe(in, set);
    for (int t = 0; t < kTensors; ++t) {
        if (set.tensors[t].mem[0].vir_addr)
            in.fill(static_cast<uint8_t *>(set.tensors[t].mem[0].vir_addr), set.tensors[t].mem[0].size);
    }
    job.output_tensor = set.tensors;
    check(which == 0 ? Yolov5PostProcess(&job) : FcosPostProcess(&job));
    return 0;
}
