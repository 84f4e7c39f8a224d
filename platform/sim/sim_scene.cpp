// The synthetic scene of the simulated sensors: a textured background, a
// moving bar, the two moving marker objects the simulated DLU finds, and the
// frame counter. Drawing costs one copy of a cached background plus a few
// rectangles. There is no sensor noise: it made the encoder (the bulk of a
// pipeline's cost) a sixth slower without showing anything.
#include <string.h>

#include <algorithm>
#include <map>
#include <vector>

#include "sim_core.h"
#include "zq_sim.h"

namespace zq_sim {

namespace {

struct Background {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> luma;
    std::vector<uint8_t> chroma;
};

struct BackgroundCache {
    std::mutex lock;
    std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<const Background>> by_size;
};

BackgroundCache &cache() {
    static BackgroundCache *c = new BackgroundCache;
    return *c;
}

std::shared_ptr<const Background> make_background(uint32_t w, uint32_t h) {
    auto bg = std::make_shared<Background>();
    bg->width = w;
    bg->height = h;
    bg->luma.resize(size_t(w) * h);
    for (uint32_t r = 0; r < h; ++r) {
        uint8_t *row = bg->luma.data() + size_t(r) * w;
        int base = 70 + int(110u * r / h);
        for (uint32_t c = 0; c < w; ++c) {
            // Soft diagonal bands with a fine checker texture.
            int band = int((c + r) / 64 % 4) * 8;
            int checker = int(((c / 8) ^ (r / 8)) & 1) * 6;
            int v = base + band + checker;
            row[c] = static_cast<uint8_t>(v > 235 ? 235 : v);
        }
    }
    bg->chroma.resize(size_t(w) * (h / 2));
    for (uint32_t r = 0; r < h / 2; ++r) {
        uint8_t *row = bg->chroma.data() + size_t(r) * w;
        for (uint32_t c = 0; c + 1 < w; c += 2) {
            // U and V stay within 96..160, far from the markers' U=16, V=240.
            row[c] = static_cast<uint8_t>(96 + 64u * c / w);
            row[c + 1] = static_cast<uint8_t>(160 - 64u * r / (h / 2 ? h / 2 : 1));
        }
    }
    return bg;
}

std::shared_ptr<const Background> background(uint32_t w, uint32_t h) {
    std::lock_guard<std::mutex> g(cache().lock);
    auto &slot = cache().by_size[{w, h}];
    if (!slot) slot = make_background(w, h);
    return slot;
}

// Position in 0..range moving back and forth, one step per frame.
int32_t bounce(uint32_t frame, int32_t range, int32_t period) {
    if (range <= 0) return 0;
    int32_t t = static_cast<int32_t>(frame % uint32_t(2 * period));
    if (t >= period) t = 2 * period - t;
    return static_cast<int32_t>(int64_t(range) * t / period);
}

void fill_rect(Picture *pic, int32_t x, int32_t y, int32_t w, int32_t h, uint8_t luma, int32_t u, int32_t v) {
    int32_t x0 = std::max(0, x) & ~1, y0 = std::max(0, y) & ~1;
    int32_t x1 = std::min<int32_t>(pic->width, x + w) & ~1, y1 = std::min<int32_t>(pic->height, y + h) & ~1;
    if (x1 <= x0 || y1 <= y0) return;
    for (int32_t r = y0; r < y1; ++r) memset(pic->y + size_t(r) * pic->stride + x0, luma, size_t(x1 - x0));
    if (u < 0) return;
    // A run of U,V pairs, then copies of it along each row.
    uint8_t pairs[4096];
    const size_t n = size_t(x1 - x0), run = std::min(n, sizeof(pairs));
    for (size_t c = 0; c < run; c += 2) {
        pairs[c] = static_cast<uint8_t>(u);
        pairs[c + 1] = static_cast<uint8_t>(v);
    }
    for (int32_t r = y0 / 2; r < y1 / 2; ++r) {
        uint8_t *row = pic->uv + size_t(r) * pic->stride + x0;
        for (size_t c = 0; c < n; c += run) memcpy(row + c, pairs, std::min(run, n - c));
    }
}

// Seven-segment digits: segments a..g as bits 0..6.
const uint8_t kSegments[10] = {0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};

void draw_digit(Picture *pic, int32_t x, int32_t y, int32_t size, int digit) {
    int32_t t = std::max(2, size / 6), w = size / 2, h = size;
    uint8_t s = kSegments[digit];
    const int32_t seg[7][4] = {
        {x, y, w, t},                      // a
        {x + w - t, y, t, h / 2},          // b
        {x + w - t, y + h / 2, t, h / 2},  // c
        {x, y + h - t, w, t},              // d
        {x, y + h / 2, t, h / 2},          // e
        {x, y, t, h / 2},                  // f
        {x, y + h / 2 - t / 2, w, t},      // g
    };
    for (int i = 0; i < 7; ++i)
        if (s & (1 << i)) fill_rect(pic, seg[i][0], seg[i][1], seg[i][2], seg[i][3], 235, -1, -1);
}

}  // namespace

int32_t scene_markers(uint32_t frame, uint32_t w, uint32_t h, zq_sim_marker_t *out, int32_t max) {
    if (!out || max <= 0 || w < 16 || h < 16) return 0;
    int32_t n = 0;
    // A person: a fifth of the picture high, half as wide, walking left to right.
    int32_t ph = int32_t(h / 5) & ~1, pw = int32_t(h / 10) & ~1;
    out[n++] = zq_sim_marker_t{0, bounce(frame, int32_t(w) - pw, 240) & ~1, int32_t(h * 11 / 20) & ~1, pw, ph};
    if (n == max) return n;
    // A car: wider than high, driving the other way.
    int32_t cw = int32_t(w / 6) & ~1, ch = int32_t(h / 8) & ~1;
    out[n++] = zq_sim_marker_t{2, (int32_t(w) - cw - bounce(frame, int32_t(w) - cw, 180)) & ~1, int32_t(h / 4) & ~1,
                               cw, ch};
    return n;
}

namespace {

struct SceneLayout {
    int32_t bar_x, bar_w;
    zq_sim_marker_t markers[2];
    int32_t marker_count;
    int32_t digit_size, digit_w, box_x, box_w;
};

SceneLayout layout_of(uint32_t frame_id, uint32_t w, uint32_t h) {
    SceneLayout l{};
    l.bar_w = std::max<int32_t>(8, int32_t(w) / 40) & ~1;
    l.bar_x = bounce(frame_id, int32_t(w) - l.bar_w, 90) & ~1;
    l.marker_count = scene_markers(frame_id, w, h, l.markers, 2);
    l.digit_size = std::max<int32_t>(12, int32_t(h) / 20);
    l.digit_w = l.digit_size / 2 + l.digit_size / 4;
    l.box_w = 6 * l.digit_w + l.digit_size / 2;
    l.box_x = int32_t(w) - l.box_w - l.digit_size / 2;
    return l;
}

void restore(Picture *pic, const Background &bg, int32_t x, int32_t y, int32_t w, int32_t h) {
    int32_t x0 = std::max(0, x) & ~1, y0 = std::max(0, y) & ~1;
    int32_t x1 = std::min<int32_t>(pic->width, x + w + 1) & ~1, y1 = std::min<int32_t>(pic->height, y + h + 1) & ~1;
    if (x1 <= x0 || y1 <= y0) return;
    for (int32_t r = y0; r < y1; ++r)
        memcpy(pic->y + size_t(r) * pic->stride + x0, bg.luma.data() + size_t(r) * bg.width + x0, size_t(x1 - x0));
    for (int32_t r = y0 / 2; r < y1 / 2; ++r)
        memcpy(pic->uv + size_t(r) * pic->stride + x0, bg.chroma.data() + size_t(r) * bg.width + x0, size_t(x1 - x0));
}

}  // namespace

// A picture whose memory still holds an earlier scene frame of its size only
// needs the moving parts of that frame (and whatever was drawn over it) put
// back to the background: a few rectangles instead of a copy of the whole
// picture.
void scene_render(Picture *pic, uint32_t frame_id) {
    auto bg = background(pic->width, pic->height);
    const SceneMark &prior = pic->prior_scene;
    if (pic->scene && pic->block && prior.frame && prior.width == pic->width && prior.height == pic->height) {
        SceneLayout old = layout_of(prior.frame, pic->width, pic->height);
        restore(pic, *bg, old.bar_x, 0, old.bar_w, int32_t(pic->height));
        for (int32_t i = 0; i < old.marker_count; ++i)
            restore(pic, *bg, old.markers[i].x, old.markers[i].y, old.markers[i].width, old.markers[i].height);
        for (uint32_t i = 0; i < prior.dirty_count; ++i)
            restore(pic, *bg, prior.dirty[i].x, prior.dirty[i].y, prior.dirty[i].width, prior.dirty[i].height);
    } else if (pic->stride == pic->width) {
        memcpy(pic->y, bg->luma.data(), size_t(pic->width) * pic->height);
        memcpy(pic->uv, bg->chroma.data(), size_t(pic->width) * (pic->height / 2));
    } else {
        for (uint32_t r = 0; r < pic->height; ++r)
            memcpy(pic->y + size_t(r) * pic->stride, bg->luma.data() + size_t(r) * pic->width, pic->width);
        for (uint32_t r = 0; r < pic->height / 2; ++r)
            memcpy(pic->uv + size_t(r) * pic->stride, bg->chroma.data() + size_t(r) * pic->width, pic->width);
    }
    SceneLayout l = layout_of(frame_id, pic->width, pic->height);
    // A bright bar sweeping across, so that motion is obvious to the eye.
    fill_rect(pic, l.bar_x, 0, l.bar_w, int32_t(pic->height), 200, 128, 128);
    for (int32_t i = 0; i < l.marker_count; ++i)
        zq_sim_draw_marker(pic->y, pic->uv, pic->stride, pic->width, pic->height, &l.markers[i]);
    // Frame counter, six digits in a dark box at the top right.
    int32_t size = l.digit_size;
    fill_rect(pic, l.box_x, size / 2, l.box_w, size + size / 2, 16, 128, 128);
    uint32_t value = frame_id;
    for (int i = 5; i >= 0; --i, value /= 10)
        draw_digit(pic, l.box_x + size / 4 + i * l.digit_w, size / 2 + size / 4, size, int(value % 10));
    if (pic->scene && pic->block) mem_set_scene(pic->block, frame_id, pic->width, pic->height);
}

PicRef scene_copy(const Picture &src) {
    if (!mem_scene_pristine(src)) return nullptr;
    PicRef out = pic_alloc(src.width, src.height, true);
    if (!out) return nullptr;
    out->pts = src.pts;
    out->frame_id = src.frame_id;
    scene_render(out.get(), src.frame_id);
    return out;
}

}  // namespace zq_sim

using namespace zq_sim;

extern "C" {

int32_t zq_sim_scene_markers(uint32_t frame_id, uint32_t width, uint32_t height, zq_sim_marker_t *out, int32_t max) {
    return scene_markers(frame_id, width, height, out, max);
}

void zq_sim_draw_marker(uint8_t *y, uint8_t *uv, uint32_t stride, uint32_t width, uint32_t height,
                        const zq_sim_marker_t *marker) {
    if (!y || !uv || !marker || marker->class_id < 0 || marker->class_id > 79 || stride < width) return;
    Picture view;
    view.width = width;
    view.height = height;
    view.stride = stride;
    view.y = y;
    view.uv = uv;
    fill_rect(&view, marker->x, marker->y, marker->width, marker->height,
              static_cast<uint8_t>(40 + 2 * marker->class_id), 16, 240);
}

void zq_sim_scene_draw(uint8_t *y, uint8_t *uv, uint32_t stride, uint32_t width, uint32_t height, uint32_t frame_id) {
    if (!y || !uv || stride < width || width < 16 || height < 16 || (width & 1) || (height & 1)) return;
    Picture view;
    view.width = width;
    view.height = height;
    view.stride = stride;
    view.y = y;
    view.uv = uv;
    view.view = true;
    scene_render(&view, frame_id);
}

}  // extern "C"
