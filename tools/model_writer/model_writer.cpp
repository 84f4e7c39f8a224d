// Writes the model files of the simulated DLU runtime.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "dnn_sim_model.h"
#include "kr_dnn.h"

using dnn_sim::ModelDesc;
using dnn_sim::TensorDesc;

namespace {

const char kHelp[] =
    "usage: model_writer OUTPUT_FOLDER\n"
    "\n"
    "Writes the model files of the simulated DLU runtime into OUTPUT_FOLDER:\n"
    "  mobilenetv2_224x224_nv12.bin  yolov5_672x672_nv12.bin\n"
    "  personMultitask.krm           fcos_512x512_nv12.bin\n"
    "\n"
    "This is a simulator, not a trained network. The files only describe the\n"
    "tensors of each model (name, input and output shapes, layouts, element\n"
    "types, quantisation shifts). The simulated runtime finds the marker objects\n"
    "of the simulated scene (rectangles of a reserved colour) in the picture it\n"
    "is given and writes them in each model's output format.\n";

// The valid and the aligned shape are the same, so no tensor described here carries padding.
// Shifts stay empty unless given, as they are for the two INT32 outputs of person_multitask().
TensorDesc tensor(int32_t layout, int32_t type, std::vector<int32_t> shape, std::vector<uint8_t> shifts = {}) {
    TensorDesc t;
    t.layout = layout;
    t.type = type;
    t.valid = shape;
    t.aligned = shape;
    t.shifts = std::move(shifts);
    return t;
}

// The shape lists height before width, the reverse of the parameters: nv12_input(960, 544) gives
// {1, 3, 544, 960}.
TensorDesc nv12_input(int32_t width, int32_t height) {
    return tensor(KR_DNN_LAYOUT_NCHW, KR_DNN_TYPE_NV12, {1, 3, height, width});
}

ModelDesc mobilenetv2() {
    ModelDesc m;
    m.name = "mobilenetv2_224x224_nv12";
    m.encoder = "classifier";
    m.inputs.push_back(nv12_input(224, 224));
    m.outputs.push_back(tensor(KR_DNN_LAYOUT_NCHW, KR_DNN_TYPE_FLOAT32, {1, 1000, 1, 1}));
    return m;
}

ModelDesc yolov5() {
    ModelDesc m;
    m.name = "yolov5_672x672_nv12";
    m.encoder = "yolov5";
    m.params["strides"] = {8, 16, 32};
    // Three width and height pairs for each of the three strides, 18 numbers in all, in the order
    // of the strides.
    m.params["anchors"] = {10, 13, 16, 30, 33, 23, 30, 61, 62, 45, 59, 119, 116, 90, 156, 198, 373, 326};
    m.inputs.push_back(nv12_input(672, 672));
    // One grid per stride, in the order of "strides": 672 / 8 = 84, 672 / 16 = 42, 672 / 32 = 21.
    // A cell holds 85 values for each of its three anchors, 255 in all.
    for (int32_t cells : {84, 42, 21})
        m.outputs.push_back(tensor(KR_DNN_LAYOUT_NHWC, KR_DNN_TYPE_FLOAT32, {1, cells, cells, 3 * 85}));
    return m;
}

ModelDesc fcos() {
    ModelDesc m;
    m.name = "fcos_512x512_nv12";
    m.encoder = "fcos";
    m.params["strides"] = {8, 16, 32, 64, 128};
    m.inputs.push_back(nv12_input(512, 512));
    // The input side divided by each stride, from 512 / 8 = 64 down to 512 / 128 = 4; a change to
    // the input size or the strides must be carried over here.
    const int32_t cells[5] = {64, 32, 16, 8, 4};
    // Outputs are grouped by channel count first and stride second, 15 in all. The 4-channel
    // tensor of stride 32 is therefore output 5 + 2 = 7.
    for (int32_t channels : {80, 4, 1})
        for (int32_t c : cells) m.outputs.push_back(tensor(KR_DNN_LAYOUT_NCHW, KR_DNN_TYPE_FLOAT32, {1, channels, c, c}));
    return m;
}

ModelDesc person_multitask() {
    ModelDesc m;
    m.name = "personMultitask";
    m.encoder = "multitask";
    // These numbers are positions in m.outputs, so the loop below has to push exactly one tensor
    // for each i.
    m.params["box_outputs"] = {1, 3, 5};       // body, head, face
    m.params["keypoint_outputs"] = {10, 11};   // heat maps, offsets
    m.inputs.push_back(nv12_input(960, 544));
    constexpr int32_t kBodies = 16;
    // Outputs the post-processing does not read still exist, as in the real model.
    for (int32_t i = 0; i < 12; ++i) {
        if (i == 1 || i == 3 || i == 5) {
            // A 24-byte header and 24-byte records of up to kBodies boxes.
            m.outputs.push_back(tensor(KR_DNN_LAYOUT_NHWC, KR_DNN_TYPE_FLOAT32, {1, 1, kBodies + 1, 6}));
        } else if (i == 10) {
            // The 17 channels here pair with the 34 of output 11, which leaves two offsets for
            // each heat map.
            m.outputs.push_back(tensor(KR_DNN_LAYOUT_NHWC, KR_DNN_TYPE_INT32, {kBodies, 16, 16, 17}, {4}));
        } else if (i == 11) {
            m.outputs.push_back(tensor(KR_DNN_LAYOUT_NHWC, KR_DNN_TYPE_INT32, {kBodies, 16, 16, 34}, {8}));
        } else {
            m.outputs.push_back(tensor(KR_DNN_LAYOUT_NHWC, KR_DNN_TYPE_FLOAT32, {1, 1, 1, 8}));
        }
    }
    return m;
}

struct ModelFile {
    const char *file;
    ModelDesc (*make)();
};

const ModelFile kModels[] = {
    {"mobilenetv2_224x224_nv12.bin", mobilenetv2},
    {"yolov5_672x672_nv12.bin", yolov5},
    {"personMultitask.krm", person_multitask},
    {"fcos_512x512_nv12.bin", fcos},
};

// Returns 0, or -1 after printing the reason. The temporary file lies in the target's own folder
// because rename() cannot cross file systems.
int write_file(const std::string &path, const std::string &text) {
    // Write beside the target and rename, so that a reader never sees half a file.
    const std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) {
        perror(tmp.c_str());
        return -1;
    }
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose() comes first in the condition so that the file is closed even after a short write,
    // and because buffered data may fail to reach the disk only then. The rename is tried only
    // when both went well.
    if (fclose(f) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
        perror(path.c_str());
        remove(tmp.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        // With one argument this branch is reached only by a request for help, which goes to
        // stdout with status 0; a wrong argument count goes to stderr with status 2.
        fputs(kHelp, argc == 2 ? stdout : stderr);
        return argc == 2 ? 0 : 2;
    }
    for (const auto &mf : kModels) {
        const std::string text = dnn_sim::format_model(mf.make());
        // The writer and the runtime share one parser: refuse to write what it would reject.
        ModelDesc check;
        const std::string err = dnn_sim::parse_model(text, &check);
        if (!err.empty()) {
            fprintf(stderr, "model_writer: %s: %s\n", mf.file, err.c_str());
            return 1;
        }
        // The folder must exist already, since fopen() does not create it. The first failure ends
        // the run and leaves the files written before it in place.
        if (write_file(std::string(argv[1]) + "/" + mf.file, text) != 0) return 1;
    }
    return 0;
}
