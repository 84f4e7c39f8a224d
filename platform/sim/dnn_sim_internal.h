// Shared between the simulated runtime's calls and its model "inference".
#pragma once

#include <stdint.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "dnn_sim_model.h"
#include "kr_dnn.h"

namespace dnn_sim {

constexpr int32_t kMaxMarkers = 64;

// A marker found in the model input, in model pixels (x2, y2: the right and
// bottom edges, exclusive).
struct Marker {
    float x1, y1, x2, y2;
    int32_t class_id;
    int32_t area;  // chroma samples
};

struct Model {
    ModelDesc desc;
    std::vector<krDNNTensorProperties_t> input_props;
    std::vector<krDNNTensorProperties_t> output_props;
    // Scratch of the marker finder, sized at load so inference allocates nothing.
    std::vector<int32_t> labels;
    std::vector<int32_t> stack;
    std::array<Marker, kMaxMarkers> markers;
    int32_t marker_count = 0;
};

struct Packed {
    std::vector<std::unique_ptr<Model>> models;
    std::vector<const char *> names;
};

// Empty when the encoder named by the model fits its output tensors.
std::string check_encoder(const ModelDesc &desc);
// Finds the markers in the NV12 picture (width x height) into m.markers.
void find_markers(Model &m, const uint8_t *y, const uint8_t *uv, int32_t width, int32_t height);
// Writes the outputs of one inference from m.markers; data[i] holds output i.
void encode_outputs(Model &m, uint8_t *const *data);

}  // namespace dnn_sim
