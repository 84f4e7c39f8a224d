// The base of the tests of the real program: the WebSocket package the page
// client needs, a run folder, and pelmora_camera ready to start in it on free
// loopback ports.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "node_client.h"
#include "test_program.h"
#include "test_run_folder.h"

namespace test_support {

class program_test_t : public ::testing::Test {
protected:
    explicit program_test_t(const char *prefix) : run_(prefix) {}

    void SetUp() override
    {
        ASSERT_TRUE(pelmora_test::ws_package_installed()) << "the ws package is missing: run tools/install-deps.sh";
        ASSERT_TRUE(run_.make()) << run_.why();
        ASSERT_TRUE(program_.take_ports()) << "no free loopback ports";
        root_ = run_.root();
        ws_port_ = program_.ws_port;
        rtsp_port_ = program_.rtsp_port;
        rtp_port_ = program_.rtp_base;
    }

    run_folder_t run_;
    camera_program_t program_;
    std::filesystem::path root_;
    int ws_port_ = 0;
    int rtsp_port_ = 0;
    int rtp_port_ = 0;
};

}  // namespace test_support
