// Hand-built output sets for the post-processing tests: tensors whose blocks
// are exactly as large as their shapes (or smaller, on purpose), so that a read
// past a block shows up under AddressSanitizer.
#pragma once

#include <gtest/gtest.h>
#include <ctype.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include "zq_dlu_post.h"

// Owns the memory behind an array of krDNNTensor. The tensors hold raw pointers into blocks_ and
// shifts_, so the set has to outlive any job that uses them. The unique_ptr member makes it
// non-copyable, so no copy can end up pointing at another set's blocks.
class TensorSet {
public:
    // The count is fixed here and the other methods do not check the slot index. Zeroing leaves a
    // slot with a null address until Define is called.
    explicit TensorSet(size_t count) : blocks_(count), tensors_(count) { memset(tensors_.data(), 0, sizeof(krDNNTensor) * count); }

    // Valid and aligned shape `dims`; a block of `bytes` (default: the shape's size).
    void Define(size_t i, int32_t layout, int32_t type, const std::vector<int32_t> &dims, int64_t bytes = -1) {
        int64_t elements = 1;
        for (int32_t d : dims) {
            elements *= d;
        }
        // Four bytes per element suit the FLOAT32 and INT32 tensors used here: {1, 6, 1, 1} gives
        // 24 bytes. Old contents are lost and the storage may move, so the address below has to be
        // set again after this.
        blocks_[i].assign(static_cast<size_t>(bytes >= 0 ? bytes : elements * 4), 0);
        krDNNTensor &t = tensors_[i];
        // With bytes = 0 the tensor keeps its full shape but has neither an address nor a size.
        t.mem[0].vir_addr = blocks_[i].empty() ? nullptr : blocks_[i].data();
        t.mem[0].size = static_cast<uint32_t>(blocks_[i].size());
        t.props.layout = layout;
        t.props.type = type;
        t.props.valid_shape.dim_count = static_cast<int32_t>(dims.size());
        t.props.aligned_shape.dim_count = static_cast<int32_t>(dims.size());
        for (size_t d = 0; d < dims.size(); d++) {
            // Valid and aligned dimensions are equal, so there is no row padding to skip.
            t.props.valid_shape.dims[d] = dims[d];
            t.props.aligned_shape.dims[d] = dims[d];
        }
        // Taken from the real block and not from the shape, so a block made short on purpose also
        // states its short size.
        t.props.aligned_byte_size = static_cast<int32_t>(blocks_[i].size());
    }

    void SetShift(size_t i, uint8_t shift) {
        // A separate allocation for each shift keeps its address fixed when the vector grows, so
        // pointers given to other tensors stay valid. Define leaves the shift alone, so it
        // survives a later resize.
        shifts_.push_back(std::make_unique<uint8_t>(shift));
        tensors_[i].props.shift = shifts_.back().get();
        tensors_[i].props.shift_count = 1;
    }

    template <typename T>
    void Put(size_t i, int64_t element, T value) {
        // The end of the element is checked, not its start: a 24-byte block accepts float elements
        // 0 to 5, while element 6 would end at byte 28.
        if (element < 0 || static_cast<size_t>(element + 1) * sizeof(T) > blocks_[i].size()) {
            ADD_FAILURE() << "fixture writes element " << element << " past tensor " << i;
            return;
        }
        // Copying bytes avoids reading or writing a T through a pointer into an unsigned char
        // buffer.
        memcpy(blocks_[i].data() + element * sizeof(T), &value, sizeof(T));
    }

    template <typename T>
    T Get(size_t i, int64_t element) const {
        T value{};
        // There is no range check as in Put, so the caller has to stay inside the block.
        memcpy(&value, blocks_[i].data() + element * sizeof(T), sizeof(T));
        return value;
    }

    template <typename T>
    void Fill(size_t i, T value) {
        // A tail shorter than one T is left as it was, and an empty block is left alone.
        for (size_t e = 0; e + sizeof(T) <= blocks_[i].size(); e += sizeof(T)) {
            memcpy(blocks_[i].data() + e, &value, sizeof(T));
        }
    }

    krDNNTensor *tensors() { return tensors_.data(); }
    krDNNTensor &operator[](size_t i) { return tensors_[i]; }

private:
    std::vector<std::vector<unsigned char>> blocks_;
    std::vector<krDNNTensor> tensors_;
    std::vector<std::unique_ptr<uint8_t>> shifts_;
};

// Takes ownership of a post-processing result.
inline std::string TakeText(char *text) {
    // A null result becomes readable text, so a comparison fails with a message instead of
    // crashing. The copy has to be made before free, which accepts null.
    std::string s = text ? text : "<null>";
    free(text);
    return s;
}

struct ParsedBox {
    double x1, y1, x2, y2, score;
    int id;
    std::string name;
};

// Reads `literal` at pos, or fails.
inline bool Expect(const std::string &text, size_t *pos, std::string_view literal) {
    // pos moves only on a match, so after a failure it still marks the offending place. At the end
    // of the text a non-empty literal simply does not match.
    if (text.compare(*pos, literal.size(), literal) != 0) {
        ADD_FAILURE() << "expected " << literal << " at " << *pos << ": " << text.substr(*pos, 80);
        return false;
    }
    *pos += literal.size();
    return true;
}

// A number in fixed notation with exactly six decimals ("%.6f").
inline bool FixedNumber(const std::string &text, size_t *pos, double *value) {
    size_t end = *pos;
    if (end < text.size() && text[end] == '-') {
        end++;
    }
    const size_t digits = end;
    while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) {
        end++;
    }
    const size_t point = end;
    // At least one digit has to come before the point, which rejects "nan", "inf" and ".5" as well
    // as exponent forms such as "1e-07".
    if (point == digits || point >= text.size() || text[point] != '.') {
        ADD_FAILURE() << "not a fixed number at " << *pos << ": " << text.substr(*pos, 40);
        return false;
    }
    end++;
    while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) {
        end++;
    }
    // For "7.000000" the point is at 1 and end at 8, so 8 - 1 - 1 = 6 decimals. value and pos are
    // written only after this check.
    if (end - point - 1 != 6) {
        ADD_FAILURE() << "not six decimals at " << *pos << ": " << text.substr(*pos, 40);
        return false;
    }
    *value = std::stod(text.substr(*pos, end - *pos));
    *pos = end;
    return true;
}

// The boxes of a YOLOv5 or FCOS text, in order; fails the test on a text that
// is not the key followed by well-formed items.
inline std::vector<ParsedBox> ParseDetections(const std::string &text, const std::string &key) {
    std::vector<ParsedBox> boxes;
    size_t pos = 0;
    if (!Expect(text, &pos, "\"" + key + "\": [")) {
        return boxes;
    }
    while (pos < text.size() && text[pos] != ']') {
        // A comma is required before the second and later items, so a leading comma fails as a
        // malformed item.
        if (!boxes.empty() && !Expect(text, &pos, ",")) {
            return boxes;
        }
        ParsedBox b{};
        double id = 0;
        // The && chain reads left to right and each step moves pos for the next one. The first
        // mismatch stops it, having already reported a failure.
        bool ok = Expect(text, &pos, "{\"bbox\":[") && FixedNumber(text, &pos, &b.x1) && Expect(text, &pos, ",") &&
                  FixedNumber(text, &pos, &b.y1) && Expect(text, &pos, ",") && FixedNumber(text, &pos, &b.x2) &&
                  Expect(text, &pos, ",") && FixedNumber(text, &pos, &b.y2) && Expect(text, &pos, "],\"score\":") &&
                  FixedNumber(text, &pos, &b.score) && Expect(text, &pos, ",\"id\":");
        if (!ok) {
            return boxes;
        }
        const size_t digits = pos;
        while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos]))) {
            pos++;
        }
        // Only digits count as an id, so a negative one is rejected here.
        if (pos == digits || !Expect(text, &pos, ",\"name\":\"")) {
            ADD_FAILURE() << "bad id at " << digits;
            return boxes;
        }
        id = std::stod(text.substr(digits, pos - digits));
        b.id = static_cast<int>(id);
        // The name runs to the next quote; escaped quotes are not handled.
        const size_t quote = text.find('"', pos);
        if (quote == std::string::npos) {
            ADD_FAILURE() << "unterminated name";
            return boxes;
        }
        b.name = text.substr(pos, quote - pos);
        pos = quote + 1;
        if (!Expect(text, &pos, "}")) {
            return boxes;
        }
        boxes.push_back(b);
    }
    // pos has to be on the very last character. This catches trailing text and also a missing
    // bracket, where pos equals the size.
    if (pos + 1 != text.size()) {
        ADD_FAILURE() << "text does not end with the closing bracket: " << text.substr(pos, 80);
    }
    return boxes;
}

// The float and double versions round differently, so LogitFor takes the one whose exact result
// the test needs.
inline float SigmoidF(float v) { return 1.0f / (1.0f + expf(-v)); }
inline double SigmoidD(double v) { return 1.0 / (1.0 + exp(-v)); }

// A logit whose sigmoid, rounded to float by `sigmoid`, is exactly `target`.
template <typename Sigmoid>
inline float LogitFor(float target, Sigmoid sigmoid) {
    // Starts from the inverse, ln(t / (1 - t)), which is about -1.0986 for 0.25, and then moves
    // one float at a time towards the target. After 64 steps it returns its last value even
    // without a match, so callers assert the result.
    float v = static_cast<float>(log(target / (1.0 - target)));
    for (int step = 0; step < 64 && static_cast<float>(sigmoid(v)) != target; step++) {
        v = static_cast<float>(sigmoid(v)) < target ? nextafterf(v, 100.0f) : nextafterf(v, -100.0f);
    }
    return v;
}
