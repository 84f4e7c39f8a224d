#include "zq_vps.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>
#include <vector>

#include "kr_sys.h"
#include "log_ctrl.h"
#include "zq_dump_file.h"
#include "zq_vin.h"

namespace {

// Lets the functions below return early at any step without leaking the open file.
struct FileCloser {
    void operator()(FILE *f) const {
        if (f) fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Endpoint ids are one byte wide in the SDK record: a larger number would bind
// some other device, so it is refused before the call.
bool fits_endpoint(uint32_t dev, uint32_t chn) { return dev <= 0xFF && chn <= 0xFF; }

// The casts drop the upper bits, so connect checks the ids with fits_endpoint first: 256 would
// turn into 0 here.
kr_sys_bind_t endpoint(int32_t mod, uint32_t dev, uint32_t chn) {
    kr_sys_bind_t e = {};
    e.enModId = mod;
    e.s32DevId = static_cast<uint8_t>(dev);
    e.s32ChnId = static_cast<uint8_t>(chn);
    return e;
}

struct Endpoints {
    kr_sys_bind_t src;
    kr_sys_bind_t dst;
};

// Binds or unbinds; prints the call that failed and returns its value.
int32_t connect(bool bind, uint32_t src_dev, uint32_t src_chn, uint32_t dst_dev, uint32_t dst_chn,
                int32_t src_mod, int32_t dst_mod) {
    // Refused ids give the same message as a failed SDK call, but the result is -1 rather than an
    // SDK code.
    if (!fits_endpoint(src_dev, src_chn) || !fits_endpoint(dst_dev, dst_chn)) {
        puts(bind ? "KR_SYS_Bind failed" : "KR_SYS_UnBind failed");
        return -1;
    }
    Endpoints e = {endpoint(src_mod, src_dev, src_chn), endpoint(dst_mod, dst_dev, dst_chn)};
    int32_t ret = bind ? KR_SYS_Bind(&e.src, &e.dst) : KR_SYS_UnBind(&e.src, &e.dst);
    if (ret != 0) puts(bind ? "KR_SYS_Bind failed" : "KR_SYS_UnBind failed");
    return ret;
}

// VIN-to-VPS modes whose pipe feeds VPS from channel 1; every other mode uses 0.
constexpr uint32_t kVinChannelOneModes[] = {0, 2, 4, 5, 7, 8};

// Checks that both planes can be read row by row before a dump touches them. The last row needs
// only width bytes, not a full stride: for 1920x1080 with stride 2048, luma needs 2048 * 1079 +
// 1920 = 2211712 bytes and chroma, with 540 rows, 2048 * 539 + 1920 = 1105792. A plane size of 0
// means the size is unknown and skips the comparison for that plane.
bool nv12_planes_valid(const kr_image_buf_t *b) {
    const kr_image_addr_t &a = b->addr;
    if (a.width == 0 || a.height == 0 || a.stride < a.width) return false;
    if (!a.vir_addr[0] || !a.vir_addr[1]) return false;
    // Plane sizes, when the producer gives them, bound what may be read.
    const size_t luma_need = size_t(a.stride) * (a.height - 1) + a.width;
    const size_t chroma_rows = a.height / 2;
    // A picture one row high has no chroma rows; the test keeps chroma_rows - 1 from wrapping
    // round to a huge value.
    const size_t chroma_need = chroma_rows ? size_t(a.stride) * (chroma_rows - 1) + a.width : 0;
    if (b->size[0] && b->size[0] < luma_need) return false;
    if (b->size[1] && b->size[1] < chroma_need) return false;
    return true;
}

}  // namespace

extern "C" {

int32_t vps_grp_param_init(zq_vps_info_t *vps, uint32_t width, uint32_t height) {
    if (!vps) return -1;
    // Only the group id and these three attributes are written. Other fields, the channel count
    // among them, keep their contents, so the caller has to clear or fill them before
    // zq_vps_init_wrap.
    vps->m_vps_grp_id = 0;
    vps->m_grp_attr.maxW = width;
    vps->m_grp_attr.maxH = height;
    vps->m_grp_attr.frameDepth = 1;
    return 0;
}

int32_t vps_chn_param_init(zq_vps_chn_info_t *entry, uint32_t chn, uint32_t width, uint32_t height,
                           uint32_t fps) {
    if (!entry) return -1;
    // The channel number is stored in the entry and need not equal its position in the array. The
    // pixel format is not set here and stays as the caller left it.
    entry->m_chn_id = chn;
    entry->m_enable = 1;
    kr_vps_chn_attr_t &a = entry->m_chn_attr;
    a.width = width;
    a.height = height;
    a.enMirror = 0;
    a.enFlip = 0;
    a.enScale = 1;
    a.frameDepth = 1;
    // Equal source and destination rates ask for no frame rate conversion.
    a.srcFrameRate = fps;
    a.dstFrameRate = fps;
    return 0;
}

int32_t zq_vps_group_init(uint32_t grp, const kr_vps_grp_attr_t *attr) {
    int32_t ret = KR_VPS_CreateGrp(grp, attr);
    if (ret != 0) {
        ZQ_MSG_E("KR_VPS_CreateGrp error!!!\n");
        return ret;
    }
    printf("created a group ok:vps_grp_id = %d\n", grp);
    return 0;
}

int32_t zq_vps_chn_init(uint32_t grp, uint32_t chn, const kr_vps_chn_attr_t *chn_attr) {
    int32_t ret = KR_VPS_SetChnAttr(grp, chn, chn_attr);
    if (ret != 0)
        ZQ_LOGE("KR_VPS_SetChnAttr error, ret:%d\n", ret);
    else
        ZQ_LOGI("set ipu chn Attr ok: vps_grp_id = %d, vps_chn_id = %d\n", grp, chn);
    KR_VPS_EnableChn(grp, chn);
    // The result is that of the attribute call; zq_vps_init_wrap relies on it to decide whether
    // the group can stay.
    return ret;
}

int32_t zq_vps_init_wrap(zq_vps_info_t *vps) {
    if (!vps) return -1;
    int32_t ret = zq_vps_group_init(vps->m_vps_grp_id, &vps->m_grp_attr);
    if (ret != 0) return ret;
    // Limits the walk to the entries the array can hold. A count of zero or less skips the loop
    // and leaves a group without channels.
    const int32_t n = vps->m_chn_num > ZQ_VPS_CHN_ENTRY_MAX ? ZQ_VPS_CHN_ENTRY_MAX : vps->m_chn_num;
    for (int32_t i = 0; i < n; ++i) {
        const zq_vps_chn_info_t &e = vps->m_chn_info[i];
        // Disabled entries are passed over, so enabled ones may sit anywhere within the first n.
        if (!e.m_enable) continue;
        ZQ_LOGI("vps chn%d/%d init", e.m_chn_id, vps->m_chn_num);
        ret = zq_vps_chn_init(vps->m_vps_grp_id, e.m_chn_id, &e.m_chn_attr);
        if (ret != 0) {
            // Destroying the group here means that a failed set-up leaves no half-configured group
            // behind, and the caller has nothing to undo. On success the group exists but is not
            // started; that is left to zq_vps_start.
            KR_VPS_DestroyGrp(vps->m_vps_grp_id);
            return ret;
        }
    }
    return 0;
}

int32_t zq_vps_uninit_wrap(zq_vps_info_t *vps) {
    if (!vps) return -1;
    // This destroys the group without stopping it, so a running group should go through
    // zq_vps_stop first. The result is -1 only for a null record, as zq_vps_deinit returns 0 in
    // every case.
    return zq_vps_deinit(vps->m_vps_grp_id);
}

int32_t zq_vps_start(uint32_t grp) {
    ZQ_LOGI("zq_vps_start\n");
    int32_t ret = KR_VPS_StartGrp(grp);
    if (ret != 0)
        ZQ_LOGE("KR_VPS_StartGrp error, vpsGrpId: %d\n", grp);
    else
        ZQ_LOGI("start grp ok: grp_id = %d\n", grp);
    return ret;
}

int32_t zq_vps_stop(uint32_t grp) {
    KR_VPS_StopGrp(grp);
    ZQ_LOGI("ok!\n");
    return 0;
}

int32_t zq_vps_deinit(uint32_t grp) {
    KR_VPS_DestroyGrp(grp);
    ZQ_LOGI("ok!");
    return 0;
}

int32_t zq_vps_input(uint32_t grp, const kr_image_buf_t *buffer) {
    int32_t ret = KR_VPS_SendFrame(grp, buffer, 1000);
    if (ret != 0) printf("KR_VPS_SendFrame Failed. vpsGrpId=%d ret=%d\n", grp, ret);
    return ret;
}

int32_t zq_vps_get_output(uint32_t grp, uint32_t chn, kr_image_buf_t *buffer) {
    // A frame obtained here is handed back with zq_vps_output_release, using the same group,
    // channel and buffer record.
    int32_t ret = KR_VPS_GetChnFrame(grp, chn, buffer, 1000);
    if (ret != 0) printf("KR_VPS_GetChnFrame Failed. ret = %d\n", ret);
    return ret;
}

int32_t zq_vps_output_release(uint32_t grp, uint32_t chn, kr_image_buf_t *buffer) {
    int32_t ret = KR_VPS_ReleaseChnFrame(grp, chn, buffer);
    if (ret != 0) printf("KR_VPS_ReleaseChnFrame Failed. ret = %d\n", ret);
    return ret;
}

// Loads a whole GDC table file into memory and hands it to the group. The result tells the stages
// apart: -1 for a file that cannot be opened, measured or fully read, -2 for lack of memory, -3
// for a refusal by the SDK.
int32_t zq_setpu_gdc(uint32_t grp, const char *path, int32_t rotation) {
    ZQ_MSG_I("start to set GDC!!!\n");
    File file(path ? fopen(path, "rb") : nullptr);
    long size = -1;
    // The size is found by seeking to the end and reading the position; the seek back to the start
    // below is needed before the read.
    if (file && fseek(file.get(), 0, SEEK_END) == 0) size = ftell(file.get());
    // A null path leaves file empty and so ends up here as well, with the same message as a
    // missing file.
    if (!file || size < 0 || fseek(file.get(), 0, SEEK_SET) != 0) {
        printf("Can't open gdc bin file!\n");
        return -1;
    }
    // One spare byte so that an empty table still has a buffer to point at.
    std::unique_ptr<char[]> table(new (std::nothrow) char[size_t(size) + 1]());
    if (!table) {
        printf("Can't malloc buf for gdc bin\n");
        return -2;
    }
    if (fread(table.get(), 1, size_t(size), file.get()) != size_t(size)) {
        printf("Can't open gdc bin file!\n");
        return -1;
    }
    // The file is no longer needed once the table is in memory. The table itself is released when
    // the function returns, whether or not the SDK accepted it.
    file.reset();
    if (KR_VPS_SetGrpGdc(grp, table.get(), uint32_t(size), rotation) != 0) {
        ZQ_MSG_E("KR_VPS_SetGrpGdc error!!!\n");
        return -3;
    }
    printf("KR_VPS_SetGrpGdc ok: vps_grp_id = %d\n", grp);
    return 0;
}

int32_t zq_dump_vio_buf_to_nv12(const char *path, const kr_image_buf_t *buffer) {
    if (!path || !buffer) return -1;
    if (!nv12_planes_valid(buffer)) {
        printf("ERR:invalid nv12 buffer(%s)\n", path);
        return -1;
    }
    const kr_image_addr_t &a = buffer->addr;
    const size_t luma = size_t(a.width) * a.height;
    const size_t chroma_rows = a.height / 2;
    const size_t total = luma + size_t(a.width) * chroma_rows;
    int32_t ret = 0;
    if (a.stride == a.width) {
        const zq_dump_chunk_t planes[] = {
            {a.vir_addr[0], luma        },
            {a.vir_addr[1], total - luma}
        };
        ret = zq_dump_file_write(path, planes, 2);
    } else {
        std::vector<uint8_t> out;
        try {
            out.resize(total);
        } catch (const std::bad_alloc &) {
            printf("ERR:malloc file\n");
            return -1;
        }
        uint8_t *dst = out.data();
        for (uint32_t r = 0; r < a.height; ++r, dst += a.width) memcpy(dst, a.vir_addr[0] + size_t(r) * a.stride, a.width);
        for (size_t r = 0; r < chroma_rows; ++r, dst += a.width) memcpy(dst, a.vir_addr[1] + r * a.stride, a.width);
        const zq_dump_chunk_t whole = {out.data(), total};
        ret = zq_dump_file_write(path, &whole, 1);
    }
    if (ret != 0) {
        printf("open(%s) fail\n", path);
        return -1;
    }
    printf("filedump(%s, size(%d) is successed\n", path, int32_t(luma * 3 / 2));
    return 0;
}

int32_t zq_dump_nv12(const char *path, const uint8_t *luma, const uint8_t *chroma, uint32_t len1, uint32_t len2) {
    if (!path || (!luma && len1) || (!chroma && len2)) return -1;
    const zq_dump_chunk_t planes[] = {
        {luma,   len1},
        {chroma, len2}
    };
    if (zq_dump_file_write(path, planes, 2) != 0) {
        printf("open(%s) fail\n", path);
        return -1;
    }
    printf("DEBUG:filedump(%s, size(%d) is successed!!\n", path, len1);
    return 0;
}

int32_t zq_save_jpeg(const char *path, const uint8_t *data, uint32_t len) {
    if (!path || (!data && len)) return -1;
    const zq_dump_chunk_t whole = {data, len};
    if (zq_dump_file_write(path, &whole, 1) != 0) {
        printf("open(%s) fail\n", path);
        return -1;
    }
    printf("DEBUG:save jpeg(%s, size(%d) is successed!!\n", path, len);
    return 0;
}

int32_t zq_dumpToFile(const char *path, const uint8_t *data, uint32_t size) {
    if (!path || (!data && size)) return -1;
    const zq_dump_chunk_t whole = {data, size};
    if (zq_dump_file_write(path, &whole, 1) != 0) {
        printf("ERRopen(%s) fail\n", path);
        return -1;
    }
    printf("filedump(%s, size(%d) is successed\n", path, size);
    return 0;
}

void zq_normal_buf_info_print(const kr_image_buf_t *buffer) {
    if (!buffer) return;
    printf("normal pipe_id (%d)type(%d)frame_id(%d)buf_index(%d)w x h(%dx%d) data_type %d img_format %d\n",
           buffer->pipe_id, buffer->buf_type, buffer->frame_id, buffer->buf_index, buffer->addr.width,
           buffer->addr.height, buffer->buf_type, buffer->img_format);
}

void print_vps_chn_attr(const kr_vps_chn_attr_t *chn_attr) {
    if (!chn_attr) return;
    printf("VPS chn Attr:\n");
    printf("width %d\n", chn_attr->width);
    printf("height %d\n", chn_attr->height);
    printf("pixelFormat %d\n", chn_attr->pixelFormat);
    printf("enMirror %d\n", chn_attr->enMirror);
    printf("enFlip %d\n", chn_attr->enFlip);
    printf("enScale %d\n", chn_attr->enScale);
    printf("frameDepth %d\n", chn_attr->frameDepth);
    printf("srcFrameRate %d\n", chn_attr->srcFrameRate);
    printf("dstFrameRate %d\n", chn_attr->dstFrameRate);
}

// Picks the VIN channel that feeds VPS: mode 2 gives 1, while modes 1, 3 and 6, like any number
// not in the table, give 0.
uint32_t zq_vin_vps_source_chn(uint32_t vin_vps_mode) {
    for (uint32_t mode : kVinChannelOneModes)
        if (mode == vin_vps_mode) return 1;
    return 0;
}

int32_t zq_vin_bind_vps(uint32_t pipe, uint32_t grp, uint32_t vin_vps_mode) {
    const uint32_t src_chn = zq_vin_vps_source_chn(vin_vps_mode);
    printf("src s32DevId:%d src s32ChnId:%d dst s32DevId:%d dst s32ChnId:%d\n", pipe, src_chn, grp, 0);
    int32_t ret = connect(true, pipe, src_chn, grp, 0, KR_ID_VIN, KR_ID_VPS);
    // connect has already named the failed call; this line adds the returned value.
    if (ret != 0) printf("KR_SYS_Bind failed, ret:%d\n", ret);
    return ret;
}

int32_t zq_vin_unbind_vps(uint32_t pipe, uint32_t grp, uint32_t vin_vps_mode) {
    // The mode must be the one used for the bind, because it selects the source channel. Bound
    // with mode 2 but unbound with mode 1, the call would name channel 0 instead of 1.
    return connect(false, pipe, zq_vin_vps_source_chn(vin_vps_mode), grp, 0, KR_ID_VIN, KR_ID_VPS);
}

int32_t zq_vps_bind_vps(uint32_t grp, uint32_t chn, uint32_t grp2) {
    // The receiving group is always entered at channel 0; only the source channel can be chosen.
    return connect(true, grp, chn, grp2, 0, KR_ID_VPS, KR_ID_VPS);
}
int32_t zq_vps_unbind_vps(uint32_t grp, uint32_t chn, uint32_t grp2) {
    return connect(false, grp, chn, grp2, 0, KR_ID_VPS, KR_ID_VPS);
}

int32_t zq_vps_bind_venc(uint32_t grp, uint32_t chn, uint32_t venc_chn) {
    // For an encoder fed by VPS or by the decoder, the encoder number goes into the device id and
    // the channel id is 0.
    return connect(true, grp, chn, venc_chn, 0, KR_ID_VPS, KR_ID_VENC);
}
int32_t zq_vps_unbind_venc(uint32_t grp, uint32_t chn, uint32_t venc_chn) {
    return connect(false, grp, chn, venc_chn, 0, KR_ID_VPS, KR_ID_VENC);
}

int32_t zq_vps_bind_vot(uint32_t grp, uint32_t chn, uint32_t vot_chn) {
    // For the display it is the other way round: the device id is fixed at 0 and the number goes
    // into the channel id.
    return connect(true, grp, chn, 0, vot_chn, KR_ID_VPS, KR_ID_VOT);
}
int32_t zq_vps_unbind_vot(uint32_t grp, uint32_t chn, uint32_t vot_chn) {
    return connect(false, grp, chn, 0, vot_chn, KR_ID_VPS, KR_ID_VOT);
}

int32_t zq_vdec_bind_vps(uint32_t vdec_chn, uint32_t grp, uint32_t chn) {
    // A decoder is addressed by its number as device id with channel 0, here and in the decoder
    // bindings below. In contrast to the VIN and VPS sources, the caller also chooses the VPS
    // channel on the receiving side.
    return connect(true, vdec_chn, 0, grp, chn, KR_ID_VDEC, KR_ID_VPS);
}
int32_t zq_vdec_unbind_vps(uint32_t vdec_chn, uint32_t grp, uint32_t chn) {
    return connect(false, vdec_chn, 0, grp, chn, KR_ID_VDEC, KR_ID_VPS);
}

int32_t zq_vdec_bind_venc(uint32_t vdec_chn, uint32_t venc_chn) {
    return connect(true, vdec_chn, 0, venc_chn, 0, KR_ID_VDEC, KR_ID_VENC);
}
int32_t zq_vdec_unbind_venc(uint32_t vdec_chn, uint32_t venc_chn) {
    return connect(false, vdec_chn, 0, venc_chn, 0, KR_ID_VDEC, KR_ID_VENC);
}

int32_t zq_vdec_bind_vot(uint32_t vdec_chn, uint32_t vot_chn) {
    return connect(true, vdec_chn, 0, 0, vot_chn, KR_ID_VDEC, KR_ID_VOT);
}
int32_t zq_vdec_unbind_vot(uint32_t vdec_chn, uint32_t vot_chn) {
    return connect(false, vdec_chn, 0, 0, vot_chn, KR_ID_VDEC, KR_ID_VOT);
}

int32_t zq_votwb_bind_vps(uint32_t grp, uint32_t chn) {
    // Write-back is addressed as VOT device 0, channel 0, the same source that zq_vot_wb_bind_vps
    // uses, so both functions describe the same link.
    return connect(true, 0, 0, grp, chn, KR_ID_VOT, KR_ID_VPS);
}
int32_t zq_votwb_unbind_vps(uint32_t grp, uint32_t chn) {
    return connect(false, 0, 0, grp, chn, KR_ID_VOT, KR_ID_VPS);
}

int32_t zq_votwb_bind_venc(uint32_t venc_chn) {
    // In this pair the encoder number fills both the device and the channel id, and any failure is
    // reduced to -1.
    return connect(true, 0, 0, venc_chn, venc_chn, KR_ID_VOT, KR_ID_VENC) != 0 ? -1 : 0;
}
int32_t zq_votwb_unbind_venc(uint32_t venc_chn) {
    return connect(false, 0, 0, venc_chn, venc_chn, KR_ID_VOT, KR_ID_VENC) != 0 ? -1 : 0;
}

}  // extern "C"
