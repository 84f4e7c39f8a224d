/*
 * Runs the configuration loader, merger and saver against real files in a temporary tree and
 * checks the global record g_zq_config, the printed text and the files left on disk. A typical
 * case puts a file in place with write_config, or edits the record, then calls load or zq_cfg_save
 * and compares. file_record reads the disk back through the same loader without losing the record
 * in memory. Record and working directory are process-wide, so the fixture sets them up anew for
 * each case.
 */
#include <gtest/gtest.h>

#include <cJSON.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../common/test_json.h"
#include "../common/test_tmpdir.h"
#include "zq_cfg.h"

namespace fs = std::filesystem;

namespace {

using Text = test_support::owned_text_t;
using Json = test_support::owned_json_t;

const char *kDefaultAlogComment = "0: off 1: mobilenet_v2, 2: yolov5, 3:tarkel personMultitask, 4:fcos";

// Every case runs in its own tree: <tmp>/bin is the working directory, so the
// configuration lives in <tmp>/test_data as on the board.
class ZqCfg : public ::testing::Test {
protected:
    // The record and the loaded flag are globals that outlive a test, so a case would otherwise
    // start with values from the one before. A failed ASSERT here makes GoogleTest skip the test
    // body, which keeps it from using ../test_data relative to some other directory.
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.path().empty());
        root_ = tmp_.path();
        fs::create_directories(root_ / "bin");
        ASSERT_TRUE(cwd_.enter(root_ / "bin"));
        memset(&g_zq_config, 0, sizeof(g_zq_config));
        g_zq_cfg_is_load = 0;
    }

    void TearDown() override
    {
        EXPECT_TRUE(cwd_.leave());
    }

    fs::path data_dir() const { return root_ / "test_data"; }
    fs::path config_path() const { return data_dir() / "zq_config.json"; }
    fs::path backup_path() const { return data_dir() / "zq_config.json.bad"; }

    // An ofstream does not create folders, so test_data comes first. The unnamed stream closes at
    // the end of its statement, which puts the text on disk before the caller loads it.
    void write_config(const std::string &text)
    {
        fs::create_directories(data_dir());
        std::ofstream(config_path(), std::ios::binary) << text;
    }

    static std::string read(const fs::path &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Directory iteration has no defined order, hence the sort. Folders are listed as well as
    // files, and a missing test_data throws.
    std::vector<std::string> data_files() const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(data_dir())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Loads and returns what was printed.
    static std::string load()
    {
        // GoogleTest allows one stdout capture at a time, so load must not be called while another
        // is open.
        testing::internal::CaptureStdout();
        EXPECT_EQ(zq_cfg_load(), 0);
        return testing::internal::GetCapturedStdout();
    }

    // Pins the blank values too: pipeline_num is 1, so the second pipeline stays empty with
    // bitrate and alog_id 0. The usb camera has alog_id 0 where the other two solutions have 3.
    static void expect_defaults(const zq_config_t &c)
    {
        EXPECT_EQ(c.solution_id, 2);
        EXPECT_STREQ(c.solution_id_comment, "0:ipc 1:usb cam 2:video box");
        EXPECT_STREQ(c.alog_id_comment, kDefaultAlogComment);
        EXPECT_EQ(c.disp_dev, 0);
        EXPECT_EQ(c.ipc_solution.pipeline_num, 1);
        EXPECT_STREQ(c.ipc_solution.pipelines[0].sensor_name, "F37");
        EXPECT_EQ(c.ipc_solution.pipelines[0].venc_bitrate, 8192);
        EXPECT_EQ(c.ipc_solution.pipelines[0].alog_id, 3);
        EXPECT_STREQ(c.ipc_solution.pipelines[1].sensor_name, "");
        EXPECT_EQ(c.ipc_solution.pipelines[1].venc_bitrate, 0);
        EXPECT_EQ(c.ipc_solution.pipelines[1].alog_id, 0);
        EXPECT_STREQ(c.usb_cam_solution.pipeline.sensor_name, "F37");
        EXPECT_EQ(c.usb_cam_solution.pipeline.venc_bitrate, 8192);
        EXPECT_EQ(c.usb_cam_solution.pipeline.alog_id, 0);
        EXPECT_EQ(c.box_solution.box_chns, 1);
        EXPECT_EQ(c.box_solution.venc_bitrate, 8192);
        EXPECT_EQ(c.box_solution.alog_id, 3);
    }

    // The file on disk, loaded into a fresh record.
    zq_config_t file_record()
    {
        // Clearing the record first makes a member that is absent from the file show up as 0
        // instead of its old value. This is a normal load, so a missing file would give the
        // defaults and be written. The caller's record is put back before returning.
        zq_config_t saved = g_zq_config;
        memset(&g_zq_config, 0, sizeof(g_zq_config));
        load();
        zq_config_t from_file = g_zq_config;
        g_zq_config = saved;
        return from_file;
    }

    // Members are destroyed in reverse order, so cwd_ has to stay declared after tmp_ to go first.
    test_support::temp_dir_t tmp_{"zq_cfg_test"};
    test_support::cwd_switch_t cwd_;
    fs::path root_;
};

TEST_F(ZqCfg, FirstStartWritesTheDefaults)
{
    std::string printed = load();
    EXPECT_NE(printed.find("config file ../test_data/zq_config.json not exist\n"), std::string::npos) << printed;
    expect_defaults(g_zq_config);
    ASSERT_TRUE(fs::is_directory(data_dir()));
    EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::owner_all, fs::perms::owner_all);

    Json root(cJSON_Parse(read(config_path()).c_str()));
    ASSERT_TRUE(cJSON_IsObject(root.get()));
    const char *order[] = {"solution_id", "solution_id_comment", "alog_id_comment", "disp_dev",
                           "ipc_solution", "usb_cam_solution", "box_solution"};
    // cJSON keeps members in a linked list in text order, so following next from the first child
    // checks the written order as well as the names.
    const cJSON *item = root->child;
    for (const char *key : order) {
        ASSERT_NE(item, nullptr) << key;
        EXPECT_STREQ(item->string, key);
        item = item->next;
    }
    const cJSON *pipelines = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "ipc_solution"), "pipelines");
    EXPECT_EQ(cJSON_GetArraySize(pipelines), 2);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(pipelines, 0), "sensor_name")->valuestring, "F37");
    EXPECT_EQ(data_files(), std::vector<std::string>{"zq_config.json"});
}

// SetUp zeroed the record and the file sets solution_id to 0, so the result has to be all zero
// bytes. Defaults applied before the merge would show, for example as a venc_bitrate of 8192.
TEST_F(ZqCfg, FileMembersReplaceNothingElse)
{
    write_config(R"({"solution_id":0})");
    std::string printed = load();
    EXPECT_NE(printed.find("str_json: {\"solution_id\":0}\n"), std::string::npos) << printed;
    zq_config_t expected;
    memset(&expected, 0, sizeof(expected));
    EXPECT_EQ(memcmp(&g_zq_config, &expected, sizeof(expected)), 0) << "defaults were mixed in";
    EXPECT_EQ(read(config_path()), R"({"solution_id":0})") << "a good file must not be rewritten by a load";
}

struct MergeCase {
    const char *name;
    const char *text;
    // Does to a copy of the record what text should do to the real one. The table's lambdas
    // capture nothing, which lets them convert to this pointer.
    void (*change)(zq_config_t &);
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const MergeCase &c, std::ostream *os) { *os << c.name; }

class ZqCfgMerge : public ZqCfg, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(ZqCfgMerge, ChangesOnlyTheNamedMembers)
{
    ASSERT_EQ(zq_cfg_load_default_config(), 0);
    // A name in the otherwise empty second pipeline exposes a merge that wipes that slot.
    strcpy(g_zq_config.ipc_solution.pipelines[1].sensor_name, "IMX415");
    zq_config_t expected = g_zq_config;
    GetParam().change(expected);
    testing::internal::CaptureStdout();
    zq_cfg_string2obj(GetParam().text);
    testing::internal::GetCapturedStdout();
    // The byte comparison covers what lies behind a string's terminator. Writing A over F37 leaves
    // the bytes A, 0, 7, 0 in the expected record, so a merge that zero-filled the rest of the
    // buffer would fail here.
    EXPECT_EQ(memcmp(&g_zq_config, &expected, sizeof(expected)), 0) << GetParam().text;
    EXPECT_EQ(g_zq_config.box_solution.alog_id, expected.box_solution.alog_id);
    EXPECT_STREQ(g_zq_config.ipc_solution.pipelines[1].sensor_name,
                 expected.ipc_solution.pipelines[1].sensor_name);
}

// Members are rejected one by one: the sensor name of 34 characters is not cut to fit, yet the
// alog_id beside it is taken. A name of 31 characters needs 32 bytes with its terminator and is
// accepted. A value of the wrong kind leaves its member alone, and text that does not parse
// changes nothing.
const MergeCase merge_cases[] = {
    {"box_alog_only", R"({"box_solution":{"alog_id":2}})", [](zq_config_t &c) { c.box_solution.alog_id = 2; }},
    {"three_pipelines_fill_two",
     R"({"ipc_solution":{"pipelines":[{"sensor_name":"A"},{"sensor_name":"B"},{"sensor_name":"C"}]}})",
     [](zq_config_t &c) {
         // The third element has no slot in the record and must not be written past the array.
         strcpy(c.ipc_solution.pipelines[0].sensor_name, "A");
         strcpy(c.ipc_solution.pipelines[1].sensor_name, "B");
     }},
    {"one_pipeline_keeps_second", R"({"ipc_solution":{"pipeline_num":2,"pipelines":[{"alog_id":4}]}})",
     [](zq_config_t &c) {
         // The count says 2 while the array holds one element, so the second slot keeps IMX415.
         c.ipc_solution.pipeline_num = 2;
         c.ipc_solution.pipelines[0].alog_id = 4;
     }},
    {"sensor_name_too_long_kept",
     R"({"usb_cam_solution":{"pipeline":{"sensor_name":"0123456789012345678901234567890123","alog_id":1}}})",
     [](zq_config_t &c) { c.usb_cam_solution.pipeline.alog_id = 1; }},
    {"sensor_name_of_31_fits", R"({"usb_cam_solution":{"pipeline":{"sensor_name":"0123456789012345678901234567890"}}})",
     [](zq_config_t &c) { strcpy(c.usb_cam_solution.pipeline.sensor_name, "0123456789012345678901234567890"); }},
    {"comment_too_long_kept",
     R"({"solution_id_comment":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx","solution_id":1})",
     [](zq_config_t &c) { c.solution_id = 1; }},
    {"wrong_kinds_kept", R"({"solution_id":"1","ipc_solution":[],"box_solution":{"box_chns":null}})",
     [](zq_config_t &) {}},
    {"not_json_kept", R"({"solution_id":1)", [](zq_config_t &) {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ZqCfgMerge, ::testing::ValuesIn(merge_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ZqCfg, MergeReportsTextsThatAreNoObject)
{
    EXPECT_EQ(zq_cfg_string2obj(R"({"disp_dev":1})"), 0);
    EXPECT_EQ(g_zq_config.disp_dev, 1);
    EXPECT_EQ(zq_cfg_string2obj("garbage"), -1);
    EXPECT_EQ(zq_cfg_string2obj(nullptr), -1);
    EXPECT_EQ(g_zq_config.disp_dev, 1);
}

TEST_F(ZqCfg, SaveAndLoadKeepEveryMember)
{
    ASSERT_EQ(zq_cfg_load_default_config(), 0);
    g_zq_config.solution_id = 0;
    strcpy(g_zq_config.solution_id_comment, "my \"own\" comment\twith escapes");
    g_zq_config.disp_dev = 1;
    g_zq_config.ipc_solution.pipeline_num = 2;
    strcpy(g_zq_config.ipc_solution.pipelines[1].sensor_name, "GC4663");
    g_zq_config.ipc_solution.pipelines[1].venc_bitrate = 4096;
    g_zq_config.box_solution.box_chns = 4;
    zq_config_t saved = g_zq_config;
    ASSERT_EQ(zq_cfg_save(), 0);
    zq_config_t loaded = file_record();
    EXPECT_EQ(memcmp(&loaded, &saved, sizeof(saved)), 0);
    EXPECT_STREQ(loaded.solution_id_comment, saved.solution_id_comment);

    // A second cycle writes the very same text.
    std::string first = read(config_path());
    // file_record put the earlier record back, so the loaded one is assigned here to make the
    // second save write what came from disk.
    g_zq_config = loaded;
    ASSERT_EQ(zq_cfg_save(), 0);
    EXPECT_EQ(read(config_path()), first);
}

TEST_F(ZqCfg, NegativeInt32IsWrittenUnsigned)
{
    ASSERT_EQ(zq_cfg_load_default_config(), 0);
    // Taken as unsigned 32-bit, -1 is 2^32 - 1 = 4294967295. The tab in the search text comes from
    // cJSON's formatted output.
    g_zq_config.disp_dev = -1;
    ASSERT_EQ(zq_cfg_save(), 0);
    EXPECT_NE(read(config_path()).find("\"disp_dev\":\t4294967295"), std::string::npos) << read(config_path());
}

// No save is called here: zq_cfg_load_default_config writes the file itself. The check for
// solution_id 1 shows that other values were in place before.
TEST_F(ZqCfg, DefaultResetRewritesTheFile)
{
    write_config(R"({"solution_id":1,"disp_dev":3})");
    load();
    ASSERT_EQ(g_zq_config.solution_id, 1);
    ASSERT_EQ(zq_cfg_load_default_config(), 0);
    expect_defaults(g_zq_config);
    expect_defaults(file_record());
}

TEST_F(ZqCfg, SaveReplacesTheFileAndKeepsItsMode)
{
    write_config(R"({"solution_id":1})");
    // Under a usual umask a new file would be readable by others, so a replacement that did not
    // take over the old mode is noticed.
    ASSERT_EQ(chmod(config_path().c_str(), 0600), 0);
    g_zq_config.solution_id = 0;
    ASSERT_EQ(zq_cfg_save(), 0);
    EXPECT_EQ(file_record().solution_id, 0);
    EXPECT_EQ(fs::status(config_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(data_files(), std::vector<std::string>{"zq_config.json"}) << "temporary file left behind";
}

TEST_F(ZqCfg, SaveFailsWhenTheFolderCannotBeMade)
{
    std::ofstream(root_ / "test_data") << "a file where the folder should be";
    g_zq_config.solution_id = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zq_cfg_save(), -1);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("mkdir ../test_data/ error"), std::string::npos) << printed;
    EXPECT_EQ(g_zq_config.solution_id, 1);
    EXPECT_EQ(read(root_ / "test_data"), "a file where the folder should be");
}

TEST_F(ZqCfg, SaveThatCannotReplaceFailsAndLeavesNoTemporaryFile)
{
    fs::create_directories(config_path()); // a folder in the file's place cannot be renamed over
    testing::internal::CaptureStdout();
    EXPECT_EQ(zq_cfg_save(), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::is_directory(config_path()));
    EXPECT_EQ(data_files(), std::vector<std::string>{"zq_config.json"});
}

struct BadFileCase {
    const char *name;
    std::string content;
    const char *why;
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const BadFileCase &c, std::ostream *os) { *os << c.name; }

class ZqCfgBadFile : public ZqCfg, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(ZqCfgBadFile, IsKeptAsBackupAndDefaultsAreUsed)
{
    write_config(GetParam().content);
    std::string printed = load();
    EXPECT_NE(printed.find("kept as ../test_data/zq_config.json.bad"), std::string::npos) << printed;
    EXPECT_NE(printed.find(GetParam().why), std::string::npos) << printed;
    expect_defaults(g_zq_config);
    // EXPECT_EQ would print both contents on failure, and one case is larger than ZQ_CFG_FILE_MAX.
    EXPECT_TRUE(read(backup_path()) == GetParam().content) << "backup differs from the original";
    expect_defaults(file_record());
}

// The length 35 is 17 bytes for the first object, one zero byte and 17 for the second; without it
// the string would end at the zero and be a valid file. The beyond_limit text is valid JSON padded
// to ZQ_CFG_FILE_MAX + 17 bytes, so only its size can reject it. The array parses, but its top
// level is no object.
const BadFileCase bad_file_cases[] = {
    {"truncated", R"({"solution_id":0,"ipc_solution":{"pipeline_num")", "is not a JSON object"},
    {"empty", "", "is not a JSON object"},
    {"array", R"([{"solution_id":0}])", "is not a JSON object"},
    {"zero_byte", std::string("{\"solution_id\":0}\0{\"solution_id\":1}", 35), "holds a zero byte"},
    {"beyond_limit", "{\"solution_id\":0" + std::string(ZQ_CFG_FILE_MAX, ' ') + "}", "is larger than"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ZqCfgBadFile, ::testing::ValuesIn(bad_file_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ZqCfg, FileLongerThanTheOldBufferIsReadWhole)
{
    // The members that matter sit past byte 2048.
    std::string text = "{\"solution_id_comment\":\"c\"," + std::string(3000, ' ') +
                       "\"solution_id\":1,\"box_solution\":{\"box_chns\":4}}";
    // 27 bytes and 3000 spaces come first, so solution_id starts at offset 3027. A read that
    // stopped earlier would leave incomplete JSON, which ends in a backup and the defaults.
    write_config(text);
    load();
    EXPECT_EQ(g_zq_config.solution_id, 1);
    EXPECT_EQ(g_zq_config.box_solution.box_chns, 4);
    EXPECT_STREQ(g_zq_config.solution_id_comment, "c");
    EXPECT_FALSE(fs::exists(backup_path()));
}

// Unlike a damaged file, one that cannot be read is not moved to the backup; the defaults go into
// the record while the path stays as it is.
TEST_F(ZqCfg, UnreadableFileIsLeftAloneAndDefaultsAreUsed)
{
    fs::create_directories(config_path() / "inside"); // a folder cannot be read as a file
    std::string printed = load();
    EXPECT_NE(printed.find("cannot be read"), std::string::npos) << printed;
    expect_defaults(g_zq_config);
    EXPECT_TRUE(fs::is_directory(config_path() / "inside"));
    EXPECT_FALSE(fs::exists(backup_path()));
}

TEST_F(ZqCfg, PathThatCannotBeLookedAtIsNotWrittenOver)
{
    fs::create_directories(data_dir());
    fs::create_symlink("zq_config.json", config_path()); // a link to itself: stat fails with ELOOP
    std::string printed = load();
    EXPECT_NE(printed.find("cannot be read"), std::string::npos) << printed;
    // A failed stat must not be taken for a first start, because a first start writes the defaults
    // to disk.
    EXPECT_EQ(printed.find("not exist"), std::string::npos) << printed;
    expect_defaults(g_zq_config);
    // is_symlink examines the link itself without following it, so a regular file put in its place
    // would be seen.
    EXPECT_TRUE(fs::is_symlink(config_path()));
}

TEST_F(ZqCfg, TextOfTheRecordIsTheFileFormat)
{
    ASSERT_EQ(zq_cfg_load_default_config(), 0);
    // The default load has just written this record to disk, so file and text must agree byte for
    // byte.
    Text text(zq_cfg_obj2string());
    ASSERT_TRUE(text);
    EXPECT_EQ(read(config_path()), text.get());
}

} // namespace
