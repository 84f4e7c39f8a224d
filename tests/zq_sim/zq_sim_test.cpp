// The board simulator through the SDK interface, as the video wrappers and
// solutions use it: real sensors, groups, codecs and display; packets and
// pictures checked with libavcodec.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "board_clock.h"
#include "board_io.h"
#include "kr_mipi.h"
#include "kr_rgn.h"
#include "kr_sensor.h"
#include "kr_sys.h"
#include "kr_vdec.h"
#include "kr_venc.h"
#include "kr_vin.h"
#include "kr_vot.h"
#include "kr_vp.h"
#include "kr_vps.h"
#include "zq_sim.h"

namespace fs = std::filesystem;

namespace {

// Generous: sanitizer builds under a full ctest -j draw 4K pictures slowly.
constexpr int kFrameWaitMs = 10000;

// ---- helpers ------------------------------------------------------------------

struct Nal {
    // Holds the low five bits of the byte after the start code, the H.264 unit type: a byte of
    // 0x67 gives 7. H.265 keeps its type in other bits, so the H.265 test reads it from the packet
    // itself.
    int type;
    size_t offset;  // of the start code
    size_t size;    // without the start code
    bool four_byte;
};

// Scans for 00 00 01 and treats a zero just before it as part of a four-byte start code. A unit's
// size is known only when the next start code or the end is found, so it is pushed with size 0 and
// filled in later. For 00 00 00 01 67 AA 00 00 00 01 68 the result is offset 0 with size 2, then
// offset 6 with size 1.
std::vector<Nal> split_annexb(const uint8_t *p, size_t n) {
    std::vector<Nal> out;
    size_t i = 0;
    while (i + 3 <= n) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            // For a four-byte code the match comes one byte late, at its second zero. The test i >
            // 0 keeps the look back inside the buffer, and the offset moves back to i - 1.
            bool four = i > 0 && p[i - 1] == 0;
            // The previous unit ends where this start code begins, so the extra zero of a
            // four-byte code must not count as its payload. Its own start code, 4 or 3 bytes, is
            // taken off as well.
            if (!out.empty()) out.back().size = (four ? i - 1 : i) - (out.back().offset + (out.back().four_byte ? 4 : 3));
            out.push_back(Nal{p[i + 3] & 0x1f, four ? i - 1 : i, 0, four});
            i += 3;
        } else {
            ++i;
        }
    }
    // The last unit has no successor to close it, so it runs to the end of the data. Input without
    // a start code leaves the list empty, which callers test for.
    if (!out.empty()) out.back().size = n - (out.back().offset + (out.back().four_byte ? 4 : 3));
    return out;
}

// A libavcodec decoder for checking what the simulator produced.
struct Decoder {
    AVCodecContext *ctx = nullptr;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    explicit Decoder(AVCodecID id) {
        const AVCodec *codec = avcodec_find_decoder(id);
        ctx = avcodec_alloc_context3(codec);
        // One thread rules out frame threading, which would hold pictures back by a few packets
        // and upset tests that count pictures packet by packet.
        ctx->thread_count = 1;
        // avcodec_free_context also sets ctx to null, so a failed open shows as a null ctx. Tests
        // that check it do so before the first decode.
        if (avcodec_open2(ctx, codec, nullptr) < 0) avcodec_free_context(&ctx);
    }
    ~Decoder() {
        avcodec_free_context(&ctx);
        av_packet_free(&pkt);
        av_frame_free(&frame);
    }
    // Decodes one packet; returns the frames it gave as (width, height).
    std::vector<std::pair<int, int>> decode(const uint8_t *data, size_t size) {
        std::vector<std::pair<int, int>> sizes;
        // libavcodec may read beyond the packet's end, so the bytes are copied into a buffer with
        // the padding it asks for, set to zero. The copy also means the caller's data may go away
        // after the call.
        std::vector<uint8_t> padded(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        memcpy(padded.data(), data, size);
        // The packet borrows the vector's memory without a reference-counted buffer, so freeing
        // the packet in the destructor does not touch these bytes.
        pkt->data = padded.data();
        pkt->size = int(size);
        // A packet the decoder refuses yields an empty list, so callers see broken data as a
        // missing picture rather than as an error code.
        if (avcodec_send_packet(ctx, pkt) < 0) return sizes;
        // One packet may give no picture, or several when earlier ones were held for reordering,
        // so the decoder is emptied until it asks for more input or reports an error.
        while (avcodec_receive_frame(ctx, frame) == 0) {
            sizes.emplace_back(frame->width, frame->height);
            av_frame_unref(frame);
        }
        return sizes;
    }
};

// Owns its bytes, so a test can look at a packet after the encoder's buffer has been given back.
struct PacketCopy {
    std::vector<uint8_t> data;
    uint64_t pts;
    uint32_t index;
    uint32_t frame_type;
};

// Waits on the channel's descriptor as the encoder stream thread does, then
// takes the packet without waiting.
bool next_packet(uint32_t chn, PacketCopy *out) {
    // Returns false when the descriptor can't be had or when about three seconds (30 tries of 100
    // ms) pass without a packet. On success exactly one packet has been taken and released, so
    // repeated calls walk the stream in order.
    int32_t fd = -1;
    if (KR_VENC_GetFd(chn, &fd) != 0) return false;
    for (int tries = 0; tries < 30; ++tries) {
        // select overwrites the set with its result and on Linux also the time value with what is
        // left, so both are built anew for each try.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        struct timeval tv = {0, 100000};
        if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
        kr_venc_stream_t s{};
        // The zero timeout proves that the descriptor told the truth: a packet must be there
        // already. If not, the loop goes back to waiting instead of failing.
        if (KR_VENC_GetStream(chn, &s, 0) != 0) continue;
        // The bytes belong to the encoder channel until ReleaseStream, so they are copied first.
        // Without the release the channel would run out of stream buffers after a few packets.
        out->data.assign(s.data, s.data + s.size);
        out->pts = s.pts;
        out->index = s.index;
        out->frame_type = s.frame_type;
        EXPECT_EQ(KR_VENC_ReleaseStream(chn, &s), 0);
        return true;
    }
    return false;
}

// The sensor bring-up of the sensor-input wrapper, for a preset's tables.
struct SensorTables {
    const char *name;
    const kr_sensor_info_t *sensor;
    const kr_mipi_attr_t *mipi;
    const kr_vin_dev_attr_t *dev;
    const kr_vin_pipe_attr_t *pipe;
    // What the preset is expected to deliver, written out by hand so that the first sensor test
    // can hold the SDK tables against it. The vcs value is the number of virtual channels, 2 for
    // the dol2 modes and 1 for the others.
    uint32_t width, height, fps, vcs;
};

// Tests pick entries by position: kSensors[6] is the 1920 x 1080 linear F37 used by most pipelines
// below, whose sizes and rates assume it. New presets belong at the end, or those indexes must
// move too.
const SensorTables kSensors[] = {
    {"imx415", &SENSOR_4LANE_IMX415_30FPS_10BIT_LINEAR_INFO, &MIPI_4LANE_SENSOR_IMX415_30FPS_10BIT_LINEAR_ATTR,
     &DEV_ATTR_IMX415_LINEAR_BASE, &PIPE_ATTR_IMX415_LINEAR_BASE, 3840, 2160, 30, 1},
    {"imx415_bv", &SENSOR_4LANE_IMX415_30FPS_10BIT_BV_INFO, &MIPI_4LANE_SENSOR_IMX415_30FPS_10BIT_BV_ATTR,
     &DEV_ATTR_IMX415_BV_BASE, &PIPE_ATTR_IMX415_BV_BASE, 3840, 2160, 30, 1},
    {"os8a10", &SENSOR_OS8A10_30FPS_10BIT_LINEAR_INFO, &MIPI_SENSOR_OS8A10_30FPS_10BIT_LINEAR_ATTR,
     &DEV_ATTR_OS8A10_LINEAR_BASE, &PIPE_ATTR_OS8A10_LINEAR_BASE, 3840, 2160, 30, 1},
    {"os8a10_2k", &SENSOR_OS8A10_2K_25FPS_10BIT_LINEAR_INFO, &MIPI_SENSOR_OS8A10_2K_25FPS_10BIT_LINEAR_ATTR,
     &DEV_ATTR_OS8A10_2K_LINEAR_BASE, &PIPE_ATTR_OS8A10_2K_LINEAR_BASE, 2560, 1440, 25, 1},
    {"os8a10_dol2", &SENSOR_OS8A10_30FPS_10BIT_DOL2_INFO, &MIPI_SENSOR_OS8A10_30FPS_10BIT_DOL2_ATTR,
     &DEV_ATTR_OS8A10_DOL2_BASE, &PIPE_ATTR_OS8A10_DOL2_BASE, 3840, 2160, 30, 2},
    {"gc4663", &SENSOR_2LANE_GC4663_30FPS_10BIT_LINEAR_INFO, &MIPI_2LANE_SENSOR_GC4663_30FPS_10BIT_LINEAR_ATTR,
     &DEV_ATTR_GC4663_LINEAR_BASE, &PIPE_ATTR_GC4663_LINEAR_BASE, 2560, 1440, 30, 1},
    {"f37", &SENSOR_1LANE_F37_30FPS_10BIT_LINEAR_INFO, &MIPI_1LANE_SENSOR_F37_30FPS_10BIT_LINEAR_ATTR,
     &DEV_ATTR_F37_LINEAR_BASE, &PIPE_ATTR_F37_LINEAR_BASE, 1920, 1080, 30, 1},
    {"f37_dol2", &SENSOR_1LANE_F37_30FPS_10BIT_DOL2_INFO, &MIPI_1LANE_SENSOR_F37_30FPS_10BIT_DOL2_ATTR,
     &DEV_ATTR_F37_DOL2_BASE, &PIPE_ATTR_F37_DOL2_BASE, 1920, 1080, 30, 2},
    {"ov8856", &SENSOR_2LANE_OV8856_10BIT_LINEAR_INFO, &MIPI_2LANE_OV8856_10BIT_LINEAR_ATTR,
     &DEV_ATTR_2LANE_OV8856_10BIT_LINEAR_BASE, &PIPE_ATTR_2LANE_OV8856_10BIT_LINEAR_BASE, 3264, 2448, 30, 1},
    {"sc031gs", &SENSOR_2LANE_SC031GS_10BIT_LINEAR_INFO, &MIPI_2LANE_SC031GS_10BIT_LINEAR_ATTR,
     &DEV_ATTR_2LANE_SC031GS_10BIT_LINEAR_BASE, &PIPE_ATTR_2LANE_SC031GS_10BIT_LINEAR_BASE, 640, 480, 30, 1},
};

// Brings up device 0, pipe 0 and the preset's MIPI host. The order carries dependencies that the
// misuse test pins down: a pipe must exist before it is started or bound to the device, and a
// sensor must be initialised before it is reset. The asserts leave only this helper, so the caller
// goes on and meets the failure at its next call.
void bring_up_sensor(const SensorTables &t, uint32_t mode) {
    // The SDK gets a writable copy, so the shared preset table stays as it is for later tests.
    kr_sensor_info_t info = *t.sensor;
    uint32_t host = info.mipi_host_index;
    ASSERT_EQ(KR_MIPI_InitSensor(0, &info), 0);
    ASSERT_EQ(KR_MIPI_SetMipiAttr(host, t.mipi), 0);
    ASSERT_EQ(KR_SYS_SetVINVPSMode(0, mode), 0);
    ASSERT_EQ(KR_VIN_CreatePipe(0, t.pipe), 0);
    ASSERT_EQ(KR_VIN_SetMipiBindDev(0, host), 0);
    ASSERT_EQ(KR_VIN_SetDevVCNumber(0, t.mipi->mipi_host_cfg.channel_sel[0]), 0);
    // Two-exposure modes send their second exposure on a virtual channel of its own. The device
    // has to be told of it, or the raw frames would lack their second plane.
    if (t.mipi->mipi_host_cfg.channel_num > 1) {
        ASSERT_EQ(KR_VIN_AddDevVCNumber(0, t.mipi->mipi_host_cfg.channel_sel[1]), 0);
    }
    ASSERT_EQ(KR_VIN_SetDevAttr(0, t.dev), 0);
    ASSERT_EQ(KR_VIN_SetPipeAttr(0, t.pipe), 0);
    ASSERT_EQ(KR_VIN_SetChnAttr(0, 1), 0);
    ASSERT_EQ(KR_VIN_SetDevBindPipe(0, 0), 0);
    ASSERT_EQ(KR_VIN_EnableChn(0, 1), 0);
    ASSERT_EQ(KR_VIN_StartPipe(0), 0);
    ASSERT_EQ(KR_VIN_EnableDev(0), 0);
    // The resets come last, when the pipe is started and the device enabled, so that the receiving
    // side is ready.
    ASSERT_EQ(KR_MIPI_ResetSensor(0), 0);
    ASSERT_EQ(KR_MIPI_ResetMipi(host), 0);
}

// Describes a scaled output with a depth of one picture. The two rates set the dropping: 30 to 10
// keeps one picture in three, 30 to 30 keeps them all. Mirror and flip stay zero, and a test that
// wants them sets them afterwards.
kr_vps_chn_attr_t vps_chn(uint32_t w, uint32_t h, uint32_t src_fps, uint32_t dst_fps) {
    kr_vps_chn_attr_t a{};
    a.width = w;
    a.height = h;
    a.enScale = 1;
    a.frameDepth = 1;
    a.srcFrameRate = src_fps;
    a.dstFrameRate = dst_fps;
    return a;
}

// Creates a group without starting it. The maximum size matters beyond being a limit: a taller
// decoder picture sent to a group of the display size loses its surplus rows, as a later test
// shows.
void make_group(uint32_t grp, uint32_t max_w, uint32_t max_h) {
    kr_vps_grp_attr_t g{};
    g.maxW = max_w;
    g.maxH = max_h;
    g.frameDepth = 1;
    ASSERT_EQ(KR_VPS_CreateGrp(grp, &g), 0);
}

// The attributes must come first, since enabling a channel that has none returns KR_ERR_UNEXIST.
void add_channel(uint32_t grp, uint32_t chn, const kr_vps_chn_attr_t &a) {
    ASSERT_EQ(KR_VPS_SetChnAttr(grp, chn, &a), 0);
    ASSERT_EQ(KR_VPS_EnableChn(grp, chn), 0);
}

// The default H.264 channel of the encoder wrapper.
kr_venc_chn_attr_t h264_attr(uint32_t w, uint32_t h, uint32_t fps, uint32_t kbps, uint32_t gop) {
    kr_venc_chn_attr_t a{};
    a.enType = KR_PT_H264;
    a.u32PicWidth = w;
    a.u32PicHeight = h;
    a.enPixelFormat = KR_PIXEL_FORMAT_NV12;
    a.u32FrameBufferCount = 3;
    a.u32BitStreamBufferCount = 3;
    a.bExternalFreamBuffer = 1;
    // Rounds the pixel count down to a multiple of 4096: 1920 x 1080 is 2073600, which becomes
    // 2072576, and 640 x 360 is 230400, which becomes 229376.
    a.u32BitStreamBufSize = (w * h) & ~4095u;
    a.bEnableUserPts = 1;
    a.s32BufJointSize = 8000000;
    a.stRcAttr.enRcMode = KR_VENC_RC_MODE_H264CBR;
    // A reference into the attribute record, so the lines below write the rate control in place.
    // The H.265 test reuses these same numbers and changes only the payload type and the mode.
    kr_venc_cbr_t &c = a.stRcAttr.stH264Cbr;
    // The distance between key frames in pictures. A value of 15 makes packets 0, 15, 30 and 45
    // key frames, which the pipeline test counts on.
    c.u32IntraPeriod = gop;
    c.u32IntraQp = 30;
    c.u32BitRate = kbps;
    c.u32FrameRate = fps;
    c.u32InitialRcQp = 30;
    c.u32VbvBufferSize = 3000;
    c.u32MinIQp = c.u32MinPQp = c.u32MinBQp = 10;
    // 51 is the coarsest quantiser H.264 allows, so the encoder has the full room upwards to reach
    // a low bit rate.
    c.u32MaxIQp = c.u32MaxPQp = c.u32MaxBQp = 51;
    c.s32HvsQpScale = 2;
    c.u32MaxDeltaQp = 3;
    a.stGopAttr.s32DecodingRefreshType = 2;
    a.stGopAttr.u32GopPresetIdx = 6;
    return a;
}

// Serves single JPEG and MJPEG channels alike. No rate-control mode is set here: the MJPEG test
// creates its channel first, reads back the mode the channel chose and fills in the rest.
kr_venc_chn_attr_t jpeg_attr(int32_t type, uint32_t w, uint32_t h) {
    kr_venc_chn_attr_t a{};
    a.enType = type;
    a.u32PicWidth = w;
    a.u32PicHeight = h;
    a.enPixelFormat = KR_PIXEL_FORMAT_NV12;
    a.u32FrameBufferCount = 2;
    // With one stream buffer a packet has to be released before the next one can be stored. The
    // descriptor test raises this to 3 because it holds two packets while a third is encoded.
    a.u32BitStreamBufferCount = 1;
    a.u32BitStreamBufSize = 4194304;
    a.jpeg_quality = 100;
    return a;
}

// Create, set attributes, then start: starting a channel that was not created returns
// KR_ERR_UNEXIST. The zeroed receive record sets no values of its own.
void start_encoder(uint32_t chn, const kr_venc_chn_attr_t &a) {
    ASSERT_EQ(KR_VENC_CreateChn(chn, &a), 0);
    ASSERT_EQ(KR_VENC_SetChnAttr(chn, &a), 0);
    kr_venc_recv_param_t recv{};
    ASSERT_EQ(KR_VENC_StartRecvFrame(chn, &recv), 0);
}

kr_sys_bind_t ep(int32_t mod, uint8_t dev, uint8_t chn) { return kr_sys_bind_t{mod, dev, chn}; }

// A flat NV12 picture in simulated physical memory.
struct TestPicture {
    uint64_t phy = 0;
    void *vir = nullptr;
    uint32_t w, h;
    // NV12 takes one and a half bytes per pixel: w x h of luma, then half as much interleaved
    // chroma. The chroma is 128, which is neutral, so the picture is a flat grey and scaling can't
    // change its values.
    TestPicture(uint32_t width, uint32_t height, uint8_t luma) : w(width), h(height) {
        EXPECT_EQ(KR_SYS_Alloc(&phy, &vir, w * h * 3 / 2), 0);
        memset(vir, luma, size_t(w) * h);
        memset(static_cast<uint8_t *>(vir) + size_t(w) * h, 128, size_t(w) * h / 2);
    }
    ~TestPicture() { KR_SYS_Free(phy, vir); }
    uint8_t *y() { return static_cast<uint8_t *>(vir); }
    uint8_t *uv() { return y() + size_t(w) * h; }
    // Describes the picture without handing over its memory, so the TestPicture must outlive the
    // use of the result. The stride equals the width, and the chroma plane follows the luma at phy
    // + w x h, matching the virtual addresses. Each call gives a new record, so a test may change
    // one, for example clear its virtual addresses.
    kr_image_buf_t image() {
        kr_image_buf_t b{};
        b.img_format = KR_IMG_FORMAT_YUV;
        b.plane_count = 2;
        b.addr.width = uint16_t(w);
        b.addr.height = uint16_t(h);
        b.addr.stride = uint16_t(w);
        b.addr.vir_addr[0] = y();
        b.addr.vir_addr[1] = uv();
        b.addr.phy_addr[0] = phy;
        b.addr.phy_addr[1] = phy + uint64_t(w) * h;
        return b;
    }
};

class Sim : public ::testing::Test {
  protected:
    void SetUp() override {
        // The simulator's state is global to the process, so each test starts from an empty board.
        // The modules are initialised after the reset, not before, because the reset would undo
        // it.
        zq_sim_reset();
        ASSERT_EQ(KR_VENC_Module_Init(), 0);
        ASSERT_EQ(KR_VDEC_Module_Init(), 0);
        // The process id keeps test processes that run side by side, as under ctest -j, out of
        // each other's directories.
        tmp_ = fs::temp_directory_path() / ("zq_sim_test_" + std::to_string(getpid()));
        fs::create_directories(tmp_);
    }
    void TearDown() override {
        zq_sim_reset();
        // Removal reports through ec and does not throw, so a leftover file can't turn a passed
        // test into an error.
        std::error_code ec;
        fs::remove_all(tmp_, ec);
        // The board description is looked up through these variables, so leaving them set would
        // let one test's board leak into the next test of the same process.
        unsetenv("ZQ_SIM_SYSROOT");
        unsetenv("ZQ_SIM_BOARD");
    }
    fs::path tmp_;
};

// ---- sensors ---------------------------------------------------------------------------

// Every preset's tables describe its mode, and a started pipe gives pictures
// of that size with the marker objects, and raw frames with a plane per
// virtual channel.
TEST_F(Sim, EverySensorPresetProducesItsPictures) {
    for (const SensorTables &t : kSensors) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(t.mipi->mipi_host_cfg.width, t.width);
        EXPECT_EQ(t.mipi->mipi_host_cfg.height, t.height);
        EXPECT_EQ(t.mipi->mipi_host_cfg.fps, t.fps);
        EXPECT_EQ(t.mipi->mipi_host_cfg.channel_num, t.vcs);
        // Mode 3 is the VIN/VPS mode that these tests use throughout.
        bring_up_sensor(t, 3);
        kr_image_buf_t b{};
        ASSERT_EQ(KR_VIN_GetChnFrame(0, 0, &b, kFrameWaitMs), 0);
        EXPECT_EQ(b.addr.width, t.width);
        EXPECT_EQ(b.addr.height, t.height);
        EXPECT_EQ(b.img_format, KR_IMG_FORMAT_YUV);
        EXPECT_EQ(b.plane_count, 2);
        // The marker contract: chroma U=16, V=240 only on markers, their luma
        // 40 + 2 x class.
        zq_sim_marker_t m[2];
        // The marker positions follow from the frame number, so they are computed for the very
        // picture just taken and not for whatever the sensor shows by now.
        ASSERT_EQ(zq_sim_scene_markers(b.frame_id, t.width, t.height, m, 2), 2);
        EXPECT_EQ(m[0].class_id, 0);
        EXPECT_GT(m[0].height, m[0].width);
        const uint8_t *uv = b.addr.vir_addr[1];
        // The centre of the first marker. Chroma is interleaved U, V, so clearing the lowest bit
        // of the column lands on a U byte: a centre at 101 becomes 100, with U at 100 and V at
        // 101. The chroma row is half the luma row.
        uint32_t cx = uint32_t(m[0].x + m[0].width / 2) & ~1u, cy = uint32_t(m[0].y + m[0].height / 2);
        EXPECT_EQ(uv[size_t(cy / 2) * b.addr.stride + cx], 16);
        EXPECT_EQ(uv[size_t(cy / 2) * b.addr.stride + cx + 1], 240);
        // Class 0 gives a luma of 40 + 2 x 0 = 40.
        EXPECT_EQ(b.addr.vir_addr[0][size_t(cy) * b.addr.stride + cx], 40);
        // Samples every seventh chroma row and every seventh U, V pair. The column step of 14 is
        // even, so it always meets U bytes, and values below 48 mark marker pixels without the
        // cost of scanning a whole 4K picture.
        size_t low_u = 0;
        for (uint32_t r = 0; r < t.height / 2; r += 7)
            for (uint32_t c = 0; c < t.width; c += 2 * 7) low_u += uv[size_t(r) * b.addr.stride + c] < 48;
        EXPECT_GT(low_u, 0u);
        EXPECT_EQ(KR_VIN_ReleaseChnFrame(0, 0, &b), 0);
        // A second release must be refused, as the hold is already gone. Accepting it could give
        // away a buffer someone else has taken meanwhile.
        EXPECT_NE(KR_VIN_ReleaseChnFrame(0, 0, &b), 0);  // twice

        kr_image_buf_t raw{};
        ASSERT_EQ(KR_VIN_GetDevFrame(0, 0, &raw, kFrameWaitMs), 0);
        EXPECT_EQ(raw.img_format, KR_IMG_FORMAT_RAW);
        EXPECT_EQ(uint32_t(raw.plane_count), t.vcs);
        // Raw samples take two bytes each, so a 3840 wide picture has a stride of 7680 and a plane
        // of 7680 x 2160 = 16588800 bytes.
        EXPECT_EQ(raw.addr.stride, t.width * 2);
        EXPECT_EQ(raw.size[0], t.width * 2 * t.height);
        EXPECT_EQ(KR_VIN_ReleaseDevFrame(0, 0, &raw), 0);
        // All presets use sensor, pipe and device 0, so the board is cleared before the next one
        // is brought up.
        zq_sim_reset();
    }
}

TEST_F(Sim, SensorPicturesMoveAndCountFrames) {
    bring_up_sensor(kSensors[6], 3);
    // Both pictures are held at the same time, so they can't share a buffer and the comparison
    // below really is between two moments of the scene.
    kr_image_buf_t a{}, b{};
    ASSERT_EQ(KR_VIN_GetChnFrame(0, 0, &a, kFrameWaitMs), 0);
    ASSERT_EQ(KR_VIN_GetChnFrame(0, 0, &b, kFrameWaitMs), 0);
    EXPECT_GT(b.frame_id, a.frame_id);
    EXPECT_GT(b.pts, a.pts);
    EXPECT_NE(memcmp(a.addr.vir_addr[0], b.addr.vir_addr[0], size_t(a.addr.stride) * a.addr.height), 0);
    EXPECT_EQ(KR_VIN_ReleaseChnFrame(0, 0, &a), 0);
    EXPECT_EQ(KR_VIN_ReleaseChnFrame(0, 0, &b), 0);
}

// ---- VPS -------------------------------------------------------------------------------

// Channels of a group bound to the sensor: their sizes, rates, rotation and
// the by-reference hand-over of a picture that needs no scaling.
TEST_F(Sim, GroupChannelsScaleDropAndRotate) {
    bring_up_sensor(kSensors[6], 3);
    make_group(0, 1920, 1080);
    add_channel(0, 2, vps_chn(1920, 1080, 30, 30));
    add_channel(0, 1, vps_chn(640, 360, 30, 10));
    add_channel(0, 3, vps_chn(1280, 736, 30, 30));
    // The channel is set up as 1280 x 736, and the quarter turn swaps the sides: takers get 736 x
    // 1280, as the case table expects.
    ASSERT_EQ(KR_VPS_SetChnRotate(0, 3, KR_VPS_ROTATION_90), 0);
    kr_sys_bind_t src = ep(KR_ID_VIN, 0, 0), dst = ep(KR_ID_VPS, 0, 0);
    // The group is bound to the sensor before it starts, so from then on it is fed without any
    // SendFrame.
    ASSERT_EQ(KR_SYS_Bind(&src, &dst), 0);
    ASSERT_EQ(KR_VPS_StartGrp(0), 0);

    struct Case {
        uint32_t chn, w, h;
    } cases[] = {{2, 1920, 1080}, {1, 640, 360}, {3, 736, 1280}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chn);
        kr_image_buf_t b{};
        ASSERT_EQ(KR_VPS_GetChnFrame(0, c.chn, &b, kFrameWaitMs), 0);
        EXPECT_EQ(b.addr.width, c.w);
        EXPECT_EQ(b.addr.height, c.h);
        EXPECT_NE(b.addr.phy_addr[0], 0u);
        // The physical and the virtual address must name the same byte, since other modules may be
        // given the physical one alone.
        EXPECT_EQ(zq_sim_phys_to_virt(b.addr.phy_addr[0], 16), b.addr.vir_addr[0]);
        EXPECT_EQ(KR_VIN_ReleaseChnFrame(0, 0, &b), KR_ERR_ILLEGAL_PARAM);  // not the sensor's to take back
        // A picture goes back to the channel it came from. The two wrong releases must fail
        // without dropping the hold, otherwise the correct release on the next line would fail.
        EXPECT_EQ(KR_VPS_ReleaseChnFrame(0, c.chn == 2 ? 1 : 2, &b), KR_ERR_ILLEGAL_PARAM);
        EXPECT_EQ(KR_VPS_ReleaseChnFrame(0, c.chn, &b), 0);
    }
    // Channel 2 at the sensor size gets the sensor's own picture.
    kr_image_buf_t s{}, v{};
    // The two takes may land on different sensor pictures, so the addresses can be compared only
    // once the frame numbers agree.
    ASSERT_EQ(KR_VPS_GetChnFrame(0, 2, &v, kFrameWaitMs), 0);
    ASSERT_EQ(KR_VIN_GetChnFrame(0, 0, &s, kFrameWaitMs), 0);
    bool shared = false;
    // Whichever side is older is released and taken again, for at most four rounds. With the
    // sensor at frame 7 and the channel at frame 9, only the sensor side moves on. Equal numbers
    // with different addresses would mean a copy, and the loop then ends with shared still false.
    for (int i = 0; i < 4 && !shared; ++i) {
        shared = s.frame_id == v.frame_id && s.addr.vir_addr[0] == v.addr.vir_addr[0];
        if (s.frame_id < v.frame_id) {
            ASSERT_EQ(KR_VIN_ReleaseChnFrame(0, 0, &s), 0);
            ASSERT_EQ(KR_VIN_GetChnFrame(0, 0, &s, kFrameWaitMs), 0);
        } else if (s.frame_id > v.frame_id) {
            ASSERT_EQ(KR_VPS_ReleaseChnFrame(0, 2, &v), 0);
            ASSERT_EQ(KR_VPS_GetChnFrame(0, 2, &v, kFrameWaitMs), 0);
        }
    }
    EXPECT_TRUE(shared) << "the same picture should be passed on, not copied";
    EXPECT_EQ(KR_VIN_ReleaseChnFrame(0, 0, &s), 0);
    EXPECT_EQ(KR_VPS_ReleaseChnFrame(0, 2, &v), 0);

    // The USB camera resizes a running channel.
    kr_vps_chn_attr_t a{};
    ASSERT_EQ(KR_VPS_GetChnAttr(0, 2, &a), 0);
    a.width = 1280;
    a.height = 720;
    ASSERT_EQ(KR_VPS_SetChnAttr(0, 2, &a), 0);
    kr_image_buf_t r{};
    // A picture of the old size may already be waiting when the channel changes, so up to five are
    // looked at. Each one is released before the decision, so that no path leaves a picture held.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(KR_VPS_GetChnFrame(0, 2, &r, kFrameWaitMs), 0);
        bool resized = r.addr.width == 1280;
        ASSERT_EQ(KR_VPS_ReleaseChnFrame(0, 2, &r), 0);
        if (resized) break;
        ASSERT_LT(i, 4) << "the new size never arrived";
    }
    // The order matters: a group that is still bound refuses to be destroyed, so the binding goes
    // first.
    ASSERT_EQ(KR_VPS_StopGrp(0), 0);
    ASSERT_EQ(KR_SYS_UnBind(&src, &dst), 0);
    ASSERT_EQ(KR_VPS_DestroyGrp(0), 0);
}

TEST_F(Sim, SendFrameIsProcessedBeforeItReturns) {
    // This group is not bound to anything, so pictures enter it through SendFrame alone and the
    // test controls exactly how many there are.
    make_group(1, 3840, 2160);
    add_channel(1, 2, vps_chn(960, 540, 30, 30));
    add_channel(1, 1, vps_chn(640, 360, 30, 10));
    ASSERT_EQ(KR_VPS_StartGrp(1), 0);
    TestPicture pic(1920, 1080, 77);
    kr_image_buf_t in = pic.image();
    // Clearing the virtual addresses forces the group to find the pixels through the physical
    // ones.
    in.addr.vir_addr[0] = in.addr.vir_addr[1] = nullptr;  // physical addresses alone will do
    ASSERT_EQ(KR_VPS_SendFrame(1, &in, 1000), 0);
    memset(pic.y(), 200, size_t(pic.w) * pic.h);  // the caller reuses its memory at once
    kr_image_buf_t out{};
    // The zero timeout is the point: the result must be there when SendFrame returns. The value 77
    // below shows that the scaling was done before the caller's overwrite with 200.
    ASSERT_EQ(KR_VPS_GetChnFrame(1, 2, &out, 0), 0);
    EXPECT_EQ(out.addr.width, 960);
    EXPECT_EQ(out.addr.vir_addr[0][out.addr.stride * 100 + 100], 77);
    EXPECT_EQ(KR_VPS_ReleaseChnFrame(1, 2, &out), 0);
    // One picture in gives one picture out, so the channel is empty again.
    EXPECT_EQ(KR_VPS_GetChnFrame(1, 2, &out, 0), KR_ERR_TIMEOUT);
    // Channel 1 keeps one picture in three (30 -> 10 a second).
    int kept = 0;
    // Nine pictures at 30 to 10 give three. A dropped picture shows as a failed take, which is why
    // a failure on channel 1 is not an error here. Channel 2 is emptied in each round and must
    // have something in each round.
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(KR_VPS_SendFrame(1, &in, 1000), 0);
        if (KR_VPS_GetChnFrame(1, 1, &out, 0) == 0) {
            ++kept;
            EXPECT_EQ(out.addr.width, 640);
            EXPECT_EQ(KR_VPS_ReleaseChnFrame(1, 1, &out), 0);
        }
        ASSERT_EQ(KR_VPS_GetChnFrame(1, 2, &out, 0), 0);  // channel 2 keeps all
        EXPECT_EQ(KR_VPS_ReleaseChnFrame(1, 2, &out), 0);
    }
    EXPECT_EQ(kept, 3);

    // A decoder's 16-aligned picture in a group of the display size: the
    // alignment rows are cut off.
    make_group(2, 1920, 1080);
    // The channel has the group's full size, so the 1088 rows lose their last 8 rather than being
    // squeezed into 1080.
    add_channel(2, 2, vps_chn(1920, 1080, 30, 30));
    ASSERT_EQ(KR_VPS_StartGrp(2), 0);
    TestPicture tall(1920, 1088, 50);
    kr_image_buf_t tall_in = tall.image();
    ASSERT_EQ(KR_VPS_SendFrame(2, &tall_in, 1000), 0);
    ASSERT_EQ(KR_VPS_GetChnFrame(2, 2, &out, 0), 0);
    EXPECT_EQ(out.addr.height, 1080);
    // Row 1079 is the last one, so the output is filled to its end.
    EXPECT_EQ(out.addr.vir_addr[0][size_t(out.addr.stride) * 1079], 50);
    // Width and height fit without scaling, as in the sensor case, yet here the picture must be
    // copied, because the sender may reuse its memory as soon as the call returns.
    EXPECT_NE(out.addr.vir_addr[0], tall.y());  // a copy: the caller's memory is not held
    EXPECT_EQ(KR_VPS_ReleaseChnFrame(2, 2, &out), 0);
}

// ---- VENC -------------------------------------------------------------------------------

// The IPC camera's path: F37 -> VPS channel 2 -> H.264 channel 0, packets
// taken after select as the encoder stream thread does.
TEST_F(Sim, H264PipelinePacketsDecodeWithKeyFramesEveryIntraPeriod) {
    bring_up_sensor(kSensors[6], 3);
    make_group(0, 1920, 1080);
    add_channel(0, 2, vps_chn(1920, 1080, 30, 30));
    // An intra period of 15 over 46 packets places key frames at 0, 15, 30 and 45, four in all.
    start_encoder(0, h264_attr(1920, 1080, 30, 4000, 15));
    kr_sys_bind_t vin = ep(KR_ID_VIN, 0, 0), vps_in = ep(KR_ID_VPS, 0, 0);
    kr_sys_bind_t vps_out = ep(KR_ID_VPS, 0, 2), venc = ep(KR_ID_VENC, 0, 0);
    // The encoder already receives and both bindings are in place before the group starts, so the
    // first picture through the group can become packet 0.
    ASSERT_EQ(KR_SYS_Bind(&vin, &vps_in), 0);
    ASSERT_EQ(KR_SYS_Bind(&vps_out, &venc), 0);
    ASSERT_EQ(KR_VPS_StartGrp(0), 0);

    Decoder dec(AV_CODEC_ID_H264);
    ASSERT_NE(dec.ctx, nullptr);
    std::vector<uint64_t> pts;
    int key_frames = 0, decoded = 0;
    for (int n = 0; n < 46; ++n) {
        PacketCopy p;
        ASSERT_TRUE(next_packet(0, &p)) << "packet " << n;
        // The index runs without a gap from 0, so no packet was lost between the encoder and this
        // reader.
        EXPECT_EQ(p.index, uint32_t(n));
        std::vector<Nal> nals = split_annexb(p.data.data(), p.data.size());
        ASSERT_FALSE(nals.empty());
        // The packet starts directly with a start code, with no stray bytes in front.
        EXPECT_EQ(nals[0].offset, 0u);
        std::vector<int> types;
        for (const Nal &nal : nals) {
            EXPECT_TRUE(nal.four_byte) << "packet " << n;
            types.push_back(nal.type);
        }
        bool key = n % 15 == 0;
        EXPECT_EQ(p.frame_type, key ? uint32_t(KR_VENC_FRAME_KEY) : uint32_t(KR_VENC_FRAME_NON_KEY)) << "packet " << n;
        if (key) {
            // Sequence parameters (7), picture parameters (8) and an IDR slice (5), so decoding
            // can start at any key frame. The other packets carry a single ordinary slice (1).
            EXPECT_EQ(types, (std::vector<int>{7, 8, 5})) << "packet " << n;
            ++key_frames;
        } else {
            EXPECT_EQ(types, (std::vector<int>{1})) << "packet " << n;
        }
        // The same decoder sees all packets in order, since the non-key pictures build on the ones
        // before them.
        for (auto [w, h] : dec.decode(p.data.data(), p.data.size())) {
            EXPECT_EQ(w, 1920);
            EXPECT_EQ(h, 1080);
            ++decoded;
        }
        pts.push_back(p.pts);
    }
    EXPECT_EQ(key_frames, 4);
    // One picture per packet without a final drain: the stream has no reordering that would keep
    // pictures back in the decoder.
    EXPECT_EQ(decoded, 46);
    // 30 pictures a second: the packets carry the sensor's time stamps, whole
    // frame periods apart (more than one only where a slow machine dropped some).
    int single = 0;
    for (size_t i = 1; i < pts.size(); ++i) {
        uint64_t gap = pts[i] - pts[i - 1];
        // Rounds the gap to the nearest number of frame periods in microseconds. A gap of 66667
        // gives (66667 + 16666) / 33333 = 2, and 2 x 33333.3 is then within the 2 allowed. A
        // repeated time stamp gives 0 and fails the check for at least one period.
        uint64_t periods = (gap + 16666) / 33333;
        EXPECT_GE(periods, 1u) << "packet " << i;
        EXPECT_NEAR(double(gap), periods * 33333.3, 2.0) << "packet " << i;
        single += periods == 1;
    }
    // At least one pair of neighbours must be a single period apart, otherwise a stream running at
    // half the rate would pass as well.
    EXPECT_GT(single, 0);

    // A key frame on request, out of the period. Pictures queued in the
    // channel before the request (at most its input and stream buffers) are
    // already encoded; the next periodic key frame is packet 60.
    ASSERT_EQ(KR_VENC_RequestIDR(0), 0);
    bool key_seen = false;
    // Packet 60 would be a key frame anyway, so the search stops at 59: a key frame found here can
    // only come from the request.
    for (int n = 46; n < 60 && !key_seen; ++n) {
        PacketCopy p;
        ASSERT_TRUE(next_packet(0, &p));
        ASSERT_EQ(p.index, uint32_t(n));
        key_seen = p.frame_type == KR_VENC_FRAME_KEY;
    }
    EXPECT_TRUE(key_seen);

    // Stopping is not enough to destroy the channel. The binding has to go as well, and the
    // refused call in between must leave the channel intact for the real one.
    ASSERT_EQ(KR_VENC_StopRecvFrame(0), 0);
    EXPECT_EQ(KR_VENC_DestroyChn(0), KR_ERR_NOT_PERM);  // still bound
    ASSERT_EQ(KR_SYS_UnBind(&vps_out, &venc), 0);
    ASSERT_EQ(KR_VENC_DestroyChn(0), 0);
}

// Averages the non-key packets among the next count packets. Key frames are skipped because their
// size would drown the effect of the bit rate. It stops early if packets cease and returns 0 if
// nothing was counted. Callers also use it just to consume packets.
double mean_packet_size(uint32_t chn, int count) {
    double total = 0;
    int n = 0;
    for (int i = 0; i < count; ++i) {
        PacketCopy p;
        if (!next_packet(chn, &p)) break;
        if (p.frame_type == KR_VENC_FRAME_KEY) continue;
        total += double(p.data.size());
        ++n;
    }
    return n ? total / n : 0;
}

TEST_F(Sim, BitRateChangeTakesEffectWhileRunning) {
    bring_up_sensor(kSensors[6], 3);
    make_group(0, 1920, 1080);
    add_channel(0, 2, vps_chn(1920, 1080, 30, 30));
    start_encoder(0, h264_attr(1920, 1080, 30, 8000, 30));
    kr_sys_bind_t vin = ep(KR_ID_VIN, 0, 0), vps_in = ep(KR_ID_VPS, 0, 0);
    kr_sys_bind_t vps_out = ep(KR_ID_VPS, 0, 2), venc = ep(KR_ID_VENC, 0, 0);
    ASSERT_EQ(KR_SYS_Bind(&vin, &vps_in), 0);
    ASSERT_EQ(KR_SYS_Bind(&vps_out, &venc), 0);
    ASSERT_EQ(KR_VPS_StartGrp(0), 0);
    mean_packet_size(0, 10);  // settle
    double high = mean_packet_size(0, 30);
    kr_venc_rc_attr_t rc{};
    // The current record is read, changed in one field and written back, so the other rate-control
    // values keep what the channel has.
    ASSERT_EQ(KR_VENC_GetRcParam(0, &rc), 0);
    ASSERT_EQ(rc.enRcMode, KR_VENC_RC_MODE_H264CBR);
    EXPECT_EQ(rc.stH264Cbr.u32BitRate, 8000u);
    rc.stH264Cbr.u32BitRate = 500;
    ASSERT_EQ(KR_VENC_SetRcParam(0, &rc), 0);
    // Throws away packets that were encoded or queued under the old rate, and gives the rate
    // control time to come down.
    mean_packet_size(0, 20);
    double low = mean_packet_size(0, 30);
    RecordProperty("bytes_per_p_frame_high", int(high));
    RecordProperty("bytes_per_p_frame_low", int(low));
    // Guards the comparison below: without any packets the average would be 0 and prove nothing.
    EXPECT_GT(high, 0);
    // The rate falls to a sixteenth, 8000 to 500, but only half the size is demanded, since a
    // simple scene may not fill the high rate.
    EXPECT_LT(low, high * 0.5) << "high " << high << " low " << low;
    kr_venc_chn_attr_t attr{};
    // The change must also show in the channel's full attributes, not just in the rate-control
    // record.
    ASSERT_EQ(KR_VENC_GetChnAttr(0, &attr), 0);
    EXPECT_EQ(attr.stRcAttr.stH264Cbr.u32BitRate, 500u);
}

// The JPEG snapshot channel takes a sensor picture like the JPEG dump does;
// an MJPEG channel bound to a VPS channel gives a picture per frame.
TEST_F(Sim, JpegAndMjpegPacketsDecode) {
    bring_up_sensor(kSensors[6], 3);
    // The channel is made for 3840 x 2160 but is sent a 1920 x 1080 picture. The decoded size
    // below shows that the JPEG takes the picture's size and not the channel's.
    start_encoder(32, jpeg_attr(KR_PT_JPEG, 3840, 2160));
    kr_image_buf_t frame{};
    ASSERT_EQ(KR_VIN_GetChnFrame(0, 0, &frame, kFrameWaitMs), 0);
    ASSERT_EQ(KR_VENC_SendFrame(32, &frame, 1000), 0);
    // The sensor picture goes back before the packet is fetched, so the encoder must not depend on
    // the caller's hold.
    ASSERT_EQ(KR_VIN_ReleaseChnFrame(0, 0, &frame), 0);
    kr_venc_stream_t s{};
    ASSERT_EQ(KR_VENC_GetStream(32, &s, kFrameWaitMs), 0);
    ASSERT_GT(s.size, 2u);
    // FF D8 opens every JPEG file.
    EXPECT_EQ(s.data[0], 0xff);
    EXPECT_EQ(s.data[1], 0xd8);
    {
        Decoder dec(AV_CODEC_ID_MJPEG);
        auto sizes = dec.decode(s.data, s.size);
        ASSERT_EQ(sizes.size(), 1u);
        EXPECT_EQ(sizes[0], (std::pair<int, int>{1920, 1080}));
    }
    // The packet's bytes were read straight from the channel's buffer, so the release comes after
    // the decoding.
    ASSERT_EQ(KR_VENC_ReleaseStream(32, &s), 0);

    make_group(0, 1920, 1080);
    add_channel(0, 2, vps_chn(1280, 720, 30, 30));
    kr_venc_chn_attr_t mj = jpeg_attr(KR_PT_MJPEG, 1280, 720);
    ASSERT_EQ(KR_VENC_CreateChn(0, &mj), 0);
    kr_venc_rc_attr_t rc{};
    // The channel is created with the mode left at zero and reports the fixed-quantiser mode for
    // MJPEG. That record is the base for the frame rate and quality set below.
    ASSERT_EQ(KR_VENC_GetRcParam(0, &rc), 0);
    EXPECT_EQ(rc.enRcMode, KR_VENC_RC_MODE_MJPEGFIXQP);
    mj.stRcAttr = rc;
    mj.stRcAttr.stMjpegFixQp.u32FrameRate = 30;
    mj.stRcAttr.stMjpegFixQp.u32QualityFactor = 70;
    ASSERT_EQ(KR_VENC_SetChnAttr(0, &mj), 0);
    kr_venc_recv_param_t recv{};
    ASSERT_EQ(KR_VENC_StartRecvFrame(0, &recv), 0);
    kr_sys_bind_t vin = ep(KR_ID_VIN, 0, 0), vps_in = ep(KR_ID_VPS, 0, 0);
    kr_sys_bind_t vps_out = ep(KR_ID_VPS, 0, 2), venc = ep(KR_ID_VENC, 0, 0);
    ASSERT_EQ(KR_SYS_Bind(&vin, &vps_in), 0);
    ASSERT_EQ(KR_SYS_Bind(&vps_out, &venc), 0);
    ASSERT_EQ(KR_VPS_StartGrp(0), 0);
    Decoder dec(AV_CODEC_ID_MJPEG);
    for (int i = 0; i < 3; ++i) {
        PacketCopy p;
        ASSERT_TRUE(next_packet(0, &p));
        // Each MJPEG picture stands alone, so each packet counts as a key frame.
        EXPECT_EQ(p.frame_type, uint32_t(KR_VENC_FRAME_KEY));
        auto sizes = dec.decode(p.data.data(), p.data.size());
        ASSERT_EQ(sizes.size(), 1u);
        EXPECT_EQ(sizes[0], (std::pair<int, int>{1280, 720}));
    }
}

// An H.265 channel fed by KR_VENC_SendFrame: the same access-unit shape,
// with the video parameter set in front.
TEST_F(Sim, H265PacketsDecode) {
    kr_venc_chn_attr_t a = h264_attr(640, 360, 30, 1000, 4);
    // Only the type and the mode differ from the H.264 channel. The intra period of 4, written
    // through the H.264 record, must still hold, as the key-frame check at i = 0 and 4 shows.
    a.enType = KR_PT_H265;
    a.stRcAttr.enRcMode = KR_VENC_RC_MODE_H265CBR;
    start_encoder(1, a);
    TestPicture pic(640, 360, 60);
    Decoder dec(AV_CODEC_ID_HEVC);
    ASSERT_NE(dec.ctx, nullptr);
    int decoded = 0;
    for (int i = 0; i < 5; ++i) {
        // Turns another band of 40 rows bright in each round, rows 0 to 39 first and 160 to 199
        // last, so the pictures in between key frames have something to encode.
        memset(pic.y() + i * 640 * 40, 200, 640 * 40);  // something changes
        kr_image_buf_t in = pic.image();
        ASSERT_EQ(KR_VENC_SendFrame(1, &in, 1000), 0);
        kr_venc_stream_t s{};
        ASSERT_EQ(KR_VENC_GetStream(1, &s, 5000), 0) << i;
        // Four bytes of start code and the two-byte H.265 unit header, the least that the checks
        // below read.
        ASSERT_GE(s.size, 6u);
        EXPECT_EQ(memcmp(s.data, "\0\0\0\1", 4), 0);
        // H.265 keeps the unit type in bits 1 to 6 of the first header byte: 0x40 gives 32, the
        // video parameter set, and 0x02 gives 1.
        int first_type = (s.data[4] >> 1) & 0x3f;
        EXPECT_EQ(s.frame_type == KR_VENC_FRAME_KEY, i % 4 == 0) << i;
        EXPECT_EQ(first_type, s.frame_type == KR_VENC_FRAME_KEY ? 32 : 1) << i;  // VPS first / a trailing slice
        decoded += int(dec.decode(s.data, s.size).size());
        ASSERT_EQ(KR_VENC_ReleaseStream(1, &s), 0);
    }
    EXPECT_GE(decoded, 4);  // the last one may still sit in the decoder
}

// Polls with a zero timeout and never waits, so it tells the descriptor's state at this very
// moment.
bool readable_now(int fd) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval tv = {0, 0};
    return select(fd + 1, &set, nullptr, nullptr, &tv) == 1;
}

// The stream thread sleeps in select on the descriptor: it must turn readable
// while a packet waits and quiet again once every packet is taken (else the
// thread would spin), also with packets still held.
TEST_F(Sim, EncoderDescriptorIsReadableExactlyWhileAPacketWaits) {
    kr_venc_chn_attr_t a = jpeg_attr(KR_PT_JPEG, 320, 240);
    // Two packets stay held while a third is encoded, so three buffers are needed.
    a.u32BitStreamBufferCount = 3;
    start_encoder(5, a);
    int32_t fd = -1;
    ASSERT_EQ(KR_VENC_GetFd(5, &fd), 0);
    EXPECT_FALSE(readable_now(fd));
    TestPicture pic(320, 240, 90);
    kr_image_buf_t image = pic.image();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(KR_VENC_SendFrame(5, &image, 1000), 0);
    kr_venc_stream_t first{}, second{};
    ASSERT_EQ(KR_VENC_GetStream(5, &first, kFrameWaitMs), 0);
    ASSERT_EQ(KR_VENC_GetStream(5, &second, kFrameWaitMs), 0);
    // Holding packets must not count as having some to read, otherwise a reader that keeps packets
    // for a while would wake for nothing.
    EXPECT_FALSE(readable_now(fd)) << "nothing waits, two packets held";
    ASSERT_EQ(KR_VENC_SendFrame(5, &image, 1000), 0);
    bool readable = false;
    // The third packet may take a moment to be encoded, so this waits for up to 5 seconds (100 x
    // 50 ms) instead of polling once.
    for (int i = 0; i < 100 && !readable; ++i) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        struct timeval tv = {0, 50000};
        readable = select(fd + 1, &set, nullptr, nullptr, &tv) == 1;
    }
    EXPECT_TRUE(readable);
    // select alone doesn't use up the signal. Only taking the packet does.
    EXPECT_TRUE(readable_now(fd)) << "stays readable until taken";
    kr_venc_stream_t third{};
    ASSERT_EQ(KR_VENC_GetStream(5, &third, 0), 0);
    EXPECT_FALSE(readable_now(fd));
    // The failed take must leave the record of the third packet as it was, because the next line
    // still releases it.
    EXPECT_EQ(KR_VENC_GetStream(5, &third, 0), KR_ERR_TIMEOUT);
    for (kr_venc_stream_t *s : {&first, &second, &third}) EXPECT_EQ(KR_VENC_ReleaseStream(5, s), 0);
    EXPECT_FALSE(readable_now(fd));
}

// ---- VDEC -------------------------------------------------------------------------------

// Access units of a file, as the video box's reader gives them.
std::vector<std::vector<uint8_t>> read_packets(const std::string &path) {
    std::vector<std::vector<uint8_t>> out;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(fmt, nullptr);
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        out.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

// Reference pictures (luma only) from libavcodec itself, in display order.
std::vector<std::vector<uint8_t>> reference_lumas(const std::vector<std::vector<uint8_t>> &packets) {
    std::vector<std::vector<uint8_t>> out;
    Decoder dec(AV_CODEC_ID_H264);
    auto take = [&] {
        while (avcodec_receive_frame(dec.ctx, dec.frame) == 0) {
            std::vector<uint8_t> y(size_t(dec.frame->width) * dec.frame->height);
            // A decoder's line may be longer than the picture is wide, so the rows are copied one
            // by one.
            for (int r = 0; r < dec.frame->height; ++r)
                memcpy(y.data() + size_t(r) * dec.frame->width, dec.frame->data[0] + size_t(r) * dec.frame->linesize[0],
                       dec.frame->width);
            out.push_back(std::move(y));
            av_frame_unref(dec.frame);
        }
    };
    for (const auto &p : packets) {
        std::vector<uint8_t> padded(p.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        memcpy(padded.data(), p.data(), p.size());
        dec.pkt->data = padded.data();
        dec.pkt->size = int(p.size());
        avcodec_send_packet(dec.ctx, dec.pkt);
        take();
    }
    // A null packet starts the drain. Without it the last pictures, still held for reordering,
    // would be missing from the reference.
    avcodec_send_packet(dec.ctx, nullptr);
    take();
    return out;
}

// The height given here is the one aligned to 16. The stream buffer then has the size of one NV12
// picture: 1920 x 1088 x 3 / 2 = 3133440 bytes, which is also the size of the block the test
// allocates.
kr_vdec_chn_attr_t vdec_attr(uint32_t w, uint32_t h) {
    kr_vdec_chn_attr_t a{};
    a.enType = KR_PT_H264;
    a.enMode = 1;
    a.u32Priority = 1;
    a.u32StreamBufSize = w * h * 3 / 2;
    // Few picture buffers make the decoder stall soon when nobody takes pictures, which the
    // held-block check relies on.
    a.u32FrameBufCnt = 3;
    a.enOutputOrder = 1;
    a.u32RefFrameNum = 3;
    a.enPixelFormat = KR_PIXEL_FORMAT_NV12;
    return a;
}

uint32_t held_blocks(uint32_t chn) {
    kr_vdec_chn_status_t st{};
    EXPECT_EQ(KR_VDEC_QueryStatus(chn, &st), 0);
    return st.u32HeldBlocks;
}

// A file the ffmpeg tool made (with B-frames, so that order matters) decodes
// through the decoder picture for picture as libavcodec decodes it, into
// 16-aligned pictures; the held count follows what the decoder has not yet
// taken, and an empty block drains it.
TEST_F(Sim, FfmpegFileDecodesInOrderWithHeldBlocksCounted) {
    struct Case {
        // 1080 and 360 are not multiples of 16, so the decoder delivers 1088 and 368 rows. The
        // true height is kept for the comparison with libavcodec.
        uint32_t w, h, aligned_h;
    } cases[] = {{1920, 1080, 1088}, {640, 360, 368}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.h);
        std::string file = (tmp_ / ("in_" + std::to_string(c.h) + ".h264")).string();
        std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(c.w) + "x" +
                          std::to_string(c.h) +
                          ":rate=30 -frames:v 24 -pix_fmt yuv420p -threads 1 -c:v libx264 -preset veryfast -bf 2 -g 12 " +
                          file;
        // Needs the ffmpeg tool with libx264 on the path. Two B-frames in a row and a key frame
        // every 12 pictures make decoding order differ from display order.
        ASSERT_EQ(system(cmd.c_str()), 0);
        auto packets = read_packets(file);
        // One packet per picture, which the send and take steps below count on.
        ASSERT_EQ(packets.size(), 24u);
        auto reference = reference_lumas(packets);
        ASSERT_EQ(reference.size(), 24u);

        kr_vdec_chn_attr_t attr = vdec_attr(c.w, c.aligned_h);
        ASSERT_EQ(KR_VDEC_CreateChn(0, &attr), 0);
        ASSERT_EQ(KR_VDEC_SetChnAttr(0, &attr), 0);
        ASSERT_EQ(KR_VDEC_StartRecvStream(0), 0);
        // Stream blocks in simulated physical memory, given by physical address only.
        uint64_t phy = 0;
        void *vir = nullptr;
        ASSERT_EQ(KR_SYS_Alloc(&phy, &vir, attr.u32StreamBufSize), 0);
        size_t sent = 0;
        // All packets go through the same block, overwritten at each send, so the decoder must
        // have its own copy of the bytes when SendStream returns.
        auto send = [&](size_t i) {
            memcpy(vir, packets[i].data(), packets[i].size());
            kr_vdec_stream_t s{};
            s.phy_addr = phy;
            s.size = uint32_t(packets[i].size());
            s.pts = i;
            // Numbers the blocks round a ring of five. The end-of-stream block further down uses
            // -1 instead.
            s.block_index = int32_t(i % 5);
            ASSERT_EQ(KR_VDEC_SendStream(0, &s, 200), 0);
            ++sent;
        };
        // Nobody takes pictures: the decoder stalls with its buffers full and
        // the blocks sent after that stay held.
        for (size_t i = 0; i < 10; ++i) send(i);
        // The decoder fills its picture buffers, then stops: settled once
        // neither its pictures nor its held blocks change for a while.
        kr_vdec_chn_status_t st{};
        // Waits for up to 5 seconds until as many finished pictures are waiting as the channel has
        // buffers.
        for (int i = 0; i < 500; ++i) {
            ASSERT_EQ(KR_VDEC_QueryStatus(0, &st), 0);
            if (st.u32LeftPics >= attr.u32FrameBufCnt) break;
            usleep(10000);
        }
        uint32_t held = st.u32HeldBlocks, decoded = st.u32DecodedPics;
        // Full buffers don't yet mean that the decoder is idle. Four equal readings in a row, 50
        // ms apart, count as settled, and a change in either number starts the count again.
        for (int i = 0, same = 0; i < 100 && same < 4; ++i) {
            usleep(50000);
            ASSERT_EQ(KR_VDEC_QueryStatus(0, &st), 0);
            same = (st.u32HeldBlocks == held && st.u32DecodedPics == decoded) ? same + 1 : 0;
            held = st.u32HeldBlocks;
            decoded = st.u32DecodedPics;
        }
        EXPECT_GE(st.u32LeftPics, attr.u32FrameBufCnt);
        EXPECT_EQ(st.u32RecvBlocks, 10u);
        // Ten blocks were received and some must still be held, since three picture buffers can't
        // absorb ten pictures.
        EXPECT_GT(held, 0u);
        EXPECT_LE(held, 10u);
        std::vector<std::vector<uint8_t>> got;
        // Takes one picture, checks it, keeps its visible luma and releases it, or passes the
        // error code on. It uses EXPECT throughout because a gtest ASSERT can't stand in a
        // function that returns a value.
        auto take = [&](int32_t timeout) {
            kr_image_buf_t f{};
            int32_t r = KR_VDEC_GetFrame(0, &f, timeout);
            if (r != 0) return r;
            EXPECT_EQ(f.addr.width, c.w);
            EXPECT_EQ(f.addr.height, c.aligned_h);
            EXPECT_EQ(f.pipe_id, 0);
            // Only the visible rows are stored, so the result has the same shape as the reference
            // pictures.
            std::vector<uint8_t> y(size_t(c.w) * c.h);
            for (uint32_t r2 = 0; r2 < c.h; ++r2)
                memcpy(y.data() + size_t(r2) * c.w, f.addr.vir_addr[0] + size_t(r2) * f.addr.stride, c.w);
            // The alignment rows repeat the last picture row.
            EXPECT_EQ(memcmp(f.addr.vir_addr[0] + size_t(c.aligned_h - 1) * f.addr.stride,
                             f.addr.vir_addr[0] + size_t(c.h - 1) * f.addr.stride, c.w),
                      0);
            got.push_back(std::move(y));
            EXPECT_EQ(KR_VDEC_ReleaseFrame(0, &f), 0);
            return 0;
        };
        // Taking pictures frees the decoder, which then takes the held blocks.
        ASSERT_EQ(take(kFrameWaitMs), 0);
        ASSERT_EQ(take(kFrameWaitMs), 0);
        // The decoder picks up held blocks in its own time after two buffers have come free, so
        // this allows it up to a second.
        for (int i = 0; i < 200 && held_blocks(0) >= held; ++i) usleep(5000);
        EXPECT_LT(held_blocks(0), held);
        // One picture is taken for each packet sent, which keeps a buffer free and the sends from
        // running into their 200 ms limit.
        for (size_t i = 10; i < packets.size(); ++i) {
            send(i);
            ASSERT_EQ(take(kFrameWaitMs), 0);
        }
        // The empty block marks the end of the stream and makes the decoder hand out the pictures
        // it kept back for reordering.
        kr_vdec_stream_t eos{};
        eos.block_index = -1;
        ASSERT_EQ(KR_VDEC_SendStream(0, &eos, 200), 0);
        while (got.size() < reference.size()) ASSERT_EQ(take(kFrameWaitMs), 0) << "after " << got.size();
        // After the last picture the decoder reports the end, not a timeout, so a reader can tell
        // finished from slow.
        EXPECT_EQ(take(500), KR_ERR_EOS);
        EXPECT_EQ(held_blocks(0), 0u);
        ASSERT_EQ(got.size(), reference.size());
        // The comparison is by position, so a picture delivered out of order fails just as a wrong
        // pixel does.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == reference[i]) << "picture " << i;
        ASSERT_EQ(KR_VDEC_StopRecvStream(0), 0);
        ASSERT_EQ(KR_VDEC_DestroyChn(0), 0);
        // The channel and the block are given back here, so the second size starts with a new
        // channel 0.
        ASSERT_EQ(KR_SYS_Free(phy, vir), 0);
    }
}

// ---- VOT --------------------------------------------------------------------------------

void display_up(uint32_t w, uint32_t h) {
    kr_vot_pub_attr_t pub{0x108080, 1, 0, {}};
    ASSERT_EQ(KR_VOT_SetPubAttr(0, &pub), 0);
    ASSERT_EQ(KR_VOT_Enable(0), 0);
    kr_vot_layer_attr_t layer{};
    layer.width = w;
    layer.height = h;
    ASSERT_EQ(KR_VOT_SetVideoLayerAttr(0, &layer), 0);
    ASSERT_EQ(KR_VOT_EnableVideoLayer(0), 0);
    kr_vot_chn_attr_t chn{2, w, h, 0, 0, w, h, {}};
    ASSERT_EQ(KR_VOT_SetChnAttr(0, 0, &chn), 0);
    kr_vot_crop_t crop{w, h};
    ASSERT_EQ(KR_VOT_SetChnCrop(0, 0, &crop), 0);
    ASSERT_EQ(KR_VOT_EnableChn(0, 0), 0);
}

TEST_F(Sim, DisplayShowsCountsAndChecksFrames) {
    display_up(640, 360);
    TestPicture pic(640, 360, 90);
    // The byte count covers both planes, 345600 for 640 x 360, and the display checks it against
    // its own size.
    kr_vot_frame_t f{pic.y(), pic.uv(), 640 * 360 * 3 / 2, 0};
    ASSERT_EQ(KR_VOT_SendFrame(0, 0, &f, -1), 0);
    memset(pic.y(), 10, 640 * 360);  // shown: the display keeps its own copy
    std::vector<uint8_t> shown(640 * 360 * 3 / 2);
    uint32_t w = 0, h = 0;
    ASSERT_EQ(zq_sim_vot_latest(shown.data(), uint32_t(shown.size()), &w, &h), 0);
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 360u);
    // Byte 1000 lies in row 1, column 360. It still reads 90 and not the 10 written after the
    // send.
    EXPECT_EQ(shown[1000], 90);
    EXPECT_EQ(zq_sim_vot_frame_count(), 1u);
    // 640 x 360 bytes would be the luma alone, too little for an NV12 picture, so the frame is
    // refused.
    kr_vot_frame_t small{pic.y(), pic.uv(), 640 * 360, 0};
    EXPECT_EQ(KR_VOT_SendFrame(0, 0, &small, -1), KR_ERR_ILLEGAL_PARAM);
    kr_vot_frame_t none{nullptr, pic.uv(), 640 * 360 * 3 / 2, 0};
    EXPECT_EQ(KR_VOT_SendFrame(0, 0, &none, -1), KR_ERR_NULL_PTR);
    // Refused frames must not count as shown.
    EXPECT_EQ(zq_sim_vot_frame_count(), 1u);
    ASSERT_EQ(KR_VOT_DisableChn(0, 0), 0);
    EXPECT_EQ(KR_VOT_SendFrame(0, 0, &f, -1), KR_ERR_NOT_PERM);
    // Taken down in the reverse order of the set-up: channel, layer, device.
    ASSERT_EQ(KR_VOT_DisableVideoLayer(0), 0);
    ASSERT_EQ(KR_VOT_Disable(0), 0);
}

// ---- RGN -------------------------------------------------------------------------------

// The timestamp region as the region wrapper sets it up: (k, 3) is VPS group
// k channel 2; the text changes the pixels of the region there, and only there.
TEST_F(Sim, DrawnTimestampChangesOnlyItsRegion) {
    make_group(0, 1920, 1080);
    add_channel(0, 2, vps_chn(1920, 1080, 30, 30));
    add_channel(0, 1, vps_chn(1920, 1080, 30, 30));
    ASSERT_EQ(KR_VPS_StartGrp(0), 0);
    // The last two values are the region's size, 480 x 100. Attached at (50, 50) it covers columns
    // 50 to 529 and rows 50 to 149, the limits used in the checks below.
    kr_rgn_attr_t attr{0, 0, 16, 480, 100};
    ASSERT_EQ(KR_RGN_Create(0, &attr), 0);
    // The channel code 3 stands for VPS channel 2. Channel 1 of the same group has no region and
    // serves as the control.
    kr_rgn_chn_t chn{0, 3};
    kr_rgn_chn_attr_t at{};
    at.show = 1;
    at.x = 50;
    at.y = 50;
    ASSERT_EQ(KR_RGN_AttachToChn(0, &chn, &at), 0);
    kr_rgn_attr_t back{};
    ASSERT_EQ(KR_RGN_GetAttr(0, &back), 0);
    // Two pixels share a byte, so 480 x 100 pixels need 24000 bytes.
    std::vector<uint8_t> buf(size_t(back.width) * back.height / 2, 0xff);
    char text[32] = "2026-12-18 12:34:56";
    // The request keeps pointers to the buffer and the text and no copies, so changing the text in
    // place and drawing again is enough for the next second.
    kr_rgn_draw_word_t draw{buf.data(), back.width, back.height, {0, 0}, text, 1, 3, 0};
    kr_rgn_bitmap_t bitmap{0, back.width, back.height, buf.data()};

    TestPicture pic(1920, 1080, 100);
    // Sends one flat picture and returns the luma of the wanted channel. Both channels are emptied
    // each time, so no older picture can be mistaken for the new one at the next call.
    auto frame_of = [&](uint32_t vps_chn) {
        kr_image_buf_t in = pic.image();
        EXPECT_EQ(KR_VPS_SendFrame(0, &in, 1000), 0);
        std::vector<uint8_t> y;
        for (uint32_t c : {2u, 1u}) {
            kr_image_buf_t out{};
            EXPECT_EQ(KR_VPS_GetChnFrame(0, c, &out, 0), 0);
            if (c == vps_chn) y.assign(out.addr.vir_addr[0], out.addr.vir_addr[0] + size_t(out.addr.stride) * 1080);
            EXPECT_EQ(KR_VPS_ReleaseChnFrame(0, c, &out), 0);
        }
        return y;
    };
    std::vector<uint8_t> before = frame_of(2);
    EXPECT_TRUE(std::all_of(before.begin(), before.end(), [](uint8_t v) { return v == 100; }));  // nothing shown yet

    // Drawing only fills the caller's buffer. SetBitMap is what puts it on the region, so both
    // calls are needed for each new text.
    ASSERT_EQ(KR_RGN_DrawWord(0, &draw), 0);
    ASSERT_EQ(KR_RGN_SetBitMap(0, &bitmap), 0);
    std::vector<uint8_t> first = frame_of(2), other = frame_of(1);
    size_t inside = 0, outside = 0;
    for (uint32_t r = 0; r < 1080; ++r)
        for (uint32_t c = 0; c < 1920; ++c) {
            // The luma was 100 everywhere, so any other value is a pixel the region has touched.
            bool in_region = r >= 50 && r < 150 && c >= 50 && c < 530;
            bool changed = first[size_t(r) * 1920 + c] != 100;
            (in_region ? inside : outside) += changed;
        }
    EXPECT_GT(inside, 2000u);  // glyphs and their background
    EXPECT_EQ(outside, 0u);
    EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](uint8_t v) { return v == 100; }));

    strcpy(text, "2026-12-18 12:34:57");  // the next second
    ASSERT_EQ(KR_RGN_DrawWord(0, &draw), 0);
    ASSERT_EQ(KR_RGN_SetBitMap(0, &bitmap), 0);
    std::vector<uint8_t> second = frame_of(2);
    size_t differ = 0, differ_outside = 0;
    for (size_t i = 0; i < second.size(); ++i) {
        uint32_t r = uint32_t(i / 1920), c = uint32_t(i % 1920);
        bool in_region = r >= 50 && r < 150 && c >= 50 && c < 530;
        (in_region ? differ : differ_outside) += second[i] != first[i];
    }
    // Only the last digit changes, from 6 to 7, so a small number of changed pixels is enough, all
    // of them inside the region.
    EXPECT_GT(differ, 20u);
    EXPECT_EQ(differ_outside, 0u);

    // An attached region can't be destroyed. The refused call leaves it in place for the orderly
    // detach.
    EXPECT_EQ(KR_RGN_Destroy(0), KR_ERR_NOT_PERM);  // still attached
    ASSERT_EQ(KR_RGN_DetachFromChn(0, &chn), 0);
    ASSERT_EQ(KR_RGN_Destroy(0), 0);
}

// A channel that changes the sensor's pixels (regions, mirror, flip, a half
// turn) gets its own picture with exactly that change, and leaves no trace in
// the sensor's pictures, also once the change is gone: the sensor pictures'
// memory is recycled between both.
struct ChangedChannelCase {
    const char *name;
    uint32_t regions;  // solid regions of palette entry 4 (Y 145, U 54, V 34)
    // Mirror reverses the columns and flip the rows. A half turn does both, and the expected
    // picture is computed from that.
    bool mirror, flip;
    int32_t rotation;
};

// Runs check on the pictures of channels 1 and 2 made of one sensor picture,
// while both are held: the one behind is taken again until both show the
// same frame.
bool with_pair(const std::function<void(const kr_image_buf_t &, const kr_image_buf_t &)> &check) {
    kr_image_buf_t a{}, b{};
    if (KR_VPS_GetChnFrame(0, 1, &a, kFrameWaitMs) != 0) return false;
    if (KR_VPS_GetChnFrame(0, 2, &b, kFrameWaitMs) != 0) {
        KR_VPS_ReleaseChnFrame(0, 1, &a);
        return false;
    }
    for (int attempt = 0; a.frame_id != b.frame_id && attempt < 16; ++attempt) {
        bool first_behind = a.frame_id < b.frame_id;
        // The channel whose frame number is lower gets a newer picture while the other keeps its
        // own. With channel 1 at 7 and channel 2 at 9, channel 1 moves until it reaches 9, and if
        // it overshoots the roles swap.
        uint32_t behind = first_behind ? 1 : 2;
        kr_image_buf_t &late = first_behind ? a : b, &other = first_behind ? b : a;
        EXPECT_EQ(KR_VPS_ReleaseChnFrame(0, behind, &late), 0);
        if (KR_VPS_GetChnFrame(0, behind, &late, kFrameWaitMs) != 0) {
            // The late picture was already released, so only the other one is given back. 3 -
            // behind turns 1 into 2 and 2 into 1.
            EXPECT_EQ(KR_VPS_ReleaseChnFrame(0, 3 - behind, &other), 0);
            return false;
        }
    }
    bool same = a.frame_id == b.frame_id;
    if (same) check(a, b);
    EXPECT_EQ(KR_VPS_ReleaseChnFrame(0, 1, &a), 0);
    EXPECT_EQ(KR_VPS_ReleaseChnFrame(0, 2, &b), 0);
    return same;
}

// The top-left area under the regions holds only the static background and
// the sweeping bar (luma 200, never reached by the background there).
constexpr uint32_t kAreaX = 50, kAreaY = 50, kAreaW = 480, kAreaH = 100;

struct Area {
    std::vector<uint8_t> y, uv;  // luma, and the chroma row of each luma row
};

// Collects the area row by row without stride gaps. Each chroma row is stored twice, once for each
// luma row it belongs to, so that y[i] and uv[i] can be compared with the same index.
Area area_of(const kr_image_buf_t &img) {
    Area a;
    for (uint32_t r = kAreaY; r < kAreaY + kAreaH; ++r) {
        const uint8_t *y = img.addr.vir_addr[0] + size_t(r) * img.addr.stride + kAreaX;
        const uint8_t *uv = img.addr.vir_addr[1] + size_t(r / 2) * img.addr.stride + kAreaX;
        a.y.insert(a.y.end(), y, y + kAreaW);
        a.uv.insert(a.uv.end(), uv, uv + kAreaW);
    }
    return a;
}

// Counts positions whose luma or chroma differ. The bar moves between pictures, so a position is
// skipped when it has the bar's luma in either of them. What remains is static, and any difference
// means that something has written into the sensor's picture.
size_t area_differences(const Area &first, const Area &later) {
    size_t differ = 0;
    for (size_t i = 0; i < first.y.size(); ++i) {
        if (first.y[i] == 200 || later.y[i] == 200) continue;  // the bar, in either
        differ += first.y[i] != later.y[i] || first.uv[i] != later.uv[i];
    }
    return differ;
}

TEST_F(Sim, ChangedChannelPicturesLeaveTheSensorPicturesIntact) {
    const ChangedChannelCase cases[] = {
        {"one region", 1, false, false, KR_VPS_ROTATION_0},
        {"more regions than a picture's memory notes", 5, false, false, KR_VPS_ROTATION_0},
        {"flip", 0, false, true, KR_VPS_ROTATION_0},
        {"half turn", 0, false, false, KR_VPS_ROTATION_180},
        {"mirror and a region", 1, true, false, KR_VPS_ROTATION_0},
    };
    for (const ChangedChannelCase &t : cases) {
        SCOPED_TRACE(t.name);
        // Each case leaves its regions, bindings and group behind and the next one clears them
        // here, so an earlier change can't show up in a later case.
        zq_sim_reset();
        ASSERT_EQ(KR_VENC_Module_Init(), 0);
        bring_up_sensor(kSensors[6], 3);
        make_group(0, 1920, 1080);
        add_channel(0, 1, vps_chn(1920, 1080, 30, 30));
        kr_vps_chn_attr_t changed = vps_chn(1920, 1080, 30, 30);
        changed.enMirror = t.mirror;
        changed.enFlip = t.flip;
        add_channel(0, 2, changed);
        ASSERT_EQ(KR_VPS_SetChnRotate(0, 2, t.rotation), 0);
        // Regions side by side in the area, each 80 x 100.
        std::vector<uint8_t> solid(80 * 100 / 2, 0x44);
        kr_rgn_chn_t rchn{0, 3};
        for (uint32_t i = 0; i < t.regions; ++i) {
            kr_rgn_attr_t attr{0, 0, 16, 80, 100};
            ASSERT_EQ(KR_RGN_Create(i, &attr), 0);
            kr_rgn_chn_attr_t at{};
            at.show = 1;
            // Leaves a gap of 16 columns between regions, so pixels that must stay unchanged lie
            // right beside changed ones.
            at.x = kAreaX + i * 96;
            at.y = kAreaY;
            ASSERT_EQ(KR_RGN_AttachToChn(i, &rchn, &at), 0);
            kr_rgn_bitmap_t bm{0, 80, 100, solid.data()};
            ASSERT_EQ(KR_RGN_SetBitMap(i, &bm), 0);
        }
        auto in_region = [&](uint32_t x, uint32_t y) {
            // Columns left of the area are turned away first, because the unsigned subtraction
            // below would wrap round.
            if (y < kAreaY || y >= kAreaY + 100 || x < kAreaX) return false;
            // Finds the slot of 96 columns and then checks that the column is in its first 80.
            // Column 150 is 100 into the area, slot 1 at offset 4, so inside. Column 135 is 85 in,
            // past the 80, so in the gap.
            uint32_t i = (x - kAreaX) / 96;
            return i < t.regions && (x - kAreaX) % 96 < 80;
        };
        kr_sys_bind_t src = ep(KR_ID_VIN, 0, 0), dst = ep(KR_ID_VPS, 0, 0);
        ASSERT_EQ(KR_SYS_Bind(&src, &dst), 0);
        ASSERT_EQ(KR_VPS_StartGrp(0), 0);

        Area first;
        // The reference area comes from the first matching pair, and all later sensor pictures of
        // the case are measured against it.
        ASSERT_TRUE(with_pair([&](const kr_image_buf_t &sensor, const kr_image_buf_t &) { first = area_of(sensor); }));
        // Builds the expected output pixel by pixel from the sensor's picture of the same frame
        // and counts the mismatches. One total per picture keeps a failure from printing millions
        // of lines.
        auto same_as_channel = [&](const kr_image_buf_t &sensor, const kr_image_buf_t &out) {
            const uint8_t *sy = sensor.addr.vir_addr[0], *suv = sensor.addr.vir_addr[1];
            const uint8_t *oy = out.addr.vir_addr[0], *ouv = out.addr.vir_addr[1];
            size_t ss = sensor.addr.stride, os = out.addr.stride, wrong = 0;
            bool half_turn = t.rotation == KR_VPS_ROTATION_180;
            for (uint32_t y = 0; y < 1080; ++y)
                for (uint32_t x = 0; x < 1920; ++x) {
                    // A half turn equals mirror and flip together, so each axis is reversed when
                    // exactly one of the two applies. Output (0, 0) then comes from (1919, 1079).
                    uint32_t sx = (t.mirror != half_turn) ? 1919 - x : x, syy = (t.flip != half_turn) ? 1079 - y : y;
                    // Regions are placed in output coordinates, so the test uses x and y and not
                    // the mirrored source position.
                    bool overlaid = in_region(x, y);
                    wrong += oy[y * os + x] != (overlaid ? 145 : sy[syy * ss + sx]);
                    // Chroma exists once for each 2 x 2 block, so it is compared at even positions
                    // only. With a mirror, x = 0 comes from column 1919, and clearing the lowest
                    // bit gives the pair at 1918.
                    if ((y & 1) || (x & 1)) continue;
                    // A chroma pair moves as one; its U and V keep their order.
                    const uint8_t *want = suv + (syy / 2) * ss + (sx & ~1u), *got = ouv + (y / 2) * os + x;
                    wrong += got[0] != (overlaid ? 54 : want[0]) || got[1] != (overlaid ? 34 : want[1]);
                }
            EXPECT_EQ(wrong, 0u) << "frame " << out.frame_id;
        };
        for (int n = 0; n < 10; ++n) {
            ASSERT_TRUE(with_pair([&](const kr_image_buf_t &sensor, const kr_image_buf_t &out) {
                EXPECT_EQ(area_differences(first, area_of(sensor)), 0u) << "frame " << sensor.frame_id;
                // The full comparison is costly and runs only for n = 4 and n = 9. The cheaper
                // area check runs for all ten pairs.
                if (n % 5 == 4) same_as_channel(sensor, out);  // two pairs, in recycled memory
            }));
        }

        // The change goes; the sensor's pictures show none of it afterwards.
        for (uint32_t i = 0; i < t.regions; ++i) ASSERT_EQ(KR_RGN_DetachFromChn(i, &rchn), 0);
        // The channel is disabled while its attributes and its rotation go back to plain, so that
        // no picture is made with only half of the change undone.
        ASSERT_EQ(KR_VPS_DisableChn(0, 2), 0);
        kr_vps_chn_attr_t plain = vps_chn(1920, 1080, 30, 30);
        ASSERT_EQ(KR_VPS_SetChnAttr(0, 2, &plain), 0);
        ASSERT_EQ(KR_VPS_SetChnRotate(0, 2, KR_VPS_ROTATION_0), 0);
        ASSERT_EQ(KR_VPS_EnableChn(0, 2), 0);
        for (int n = 0; n < 10; ++n) {
            ASSERT_TRUE(with_pair([&](const kr_image_buf_t &sensor, const kr_image_buf_t &out) {
                EXPECT_EQ(area_differences(first, area_of(sensor)), 0u) << "frame " << sensor.frame_id;
                // Passed on as it is, once a picture in the works under the old settings is out.
                if (n >= 2) {
                    // Equal addresses show that the channel shares the sensor's picture again and
                    // has stopped making its own.
                    EXPECT_EQ(out.addr.vir_addr[0], sensor.addr.vir_addr[0]);
                }
            }));
        }
    }
}

// A taker waiting for a channel's picture returns as soon as the channel is
// disabled, not when its wait runs out.
TEST_F(Sim, DisablingAChannelEndsItsTakersWait) {
    make_group(0, 640, 480);
    add_channel(0, 1, vps_chn(640, 480, 30, 30));
    ASSERT_EQ(KR_VPS_StartGrp(0), 0);
    // The taker needs a thread of its own because it blocks. Its wait of 20 seconds is longer than
    // the 10 allowed below, so a wait that merely ran out can't pass the test.
    auto taker = std::async(std::launch::async, [] {
        kr_image_buf_t b{};
        return KR_VPS_GetChnFrame(0, 1, &b, 20000);
    });
    // Time for the taker to start waiting (one that has not yet returns at once all the same).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(KR_VPS_DisableChn(0, 1), 0);
    ASSERT_EQ(taker.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The code also tells the two cases apart: KR_ERR_NOT_PERM for a disabled channel,
    // KR_ERR_TIMEOUT for an ordinary end of the wait.
    EXPECT_EQ(taker.get(), KR_ERR_NOT_PERM);
}

// ---- misuse and faults --------------------------------------------------------------------

TEST_F(Sim, MisuseReturnsCodes) {
    kr_vps_grp_attr_t grp{1920, 1080, 1, {}};
    kr_vps_chn_attr_t chn = vps_chn(640, 360, 30, 30);
    kr_venc_chn_attr_t h264 = h264_attr(640, 360, 30, 1000, 30);
    kr_venc_recv_param_t recv{};
    // An empty picture, used by several rows. A stopped group answers it with KR_ERR_NOT_PERM and
    // an encoder that is not started with KR_ERR_ILLEGAL_PARAM, so the expected codes depend on
    // the module.
    kr_image_buf_t buf{};
    kr_venc_stream_t stream{};
    kr_vdec_chn_attr_t dec = vdec_attr(640, 368);
    kr_vdec_stream_t block{};
    kr_sys_bind_t vps_out = ep(KR_ID_VPS, 0, 2), venc_in = ep(KR_ID_VENC, 0, 0), vin = ep(KR_ID_VIN, 0, 1);
    kr_sys_bind_t bad_mod = ep(5, 0, 0), venc_src = ep(KR_ID_VENC, 0, 0), vps_in = ep(KR_ID_VPS, 0, 0);
    kr_rgn_attr_t rgn{0, 0, 16, 480, 100};
    kr_rgn_chn_t rgn_chn{0, 9};
    kr_rgn_chn_attr_t rgn_at{};
    std::vector<uint8_t> word_buf(480 * 100 / 2, 0xff);
    kr_rgn_draw_word_t word{word_buf.data(), 480, 100, {0, 0}, "2026-01-01 00:00:00", 1, 3, 0};
    kr_sys_bind_t vps1_in = ep(KR_ID_VPS, 1, 0), vps1_out = ep(KR_ID_VPS, 1, 2);
    kr_sys_bind_t vps2_in = ep(KR_ID_VPS, 2, 0), vps2_out = ep(KR_ID_VPS, 2, 2);
    int32_t fd = -1;

    struct Case {
        const char *what;
        // The calls capture the records above by reference and run in the final loop, not when the
        // table is built.
        std::function<int32_t()> call;
        int32_t expected;
    };
    // The rows are one script and not independent cases: each expects the state that the rows
    // before it left, as with create and then double create. Adding or moving a row can change
    // later answers. In the binding part the chain 0 to 1 to 2 makes both ways back into group 0 a
    // circle. Once 1 to 2 is cut, 2 into 0 is allowed.
    const Case cases[] = {
        {"group out of range", [&] { return KR_VPS_CreateGrp(8, &grp); }, KR_ERR_INVALID_ID},
        {"null group attributes", [&] { return KR_VPS_CreateGrp(0, nullptr); }, KR_ERR_NULL_PTR},
        {"start before create", [&] { return KR_VPS_StartGrp(0); }, KR_ERR_UNEXIST},
        {"frame of an uncreated group", [&] { return KR_VPS_GetChnFrame(0, 2, &buf, 0); }, KR_ERR_UNEXIST},
        {"create", [&] { return KR_VPS_CreateGrp(0, &grp); }, 0},
        {"double create", [&] { return KR_VPS_CreateGrp(0, &grp); }, KR_ERR_EXIST},
        {"odd channel width", [&] { kr_vps_chn_attr_t c = chn; c.width = 641; return KR_VPS_SetChnAttr(0, 2, &c); },
         KR_ERR_ILLEGAL_PARAM},
        {"enable before attributes", [&] { return KR_VPS_EnableChn(0, 2); }, KR_ERR_UNEXIST},
        {"channel attributes", [&] { return KR_VPS_SetChnAttr(0, 2, &chn); }, 0},
        {"enable", [&] { return KR_VPS_EnableChn(0, 2); }, 0},
        {"frame of a stopped group", [&] { return KR_VPS_SendFrame(0, &buf, 0); }, KR_ERR_NOT_PERM},
        {"release of nothing held", [&] { return KR_VPS_ReleaseChnFrame(0, 2, &buf); }, KR_ERR_ILLEGAL_PARAM},
        {"encoder channel out of range", [&] { return KR_VENC_CreateChn(33, &h264); }, KR_ERR_INVALID_ID},
        {"H.264 with an H.265 mode",
         [&] { kr_venc_chn_attr_t a = h264; a.stRcAttr.enRcMode = 5; return KR_VENC_CreateChn(0, &a); },
         KR_ERR_ILLEGAL_PARAM},
        {"unknown payload type", [&] { kr_venc_chn_attr_t a = h264; a.enType = 7; return KR_VENC_CreateChn(0, &a); },
         KR_ERR_NOT_SUPPORT},
        {"start before create", [&] { return KR_VENC_StartRecvFrame(0, &recv); }, KR_ERR_UNEXIST},
        {"stream of an uncreated channel", [&] { return KR_VENC_GetStream(0, &stream, 0); }, KR_ERR_UNEXIST},
        {"encoder create", [&] { return KR_VENC_CreateChn(0, &h264); }, 0},
        {"encoder double create", [&] { return KR_VENC_CreateChn(0, &h264); }, KR_ERR_EXIST},
        {"null descriptor out", [&] { return KR_VENC_GetFd(0, nullptr); }, KR_ERR_NULL_PTR},
        {"descriptor", [&] { return KR_VENC_GetFd(0, &fd); }, 0},
        {"frame before start", [&] { return KR_VENC_SendFrame(0, &buf, 0); }, KR_ERR_ILLEGAL_PARAM},
        {"stop before start", [&] { return KR_VENC_StopRecvFrame(0); }, KR_ERR_NOT_PERM},
        {"no stream waiting", [&] { return KR_VENC_GetStream(0, &stream, 0); }, KR_ERR_TIMEOUT},
        {"release of no stream", [&] { return KR_VENC_ReleaseStream(0, &stream); }, KR_ERR_ILLEGAL_PARAM},
        {"bit rate beyond range",
         [&] { kr_venc_rc_attr_t rc = h264.stRcAttr; rc.stH264Cbr.u32BitRate = 900000; return KR_VENC_SetRcParam(0, &rc); },
         KR_ERR_ILLEGAL_PARAM},
        {"bind to an unknown module", [&] { return KR_SYS_Bind(&vps_out, &bad_mod); }, KR_ERR_INVALID_ID},
        {"encoder as a source of VPS", [&] { return KR_SYS_Bind(&venc_src, &vps_in); }, KR_ERR_NOT_SUPPORT},
        {"bind", [&] { return KR_SYS_Bind(&vps_out, &venc_in); }, 0},
        {"duplicate bind", [&] { return KR_SYS_Bind(&vps_out, &venc_in); }, KR_ERR_EXIST},
        {"destroy a bound group", [&] { return KR_VPS_DestroyGrp(0); }, KR_ERR_NOT_PERM},
        {"destroy a bound encoder", [&] { return KR_VENC_DestroyChn(0); }, KR_ERR_NOT_PERM},
        {"unbind", [&] { return KR_SYS_UnBind(&vps_out, &venc_in); }, 0},
        {"unbind twice", [&] { return KR_SYS_UnBind(&vps_out, &venc_in); }, KR_ERR_UNEXIST},
        {"group 0 into group 1", [&] { return KR_SYS_Bind(&vps_out, &vps1_in); }, 0},
        {"group 1 into group 2", [&] { return KR_SYS_Bind(&vps1_out, &vps2_in); }, 0},
        {"group 2 back into group 0: a circle", [&] { return KR_SYS_Bind(&vps2_out, &vps_in); }, KR_ERR_ILLEGAL_PARAM},
        {"group 1 back into group 0: a circle", [&] { return KR_SYS_Bind(&vps1_out, &vps_in); }, KR_ERR_ILLEGAL_PARAM},
        {"unbind group 1 from group 2", [&] { return KR_SYS_UnBind(&vps1_out, &vps2_in); }, 0},
        {"group 2 into group 0 once the circle is open", [&] { return KR_SYS_Bind(&vps2_out, &vps_in); }, 0},
        {"unbind group 2 from group 0", [&] { return KR_SYS_UnBind(&vps2_out, &vps_in); }, 0},
        {"unbind group 0 from group 1", [&] { return KR_SYS_UnBind(&vps_out, &vps1_in); }, 0},
        {"VIN mode 3 feeds from channel 0", [&] { KR_SYS_SetVINVPSMode(0, 3); return KR_SYS_Bind(&vin, &vps_in); },
         KR_ERR_ILLEGAL_PARAM},
        {"VIN/VPS mode out of range", [&] { return KR_SYS_SetVINVPSMode(0, 9); }, KR_ERR_ILLEGAL_PARAM},
        {"pipe frame before start", [&] { return KR_VIN_GetChnFrame(0, 0, &buf, 0); }, KR_ERR_UNEXIST},
        {"pipe start before create", [&] { return KR_VIN_StartPipe(0); }, KR_ERR_UNEXIST},
        {"device bound to a missing pipe", [&] { return KR_VIN_SetDevBindPipe(0, 0); }, KR_ERR_UNEXIST},
        {"sensor without record", [&] { return KR_MIPI_InitSensor(0, nullptr); }, KR_ERR_NULL_PTR},
        {"sensor reset before init", [&] { return KR_MIPI_ResetSensor(0); }, KR_ERR_UNEXIST},
        {"decoder send before start", [&] { return KR_VDEC_SendStream(0, &block, 0); }, KR_ERR_UNEXIST},
        {"decoder create", [&] { return KR_VDEC_CreateChn(0, &dec); }, 0},
        {"decoder send before start", [&] { return KR_VDEC_SendStream(0, &block, 0); }, KR_ERR_NOT_PERM},
        {"decoder frame with nothing decoded", [&] { return KR_VDEC_GetFrame(0, &buf, 0); }, KR_ERR_TIMEOUT},
        {"decoder status without record", [&] { return KR_VDEC_QueryStatus(0, nullptr); }, KR_ERR_NULL_PTR},
        {"free of an unknown block", [&] { return KR_SYS_Free(0x1234, &fd); }, KR_ERR_ILLEGAL_PARAM},
        {"zero-byte block", [&] { uint64_t p; void *v; return KR_SYS_Alloc(&p, &v, 0); }, KR_ERR_ILLEGAL_PARAM},
        {"region create", [&] { return KR_RGN_Create(0, &rgn); }, 0},
        {"region double create", [&] { return KR_RGN_Create(0, &rgn); }, KR_ERR_EXIST},
        {"region channel code out of range", [&] { return KR_RGN_AttachToChn(0, &rgn_chn, &rgn_at); },
         KR_ERR_INVALID_ID},
        {"draw without request", [&] { return KR_RGN_DrawWord(0, nullptr); }, KR_ERR_NULL_PTR},
        {"text starting left of the buffer",
         [&] { kr_rgn_draw_word_t w = word; w.start.x = -5; return KR_RGN_DrawWord(0, &w); }, KR_ERR_ILLEGAL_PARAM},
        {"text starting far past the buffer",
         [&] { kr_rgn_draw_word_t w = word; w.start.x = INT32_MAX; return KR_RGN_DrawWord(0, &w); },
         KR_ERR_ILLEGAL_PARAM},
        {"text starting below the buffer",
         [&] { kr_rgn_draw_word_t w = word; w.start.y = 100; return KR_RGN_DrawWord(0, &w); }, KR_ERR_ILLEGAL_PARAM},
        {"display enabled before attributes", [&] { return KR_VOT_Enable(0); }, KR_ERR_NOT_PERM},
        {"display device 1", [&] { return KR_VOT_Enable(1); }, KR_ERR_INVALID_ID},
        {"pool exit before init", [&] { return KR_VP_Exit(); }, KR_ERR_NOT_INIT},
    };
    // Uses EXPECT, so a wrong code is reported by its label and the remaining rows still run.
    for (const Case &c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
}

// A chosen call fails with a chosen code, once, after some successes, or
// always; the journal shows it with its arguments.
TEST_F(Sim, InjectedFaultsAndJournal) {
    kr_vps_grp_attr_t grp{1920, 1080, 1, {}};
    // Drops what the set-up has recorded, so searches and counts below see this test's calls only.
    zq_sim_journal_clear();
    // The arguments are the call's name, the code to return, how many calls pass first and how
    // many then fail.
    ASSERT_EQ(zq_sim_fault_set("KR_VPS_CreateGrp", -77, 0, 1), 0);
    EXPECT_EQ(KR_VPS_CreateGrp(3, &grp), -77);
    EXPECT_EQ(KR_VPS_CreateGrp(3, &grp), 0);  // once only, and the failed call made nothing

    // Two calls pass, one fails and the next passes again, hence the results 0, 0, 5, 0.
    ASSERT_EQ(zq_sim_fault_set("KR_SYS_Alloc", 5, 2, 1), 0);  // the third block fails
    uint64_t phy[4] = {};
    void *vir[4] = {};
    int32_t results[4];
    for (int i = 0; i < 4; ++i) results[i] = KR_SYS_Alloc(&phy[i], &vir[i], 4096);
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], 5);
    EXPECT_EQ(results[3], 0);
    EXPECT_NE(phy[0], phy[1]);
    // Any address inside a block can be translated, not just its start, and the length is checked
    // too: 100 + 16 fits into 4096, while 4090 + 16 = 4106 does not and gives null.
    EXPECT_EQ(zq_sim_phys_to_virt(phy[1] + 100, 16), static_cast<uint8_t *>(vir[1]) + 100);
    EXPECT_EQ(zq_sim_virt_to_phys(static_cast<uint8_t *>(vir[0]) + 8), phy[0] + 8);
    EXPECT_EQ(zq_sim_phys_to_virt(phy[0] + 4090, 16), nullptr);  // runs past the block
    // The block at index 2 was never allocated, so it is left out.
    for (int i : {0, 1, 3}) EXPECT_EQ(KR_SYS_Free(phy[i], vir[i]), 0);

    // A count of -1 makes the call fail until the entry is cleared by name.
    ASSERT_EQ(zq_sim_fault_set("KR_VOT_EnableVideoLayer", 1, 0, -1), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(KR_VOT_EnableVideoLayer(0), 1);
    zq_sim_fault_clear("KR_VOT_EnableVideoLayer");
    EXPECT_EQ(KR_VOT_EnableVideoLayer(0), KR_ERR_NOT_PERM);  // the real answer again

    // Searches from the given index and returns the position of the first match. Passing first + 1
    // further down finds the second call.
    int32_t first = zq_sim_journal_find("KR_VPS_CreateGrp", 0);
    ASSERT_GE(first, 0);
    zq_sim_call_t call{};
    ASSERT_EQ(zq_sim_journal_get(first, &call), 0);
    EXPECT_STREQ(call.name, "KR_VPS_CreateGrp");
    EXPECT_EQ(call.args[0], 3);
    // The recorded arguments follow the call: the group number, then the maximum width from the
    // attribute record.
    EXPECT_EQ(call.args[1], 1920);
    EXPECT_EQ(call.result, -77);
    ASSERT_EQ(zq_sim_journal_get(zq_sim_journal_find("KR_VPS_CreateGrp", first + 1), &call), 0);
    EXPECT_EQ(call.result, 0);
    // Calls that were made to fail are recorded as well: four allocations including the failed
    // one, and three failed layer calls plus the real one.
    EXPECT_EQ(zq_sim_journal_count_of("KR_SYS_Alloc"), 4);
    EXPECT_EQ(zq_sim_journal_count_of("KR_VOT_EnableVideoLayer"), 4);
    zq_sim_journal_clear();
    EXPECT_EQ(zq_sim_journal_count(), 0);
    // A missing name and a failure count of 0 are refused.
    EXPECT_EQ(zq_sim_fault_set(nullptr, 1, 0, 1), -1);
    EXPECT_EQ(zq_sim_fault_set("KR_VP_Init", 1, 0, 0), -1);
}

// ---- board description and clock ----------------------------------------------------------

TEST_F(Sim, BoardPathsAndI2cFollowTheBoardDescription) {
    char out[256];
    ASSERT_EQ(zq_board_path("/sys/class/socinfo/chip_id", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/sys/class/socinfo/chip_id");  // no sysroot: the real root
    std::string root = (tmp_ / "board").string();
    fs::create_directories(root);
    {
        // The inner scope closes the file, so the description is complete on disk before it is
        // first read.
        std::ofstream board(root + "/board.txt");
        board << "# an F37 on bus 1 and a GC4663 on bus 2\n"
                 "i2c 1 0x40 0x0b=0x37\n"
                 "i2c 2 0x29\n";
    }
    setenv("ZQ_SIM_SYSROOT", root.c_str(), 1);
    // The sysroot goes in front of the board's own paths, those under /sys and the I2C devices.
    // Ordinary ones such as /dev/null and /tmp pass through unchanged.
    struct PathCase {
        const char *in;
        std::string out;
    } paths[] = {
        {"/sys/class/socinfo/chip_id", root + "/sys/class/socinfo/chip_id"},
        {"/dev/i2c-1", root + "/dev/i2c-1"},
        {"/dev/null", "/dev/null"},
        {"/tmp/x", "/tmp/x"},
    };
    for (const PathCase &p : paths) {
        ASSERT_EQ(zq_board_path(p.in, out, sizeof(out)), 0) << p.in;
        EXPECT_EQ(out, p.out);
    }
    // The path doesn't fit into 8 bytes, so the call must fail and not deliver a cut-off path.
    char tiny[8];
    EXPECT_EQ(zq_board_path("/sys/class/socinfo/chip_id", tiny, sizeof(tiny)), -1);
    EXPECT_EQ(zq_board_path(nullptr, out, sizeof(out)), -1);

    // The rows cover a listed register, unlisted registers of present devices, which read as 0,
    // and failures: no such device on the bus, a register width of 3, and an address of 0x80,
    // beyond the seven bits of I2C.
    struct I2cCase {
        int32_t bus, addr, width, reg;
        int32_t result;
        uint8_t value;
    } reads[] = {
        {1, 0x40, 1, 0x0b, 0, 0x37}, {1, 0x40, 1, 0x0c, 0, 0}, {2, 0x29, 2, 0x03f0, 0, 0},
        {2, 0x40, 1, 0x0b, -1, 0},   {3, 0x36, 2, 0x0100, -1, 0}, {1, 0x40, 3, 0x0b, -1, 0},
        {1, 0x80, 1, 0x0b, -1, 0},
    };
    for (const I2cCase &c : reads) {
        // Starts with a value that no row expects, so a successful read that forgets to store its
        // result is noticed.
        uint8_t v = 0xaa;
        EXPECT_EQ(zq_i2c_read_byte(c.bus, c.addr, c.width, c.reg, &v), c.result) << c.bus << " " << c.addr;
        if (c.result == 0) {
            EXPECT_EQ(v, c.value);
        }
    }
    std::string other = (tmp_ / "other.txt").string();
    // The temporary stream closes at the end of the statement, so the file is written before the
    // variable names it.
    std::ofstream(other) << "i2c 3 0x36\n";
    setenv("ZQ_SIM_BOARD", other.c_str(), 1);  // the explicit description wins
    uint8_t v;
    EXPECT_EQ(zq_i2c_read_byte(3, 0x36, 2, 0x0100, &v), 0);
    // The F37 of the sysroot's own description is gone, so the explicit file replaces it and is
    // not merged with it.
    EXPECT_EQ(zq_i2c_read_byte(1, 0x40, 1, 0x0b, &v), -1);
}

TEST_F(Sim, ShippedDefaultBoardHasAnF37OnBus1) {
    // The build passes in the source directory, so the test reads the shipped files themselves and
    // not a copy.
    std::string root = std::string(PELMORA_SOURCE_DIR) + "/tools/board/default";
    setenv("ZQ_SIM_SYSROOT", root.c_str(), 1);
    uint8_t v;
    EXPECT_EQ(zq_i2c_read_byte(1, 0x40, 1, 0x0b, &v), 0);
    EXPECT_EQ(zq_i2c_read_byte(2, 0x40, 1, 0x0b, &v), -1);
    char path[512];
    ASSERT_EQ(zq_board_path("/sys/class/socinfo/chip_id", path, sizeof(path)), 0);
    std::ifstream chip(path);
    std::string id;
    // Reading as a word drops the line end that a sysfs-like file has.
    chip >> id;
    EXPECT_EQ(id, "0xab37300");
    ASSERT_EQ(zq_board_path("/dev/i2c-1", path, sizeof(path)), 0);
    EXPECT_TRUE(fs::exists(path));
    // Each of the four MIPI hosts needs its clock file.
    for (int host = 0; host < 4; ++host) {
        ASSERT_EQ(zq_board_path(("/sys/class/vps/mipi_host" + std::to_string(host) + "/param/snrclk_freq").c_str(),
                                path, sizeof(path)),
                  0);
        EXPECT_TRUE(fs::exists(path)) << host;
    }
}

TEST_F(Sim, BoardClockMovesWithoutTouchingTheHost) {
    struct timespec want = {1700000000, 0}, got{}, host{};
    ASSERT_EQ(zq_board_clock_settime(&want), 0);
    ASSERT_EQ(zq_board_clock_gettime(&got), 0);
    // The board clock keeps running after it is set, so a small difference is allowed.
    EXPECT_LT(std::llabs(got.tv_sec - want.tv_sec), 2);
    clock_gettime(CLOCK_REALTIME, &host);
    // The host's clock must still be far ahead of the value given to the board, which shows that
    // only the board's clock moved.
    EXPECT_GT(host.tv_sec, want.tv_sec + 1000);
    // The nanoseconds are beyond the valid limit of 999999999.
    struct timespec bad = {0, 2000000000};
    EXPECT_EQ(zq_board_clock_settime(&bad), -1);
    EXPECT_EQ(zq_board_clock_gettime(nullptr), -1);
    // Puts the board clock back level with the host's, so the shift doesn't reach later tests.
    zq_sim_clock_set_offset(0);
}

}  // namespace
