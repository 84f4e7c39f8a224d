// Text form of a simulated model: one record per line, "end" closes the file.
#include "dnn_sim_model.h"

#include <stdio.h>
#include <stdlib.h>

#include <charconv>

#include "kr_dnn.h"

namespace dnn_sim {

// Zero for NV12 as well as for unknown types: a picture format has no size per element, so callers
// have to handle it first.
int32_t element_bytes(int32_t type) {
    switch (type) {
    case KR_DNN_TYPE_FLOAT32:
    case KR_DNN_TYPE_INT32: return 4;
    case KR_DNN_TYPE_UINT8: return 1;
    default: return 0;
    }
}

// Size of the buffer including padding, or -1 if it is over the limit. Testing after each factor
// stops the product before it can overflow on a long list of large dimensions.
int64_t aligned_bytes(const TensorDesc &t) {
    int64_t n = 1;
    for (int32_t d : t.aligned) {
        n *= d;
        if (n > kMaxTensorBytes) return -1;
    }
    if (t.type == KR_DNN_TYPE_NV12) {
        // (1, 3, height, width): a Y plane and a half-height UV plane.
        if (t.aligned.size() != 4) return -1;
        // For 1,3,480,640 this is 640 * 480 * 3 / 2 = 460800 bytes.
        n = int64_t(t.aligned[2]) * t.aligned[3] * 3 / 2;
    } else {
        n *= element_bytes(t.type);
    }
    // The loop counted elements, so the limit is tested again on bytes.
    return n > kMaxTensorBytes ? -1 : n;
}

namespace {

std::string join_dims(const std::vector<int32_t> &dims) {
    std::string s;
    for (size_t i = 0; i < dims.size(); ++i) {
        if (i) s += ',';
        s += std::to_string(dims[i]);
    }
    return s;
}

// Writes the eleven words that parse_tensor expects, in that order, so the two have to change
// together. The dash stands for an empty shift list, which would otherwise leave a word missing.
std::string format_tensor(const char *kind, const TensorDesc &t) {
    std::string s = kind;
    s += " layout " + std::to_string(t.layout) + " type " + std::to_string(t.type);
    s += " valid " + join_dims(t.valid) + " aligned " + join_dims(t.aligned) + " shift ";
    if (t.shifts.empty()) {
        s += '-';
    } else {
        for (size_t i = 0; i < t.shifts.size(); ++i) {
            if (i) s += ',';
            s += std::to_string(t.shifts[i]);
        }
    }
    return s + '\n';
}

// Splits on blanks; views into the line.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    // A carriage return counts as a blank, so files with CRLF line ends parse the same way.
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// The whole word must be a number within lo..hi. *out is left alone on failure.
bool parse_int(std::string_view w, int32_t lo, int32_t hi, int32_t *out) {
    int32_t v = 0;
    auto r = std::from_chars(w.data(), w.data() + w.size(), v);
    // from_chars stops at the first character it cannot use, so the end pointer is compared to
    // refuse words like "12x".
    if (r.ec != std::errc() || r.ptr != w.data() + w.size() || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Reads numbers separated by commas. An empty item, as in "1,,2", fails in parse_int. After a
// failure *out may hold the items read so far.
bool parse_list(std::string_view w, int32_t lo, int32_t hi, size_t max_count, std::vector<int32_t> *out) {
    out->clear();
    while (!w.empty()) {
        size_t comma = w.find(',');
        std::string_view item = w.substr(0, comma);
        int32_t v = 0;
        if (!parse_int(item, lo, hi, &v) || out->size() >= max_count) return false;
        out->push_back(v);
        if (comma == std::string_view::npos) break;
        w.remove_prefix(comma + 1);
        // Refuses a trailing comma, as in "1,2,", which would otherwise end the loop as if the
        // list were complete.
        if (w.empty()) return false;
    }
    return !out->empty();
}

std::string parse_tensor(const std::vector<std::string_view> &w, TensorDesc *t) {
    // kind layout L type T valid d,.. aligned d,.. shift s,..|-
    if (w.size() != 11 || w[1] != "layout" || w[3] != "type" || w[5] != "valid" || w[7] != "aligned" ||
        w[9] != "shift")
        return "malformed tensor line";
    if (!parse_int(w[2], 0, 15, &t->layout) || !parse_int(w[4], 0, 15, &t->type))
        return "bad layout or type";
    // Dimensions start at 1, so no shape has a zero size. Equal lengths let the loop below compare
    // the two shapes index by index.
    if (!parse_list(w[6], 1, 65536, kMaxDims, &t->valid) || !parse_list(w[8], 1, 65536, kMaxDims, &t->aligned) ||
        t->valid.size() != t->aligned.size())
        return "bad shape";
    for (size_t i = 0; i < t->valid.size(); ++i)
        if (t->aligned[i] < t->valid[i]) return "aligned shape smaller than valid shape";
    t->shifts.clear();
    if (w[10] != "-") {
        std::vector<int32_t> shifts;
        if (!parse_list(w[10], 0, 31, 4096, &shifts)) return "bad shift list";
        t->shifts.assign(shifts.begin(), shifts.end());
    }
    if (t->type == KR_DNN_TYPE_NV12 && t->valid.size() != 4) return "NV12 tensor needs 4 dimensions";
    // Tested before the size, because an unknown type has zero bytes per element and would be
    // reported as too large.
    if (t->type != KR_DNN_TYPE_NV12 && element_bytes(t->type) == 0) return "unknown element type";
    if (aligned_bytes(*t) <= 0) return "tensor too large";
    return {};
}

}  // namespace

// The result is meant to be read back by parse_model. Names and keys are written without quotes,
// so a blank inside one would split it into two words.
std::string format_model(const ModelDesc &m) {
    std::string s = std::string(kMagic) + ' ' + std::to_string(kVersion) + '\n';
    s += "# Simulated DLU model: describes tensors only. The simulator writes outputs from\n";
    s += "# marker objects found in the picture; this is not a trained network.\n";
    s += "model " + m.name + '\n';
    s += "encoder " + m.encoder + '\n';
    for (const auto &[key, values] : m.params) {
        s += "param " + key;
        for (double v : values) {
            char buf[32];
            // Nine significant digits are enough to restore a float exactly, but not every double.
            snprintf(buf, sizeof buf, " %.9g", v);
            s += buf;
        }
        s += '\n';
    }
    for (const auto &t : m.inputs) s += format_tensor("input", t);
    for (const auto &t : m.outputs) s += format_tensor("output", t);
    return s + "end\n";
}

// Returns an empty string on success, otherwise the reason. The model is built in a local and
// moved out at the very end, so *out is unchanged after an error. Text after "end" is not read.
std::string parse_model(std::string_view text, ModelDesc *out) {
    ModelDesc m;
    bool seen_magic = false;
    bool seen_end = false;
    int line_no = 0;
    while (!text.empty() && !seen_end) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line may lack a newline; the rest of the text is then taken as that line.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Blank lines and comments are counted too, so the number in a message matches the line in
        // the file.
        ++line_no;
        auto fail = [&](const char *why) { return "line " + std::to_string(line_no) + ": " + why; };
        auto w = words_of(line);
        if (w.empty() || w[0][0] == '#') continue;
        // The first line that is neither blank nor a comment must be the header, before any other
        // record is accepted.
        if (!seen_magic) {
            int32_t version = 0;
            if (w.size() != 2 || w[0] != kMagic || !parse_int(w[1], 1, 1000, &version))
                return fail("not a simulated model file");
            if (version != kVersion) return fail("unsupported version");
            seen_magic = true;
        } else if (w[0] == "model" || w[0] == "encoder") {
            if (w.size() != 2 || w[1].size() > 63) return fail("bad name");
            (w[0] == "model" ? m.name : m.encoder) = std::string(w[1]);
        } else if (w[0] == "param") {
            // The limit of 130 words is the record name, the key and up to 128 values. A key
            // without values is allowed and gives an empty list.
            if (w.size() < 2 || w.size() > 130) return fail("bad param");
            std::vector<double> values;
            for (size_t i = 2; i < w.size(); ++i) {
                // strtod needs a terminated string, which a view into the text is not, hence the
                // copy.
                std::string word(w[i]);
                char *end = nullptr;
                double v = strtod(word.c_str(), &end);
                if (end == word.c_str() || *end != '\0') return fail("bad number");
                values.push_back(v);
            }
            // A repeated key replaces the earlier values.
            m.params[std::string(w[1])] = std::move(values);
        } else if (w[0] == "input" || w[0] == "output") {
            TensorDesc t;
            std::string err = parse_tensor(w, &t);
            if (!err.empty()) return fail(err.c_str());
            auto &list = w[0] == "input" ? m.inputs : m.outputs;
            if (int32_t(list.size()) >= kMaxTensors) return fail("too many tensors");
            list.push_back(std::move(t));
        } else if (w[0] == "end") {
            seen_end = true;
        } else {
            return fail("unknown record");
        }
    }
    if (!seen_magic) return "empty file";
    if (!seen_end) return "missing end";
    // A missing encoder line is not reported here; check_encoder refuses the empty name.
    if (m.name.empty()) return "no model name";
    if (m.inputs.empty() || m.outputs.empty()) return "model without inputs or outputs";
    *out = std::move(m);
    return {};
}

}  // namespace dnn_sim
