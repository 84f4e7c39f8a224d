/*
 * Gives each case its own copy of the board folder, its own UVC socket path and a zeroed
 * configuration, then takes the camera through init_param, init and start. The environment
 * variables are set before zq_sim_reset() runs. Bring-up notes how far it got in two flags, and
 * tear-down reads them to release only what succeeded. The free functions read the call journal
 * and run shell tools for the cases.
 */
#include "usb_cam_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "zq_cfg.h"
#include "zq_sim.h"

namespace usb_cam_test {

namespace fs = std::filesystem;

std::vector<std::string> journal_names()
{
    std::vector<std::string> names;
    const int32_t n = zq_sim_journal_count();
    for (int32_t i = 0; i < n; i++) {
        zq_sim_call_t call;
        if (zq_sim_journal_get(i, &call) == 0) names.push_back(call.name);
    }
    return names;
}

int32_t count_of(const char *name) { return zq_sim_journal_count_of(name); }

// *status receives the raw pclose() value, where exit code 1 reads as 256 and 0 means success. If
// popen() fails it stays untouched, so callers start it at -1.
std::string run(const std::string &command, int *status)
{
    std::string out;
    FILE *pipe = popen(("timeout 60 " + command).c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int rc = pclose(pipe);
    if (status) *status = rc;
    return out;
}

std::string probe_video(const std::string &path)
{
    std::string out = run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                          "-of csv=p=0 '" + path + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

void UsbCam::SetUp()
{
    ASSERT_FALSE(tmp_.path().empty());
    const fs::path board = tmp_.path() / "board";
    fs::copy(fs::path(PELMORA_SOURCE_DIR) / "tools/board/default", board, fs::copy_options::recursive);
    socket_ = (tmp_.path() / "uvc.sock").string();
    setenv("ZQ_SIM_SYSROOT", board.c_str(), 1);
    setenv("ZQ_SIM_BOARD", (board / "board.txt").c_str(), 1);
    setenv("ZQ_SIM_UVC_SOCKET", socket_.c_str(), 1);
    // Model files are found as "../model_zoom/..." as on the board.
    ASSERT_EQ(chdir(PELMORA_BINARY_DIR "/tests"), 0);
    zq_sim_reset();
    memset(&g_zq_config, 0, sizeof g_zq_config);
    g_zq_config.solution_id = 1;
}

// GoogleTest runs this even after a failed ASSERT in SetUp() or in the case, so the flags decide
// what is released.
void UsbCam::TearDown()
{
    if (started_) zq_usb_cam_stop();
    if (initialised_) zq_usb_cam_uninit();
    zq_sim_fault_clear_all();
    unsetenv("ZQ_SIM_SYSROOT");
    unsetenv("ZQ_SIM_BOARD");
    unsetenv("ZQ_SIM_UVC_SOCKET");
}

bool UsbCam::bring_up(const char *sensor, int32_t alog_id)
{
    snprintf(g_zq_config.usb_cam_solution.pipeline.sensor_name, sizeof g_zq_config.usb_cam_solution.pipeline.sensor_name,
             "%s", sensor);
    g_zq_config.usb_cam_solution.pipeline.alog_id = alog_id;
    EXPECT_EQ(zq_usb_cam_init_param(), 0);
    if (zq_usb_cam_init() != 0) {
        ADD_FAILURE() << "zq_usb_cam_init failed";
        return false;
    }
    // Set before start is tried, so that a failing start still gets its uninit.
    initialised_ = true;
    if (zq_usb_cam_start() != 0) {
        ADD_FAILURE() << "zq_usb_cam_start failed";
        return false;
    }
    started_ = true;
    return true;
}

// A failed ASSERT leaves only this helper; the case goes on, and its next check on the host has to
// stop it.
void UsbCam::connect(uvc_host::client_t &host) { ASSERT_TRUE(host.connect(socket_, kWaitMs)) << host.error(); }

uvc_host::frame_t UsbCam::frame_of(uvc_host::client_t &host)
{
    uvc_host::frame_t frame;
    EXPECT_TRUE(host.next_frame(&frame, kWaitMs)) << host.error();
    return frame;
}

kr_venc_chn_attr_t UsbCam::venc_attr()
{
    kr_venc_chn_attr_t attr;
    memset(&attr, 0, sizeof attr);
    EXPECT_EQ(KR_VENC_GetChnAttr(0, &attr), 0);
    return attr;
}

}  // namespace usb_cam_test
