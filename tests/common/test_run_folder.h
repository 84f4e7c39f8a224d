// The run folder as the run command lays it out, for every test that runs the
// camera: bin/ (the working directory, from which "../test_data/" and
// "../model_zoom/" are found), test_data/, model_zoom/ with the build's model
// files, board/ a copy of a shipped board description of tools/board, and
// www/. The program tests start pelmora_camera in it, the in-process ones
// enter bin/; the page tests' harness lays it out with make_run_folder, which
// is this header.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "test_tmpdir.h"

namespace test_support {

struct run_folder_layout_t {
    std::string board = "default";  // a folder of tools/board
    bool models = true;             // model_zoom/ holds the build's model files
    std::string models_from = PELMORA_BINARY_DIR "/model_zoom";
    std::string clip;               // copied to test_data/1080P_test.h264 when set
};

// Lays the run folder out in root, which exists. Empty, or what failed.
inline std::string lay_out_run_folder(const std::filesystem::path &root, const run_folder_layout_t &layout = {})
{
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char *d : {"bin", "test_data", "model_zoom", "www"}) {
        if (!fs::create_directories(root / d, ec) && ec) return "cannot make " + (root / d).string() + ": " + ec.message();
    }
    if (layout.models) {
        for (const auto &entry : fs::directory_iterator(layout.models_from, ec)) {
            fs::copy_file(entry.path(), root / "model_zoom" / entry.path().filename(),
                          fs::copy_options::overwrite_existing, ec);
            if (ec) return "cannot copy " + entry.path().string() + ": " + ec.message();
        }
        if (ec) return "no model files in " + layout.models_from + ": " + ec.message();
    }
    const fs::path board = fs::path(PELMORA_SOURCE_DIR) / "tools/board" / layout.board;
    fs::remove_all(root / "board", ec);
    fs::copy(board, root / "board", fs::copy_options::recursive, ec);
    if (ec) return "cannot copy the board " + board.string() + ": " + ec.message();
    if (!layout.clip.empty()) {
        fs::copy_file(layout.clip, root / "test_data/1080P_test.h264", fs::copy_options::overwrite_existing, ec);
        if (ec) return "cannot copy the clip " + layout.clip + ": " + ec.message();
    }
    return "";
}

// A run folder in a fresh temporary folder, removed with the object.
class run_folder_t {
public:
    explicit run_folder_t(const char *prefix = "pelmora_run") : tmp_(prefix) {}

    // False, with why() saying what failed, when it cannot be laid out.
    bool make(const run_folder_layout_t &layout = {})
    {
        why_ = tmp_.path().empty() ? "no temporary folder" : lay_out_run_folder(tmp_.path(), layout);
        return why_.empty();
    }

    // Another board of tools/board in place of the current one.
    bool use_board(const std::string &name)
    {
        run_folder_layout_t layout;
        layout.board = name;
        layout.models = false;
        return make(layout);
    }

    const std::string &why() const { return why_; }
    const std::filesystem::path &root() const { return tmp_.path(); }
    std::filesystem::path bin() const { return root() / "bin"; }
    std::filesystem::path test_data() const { return root() / "test_data"; }
    std::filesystem::path model_zoom() const { return root() / "model_zoom"; }
    std::filesystem::path board() const { return root() / "board"; }
    std::filesystem::path board_file() const { return board() / "board.txt"; }

    // The simulator's settings for a program started here.
    std::vector<std::string> board_settings() const
    {
        return {"ZQ_SIM_SYSROOT=" + board().string(), "ZQ_SIM_BOARD=" + board_file().string()};
    }
    // The same for code of this process (unset again by unexport_board()).
    void export_board() const
    {
        setenv("ZQ_SIM_SYSROOT", board().c_str(), 1);
        setenv("ZQ_SIM_BOARD", board_file().c_str(), 1);
    }
    static void unexport_board()
    {
        unsetenv("ZQ_SIM_SYSROOT");
        unsetenv("ZQ_SIM_BOARD");
    }

private:
    temp_dir_t tmp_;
    std::string why_;
};

}  // namespace test_support
