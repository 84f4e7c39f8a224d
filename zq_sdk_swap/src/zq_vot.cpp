/*
 * Drives display device 0 with its video layer 0 and channel 0, and links the display's write-back
 * output to other modules. A caller fills a zq_vot_param_t with vot_param_init, passes it to
 * zq_vot_init, then pushes pictures with zq_vot_sendframe until zq_vot_deinit. Write-back has its
 * own set-up and is bound separately to a VPS or VENC endpoint. No state is kept here, so a caller
 * has to remember what it enabled and bound in order to undo it.
 */
#include "zq_vot.h"

#include <stdio.h>
#include <string.h>

#include "kr_sys.h"

namespace {

// Holds the numbers that differ between the two display targets; vot_param_init sets the remaining
// fields alike for both.
struct DisplayMode {
    uint32_t out_width, out_height;    // video layer
    uint32_t panel_rotate;
    uint32_t crop_width, crop_height;
    uint32_t intf_sync, output_mode;   // device
};
constexpr DisplayMode kHdmi1080p = {1920, 1080, 0, 1920, 1080, 1, 0};
// The layer and the channel source are 736 wide while the crop keeps 720, so 736 - 720 = 16
// columns of each row are cut off.
constexpr DisplayMode kPanel720x1280 = {736, 1280, 1, 720, 1280, 0, 2};
// One byte each for Y, U and V: 0x10 = 16 is black in limited-range video, and 0x80 = 128 is
// neutral chroma.
constexpr uint32_t kBlackYuv = 0x108080;

// Turns the layer and the device off again after a failed channel set-up.
void undo_layer_and_device() {
    KR_VOT_DisableVideoLayer(0);
    KR_VOT_Disable(0);
}

int32_t wb_connect(bool bind, int32_t mod, uint32_t dev, uint32_t chn) {
    // The bind record stores both ids in one byte. Without this check 256 would be cut to 0 and
    // the call would act on endpoint 0.
    if (dev > 0xFF || chn > 0xFF) {
        puts(bind ? "KR_SYS_Bind failed" : "KR_SYS_UnBind failed");
        return -1;
    }
    kr_sys_bind_t src = {KR_ID_VOT, 0, 0};
    kr_sys_bind_t dst = {mod, uint8_t(dev), uint8_t(chn)};
    int32_t ret = bind ? KR_SYS_Bind(&src, &dst) : KR_SYS_UnBind(&src, &dst);
    if (ret != 0) puts(bind ? "KR_SYS_Bind failed" : "KR_SYS_UnBind failed");
    return ret;
}

}  // namespace

extern "C" {

int32_t vot_param_init(zq_vot_param_t *param, int32_t panel) {
    if (!param) return -1;
    const DisplayMode &m = panel == 0 ? kHdmi1080p : kPanel720x1280;
    // Clears fields that are not assigned below, so the record may come in uninitialised.
    memset(param, 0, sizeof(*param));
    param->m_layer_attr.width = m.out_width;
    param->m_layer_attr.height = m.out_height;
    param->m_layer_attr.offset_x = 0;
    param->m_layer_attr.big_endian = 2;
    param->m_layer_attr.offset_y = 0;
    param->m_layer_attr.display_addr_type = 2;
    param->m_layer_attr.panel_rotate = m.panel_rotate;

    param->m_chn_attr.priority = 2;
    param->m_chn_attr.src_width = m.out_width;
    param->m_chn_attr.src_height = m.out_height;
    param->m_chn_attr.x = 0;
    param->m_chn_attr.y = 0;
    param->m_chn_attr.width = m.out_width;
    param->m_chn_attr.height = m.out_height;

    param->m_crop.width = m.crop_width;
    param->m_crop.height = m.crop_height;

    param->m_pub_attr.bgcolor = kBlackYuv;
    param->m_pub_attr.enIntfSync = m.intf_sync;
    param->m_pub_attr.enOutputMode = m.output_mode;
    return 0;
}

int32_t zq_vot_init(const zq_vot_param_t *param) {
    if (!param) return -1;
    int32_t ret = KR_VOT_SetPubAttr(0, &param->m_pub_attr);
    if (ret != 0) {
        printf("KR_VOT_SetPubAttr failed\n");
        return ret;
    }
    ret = KR_VOT_Enable(0);
    if (ret != 0) {
        printf("KR_VOT_Enable failed.\n");
        return ret;
    }
    ret = KR_VOT_SetVideoLayerAttr(0, &param->m_layer_attr);
    if (ret != 0) {
        printf("KR_VOT_SetVideoLayerAttr failed.\n");
        return ret;
    }
    // A failure here is only reported; bring-up goes on to the channel.
    if (KR_VOT_EnableVideoLayer(0) != 0) printf("KR_VOT_EnableVideoLayer failed.\n");
    ret = KR_VOT_SetChnAttr(0, 0, &param->m_chn_attr);
    if (ret != 0) {
        printf("KR_VOT_SetChnAttr 0: %d\n", ret);
        // By now the layer and the device have been set up, so a channel failure takes both down
        // again before the SDK's error is returned.
        undo_layer_and_device();
        return ret;
    }
    // The crop result is printed even when it is 0 and does not decide the outcome of the
    // bring-up.
    printf("KR_VOT_SetChnCrop: %d\n", KR_VOT_SetChnCrop(0, 0, &param->m_crop));
    ret = KR_VOT_EnableChn(0, 0);
    if (ret != 0) {
        printf("KR_VOT_EnableChn: %d\n", ret);
        undo_layer_and_device();
        return ret;
    }
    return 0;
}

int32_t zq_vot_deinit(void) {
    // Teardown runs in the reverse order of zq_vot_init: channel, layer, device. A failed step is
    // printed and the next one still runs, so the result is 0 in each case.
    if (KR_VOT_DisableChn(0, 0) != 0) printf("KR_VOT_DisableChn failed.\n");
    if (KR_VOT_DisableVideoLayer(0) != 0) printf("KR_VOT_DisableVideoLayer failed.\n");
    if (KR_VOT_Disable(0) != 0) printf("KR_VOT_Disable failed.\n");
    return 0;
}

int32_t zq_vot_sendframe(const kr_vot_frame_t *frame) { return KR_VOT_SendFrame(0, 0, frame, -1); }

int32_t zq_vot_wb_init(uint32_t wb_src, uint32_t wb_format) {
    kr_vot_wb_attr_t attr = {wb_src, wb_format};
    KR_VOT_SetWBAttr(0, &attr);
    if (KR_VOT_EnableWB(0) != 0) {
        printf("KR_VOT_EnableWB failed.\n");
        return -1;
    }
    return 0;
}

int32_t zq_vot_wb_deinit(void) {
    if (KR_VOT_DisableWB(0) != 0) {
        printf("KR_VOT_DisableWB failed.\n");
        return -1;
    }
    return 0;
}

int32_t zq_vot_wb_bind_vps(uint32_t grp, uint32_t chn) { return wb_connect(true, KR_ID_VPS, grp, chn); }
int32_t zq_vot_wb_unbind_vps(uint32_t grp, uint32_t chn) { return wb_connect(false, KR_ID_VPS, grp, chn); }
int32_t zq_vot_wb_bind_venc(uint32_t venc_chn) {
    // The encoder number is used as both device and channel id. An SDK error is folded into -1
    // here, whereas the VPS variants return it unchanged.
    return wb_connect(true, KR_ID_VENC, venc_chn, venc_chn) != 0 ? -1 : 0;
}
int32_t zq_vot_wb_unbind_venc(uint32_t venc_chn) {
    return wb_connect(false, KR_ID_VENC, venc_chn, venc_chn) != 0 ? -1 : 0;
}

}  // extern "C"
