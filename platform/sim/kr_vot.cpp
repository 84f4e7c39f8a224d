// VOT block of the simulator: a display sink. It checks what it is sent,
// keeps the latest picture (by reference when it is one of the simulator's,
// else as a copy: the caller reuses its memory) for tests to read, counts the
// pictures and passes them on to write-back destinations.
#include "kr_vot.h"

#include <string.h>

#include "sim_core.h"
#include "zq_sim.h"

namespace zq_sim {

namespace {

// State of one display. Device, layer and channel ids are range-checked by the calls but do not
// choose a slot, so these fields are shared whatever ids are used. A set flag says that its struct
// has been filled in, an enabled flag that the stage is on.
struct VotState {
    std::mutex lock;
    bool pub_set = false, dev_enabled = false;
    bool layer_set = false, layer_enabled = false;
    bool chn_set = false, chn_enabled = false;
    bool wb_set = false, wb_enabled = false;
    kr_vot_pub_attr_t pub{};
    kr_vot_layer_attr_t layer{};
    kr_vot_chn_attr_t chn{};
    kr_vot_crop_t crop{};
    kr_vot_wb_attr_t wb{};
    uint64_t frames = 0;
    PicRef latest;
    uint32_t latest_w = 0, latest_h = 0;  // what is shown of it
};

VotState &vot() {
    static VotState *s = new VotState;
    return *s;
}

// Last step for both vot_accept and KR_VOT_SendFrame, called without the lock. The shown size is
// cut to what the picture has: 1280x720 on a 1920x1080 channel is shown as 1280x720.
void show(const PicRef &pic, uint32_t w, uint32_t h) {
    bool wb;
    {
        std::lock_guard<std::mutex> g(vot().lock);
        vot().latest = pic;
        vot().latest_w = std::min(w, pic->width);
        vot().latest_h = std::min(h, pic->height);
        ++vot().frames;
        wb = vot().wb_enabled;
    }
    // Done after the lock is released, because a destination that calls into this block would
    // otherwise deadlock.
    if (wb) deliver(Endpoint{KR_ID_VOT, 0, 0}, pic);
}

int32_t check_ids(uint32_t layer, uint32_t chn) {
    return (layer >= KR_VOT_LAYER_MAX || chn >= KR_VOT_CHN_MAX) ? KR_ERR_INVALID_ID : 0;
}

// Runs fn on the state with the lock held, so fn must not call show, which takes the same lock.
template <typename Fn>
int32_t locked(Fn fn) {
    std::lock_guard<std::mutex> g(vot().lock);
    return fn(vot());
}

}  // namespace

// A picture that comes while the channel is off is dropped without an error, where
// KR_VOT_SendFrame reports one. The size is copied out first because show takes the lock itself.
void vot_accept(uint32_t chn, const PicRef &pic) {
    if (chn >= KR_VOT_CHN_MAX) return;
    uint32_t w, h;
    {
        std::lock_guard<std::mutex> g(vot().lock);
        if (!vot().chn_enabled) return;
        w = vot().chn.src_width;
        h = vot().chn.src_height;
    }
    show(pic, w, h);
}

// The attribute structs keep their old values. With the set flags down, the enable calls ask for
// new ones first.
void vot_reset() {
    std::lock_guard<std::mutex> g(vot().lock);
    VotState &s = vot();
    s.pub_set = s.dev_enabled = s.layer_set = s.layer_enabled = false;
    s.chn_set = s.chn_enabled = s.wb_set = s.wb_enabled = false;
    s.frames = 0;
    s.latest.reset();
}

}  // namespace zq_sim

using namespace zq_sim;

extern "C" {

int32_t KR_VOT_SetPubAttr(uint32_t dev, const kr_vot_pub_attr_t *attr) {
    return call(__func__, {dev}, [&]() -> int32_t {
        if (dev >= KR_VOT_DEV_MAX) return KR_ERR_INVALID_ID;
        if (!attr) return KR_ERR_NULL_PTR;
        return locked([&](VotState &s) -> int32_t {
            if (s.dev_enabled) return KR_ERR_NOT_PERM;
            s.pub = *attr;
            s.pub_set = true;
            return 0;
        });
    });
}

int32_t KR_VOT_Enable(uint32_t dev) {
    return call(__func__, {dev}, [&]() -> int32_t {
        if (dev >= KR_VOT_DEV_MAX) return KR_ERR_INVALID_ID;
        return locked([&](VotState &s) -> int32_t {
            // The setup order is public attributes, device enable, layer attributes, channel
            // attributes, channel enable. A step taken too early gets KR_ERR_NOT_PERM.
            if (!s.pub_set) return KR_ERR_NOT_PERM;
            if (s.dev_enabled) return KR_ERR_EXIST;
            s.dev_enabled = true;
            return 0;
        });
    });
}

int32_t KR_VOT_Disable(uint32_t dev) {
    return call(__func__, {dev}, [&]() -> int32_t {
        if (dev >= KR_VOT_DEV_MAX) return KR_ERR_INVALID_ID;
        return locked([&](VotState &s) -> int32_t {
            if (!s.dev_enabled) return KR_ERR_NOT_PERM;
            // Layer and channel keep their flags; they have disable calls of their own.
            s.dev_enabled = false;
            return 0;
        });
    });
}

int32_t KR_VOT_SetVideoLayerAttr(uint32_t layer, const kr_vot_layer_attr_t *attr) {
    // These values are worked out before the lambda makes its null check, so attr has to be tested
    // here too.
    return call(__func__, {layer, attr ? attr->width : 0, attr ? attr->height : 0}, [&]() -> int32_t {
        if (layer >= KR_VOT_LAYER_MAX) return KR_ERR_INVALID_ID;
        if (!attr) return KR_ERR_NULL_PTR;
        if (attr->width < 2 || attr->height < 2 || attr->width > 4096 || attr->height > 4096) return KR_ERR_ILLEGAL_PARAM;
        return locked([&](VotState &s) -> int32_t {
            if (!s.dev_enabled) return KR_ERR_NOT_PERM;
            s.layer = *attr;
            s.layer_set = true;
            return 0;
        });
    });
}

int32_t KR_VOT_EnableVideoLayer(uint32_t layer) {
    return call(__func__, {layer}, [&]() -> int32_t {
        if (layer >= KR_VOT_LAYER_MAX) return KR_ERR_INVALID_ID;
        return locked([&](VotState &s) -> int32_t {
            // Enabling the layer twice succeeds, unlike the device and the channel, which answer
            // KR_ERR_EXIST.
            if (!s.layer_set) return KR_ERR_NOT_PERM;
            s.layer_enabled = true;
            return 0;
        });
    });
}

int32_t KR_VOT_DisableVideoLayer(uint32_t layer) {
    return call(__func__, {layer}, [&]() -> int32_t {
        if (layer >= KR_VOT_LAYER_MAX) return KR_ERR_INVALID_ID;
        return locked([&](VotState &s) -> int32_t {
            if (!s.layer_enabled) return KR_ERR_NOT_PERM;
            s.layer_enabled = false;
            return 0;
        });
    });
}

int32_t KR_VOT_SetChnAttr(uint32_t layer, uint32_t chn, const kr_vot_chn_attr_t *attr) {
    return call(__func__, {layer, chn, attr ? attr->src_width : 0, attr ? attr->src_height : 0}, [&]() -> int32_t {
        if (int32_t r = check_ids(layer, chn)) return r;
        if (!attr) return KR_ERR_NULL_PTR;
        // Even sides keep w * h * 3 / 2 exact and the chroma rows whole. The limit of 4096 keeps
        // the 32-bit product in KR_VOT_SendFrame from overflowing: 4096 * 4096 * 3 is 50331648.
        if (attr->src_width < 2 || attr->src_height < 2 || (attr->src_width & 1) || (attr->src_height & 1) ||
            attr->src_width > 4096 || attr->src_height > 4096)
            return KR_ERR_ILLEGAL_PARAM;
        return locked([&](VotState &s) -> int32_t {
            if (!s.layer_set) return KR_ERR_NOT_PERM;
            // The size stays fixed while the channel takes pictures; KR_VOT_DisableChn has to come
            // first.
            if (s.chn_enabled) return KR_ERR_NOT_PERM;
            s.chn = *attr;
            s.chn_set = true;
            return 0;
        });
    });
}

int32_t KR_VOT_SetChnCrop(uint32_t layer, uint32_t chn, const kr_vot_crop_t *crop) {
    return call(__func__, {layer, chn, crop ? crop->width : 0, crop ? crop->height : 0}, [&]() -> int32_t {
        if (int32_t r = check_ids(layer, chn)) return r;
        if (!crop) return KR_ERR_NULL_PTR;
        return locked([&](VotState &s) -> int32_t {
            if (!s.chn_set) return KR_ERR_NOT_PERM;
            // Compared with the source size set at this moment, which is why the channel
            // attributes come first. A crop of 1920x1080 fits a source of 1920x1088.
            if (crop->width > s.chn.src_width || crop->height > s.chn.src_height) return KR_ERR_ILLEGAL_PARAM;
            s.crop = *crop;
            return 0;
        });
    });
}

int32_t KR_VOT_EnableChn(uint32_t layer, uint32_t chn) {
    return call(__func__, {layer, chn}, [&]() -> int32_t {
        if (int32_t r = check_ids(layer, chn)) return r;
        return locked([&](VotState &s) -> int32_t {
            if (!s.chn_set) return KR_ERR_NOT_PERM;
            if (s.chn_enabled) return KR_ERR_EXIST;
            s.chn_enabled = true;
            // The count starts over with each enable. latest is kept, so the last picture from
            // before can still be read.
            s.frames = 0;
            return 0;
        });
    });
}

int32_t KR_VOT_DisableChn(uint32_t layer, uint32_t chn) {
    return call(__func__, {layer, chn}, [&]() -> int32_t {
        if (int32_t r = check_ids(layer, chn)) return r;
        return locked([&](VotState &s) -> int32_t {
            if (!s.chn_enabled) return KR_ERR_NOT_PERM;
            s.chn_enabled = false;
            return 0;
        });
    });
}

// Shows an NV12 frame of the channel's size, by reference if its planes are those of a simulator
// picture, else as a copy. Nothing in here waits for timeout_ms.
int32_t KR_VOT_SendFrame(uint32_t layer, uint32_t chn, const kr_vot_frame_t *frame, int32_t timeout_ms) {
    return call_frame(__func__, {layer, chn, frame ? frame->size : 0, timeout_ms}, [&]() -> int32_t {
        if (int32_t r = check_ids(layer, chn)) return r;
        if (!frame) return KR_ERR_NULL_PTR;
        if (!frame->y_addr || !frame->uv_addr) return KR_ERR_NULL_PTR;
        uint32_t w, h;
        {
            std::lock_guard<std::mutex> g(vot().lock);
            if (!vot().chn_enabled) return KR_ERR_NOT_PERM;
            w = vot().chn.src_width;
            h = vot().chn.src_height;
        }
        // A 1920x1080 channel needs 3110400 bytes; a larger size is accepted.
        if (frame->size < w * h * 3 / 2) return KR_ERR_ILLEGAL_PARAM;  // would read past the planes
        PicRef ours = mem_user_of(frame->y_addr);
        // Both addresses must be the starts of the picture's planes, and it must cover the channel
        // size. A pointer further inside it, or a smaller picture, takes the copying path.
        if (ours && ours->y == frame->y_addr && ours->uv == frame->uv_addr && ours->width >= w &&
            ours->height >= h) {
            show(ours, w, h);
            return 0;
        }
        // Planes in one of our blocks must lie inside it.
        if (MemBlock *b = mem_find_vir(frame->y_addr, 1)) {
            // The one-byte lookup told that the address belongs to a block. Now the full planes
            // are asked for: 2073600 bytes of luma and 1036800 of chroma at 1920x1080.
            if (!mem_find_vir(frame->y_addr, size_t(w) * h) || !mem_find_vir(frame->uv_addr, size_t(w) * h / 2))
                return KR_ERR_ILLEGAL_PARAM;
            (void)b;
        }
        PicRef pic = pic_alloc(w, h);
        if (!pic) return KR_ERR_NOMEM;
        // The caller's rows follow each other without padding, w bytes apart, while the new
        // picture has its own stride, so the copy goes row by row.
        for (uint32_t r = 0; r < h; ++r) memcpy(pic->y + size_t(r) * pic->stride, frame->y_addr + size_t(r) * w, w);
        for (uint32_t r = 0; r < h / 2; ++r)
            memcpy(pic->uv + size_t(r) * pic->stride, frame->uv_addr + size_t(r) * w, w);
        show(pic, w, h);
        return 0;
    });
}

int32_t KR_VOT_SetWBAttr(uint32_t dev, const kr_vot_wb_attr_t *attr) {
    return call(__func__, {dev, attr ? attr->wb_src : 0, attr ? attr->wb_format : 0}, [&]() -> int32_t {
        if (dev >= KR_VOT_DEV_MAX) return KR_ERR_INVALID_ID;
        if (!attr) return KR_ERR_NULL_PTR;
        if (attr->wb_src > 1 || attr->wb_format != 0) return KR_ERR_ILLEGAL_PARAM;
        return locked([&](VotState &s) -> int32_t {
            s.wb = *attr;
            // Needs neither device nor layer, so write-back can be prepared at any point of the
            // setup.
            s.wb_set = true;
            return 0;
        });
    });
}

int32_t KR_VOT_EnableWB(uint32_t dev) {
    return call(__func__, {dev}, [&]() -> int32_t {
        if (dev >= KR_VOT_DEV_MAX) return KR_ERR_INVALID_ID;
        return locked([&](VotState &s) -> int32_t {
            if (!s.wb_set) return KR_ERR_NOT_PERM;
            // Works from the next picture on, since show reads the flag for each one.
            s.wb_enabled = true;
            return 0;
        });
    });
}

int32_t KR_VOT_DisableWB(uint32_t dev) {
    return call(__func__, {dev}, [&]() -> int32_t {
        if (dev >= KR_VOT_DEV_MAX) return KR_ERR_INVALID_ID;
        return locked([&](VotState &s) -> int32_t {
            if (!s.wb_enabled) return KR_ERR_NOT_PERM;
            s.wb_enabled = false;
            return 0;
        });
    });
}

// Pictures shown since the last KR_VOT_EnableChn or vot_reset, both sent and bound ones.
uint64_t zq_sim_vot_frame_count(void) {
    std::lock_guard<std::mutex> g(vot().lock);
    return vot().frames;
}

int32_t zq_sim_vot_latest(uint8_t *out, uint32_t size, uint32_t *width, uint32_t *height) {
    PicRef pic;
    uint32_t w, h;
    {
        std::lock_guard<std::mutex> g(vot().lock);
        // This reference keeps the picture alive while it is copied without the lock, even if show
        // replaces latest meanwhile.
        pic = vot().latest;
        w = vot().latest_w;
        h = vot().latest_h;
    }
    if (!pic) return -1;
    // Written before the buffer is checked, so a caller can pass a null out to learn the size; the
    // call still returns -1 then.
    if (width) *width = w;
    if (height) *height = h;
    if (!out || size < w * h * 3 / 2) return -1;
    for (uint32_t r = 0; r < h; ++r) memcpy(out + size_t(r) * w, pic->y + size_t(r) * pic->stride, w);
    // Chroma follows the luma without a gap, at byte 2073600 for 1920x1080. The picture's stride
    // is dropped, so the output is w bytes a row.
    for (uint32_t r = 0; r < h / 2; ++r) memcpy(out + size_t(w) * h + size_t(r) * w, pic->uv + size_t(r) * pic->stride, w);
    return 0;
}

}  // extern "C"
