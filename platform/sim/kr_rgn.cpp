// RGN block of the simulator: overlay regions with 4-bit palette bitmaps,
// text rendered with FreeType, and the blending of shown regions into the
// pictures of the VPS channel they are attached to.
#include "kr_rgn.h"

#include <string.h>

#include <iterator>
#include <map>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "sim_core.h"

namespace zq_sim {

namespace {

// Stores overlay regions by handle and blends them into pictures, with one mutex over the regions,
// their attachments and the shared font. A region is created transparent, gets its pixels from
// KR_RGN_SetBitMap and is tied to channels by KR_RGN_AttachToChn, in either order. KR_RGN_DrawWord
// only renders text into the caller's buffer, which must then be passed to KR_RGN_SetBitMap to
// appear. For each picture, rgn_has_overlay tells whether there is work and rgn_apply does the
// blending, then reports the covered areas to the picture's memory block.
struct Attachment {
    uint32_t group;
    uint32_t vps_chn;
    kr_rgn_chn_attr_t attr;
};

struct Region {
    kr_rgn_attr_t attr{};
    std::vector<uint8_t> bitmap;  // attr.width x attr.height, 4 bits a pixel
    // False until the first KR_RGN_SetBitMap; until then an attached region is skipped when
    // pictures are drawn.
    bool has_bitmap = false;
    // Holds at most one entry per group and channel pair, and must be empty before the region can
    // be destroyed.
    std::vector<Attachment> attached;
};

struct RgnState {
    std::mutex lock;
    std::map<uint32_t, Region> regions;
    std::atomic<int32_t> attachments{0};  // lets pictures skip the lock when no region is attached
    FT_Library ft = nullptr;
    FT_Face face = nullptr;
    // Remembers a failed attempt, so a machine without the fonts does not search the disk again at
    // each text call.
    bool font_tried = false;
};

// Never deleted, so the lock and the font stay valid for threads still running at exit.
RgnState &rgn() {
    static RgnState *s = new RgnState;
    return *s;
}

struct PaletteEntry {
    uint8_t y, u, v, alpha;
};
// Chroma of every entry stays at U >= 48 so that nothing drawn looks like a marker object.
const PaletteEntry kPalette[16] = {
    {16, 128, 128, 255},  {235, 128, 128, 255}, {81, 90, 240, 255},   {40, 128, 128, 128},
    {145, 54, 34, 255},   {41, 240, 110, 255},  {210, 48, 146, 255},  {60, 128, 128, 255},
    {90, 128, 128, 255},  {120, 128, 128, 255}, {150, 128, 128, 255}, {180, 128, 128, 255},
    {200, 128, 128, 255}, {220, 128, 128, 255}, {128, 128, 128, 64},  {0, 0, 0, 0},
};

// Tried in this order; the first that opens is used for all text.
const char *const kFonts[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
};

// Call with the lock held: a FreeType face carries the current size and glyph, so two threads must
// not use it at once.
bool load_font_locked(RgnState &s) {
    if (s.face) return true;
    if (s.font_tried) return false;
    s.font_tried = true;
    if (FT_Init_FreeType(&s.ft)) return false;
    for (const char *path : kFonts)
        if (FT_New_Face(s.ft, path, 0, &s.face) == 0) return true;
    // No font opened, so the library is released again. The face is still null, which is what
    // later calls test.
    FT_Done_FreeType(s.ft);
    s.ft = nullptr;
    return false;
}

// Even x is the high half of the byte, odd x the low half. With width 8, pixel (5, 2) is byte 2 *
// 4 + 2 = 10, low half. The index must be below 16 or it would spill into the neighbour.
inline void put4(uint8_t *buf, uint32_t width, uint32_t x, uint32_t y, uint8_t index) {
    uint8_t &b = buf[size_t(y) * (width / 2) + x / 2];
    b = (x & 1) ? uint8_t((b & 0xf0) | index) : uint8_t((b & 0x0f) | (index << 4));
}

inline uint8_t get4(const uint8_t *buf, uint32_t width, uint32_t x, uint32_t y) {
    uint8_t b = buf[size_t(y) * (width / 2) + x / 2];
    return (x & 1) ? (b & 0x0f) : (b >> 4);
}

// Next code point of UTF-8 text; invalid bytes count as themselves.
uint32_t next_code(const char *&p) {
    uint8_t c = uint8_t(*p++);
    // The lead byte gives the number of continuation bytes. For C3 A9 that is one: C3 & 1F = 3,
    // then (3 << 6) | 29 = E9 in hex.
    int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    uint32_t code = extra ? (c & (0x3f >> extra)) : c;
    // The terminating zero is not a continuation byte, so a sequence cut short at the end of the
    // text does not read past it.
    for (int i = 0; i < extra && (uint8_t(*p) & 0xc0) == 0x80; ++i) code = (code << 6) | (uint8_t(*p++) & 0x3f);
    return code;
}

// Measures the text first to choose a size, then paints its background box and the glyphs. Needs
// the lock, for the face.
int32_t draw_text_locked(RgnState &s, const kr_rgn_draw_word_t &d) {
    if (!load_font_locked(s)) return KR_ERR_NOT_SUPPORT;
    // 36 percent of the buffer height, kept within 8 to 64: height 100 gives 36, height 200 would
    // give 72 and is cut to 64.
    uint32_t px = std::max<uint32_t>(8, std::min<uint32_t>(64, d.height * 36 / 100));
    // Shrink until one line fits the buffer width.
    int32_t text_w = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (FT_Set_Pixel_Sizes(s.face, 0, px)) return KR_ERR_NOT_SUPPORT;
        text_w = 0;
        for (const char *p = d.text; *p;) {
            // Advances are in 1/64 pixel, hence the shift by 6. A glyph that fails to load adds no
            // width, just as it moves no pen below.
            if (FT_Load_Char(s.face, next_code(p), FT_LOAD_DEFAULT) == 0) text_w += int32_t(s.face->glyph->advance.x >> 6);
        }
        if (d.start.x + text_w <= int32_t(d.width) || px <= 8) break;
        // Scales by the room available: size 36 with text 600 wide and 400 free gives 24. Widths
        // do not scale exactly, so the result is measured again, at most four times in all.
        px = std::max<uint32_t>(8, uint32_t(int64_t(px) * (int32_t(d.width) - d.start.x) / std::max(1, text_w)));
    }
    int32_t ascender = int32_t(s.face->size->metrics.ascender >> 6);
    int32_t line_h = int32_t(s.face->size->metrics.height >> 6);
    uint8_t fg = uint8_t(d.font_color & 0xf), bg = uint8_t(d.bg_color & 0xf);
    // Both halves of a byte get the background, so index 3 fills with 0x33. Without flush only the
    // text box below is repainted and the rest of the buffer is kept.
    if (d.flush) memset(d.addr, uint8_t(bg << 4 | bg), size_t(d.width / 2) * d.height);
    for (int32_t y = std::max(0, d.start.y); y < std::min<int32_t>(d.height, d.start.y + line_h); ++y)
        for (int32_t x = std::max(0, d.start.x); x < std::min<int32_t>(d.width, d.start.x + text_w); ++x)
            put4(d.addr, d.width, uint32_t(x), uint32_t(y), bg);
    int32_t pen = d.start.x, baseline = d.start.y + ascender;
    for (const char *p = d.text; *p;) {
        if (FT_Load_Char(s.face, next_code(p), FT_LOAD_RENDER)) continue;
        FT_GlyphSlot g = s.face->glyph;
        const FT_Bitmap &bm = g->bitmap;
        for (uint32_t r = 0; r < bm.rows; ++r) {
            // FreeType counts bitmap_top upwards from the baseline while rows here grow downwards,
            // hence the subtraction.
            int32_t y = baseline - g->bitmap_top + int32_t(r);
            if (y < 0 || y >= int32_t(d.height)) continue;
            const uint8_t *row = bm.buffer + int64_t(r) * bm.pitch;
            for (uint32_t c = 0; c < bm.width; ++c) {
                int32_t x = pen + g->bitmap_left + int32_t(c);
                // A palette index cannot hold partial coverage, so a pixel is either at least half
                // covered and drawn, or left as background.
                if (x < 0 || x >= int32_t(d.width) || row[c] < 128) continue;
                put4(d.addr, d.width, uint32_t(x), uint32_t(y), fg);
            }
        }
        pen += int32_t(g->advance.x >> 6);
    }
    return 0;
}

// What blending palette entry e at region alpha a makes of each value of
// each plane (Y, U, V): tables instead of a division per pixel.
struct BlendTables {
    // Indexed by region alpha, palette entry, plane and old value.
    uint8_t of[17][16][3][256];
    bool shown[17][16];  // false: the pixel stays as it is
    BlendTables() {
        for (uint32_t ra = 0; ra <= 16; ++ra)
            for (uint32_t i = 0; i < 16; ++i) {
                const PaletteEntry &e = kPalette[i];
                // Combines both alphas: entry alpha 128 at region alpha 8 gives 64. Region alpha 0
                // counts as 16, fully opaque.
                uint32_t a = e.alpha * (ra ? ra : 16) / 16;
                shown[ra][i] = i != KR_RGN_COLOR_TRANSPARENT && a != 0;
                const uint32_t target[3] = {e.y, e.u, e.v};
                // Weighted mean of old and palette value. Entry 3 (luma 40, alpha 128) over luma
                // 100 gives (100 * 127 + 40 * 128) / 255 = 69.
                for (uint32_t plane = 0; plane < 3; ++plane)
                    for (uint32_t v = 0; v < 256; ++v)
                        of[ra][i][plane][v] = uint8_t((v * (255 - a) + target[plane] * a) / 255);
            }
    }
};

const BlendTables &blend_tables() {
    static const BlendTables *tables = new BlendTables;  // 200 KB, made once
    return *tables;
}

// Blends the region into pic and returns the area it covered. Two pixels a
// byte: a byte of two transparent pixels (most of a text box's margin) costs
// one compare.
SceneRect blend(const Region &r, const kr_rgn_chn_attr_t &at, Picture *pic) {
    uint32_t w = r.attr.width, h = r.attr.height;
    // Rounded down to even, since two by two pixels share one chroma pair: x 101 becomes 100.
    uint32_t x0 = at.x & ~1u, y0 = at.y & ~1u;
    if (x0 >= pic->width || y0 >= pic->height) return SceneRect{};
    // Clipped to the picture and kept even. A region 64 wide at x 1900 of a 1920 picture covers 20
    // columns.
    uint32_t cw = std::min(w, pic->width - x0) & ~1u, chh = std::min(h, pic->height - y0) & ~1u;
    uint32_t region_alpha = std::min<uint32_t>(16, r.attr.alpha ? r.attr.alpha : 16);
    const BlendTables &t = blend_tables();
    const auto &of = t.of[region_alpha];
    const bool *shown = t.shown[region_alpha];
    const uint32_t row_bytes = w / 2;
    for (uint32_t y = 0; y < chh; ++y) {
        // Steps by the region's full row, not the clipped one, or a region cut at the right edge
        // would come out skewed.
        const uint8_t *bits = r.bitmap.data() + size_t(y) * row_bytes;
        uint8_t *luma = pic->y + size_t(y0 + y) * pic->stride + x0;
        // y0 is even, so even region rows fall on even picture rows, and the chroma row is blended
        // once per two luma rows.
        uint8_t *chroma = (y & 1) ? nullptr : pic->uv + size_t((y0 + y) / 2) * pic->stride + x0;
        for (uint32_t k = 0; k < cw / 2; ++k) {
            uint8_t b = bits[k];
            if (b == 0xff) continue;
            uint32_t left = b >> 4, right = b & 0x0f;
            // The left pixel of an even row alone decides the shared chroma; the right pixel and
            // the odd rows change luma only. Blending chroma for each of them would apply the
            // alpha several times.
            if (shown[left]) {
                luma[2 * k] = of[left][0][luma[2 * k]];
                if (chroma) {
                    chroma[2 * k] = of[left][1][chroma[2 * k]];
                    chroma[2 * k + 1] = of[left][2][chroma[2 * k + 1]];
                }
            }
            if (shown[right]) luma[2 * k + 1] = of[right][0][luma[2 * k + 1]];
        }
    }
    // The whole clipped rectangle is reported, transparent pixels included.
    return SceneRect{int32_t(x0), int32_t(y0), int32_t(cw), int32_t(chh)};
}

// fn runs under the lock and must not take it again. The reference is valid only during the call.
template <typename Fn>
int32_t with_region(uint32_t handle, Fn fn) {
    if (handle >= KR_RGN_HANDLE_MAX) return KR_ERR_INVALID_ID;
    std::lock_guard<std::mutex> g(rgn().lock);
    auto it = rgn().regions.find(handle);
    if (it == rgn().regions.end()) return KR_ERR_UNEXIST;
    return fn(it->second);
}

// Channel codes 1 to 6 become VPS channels 0 to 5; code 0 is rejected, as are groups above 7.
int32_t chn_of(const kr_rgn_chn_t *chn, uint32_t *vps_chn) {
    if (chn->group >= 8 || chn->chn_code < 1 || chn->chn_code > 6) return KR_ERR_INVALID_ID;
    *vps_chn = chn->chn_code - 1;
    return 0;
}

}  // namespace

bool rgn_has_overlay(uint32_t grp, uint32_t chn) {
    // The usual case of no attachments costs one atomic read. An attach racing with this shows up
    // on a later picture.
    if (rgn().attachments.load() == 0) return false;
    std::lock_guard<std::mutex> g(rgn().lock);
    for (const auto &[handle, r] : rgn().regions) {
        if (!r.has_bitmap) continue;
        for (const Attachment &a : r.attached)
            if (a.group == grp && a.vps_chn == chn && a.attr.show) return true;
    }
    return false;
}

// Regions are blended in ascending handle order, so where they overlap the higher handle lies on
// top.
void rgn_apply(uint32_t grp, uint32_t chn, Picture *pic) {
    // One more than a block keeps: the one too many makes it hold "anything".
    SceneRect covered[SceneMark::kMaxDirty + 1];
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> g(rgn().lock);
        for (const auto &[handle, r] : rgn().regions) {
            if (!r.has_bitmap) continue;
            for (const Attachment &a : r.attached) {
                if (a.group != grp || a.vps_chn != chn || !a.attr.show) continue;
                SceneRect c = blend(r, a.attr, pic);
                if (n < std::size(covered)) covered[n++] = c;
            }
        }
    }
    // A sensor picture's memory must say what no longer is the scene.
    if (pic->scene && pic->block)
        for (uint32_t i = 0; i < n; ++i) mem_scene_dirty(pic->block, covered[i]);
}

// Drops attached regions too, so the counter has to be zeroed along with them. The loaded font is
// kept.
void rgn_reset() {
    std::lock_guard<std::mutex> g(rgn().lock);
    rgn().regions.clear();
    rgn().attachments = 0;
}

}  // namespace zq_sim

using namespace zq_sim;

extern "C" {

int32_t KR_RGN_Create(uint32_t handle, const kr_rgn_attr_t *attr) {
    return call(__func__, {handle, attr ? attr->width : 0, attr ? attr->height : 0}, [&]() -> int32_t {
        if (handle >= KR_RGN_HANDLE_MAX) return KR_ERR_INVALID_ID;
        if (!attr) return KR_ERR_NULL_PTR;
        // The width must be even because a byte holds two pixels. The height may be odd; blending
        // then leaves out the last row.
        if (attr->type != 0 || attr->pixel_format != 0 || attr->alpha > 16 || attr->width < 2 ||
            attr->width > 3840 || (attr->width & 1) || attr->height < 2 || attr->height > 2160)
            return KR_ERR_ILLEGAL_PARAM;
        std::lock_guard<std::mutex> g(rgn().lock);
        if (rgn().regions.count(handle)) return KR_ERR_EXIST;
        Region &r = rgn().regions[handle];
        r.attr = *attr;
        // 0xff is two pixels of palette index 15, whose alpha is 0, so a new region shows nothing.
        r.bitmap.assign(size_t(attr->width / 2) * attr->height, 0xff);
        return 0;
    });
}

int32_t KR_RGN_Destroy(uint32_t handle) {
    return call(__func__, {handle}, [&]() -> int32_t {
        if (handle >= KR_RGN_HANDLE_MAX) return KR_ERR_INVALID_ID;
        std::lock_guard<std::mutex> g(rgn().lock);
        auto it = rgn().regions.find(handle);
        if (it == rgn().regions.end()) return KR_ERR_UNEXIST;
        // Erasing an attached region would leave the attachment counter too high.
        if (!it->second.attached.empty()) return KR_ERR_NOT_PERM;
        rgn().regions.erase(it);
        return 0;
    });
}

int32_t KR_RGN_GetAttr(uint32_t handle, kr_rgn_attr_t *attr) {
    return call(__func__, {handle}, [&]() -> int32_t {
        if (!attr) return KR_ERR_NULL_PTR;
        return with_region(handle, [&](Region &r) { return *attr = r.attr, 0; });
    });
}

// The attributes are copied. Nothing here edits an attachment in place, so moving or hiding a
// region means detaching and attaching it again.
int32_t KR_RGN_AttachToChn(uint32_t handle, const kr_rgn_chn_t *chn, const kr_rgn_chn_attr_t *chn_attr) {
    return call(__func__, {handle, chn ? chn->group : 0, chn ? chn->chn_code : 0}, [&]() -> int32_t {
        if (!chn || !chn_attr) return KR_ERR_NULL_PTR;
        uint32_t vps_chn;
        if (int32_t r = chn_of(chn, &vps_chn)) return r;
        return with_region(handle, [&](Region &r) -> int32_t {
            for (const Attachment &a : r.attached)
                if (a.group == chn->group && a.vps_chn == vps_chn) return KR_ERR_EXIST;
            r.attached.push_back(Attachment{chn->group, vps_chn, *chn_attr});
            // Counted under the lock, together with the list entry it stands for.
            ++rgn().attachments;
            return 0;
        });
    });
}

int32_t KR_RGN_DetachFromChn(uint32_t handle, const kr_rgn_chn_t *chn) {
    return call(__func__, {handle, chn ? chn->group : 0, chn ? chn->chn_code : 0}, [&]() -> int32_t {
        if (!chn) return KR_ERR_NULL_PTR;
        uint32_t vps_chn;
        if (int32_t r = chn_of(chn, &vps_chn)) return r;
        return with_region(handle, [&](Region &r) -> int32_t {
            for (auto it = r.attached.begin(); it != r.attached.end(); ++it) {
                if (it->group == chn->group && it->vps_chn == vps_chn) {
                    // The erase invalidates the iterator, which is why the loop is left at once.
                    r.attached.erase(it);
                    --rgn().attachments;
                    return 0;
                }
            }
            return KR_ERR_UNEXIST;
        });
    });
}

int32_t KR_RGN_DrawWord(uint32_t handle, const kr_rgn_draw_word_t *draw) {
    return call_frame(__func__, {handle}, [&]() -> int32_t {
        if (!draw || !draw->addr || !draw->text) return KR_ERR_NULL_PTR;
        // A start point inside the buffer keeps the free width positive when draw_text_locked
        // scales the font.
        if (draw->width < 2 || (draw->width & 1) || draw->width > 3840 || draw->height < 2 || draw->height > 2160 ||
            draw->font_color > 15 || draw->bg_color > 15 || draw->start.x < 0 || draw->start.y < 0 ||
            uint32_t(draw->start.x) >= draw->width || uint32_t(draw->start.y) >= draw->height)
            return KR_ERR_ILLEGAL_PARAM;
        // The region only has to exist; its size and bitmap are not used. The lookup also supplies
        // the lock the font needs.
        return with_region(handle, [&](Region &) { return draw_text_locked(rgn(), *draw); });
    });
}

int32_t KR_RGN_SetBitMap(uint32_t handle, const kr_rgn_bitmap_t *bitmap) {
    return call_frame(__func__, {handle}, [&]() -> int32_t {
        if (!bitmap || !bitmap->data) return KR_ERR_NULL_PTR;
        if (bitmap->pixel_format != 0 || bitmap->width < 2 || (bitmap->width & 1) || bitmap->height < 1)
            return KR_ERR_ILLEGAL_PARAM;
        return with_region(handle, [&](Region &r) -> int32_t {
            // Together with the row copy below, this bound keeps a bitmap from running past the
            // region's buffer.
            if (bitmap->width > r.attr.width || bitmap->height > r.attr.height) return KR_ERR_ILLEGAL_PARAM;
            // A bitmap smaller than the region leaves the rest transparent instead of showing
            // parts of the previous one.
            std::fill(r.bitmap.begin(), r.bitmap.end(), 0xff);
            // Rows have different strides: a bitmap 200 wide copies 100 bytes a row into a region
            // 640 wide, whose rows start 320 bytes apart. It lands in the top left corner.
            for (uint32_t y = 0; y < bitmap->height; ++y)
                memcpy(r.bitmap.data() + size_t(y) * (r.attr.width / 2), bitmap->data + size_t(y) * (bitmap->width / 2),
                       bitmap->width / 2);
            r.has_bitmap = true;
            return 0;
        });
    });
}

}  // extern "C"
