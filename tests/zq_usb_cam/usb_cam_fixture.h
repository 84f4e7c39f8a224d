// The USB camera on the simulated board, one case at a time: its own board
// folder and UVC socket, the solution brought up with a chosen sensor, a host
// on the socket and readers of the SDK call journal.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/test_tmpdir.h"
#include "uvc_host_client.h"
#include "zq_usb_cam.h"

namespace usb_cam_test {

constexpr int kWaitMs = 10000;

std::vector<std::string> journal_names();
int32_t count_of(const char *name);
// Runs a shell command (bounded by `timeout`); its standard output.
std::string run(const std::string &command, int *status = nullptr);
// "codec,width,height" of the first video stream of a file, as ffprobe reads it.
std::string probe_video(const std::string &path);

class UsbCam : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // init_param, init and start with that sensor; false (with a failure) when one fails.
    bool bring_up(const char *sensor, int32_t alog_id = 0);
    void connect(uvc_host::client_t &host);
    // Receives a frame; fails the case after kWaitMs.
    uvc_host::frame_t frame_of(uvc_host::client_t &host);
    kr_venc_chn_attr_t venc_attr();

    test_support::temp_dir_t tmp_{"zq_usb_cam"};
    std::string socket_;
    bool started_ = false;
    bool initialised_ = false;
};

}  // namespace usb_cam_test
