// The USB camera streaming to a host on the simulated board: what arrives for
// each format and size, switching formats, refused sizes, hosts that vanish,
// a repeated stream-on, and the display copy.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "usb_cam_fixture.h"
#include "zq_sim.h"

namespace usb_cam_test {
namespace {

// Accepts only the four-byte start code 00 00 00 01, not the three-byte form. The size is tested
// first, so a short frame is never indexed past its end.
bool is_annexb(const std::vector<uint8_t> &d)
{
    return d.size() > 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
}

// The end marker ff d9 must be the very last two bytes, so a frame that is cut off or padded fails
// as well.
bool is_jpeg(const std::vector<uint8_t> &d)
{
    return d.size() > 4 && d[0] == 0xff && d[1] == 0xd8 && d[d.size() - 2] == 0xff && d[d.size() - 1] == 0xd9;
}

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before ffprobe opens it. An existing file is truncated, so one name can serve several frames.
std::string write_file(const std::filesystem::path &path, const std::vector<uint8_t> &data)
{
    std::ofstream(path, std::ios::binary).write((const char *)data.data(), (std::streamsize)data.size());
    return path.string();
}

// Compares the comm file of each entry in /proc/self/task with the name. Linux keeps at most 15
// characters there, and "send_yuv_to_vot" is exactly 15 long; a longer name would never match. An
// entry whose comm cannot be opened, such as a thread that has just ended, counts as no match.
bool thread_named(const char *name)
{
    DIR *dir = opendir("/proc/self/task");
    bool found = false;
    // When opendir() failed, the condition is null at once and the answer is false.
    while (dirent *e = dir ? readdir(dir) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name) found = true;
    }
    if (dir) closedir(dir);
    return found;
}

// Polls every 10 ms. The predicate is tried before the clock is read, so a condition that already
// holds returns true without any sleep.
template <typename Pred>
bool wait_for(Pred pred, int timeout_ms = kWaitMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Box of the marker colour (U 16, V 240) among rows [top, bottom) of an NV12 picture.
struct box_t {
    // Starts inside out, so the first hit sets all four edges, and x1 stays -1 until then. The
    // right and bottom edges are exclusive: one chroma sample at column 5, row 3 gives x 10..12
    // and y 6..8.
    int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
    bool empty() const { return x1 < 0; }
};
box_t marker_box(const std::vector<uint8_t> &nv12, uint32_t w, uint32_t h, uint32_t top, uint32_t bottom)
{
    box_t b;
    // NV12 holds w * h luma bytes and then rows of w bytes with U and V interleaved at half
    // resolution. At 640x360 the chroma starts at byte 230,400.
    const uint8_t *uv = nv12.data() + (size_t)w * h;
    // Picture rows are halved into chroma rows, and the h / 2 limit keeps a band that reaches
    // below the picture inside the buffer.
    for (uint32_t r = top / 2; r < bottom / 2 && r < h / 2; r++) {
        for (uint32_t c = 0; c < w / 2; c++) {
            const uint8_t u = uv[(size_t)r * w + 2 * c], v = uv[(size_t)r * w + 2 * c + 1];
            // Accepts values up to 31 levels away from the drawn colour towards the middle, so
            // slightly blended samples still count.
            if (u < 48 && v > 208) {
                b.x0 = std::min<int32_t>(b.x0, 2 * c);
                b.x1 = std::max<int32_t>(b.x1, 2 * c + 2);
                b.y0 = std::min<int32_t>(b.y0, 2 * r);
                b.y1 = std::max<int32_t>(b.y1, 2 * r + 2);
            }
        }
    }
    return b;
}

// One chroma sample covers two by two pixels, so marker_box() yields even edges only and an odd
// drawn coordinate could never match exactly.
bool near(int32_t a, int32_t b, int32_t tolerance = 4) { return std::abs(a - b) <= tolerance; }

// The person and the car of one scene frame, where the scene draws them.
bool shows_the_scene(const std::vector<uint8_t> &nv12, uint32_t w, uint32_t h, std::string *why)
{
    // Car and person share one colour, so they are told apart by separate row bands, each widened
    // by 4 rows. At h = 360 the car is sought in rows 86 to 139 and the person in rows 194 to 274,
    // the ends exclusive.
    const box_t car = marker_box(nv12, w, h, h / 4 - 4, h / 4 + h / 8 + 4);
    const box_t person = marker_box(nv12, w, h, h * 11 / 20 - 4, h * 11 / 20 + h / 5 + 4);
    if (car.empty() || person.empty()) {
        *why = "no marker colour where the car and the person are drawn";
        return false;
    }
    // Nothing here tells which scene frame was received, so the 720 candidates are tried in turn.
    // Both boxes have to fit the same candidate: a person from one frame with a car from another
    // is refused.
    for (uint32_t frame = 0; frame < 720; frame++) {
        zq_sim_marker_t m[2];
        // Anything but two markers ends the search, which then reports a mismatch.
        if (zq_sim_scene_markers(frame, w, h, m, 2) != 2) break;
        const zq_sim_marker_t &p = m[0], &c = m[1];
        if (near(person.x0, p.x) && near(person.x1, p.x + p.width) && near(person.y0, p.y) &&
            near(person.y1, p.y + p.height) && near(car.x0, c.x) && near(car.x1, c.x + c.width) &&
            near(car.y0, c.y) && near(car.y1, c.y + c.height)) {
            return true;
        }
    }
    *why = "person at x " + std::to_string(person.x0) + ".." + std::to_string(person.x1) + " y " +
           std::to_string(person.y0) + ".." + std::to_string(person.y1) + ", car at x " + std::to_string(car.x0) +
           ".." + std::to_string(car.x1) + " y " + std::to_string(car.y0) + ".." + std::to_string(car.y1) +
           " match no scene frame";
    return false;
}

TEST_F(UsbCam, MjpegAt1080FromF37)
{
    ASSERT_TRUE(bring_up("F37"));
    uvc_host::client_t host;
    connect(host);
    ASSERT_TRUE(host.start("MJPG", 1920, 1080, kWaitMs)) << host.error();
    for (int i = 0; i < 3; i++) {
        uvc_host::frame_t f = frame_of(host);
        ASSERT_TRUE(is_jpeg(f.data)) << "frame " << i;
        const std::string file = write_file(tmp_.path() / "frame.jpg", f.data);
        EXPECT_EQ(probe_video(file), "mjpeg,1920,1080") << "frame " << i;
    }
    // Has to be read while the host still streams, because the stop below destroys the channel.
    const kr_venc_chn_attr_t attr = venc_attr();
    EXPECT_EQ(attr.enType, 1002);
    EXPECT_EQ(attr.u32PicWidth, 1920u);
    EXPECT_EQ(attr.u32PicHeight, 1080u);
    EXPECT_EQ(attr.u32BitStreamBufSize, 2072576u);
    EXPECT_EQ(attr.vlc_buf_size, 2150400u);
    EXPECT_EQ(attr.stCropCfg.bEnable, 1);
    EXPECT_EQ(attr.stCropCfg.stRect.height, 1080u);
    EXPECT_EQ(attr.stRcAttr.enRcMode, 10);
    EXPECT_EQ(attr.stRcAttr.stMjpegFixQp.u32FrameRate, 30u);
    EXPECT_EQ(attr.stRcAttr.stMjpegFixQp.u32QualityFactor, 70u);
    ASSERT_TRUE(host.stop(kWaitMs));
    EXPECT_EQ(count_of("KR_VENC_DestroyChn"), 1);
}

TEST_F(UsbCam, H264At640x360ThroughTheHostProgram)
{
    ASSERT_TRUE(bring_up("F37"));
    int listed = -1;
    const std::string list = run(std::string(UVC_HOST_PROGRAM) + " --socket '" + socket_ + "' --list", &listed);
    ASSERT_EQ(listed, 0) << list;
    EXPECT_NE(list.find("H264 640x360 30 fps\n"), std::string::npos) << list;
    EXPECT_NE(list.find("NV12 1920x1080 30 fps\n"), std::string::npos) << list;
    // The list follows the sensor: 2560x1440 is the size of the GC4663 and must not be offered for
    // the F37.
    EXPECT_EQ(list.find("2560x1440"), std::string::npos) << "larger than the F37: " << list;

    const std::string out = (tmp_.path() / "out.h264").string();
    int status = -1;
    // 2>&1 folds the program's error output into printed, so a failing run shows its reason in the
    // assertion message.
    const std::string printed = run(std::string(UVC_HOST_PROGRAM) + " --socket '" + socket_ +
                                        "' --format H264 --size 640x360 --frames 20 --output '" + out + "' 2>&1",
                                    &status);
    ASSERT_EQ(status, 0) << printed;
    EXPECT_NE(printed.find("frames: 20, frame rate: "), std::string::npos) << printed;
    EXPECT_EQ(probe_video(out), "h264,640,360");
    // With -count_frames ffprobe decodes the stream and counts what it could read, which says more
    // than the count printed by the program that sent it.
    const std::string frames = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                   "stream=nb_read_frames -of csv=p=0 '" + out + "'");
    // atoi() stops at the line break and turns empty output into 0, so a failed ffprobe run fails
    // this check too.
    EXPECT_EQ(atoi(frames.c_str()), 20) << frames;

    // The encoder went away with the host's stream-off.
    EXPECT_EQ(count_of("KR_VENC_CreateChn"), 1);
    EXPECT_EQ(count_of("KR_VENC_DestroyChn"), 1);
}

TEST_F(UsbCam, H264EncoderAttributesAt640x360)
{
    ASSERT_TRUE(bring_up("F37"));
    uvc_host::client_t host;
    connect(host);
    ASSERT_TRUE(host.start("H264", 640, 360, kWaitMs)) << host.error();
    EXPECT_TRUE(is_annexb(frame_of(host).data));
    const kr_venc_chn_attr_t attr = venc_attr();
    EXPECT_EQ(attr.enType, 96);
    EXPECT_EQ(attr.u32PicHeight, 360u);
    EXPECT_EQ(attr.vlc_buf_size, 2097152u);
    EXPECT_EQ(attr.stRcAttr.enRcMode, 0);
    const kr_venc_cbr_t &cbr = attr.stRcAttr.stH264Cbr;
    // At 30 frames per second, a period of 60 means one intra frame every two seconds.
    EXPECT_EQ(cbr.u32IntraPeriod, 60u);
    EXPECT_EQ(cbr.u32BitRate, 12000u);
    EXPECT_EQ(cbr.u32FrameRate, 30u);
    EXPECT_EQ(cbr.u32MaxIQp, 51u);
    EXPECT_EQ(cbr.s32HvsQpScale, 2);
    EXPECT_EQ(cbr.u32MaxDeltaQp, 3u);
    ASSERT_TRUE(host.stop(kWaitMs));
}

TEST_F(UsbCam, Nv12FramesHaveTheirSizeAndShowTheScene)
{
    ASSERT_TRUE(bring_up("F37"));
    uvc_host::client_t host;
    connect(host);
    struct size_t_ {
        uint32_t w, h;
    };
    // 1000 is no multiple of 16, so the last size shows that rows arrive without alignment
    // padding.
    for (const size_t_ s : {size_t_{640, 360}, size_t_{1280, 720}, size_t_{1000, 562}}) {
        ASSERT_TRUE(host.start("NV12", s.w, s.h, kWaitMs)) << host.error();
        for (int i = 0; i < 3; i++) {
            uvc_host::frame_t f = frame_of(host);
            // For 1000x562 this is 843,000 bytes. It has to be an ASSERT, because marker_box()
            // reads the whole picture without checking the length.
            ASSERT_EQ(f.data.size(), (size_t)s.w * s.h * 3 / 2);
            std::string why;
            EXPECT_TRUE(shows_the_scene(f.data, s.w, s.h, &why)) << s.w << "x" << s.h << ": " << why;
        }
        ASSERT_TRUE(host.stop(kWaitMs));
    }
    // NV12 goes out unencoded, so three streams leave no encoder call in the journal.
    EXPECT_EQ(count_of("KR_VENC_CreateChn"), 0);
}

TEST_F(UsbCam, SwitchingFormatsBetweenStreamOns)
{
    ASSERT_TRUE(bring_up("F37"));
    uvc_host::client_t host;
    connect(host);
    ASSERT_TRUE(host.start("H264", 640, 360, kWaitMs)) << host.error();
    EXPECT_TRUE(is_annexb(frame_of(host).data));
    ASSERT_TRUE(host.stop(kWaitMs));
    ASSERT_TRUE(host.start("MJPG", 1280, 720, kWaitMs)) << host.error();
    uvc_host::frame_t jpeg = frame_of(host);
    ASSERT_TRUE(is_jpeg(jpeg.data));
    EXPECT_EQ(probe_video(write_file(tmp_.path() / "f.jpg", jpeg.data)), "mjpeg,1280,720");
    ASSERT_TRUE(host.stop(kWaitMs));
    ASSERT_TRUE(host.start("NV12", 320, 240, kWaitMs)) << host.error();
    EXPECT_EQ(frame_of(host).data.size(), 320u * 240 * 3 / 2);
    ASSERT_TRUE(host.stop(kWaitMs));
    // Three streams but two encoders: H264 and MJPG each create one, and the NV12 stream adds
    // none.
    EXPECT_EQ(count_of("KR_VENC_CreateChn"), 2);
    EXPECT_EQ(count_of("KR_VENC_DestroyChn"), 2);
}

TEST_F(UsbCam, RefusedAndSilentFormatsSendNothing)
{
    // The start request itself succeeds even for a refused format. A refusal shows only in the
    // printed text, the missing frames and the absence of an encoder.
    struct case_t {
        const char *fourcc;
        uint32_t width, height;
        const char *printed;
    };
    // Height 120 is refused as such, and height 1200 because it exceeds the 1080 rows of the F37.
    // For H265 only the ordinary stream-on line is expected, with no frame after it.
    const case_t cases[] = {
        {"H264", 640, 120, "uvc_stream on/off fatal error, unsupport pixel solution: 120 \n"},
        {"NV12", 640, 120, "unsupport pixel solution: 120"},
        {"MJPG", 1920, 1200, "Scale up the original image is not supported"},
        {"NV12", 1920, 1200, "Scale up the original image is not supported"},
        {"H265", 640, 360, "##STREAMON is_on(1)## H265(640x360)"},
    };
    ASSERT_TRUE(bring_up("F37"));
    uvc_host::client_t host;
    connect(host);
    for (const case_t &c : cases) {
        // A stream that ran before leaves nothing for the next one to send.
        ASSERT_TRUE(host.start("NV12", 320, 240, kWaitMs)) << host.error();
        frame_of(host);
        ASSERT_TRUE(host.stop(kWaitMs));
        // Journal and capture start after the NV12 stream has ended, so the checks below see the
        // refused format alone.
        zq_sim_journal_clear();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(host.start(c.fourcc, c.width, c.height, kWaitMs)) << host.error();
        uvc_host::frame_t f;
        // Passing here means waiting out the timeout, so it is far shorter than kWaitMs, which
        // would cost ten seconds for each format.
        EXPECT_FALSE(host.next_frame(&f, 1500)) << c.fourcc << " " << c.height;
        ASSERT_TRUE(host.stop(kWaitMs));
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        EXPECT_EQ(count_of("KR_VENC_CreateChn"), 0) << c.fourcc << " " << c.height;
    }
}

TEST_F(UsbCam, Height1082IsEncodedAs1088)
{
    // The F37 has only 1080 rows, so 1082 would be refused as scaling up; the GC4663 has 1440.
    ASSERT_TRUE(bring_up("GC4663"));
    uvc_host::client_t host;
    connect(host);
    ASSERT_TRUE(host.start("H264", 1920, 1082, kWaitMs)) << host.error();
    EXPECT_TRUE(is_annexb(frame_of(host).data));
    const kr_venc_chn_attr_t attr = venc_attr();
    // The height is rounded up to a multiple of 16: 1082 / 16 is 67.6, and 68 x 16 = 1088.
    EXPECT_EQ(attr.u32PicHeight, 1088u);
    EXPECT_EQ(attr.vlc_buf_size, 4194304u);  // 1920 x 1088 is above 2,073,600
    ASSERT_TRUE(host.stop(kWaitMs));
}

TEST_F(UsbCam, VanishedHostStopsTheStreamAndANewHostStreams)
{
    ASSERT_TRUE(bring_up("F37"));
    {
        // No stop() is called on this client: it goes out of scope in mid-stream, and the camera
        // has to notice that by itself.
        uvc_host::client_t host;
        connect(host);
        ASSERT_TRUE(host.start("H264", 1280, 720, kWaitMs)) << host.error();
        frame_of(host);
    }
    // Polled, because the camera reacts in its own time. The next host connects only when the old
    // encoder is gone.
    ASSERT_TRUE(wait_for([] { return count_of("KR_VENC_DestroyChn") == 1; })) << "encoder left after the host";
    uvc_host::client_t next;
    connect(next);
    ASSERT_TRUE(next.start("MJPG", 640, 480, kWaitMs)) << next.error();
    EXPECT_TRUE(is_jpeg(frame_of(next).data));
    ASSERT_TRUE(next.stop(kWaitMs));
}

TEST_F(UsbCam, BadBytesMidStreamGetAnErrorAndTheStreamGoesOn)
{
    ASSERT_TRUE(bring_up("F37"));
    uvc_host::client_t host;
    connect(host);
    ASSERT_TRUE(host.start("MJPG", 640, 480, kWaitMs)) << host.error();
    frame_of(host);
    // The g after \x81 is no hex digit, so the escape ends there and the text goes on as
    // "garbage". The second request would be a format change in mid-stream, the third carries a
    // surplus word.
    for (const char *bad : {"\x80\x81garbage", "COMMIT NV12 640 480", "STREAMON STREAMON"}) {
        std::string reply;
        ASSERT_TRUE(host.request(bad, &reply, kWaitMs));
        // rfind() from position 0 can match only at the very start, which makes this a prefix
        // test.
        EXPECT_EQ(reply.rfind("ERROR ", 0), 0u) << reply;
    }
    EXPECT_TRUE(is_jpeg(frame_of(host).data));
    ASSERT_TRUE(host.stop(kWaitMs));
    // A single create shows that the encoder ran on through all three errors instead of being
    // restarted.
    EXPECT_EQ(count_of("KR_VENC_CreateChn"), 1);
}

TEST_F(UsbCam, RepeatedStreamOnRestartsTheEncoder)
{
    ASSERT_TRUE(bring_up("F37"));
    uvc_host::client_t host;
    connect(host);
    ASSERT_TRUE(host.start("H264", 640, 360, kWaitMs)) << host.error();
    frame_of(host);
    std::string reply;
    // Sent as a raw request with no stop before it, so the camera has to replace the running
    // encoder by itself.
    ASSERT_TRUE(host.request("STREAMON", &reply, kWaitMs));
    EXPECT_EQ(reply, "STREAMING H264 640 360");
    EXPECT_TRUE(is_annexb(frame_of(host).data));
    // The journal also keeps calls that failed, so the count alone could include a refused create;
    // each result is checked too.
    for (int32_t i = 0; i < zq_sim_journal_count(); i++) {
        zq_sim_call_t call;
        zq_sim_journal_get(i, &call);
        if (strcmp(call.name, "KR_VENC_CreateChn") == 0) {
            EXPECT_EQ(call.result, 0);
        }
    }
    EXPECT_EQ(count_of("KR_VENC_CreateChn"), 2);
    // Two creates against one destroy: the first encoder is gone and the second still runs until
    // the stop.
    EXPECT_EQ(count_of("KR_VENC_DestroyChn"), 1);
    ASSERT_TRUE(host.stop(kWaitMs));
    EXPECT_EQ(count_of("KR_VENC_DestroyChn"), 2);
}

TEST_F(UsbCam, DisplayCopyOnlyFromAFullHdSensor)
{
    struct case_t {
        const char *sensor;
        bool display;
    };
    // The sensor without display goes first, so no frame shown for the F37 can count against it.
    for (const case_t c : {case_t{"SC031GS", false}, case_t{"F37", true}}) {
        zq_sim_reset();
        ASSERT_TRUE(bring_up(c.sensor)) << c.sensor;
        uvc_host::client_t host;
        connect(host);
        ASSERT_TRUE(host.start("NV12", 640, 480, kWaitMs)) << host.error();
        // Five frames give a display thread time to appear, which lends weight to the zero
        // expected for SC031GS.
        for (int i = 0; i < 5; i++) frame_of(host);
        EXPECT_EQ(thread_named("send_yuv_to_vot"), c.display) << c.sensor;
        if (c.display) {
            // Polled, because the display count need not keep step with the frames the host
            // receives.
            EXPECT_TRUE(wait_for([] { return zq_sim_vot_frame_count() > 0; })) << c.sensor;
        } else {
            EXPECT_EQ(zq_sim_vot_frame_count(), 0u);
        }
        host.close();
        zq_usb_cam_stop();
        zq_usb_cam_uninit();
        // This round has already stopped and released the camera, so without the reset TearDown()
        // would do both again.
        started_ = initialised_ = false;
    }
}

}  // namespace
}  // namespace usb_cam_test
