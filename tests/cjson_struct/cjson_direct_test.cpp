/*
 * Fills a sample record, writes it as JSON through a key table, reads that text into a newly
 * allocated record and writes it again. Both texts are printed, and the result is 0 when they are
 * equal; a failed conversion ends the run with -1.
 */
#include "cjson_direct_test.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cjson_struct.h"

// Sample motion-detection record for the manual round trip.
namespace {

struct md_rect_t {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

// Has scalars, text, a nested structure and arrays of numbers and structures, so one round trip
// covers these kinds of table row.
struct md_param_t {
    int8_t enable;
    int16_t sensitivity;
    int32_t threshold;
    float ratio;
    double interval;
    char name[16];
    md_rect_t roi;
    int32_t grid[4];
    float weights[2];
    md_rect_t rects[2];
};

const cjson_key_info_t rect_key[] = {
    CJSON_KEY_SCALAR(md_rect_t, x, KEY_TYPE_INT32),
    CJSON_KEY_SCALAR(md_rect_t, y, KEY_TYPE_INT32),
    CJSON_KEY_SCALAR(md_rect_t, width, KEY_TYPE_INT32),
    CJSON_KEY_SCALAR(md_rect_t, height, KEY_TYPE_INT32),
    CJSON_KEY_END(md_rect_t),
};

const cjson_key_info_t md_key[] = {
    CJSON_KEY_SCALAR(md_param_t, enable, KEY_TYPE_INT8),
    CJSON_KEY_SCALAR(md_param_t, sensitivity, KEY_TYPE_INT16),
    CJSON_KEY_SCALAR(md_param_t, threshold, KEY_TYPE_INT32),
    CJSON_KEY_SCALAR(md_param_t, ratio, KEY_TYPE_FLOAT),
    CJSON_KEY_SCALAR(md_param_t, interval, KEY_TYPE_DOUBLE),
    CJSON_KEY_SCALAR(md_param_t, name, KEY_TYPE_STRING),
    CJSON_KEY_OBJECT(md_param_t, roi, rect_key),
    CJSON_KEY_ARRAY(md_param_t, grid, KEY_TYPE_INT32, NULL),
    CJSON_KEY_ARRAY(md_param_t, weights, KEY_TYPE_FLOAT, NULL),
    CJSON_KEY_ARRAY(md_param_t, rects, KEY_TYPE_OBJECT, rect_key),
    CJSON_KEY_END(md_param_t),
};

// The mapping returns malloc memory, for text and records alike, so it must go back through free()
// and not delete.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

}  // namespace

extern "C" int32_t cjson_direct_test(void) {
    md_param_t md = {};
    md.enable = 1;
    md.sensitivity = 80;
    md.threshold = 30;
    md.ratio = 0.5f;
    md.interval = 2.5;
    snprintf(md.name, sizeof(md.name), "%s", "md_area");
    md.roi = {0, 0, 1920, 1080};
    for (int32_t i = 0; i < 4; i++) {
        md.grid[i] = i * 10;
    }
    md.weights[0] = 0.25f;
    md.weights[1] = 0.75f;
    md.rects[0] = {10, 20, 100, 200};
    md.rects[1] = {300, 400, 50, 60};

    std::unique_ptr<char, FreeDeleter> first(cjson_object2string(md_key, &md));
    if (!first) {
        return -1;
    }
    printf("out: \n%s\n", first.get());

    // A null target asks the mapping to allocate the record itself; the caller owns it from then
    // on.
    std::unique_ptr<void, FreeDeleter> back(cjson_string2object(md_key, first.get(), nullptr));
    if (!back) {
        return -1;
    }
    std::unique_ptr<char, FreeDeleter> second(cjson_object2string(md_key, back.get()));
    if (!second) {
        return -1;
    }
    printf("out: \n%s\n", second.get());
    // Comparing texts and not records keeps padding bytes out of the result. A member left out of
    // the table would go unnoticed, as it is missing from both texts.
    return strcmp(first.get(), second.get()) == 0 ? 0 : -1;
}
