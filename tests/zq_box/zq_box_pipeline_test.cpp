// The video box running in this process on the simulator: what comes out of
// the ring and on the display against the stream file, the feeders' loop
// and waits, and threads that end.
#include <dirent.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../common/ring_key_frame.h"
#include "box_fixture.h"
#include "kr_vdec.h"

namespace box_test {
namespace {

// Threads of this process whose name starts with prefix (the system keeps
// 15 characters of a name).
int threads_named(const std::string &prefix) {
    int n = 0;
    // Each thread of the process has a directory here. A result of -1 when it can't be opened
    // differs from 0, so a check that no thread is left can't pass by mistake.
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        // A thread may end between the directory read and this open; the name then stays empty and
        // the thread is not counted.
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(in, name);
        // The prefix is cut like the system cuts the names: "vdec_send_thread" has 16 characters
        // and is compared as "vdec_send_threa". A match must start at position 0.
        if (name.rfind(prefix.substr(0, 15), 0) == 0) ++n;
    }
    closedir(dir);
    return n;
}

// Polls done every 10 ms and tests it before the deadline, so a condition that already holds
// succeeds at once and one that came true during the last sleep still counts.
template <typename F>
bool wait_until(F done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

using BoxPipeline = BoxTest;

// The clip is still, so whichever picture the ring or the display holds last can be compared with
// the first picture of the file.
TEST_F(BoxPipeline, OneChannelShowsAndStreamsEveryDecodedPicture) {
    install_clip(true, 30);
    const Picture source = decode_file_picture(root_ / "test_data" / "1080P_test.h264");
    ASSERT_EQ(source.width, 1920);
    printed_by([&] { bring_up(); });
    Picture out;
    printed_by([&] { out = decode_ring_picture(10, 20000); });
    ASSERT_EQ(out.width, 1920) << "nothing decodable came out of the ring";
    ASSERT_EQ(out.height, 1080);
    EXPECT_LT(luma_mad(out, 0, 0, source, 0, 0, 1920, 1080), 4.0);

    // The display gets every picture the output thread takes from the decoder.
    printed_by([&] { EXPECT_EQ(zq_box_stop(), 0); });
    // The case stopped the box itself, so the fixture's flag is lowered by hand to match.
    started_ = false;
    kr_vdec_chn_status_t status = {};
    // Read only after the stop: while the threads ran, the shown and decoded counts would move
    // between the two queries.
    ASSERT_EQ(KR_VDEC_QueryStatus(0, &status), 0);
    const uint64_t shown = zq_sim_vot_frame_count();
    EXPECT_GT(shown, 10u);
    EXPECT_LE(shown, status.u32DecodedPics);
    // Pictures still waiting in the decoder make up the difference: with 40 decoded and 3 left, at
    // least 37 must have been shown.
    EXPECT_GE(shown + status.u32LeftPics, status.u32DecodedPics) << "decoded pictures that were never shown";
    std::vector<uint8_t> shown_picture(1920 * 1080 * 3 / 2);
    uint32_t w = 0, h = 0;
    ASSERT_EQ(zq_sim_vot_latest(shown_picture.data(), uint32_t(shown_picture.size()), &w, &h), 0);
    EXPECT_EQ(w, 1920u);
    EXPECT_EQ(h, 1080u);
    Picture display{1920, 1080, std::vector<uint8_t>(shown_picture.begin(), shown_picture.begin() + 1920 * 1080)};
    // The limit is tighter than the 4.0 for the ring, whose pictures have gone through the encoder
    // as well.
    EXPECT_LT(luma_mad(display, 0, 0, source, 0, 0, 1920, 1080), 2.0);
}

struct MosaicCase {
    const char *name;
    Chip chip;
    int mosaic_w, mosaic_h;
    int tile_w, tile_h;
    int display_w, display_h;
};

// Where tiles are copied unscaled, the mosaic is twice the source each way, 2 x 1920 by 2 x 1080,
// while the display stays at 1920x1080.
const MosaicCase kMosaics[] = {
    {"ZQB: tiles scaled by the VPS", Chip::ZQB, 1920, 1080, 960, 540, 1920, 1080},
    {"ZQA: decoded pictures copied, display scaled", Chip::ZQA, 3840, 2160, 1920, 1080, 1920, 1080},
};

TEST_F(BoxPipeline, KeyFrameRequestMakesTheNextPictureAKeyFrame) {
    install_clip(false, 90);
    printed_by([&] { bring_up(); });
    int position = -1;
    printed_by([&] {
        position = test_support::key_frame_position_after(0, [] {
            const uint32_t request[2] = {0, 1};
            EXPECT_EQ(zq_box_param_set(CAMERA_PARAM_REQUEST_IDR, request, sizeof(request)), 0);
        });
    });
    EXPECT_GE(position, 1) << "no key frame came";
    EXPECT_LE(position, 2) << "the key frame came with the group of pictures, not on request";
}

TEST_F(BoxPipeline, FourChannelMosaicHoldsTheSourceInEveryQuadrant) {
    install_clip(true, 30);
    const Picture source = decode_file_picture(root_ / "test_data" / "1080P_test.h264");
    ASSERT_EQ(source.width, 1920);
    for (const MosaicCase &c : kMosaics) {
        SCOPED_TRACE(c.name);
        zq_sim_reset();
        configure(4, 0, c.chip);
        printed_by([&] { bring_up(); });
        // Pictures made before every quadrant had its first tile are black there.
        Picture out;
        printed_by([&] { out = decode_ring_picture(12, 30000); });
        ASSERT_EQ(out.width, c.mosaic_w) << "nothing decodable came out of the ring";
        ASSERT_EQ(out.height, c.mosaic_h);
        // Scaling the source the way the VPS does keeps the scaler's own blur out of the
        // difference measured below.
        const Picture tile = c.tile_w == source.width ? source : scale_luma(source, c.tile_w, c.tile_h);
        const int qw = c.mosaic_w / 2, qh = c.mosaic_h / 2;
        // Bit 0 of q picks the right half and bit 1 the lower one: in the 1920x1080 mosaic q = 3
        // starts at (960, 540).
        for (int q = 0; q < 4; ++q)
            EXPECT_LT(luma_mad(out, (q & 1) * qw, (q & 2) / 2 * qh, tile, 0, 0, c.tile_w, c.tile_h), 5.0)
                << "quadrant " << q;

        std::vector<uint8_t> shown(size_t(c.display_w) * c.display_h * 3 / 2);
        uint32_t w = 0, h = 0;
        ASSERT_EQ(zq_sim_vot_latest(shown.data(), uint32_t(shown.size()), &w, &h), 0);
        EXPECT_EQ(int(w), c.display_w);
        EXPECT_EQ(int(h), c.display_h);
        // The box has to be down before the next chip's round resets the simulator and brings it
        // up again.
        tear_down_box();
    }
}

// The file loops without a hole: after its last packet comes its first one
// again, with no end of stream to drain the decoder and no reopening.
TEST_F(BoxPipeline, FeederLoopsTheFileWithoutDrainingTheDecoder) {
    install_clip(false, 10);
    zq_sim_journal_frames(1);
    kr_vdec_chn_status_t status = {};
    uint32_t first_pass_errors = 0;
    const std::string printed = printed_by([&] {
        bring_up();
        // The header alone counts as an error of the simulated decoder: a base line.
        wait_until([] { return zq_sim_journal_count_of("KR_VDEC_SendStream") >= 4; }, 10000);
        KR_VDEC_QueryStatus(0, &status);
        first_pass_errors = status.u32ErrorBlocks;
        // Then ten packets a pass, 33 ms each: three passes within about a second.
        wait_until([] { return zq_sim_journal_count_of("KR_VDEC_SendStream") >= 36; }, 10000);
    });
    std::vector<Call> sends;
    for (const Call &c : journal())
        if (c.name == "KR_VDEC_SendStream") sends.push_back(c);
    ASSERT_GE(sends.size(), 31u);
    // args: channel, size, block index, timeout
    EXPECT_LT(sends[0].args[1], 200) << "the first block is the sequence header";
    for (size_t i = 1; i < sends.size(); ++i) {
        EXPECT_EQ(sends[i].args[0], 0);
        EXPECT_NE(sends[i].args[1], 0) << "an end of stream at block " << i;
        EXPECT_EQ(sends[i].args[1], sends[1 + (i - 1) % 10].args[1]) << "block " << i << " is not the file's next packet";
    }
    ASSERT_EQ(KR_VDEC_QueryStatus(0, &status), 0);
    EXPECT_EQ(status.u32ErrorBlocks, first_pass_errors) << "decoding errors at the loop";
    EXPECT_EQ(printed.find("KR_VDEC_GetFrame error"), std::string::npos) << printed;
    size_t opened = 0;
    for (size_t at = printed.find("probesize:"); at != std::string::npos; at = printed.find("probesize:", at + 1))
        ++opened;
    EXPECT_EQ(opened, 1u) << "the file was opened again" << printed;
}

TEST_F(BoxPipeline, FeederWaitsWhileTheDecoderHoldsItsBuffers) {
    install_clip(false, 60);
    // Nobody takes the decoded pictures, so the decoder stalls and keeps the
    // blocks sent to it.
    zq_sim_fault_set("KR_VDEC_GetFrame", KR_ERR_TIMEOUT, 0, -1);
    std::string printed = printed_by([&] {
        bring_up();
        // At 33 ms a packet this is time for about 24 sends, far above the five held blocks
        // allowed below, so a feeder that did not wait would be noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
    });
    EXPECT_NE(printed.find("]vdec_chn_info->m_vdec_chn_id: 0 continue"), std::string::npos) << printed;
    kr_vdec_chn_status_t status = {};
    ASSERT_EQ(KR_VDEC_QueryStatus(0, &status), 0);
    EXPECT_LE(status.u32HeldBlocks, 5u) << "the feeder sent more than its stream buffers";
}

TEST_F(BoxPipeline, MissingStreamFileEndsTheFeedersAndStopStillWorks) {
    remove_clip();
    configure(4, 0, Chip::ZQB);
    zq_sim_journal_frames(1);
    std::string printed = printed_by([&] {
        bring_up();
        // Each feeder's last act is an empty stream to its decoder.
        EXPECT_TRUE(wait_until([] { return zq_sim_journal_count_of("KR_VDEC_SendStream") == 4; }, 10000));
        EXPECT_TRUE(wait_until([] { return threads_named("vdec_send_thread") == 0; }, 10000))
            << "the feeders did not end";
    });
    size_t count = 0;
    for (size_t at = printed.find("AV_open_stream_file failed, ret = -1"); at != std::string::npos;
         at = printed.find("AV_open_stream_file failed, ret = -1", at + 1))
        ++count;
    EXPECT_EQ(count, 4u) << printed;
    EXPECT_TRUE(wait_until(
        [] { return threads_named("yuv_4in1_mix_thread") + threads_named("stream_output_4in1_thread") == 2; }, 5000))
        << "the mosaic and output threads keep running";
    printed_by([&] { EXPECT_EQ(zq_box_stop(), 0); });
    started_ = false;
    // There is no polling here, since the threads must be gone when stop returns. The shorter
    // prefix has 14 characters and so catches an output thread whatever follows in its name.
    EXPECT_EQ(threads_named("yuv_4in1_mix_thread") + threads_named("stream_output_"), 0);
}

}  // namespace
}  // namespace box_test
