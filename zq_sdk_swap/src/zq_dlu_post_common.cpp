// Shared steps of the YOLOv5 and FCOS post-processing.
#include "zq_dlu_post_common.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace zq_dlu_post {

// Turns decoded candidate boxes into the detection part of a JSON text. SortAndSuppress orders the
// candidates by score and thins them out within each class; FormatDetections writes the survivors
// through ResultText, which owns one growing malloc buffer until Release hands it over. A failed
// allocation or conversion sticks in ResultText: later appends do nothing and Release gives NULL,
// so the formatting steps need no checks in between.
const char *const kCocoClassNames[kCocoClassCount] = {
    "person",        "bicycle",      "car",           "motorcycle",    "airplane",     "bus",
    "train",         "truck",        "boat",          "traffic light", "fire hydrant", "stop sign",
    "parking meter", "bench",        "bird",          "cat",           "dog",          "horse",
    "sheep",         "cow",          "elephant",      "bear",          "zebra",        "giraffe",
    "backpack",      "umbrella",     "handbag",       "tie",           "suitcase",     "frisbee",
    "skis",          "snowboard",    "sports ball",   "kite",          "baseball bat", "baseball glove",
    "skateboard",    "surfboard",    "tennis racket", "bottle",        "wine glass",   "cup",
    "fork",          "knife",        "spoon",         "bowl",          "banana",       "apple",
    "sandwich",      "orange",       "broccoli",      "carrot",        "hot dog",      "pizza",
    "donut",         "cake",         "chair",         "couch",         "potted plant", "bed",
    "dining table",  "toilet",       "tv",            "laptop",        "mouse",        "remote",
    "keyboard",      "cell phone",   "microwave",     "oven",          "toaster",      "sink",
    "refrigerator",  "book",         "clock",         "vase",          "scissors",     "teddy bear",
    "hair drier",    "toothbrush",
};

// Every candidate id must be 0 or more, because ids index the per-class arrays directly. The
// arrays grow with the highest id present, not with the COCO class count.
std::vector<Detection> SortAndSuppress(std::vector<Detection> candidates, float iou_threshold, int32_t top_k) {
    std::vector<Detection> results;
    if (top_k <= 0 || candidates.empty()) {
        return results;
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Detection &a, const Detection &b) { return a.score > b.score; });

    // Each class as its own list in score order (a stable counting sort), so
    // that a kept box is compared only with the later boxes of its class.
    const size_t n = candidates.size();
    int32_t class_end = 0;
    for (const Detection &d : candidates) {
        class_end = std::max(class_end, d.id + 1);
    }
    // One slot more than there are classes, so that class k always ends at class_start[k + 1], the
    // last class included. Ids 2, 0, 2 in score order count to {0, 1, 0, 2} and sum up to {0, 1,
    // 1, 3}: class 2 owns places 1 and 2.
    std::vector<uint32_t> class_start(static_cast<size_t>(class_end) + 1, 0);
    for (const Detection &d : candidates) {
        class_start[static_cast<size_t>(d.id) + 1]++;
    }
    for (int32_t k = 0; k < class_end; k++) {
        class_start[k + 1] += class_start[k];
    }
    std::vector<uint32_t> by_class(n);
    // The inverse of by_class: it lets the main loop jump from a box in score order to its place
    // in the class list and go on from there.
    std::vector<uint32_t> place_in_class(n);
    {
        std::vector<uint32_t> fill(class_start.begin(), class_start.end() - 1);
        for (uint32_t i = 0; i < n; i++) {
            uint32_t place = fill[candidates[i].id]++;
            by_class[place] = i;
            place_in_class[i] = place;
        }
    }
    std::vector<float> area(n);
    for (size_t i = 0; i < n; i++) {
        const Detection &d = candidates[i];
        area[i] = (d.x2 - d.x1) * (d.y2 - d.y1);
    }

    std::vector<uint8_t> suppressed(n, 0);
    // Runs over all classes in score order, so the top_k limit keeps the highest scores overall,
    // not a number per class. Stopping early also saves the comparisons of boxes that could not be
    // returned.
    for (uint32_t i = 0; i < n && results.size() < static_cast<size_t>(top_k); i++) {
        if (suppressed[i]) {
            continue;
        }
        const Detection &kept = candidates[i];
        results.push_back(kept);
        const uint32_t end = class_start[kept.id + 1];
        for (uint32_t place = place_in_class[i] + 1; place < end; place++) {
            const uint32_t j = by_class[place];
            if (suppressed[j]) {
                continue;
            }
            const Detection &later = candidates[j];
            const float left = std::max(kept.x1, later.x1);
            const float right = std::min(kept.x2, later.x2);
            // Written as a negated less-than so that a NaN corner also counts as no overlap. Boxes
            // that only touch are skipped too, before any division.
            if (!(left < right)) {
                continue;
            }
            const float top = std::max(kept.y1, later.y1);
            const float bottom = std::min(kept.y2, later.y2);
            if (!(top < bottom)) {
                continue;
            }
            const float intersection = (right - left) * (bottom - top);
            // The shared part is in both areas, so it is subtracted once. Two 10x10 boxes shifted
            // by 5 in x share 50: 50 / (100 + 100 - 50) = 0.33, and with a threshold of 0.45 both
            // stay.
            const float iou = intersection / (area[j] + area[i] - intersection);
            if (iou > iou_threshold) {
                suppressed[j] = 1;
            }
        }
    }
    return results;
}

ResultText::~ResultText() { free(buf_); }

bool ResultText::Reserve(size_t extra) {
    if (failed_) {
        return false;
    }
    // The extra byte is for the NUL that Append writes after the text but does not count in len_.
    // With 1000 characters held and 100 more to come, 1101 bytes are needed and the capacity
    // doubles from 1024 to 2048.
    if (len_ + extra + 1 <= cap_) {
        return true;
    }
    size_t cap = cap_ ? cap_ : 1024;
    while (cap < len_ + extra + 1) {
        cap *= 2;
    }
    char *grown = static_cast<char *>(realloc(buf_, cap));
    // On failure realloc leaves the old block alive; buf_ still points to it, so the destructor
    // frees it.
    if (grown == nullptr) {
        failed_ = true;
        return false;
    }
    buf_ = grown;
    cap_ = cap;
    return true;
}

void ResultText::Append(std::string_view text) {
    if (!Reserve(text.size())) {
        return;
    }
    memcpy(buf_ + len_, text.data(), text.size());
    len_ += text.size();
    buf_[len_] = '\0';
}

// A double in fixed notation needs at most 309 integer digits; the float
// values widened here need far fewer.
static constexpr size_t kNumberChars = 352;

void ResultText::AppendDouble(double value, std::chars_format format) {
    char number[kNumberChars];
    std::to_chars_result r = std::to_chars(number, number + sizeof(number), value, format, 6);
    if (r.ec != std::errc()) {
        failed_ = true;
        return;
    }
    Append(std::string_view(number, static_cast<size_t>(r.ptr - number)));
}

void ResultText::AppendFixed6(double value) { AppendDouble(value, std::chars_format::fixed); }

void ResultText::AppendGeneral(double value) { AppendDouble(value, std::chars_format::general); }

void ResultText::AppendInt(int32_t value) {
    // The longest value, -2147483648, takes 11 characters, so this conversion cannot run out of
    // room and its error code needs no check.
    char number[16];
    std::to_chars_result r = std::to_chars(number, number + sizeof(number), value);
    Append(std::string_view(number, static_cast<size_t>(r.ptr - number)));
}

char *ResultText::Release() {
    if (!Reserve(0)) {
        return nullptr;
    }
    char *text = buf_;
    // Ownership passes to the caller here; without clearing buf_ the destructor would free the
    // text a second time.
    buf_ = nullptr;
    len_ = cap_ = 0;
    return text;
}

char *FormatDetections(std::string_view key, const std::vector<Detection> &results) {
    ResultText text;
    // Only the closing bracket is added below, so key has to bring the opening one. An empty
    // result list gives key followed directly by "]".
    text.Append(key);
    for (size_t i = 0; i < results.size(); i++) {
        const Detection &d = results[i];
        text.Append(i ? ",{\"bbox\":[" : "{\"bbox\":[");
        text.AppendFixed6(d.x1);
        text.Append(",");
        text.AppendFixed6(d.y1);
        text.Append(",");
        text.AppendFixed6(d.x2);
        text.Append(",");
        text.AppendFixed6(d.y2);
        text.Append("],\"score\":");
        text.AppendFixed6(d.score);
        text.Append(",\"id\":");
        text.AppendInt(d.id);
        text.Append(",\"name\":\"");
        // The name goes in without JSON escaping, so class names must not contain quotes or
        // backslashes.
        text.Append(d.class_name ? d.class_name : "");
        text.Append("\"}");
    }
    text.Append("]");
    return text.Release();
}

}  // namespace zq_dlu_post
