// Model files of the simulated DLU runtime: a small self-describing text format
// (see DNN.md). Shared by the runtime (parse) and tools/model_writer (write).
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dnn_sim {

constexpr int32_t kMaxDims = 8;
constexpr int32_t kMaxTensors = 64;
constexpr int32_t kMaxTensorBytes = 64 * 1024 * 1024;
constexpr uint32_t kMaxFileBytes = 256 * 1024;
constexpr const char *kMagic = "ZQSIMDNN";
constexpr int32_t kVersion = 1;

struct TensorDesc {
    int32_t layout = 0;
    int32_t type = 0;
    std::vector<int32_t> valid;    // 1 to kMaxDims positive dimensions
    std::vector<int32_t> aligned;  // same count, each >= the valid one
    std::vector<uint8_t> shifts;   // fixed-point shifts; empty for float tensors
};

struct ModelDesc {
    std::string name;
    std::string encoder;  // how the simulator writes its outputs: classifier, yolov5, fcos, multitask
    std::map<std::string, std::vector<double>> params;
    std::vector<TensorDesc> inputs;
    std::vector<TensorDesc> outputs;
};

// Bytes of one element of a type code; 0 for NV12 (sized by its picture).
int32_t element_bytes(int32_t type);
// Bytes of the tensor's data at its aligned shape, or -1 when too large.
int64_t aligned_bytes(const TensorDesc &t);

std::string format_model(const ModelDesc &m);
// Empty error text on success.
std::string parse_model(std::string_view text, ModelDesc *out);

}  // namespace dnn_sim
