// Console and file output of the logger, the file cut and rotation, the
// process-wide instance.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_tmpdir.h"
#include "log_ctrl.h"

namespace fs = std::filesystem;

namespace {

// Octal 33 is the escape byte (0x1b) that opens an ANSI terminal sequence. The expected strings
// hold the raw bytes, so the colour tests compare what is really sent to the terminal.
const std::string kEsc = "\33";
const std::string kReset = kEsc + "[m";
// "2023/01/28 11:59:59.123"
const std::string kStampPattern = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

// Reads in binary mode so that sizes and bytes can be compared exactly. A path that cannot be
// opened gives an empty string, so an empty result alone does not prove that the file exists.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Puts a backslash before every regex metacharacter, so that literal log text can be joined with
// kStampPattern in one expression. In the replacement `$&` stands for the matched character: "[m"
// becomes "\[m", while the escape byte passes through as it is.
std::string regex_escape(const std::string &text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

class TempDir : public test_support::temp_dir_t {
public:
    // The default constructor lets the fixture hold the folder as a plain member. GoogleTest
    // builds a new fixture object for every test, so each test constructs its own.
    TempDir() : temp_dir_t("log_ctrl_test") {}
};

// Console-mode tests change the module default level; every test starts at the default.
class LogCtrl : public ::testing::Test {
protected:
    // Runs after a failed ASSERT as well, so a changed default cannot leak into the next test. A
    // null controller means the module default only while the process has no instance; with one,
    // this call would change the instance's level instead.
    void TearDown() override { log_ctrl_level_set(nullptr, LOG_LEVEL_INFO); }
    TempDir dir_;
};

// One row of the console table. When `printed` is false the test returns before it looks at
// `label` and `colour`, so those rows leave them empty.
struct ConsoleCase {
    int32_t default_level;
    int32_t level;
    bool printed;
    const char *label;
    const char *colour;
};

// Deriving from LogCtrl as well brings its TearDown along, which puts the default level back after
// each row.
class LogCtrlConsole : public LogCtrl, public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(LogCtrlConsole, FiltersLabelsAndColours) {
    const ConsoleCase &c = GetParam();
    log_ctrl_level_set(nullptr, c.default_level);
    ::testing::internal::CaptureStdout();
    // The null controller selects console output. 108 goes through %04d and must come out as 0108.
    log_ctrl_print(nullptr, c.level, "[%s][%04d]Start Solution: %d", "_camera_handle_init", 108, 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (!c.printed) {
        EXPECT_EQ(out, "");
        return;
    }
    // The order is colour, stamp, label, message, newline and only then the reset, so on a
    // terminal the reset sits at the start of the following line. Only the stamp varies between
    // runs and is matched by pattern; the other parts are escaped and must match exactly.
    std::regex line("^" + regex_escape(c.colour) + kStampPattern + " " + regex_escape(c.label) +
                    regex_escape(" [_camera_handle_init][0108]Start Solution: 0\n") + regex_escape(kReset) + "$");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
}

// A message is shown when its level is not above the default: with default 3, level 3 prints and
// level 4 does not. With default 9 even level 7 passes the filter and then takes the out-of-table
// label and colour.
INSTANTIATE_TEST_SUITE_P(Levels, LogCtrlConsole,
                         ::testing::Values(
                             // default level: 1 to 3 shown, 4 and 5 not
                             ConsoleCase{3, 1, true, "ERROR", "\33[1;31m"},
                             ConsoleCase{3, 2, true, "!WARN", "\33[1;33m"},
                             ConsoleCase{3, 3, true, "!INFO", "\33[1;36m"},
                             ConsoleCase{3, 4, false, "", ""},
                             ConsoleCase{3, 5, false, "", ""},
                             // out-of-table levels are errors in red; 0 always passes the filter
                             ConsoleCase{3, 0, true, "ERROR", "\33[1;31m"},
                             ConsoleCase{1, 0, true, "ERROR", "\33[1;31m"},
                             ConsoleCase{1, 2, false, "", ""},
                             ConsoleCase{5, 4, true, "DEBUG", "\33[1;32m"},
                             // trace has no colour but still ends with the reset
                             ConsoleCase{5, 5, true, "TRACE", ""},
                             ConsoleCase{9, 7, true, "ERROR", "\33[1;31m"}));

TEST_F(LogCtrl, LongCallerFormatIsPrintedWhole) {
    // Far past the 256-byte line format: the format must not be cut into an
    // invalid one, and every conversion must still take its argument.
    std::string format = "[%s][%04d]" + std::string(600, 'x') + " value=%d text=%s";
    ::testing::internal::CaptureStdout();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // The last two conversions stand behind 600 filler characters, so 777 and "end" appear only if
    // the whole format was used with its arguments in step.
    log_ctrl_print(nullptr, LOG_LEVEL_ERROR, format.c_str(), "fn", 12, 777, "end");
#pragma GCC diagnostic pop
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string expected_tail = "[fn][0012]" + std::string(600, 'x') + " value=777 text=end\n" + kReset;
    // Without this check a short output would make the unsigned subtraction below wrap, and substr
    // would throw instead of giving a readable failure. Only the tail is compared because the
    // stamp in front changes.
    ASSERT_GE(out.size(), expected_tail.size());
    EXPECT_EQ(out.substr(out.size() - expected_tail.size()), expected_tail);
}

// The printed line, with its conversion still unexpanded, counts 7 bytes of colour, 23 of stamp, 7
// for the label and its two spaces, the padding, 2 for "%d", 1 newline and 3 of reset: padding
// plus 43. If the composed format carries all of that, it reaches 256 bytes at padding 213, well
// inside the loop's 200 to 239.
TEST_F(LogCtrl, FormatJustAtTheBufferEdge) {
    // Around the point where the composed format stops fitting in 256 bytes a
    // conversion may straddle the edge: each length must print its value.
    for (int pad = 200; pad < 240; ++pad) {
        std::string format = std::string(static_cast<size_t>(pad), 'p') + "%d";
        ::testing::internal::CaptureStdout();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        log_ctrl_print(nullptr, LOG_LEVEL_ERROR, format.c_str(), 4242);
#pragma GCC diagnostic pop
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string tail = std::string(static_cast<size_t>(pad), 'p') + "4242\n" + kReset;
        ASSERT_GE(out.size(), tail.size()) << pad;
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << pad;
    }
}

// Sends the same message to both outputs and checks that they differ only where they should: the
// file line has no escape byte, while the console line starts with the warning colour.
TEST_F(LogCtrl, FileGetsUncolouredLine) {
    fs::path path = dir_.path() / "app.log";
    log_ctrl_t *ctrl = log_ctrl_create(path.c_str(), LOG_LEVEL_DEBUG, 1);
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(std::string(ctrl->path), path.string());

    ::testing::internal::CaptureStdout();
    // The doubled percent sign must come out as a single one. A second formatting pass over the
    // finished text would take "% f" in "93% full" for a conversion.
    log_ctrl_print(ctrl, LOG_LEVEL_WARN, "[%s][%04d]disk %d%% full", "check", 9, 93);
    log_ctrl_print(ctrl, LOG_LEVEL_TRACE, "[%s][%04d]filtered", "check", 10);  // above the instance level
    std::string console = ::testing::internal::GetCapturedStdout();

    // The controller still has the file open here, so the line must reach the file with the print
    // call and not only when the stream is closed.
    std::string file = read_file(path);
    std::regex line("^" + kStampPattern + regex_escape(" !WARN [check][0009]disk 93% full\n") + "$");
    EXPECT_TRUE(std::regex_match(file, line)) << file;
    EXPECT_EQ(file.find(kEsc), std::string::npos);
    // rfind with position 0 can match only at the very start, which makes it a "starts with" test.
    EXPECT_EQ(console.rfind("\33[1;33m", 0), 0u) << console;
    EXPECT_NE(console.find("[check][0009]disk 93% full\n"), std::string::npos);
    EXPECT_EQ(console.find("filtered"), std::string::npos);
    EXPECT_EQ(log_ctrl_destory(ctrl), 0);
}

// Each setter acts on later calls only. "one" is printed before the file flag is set and stays
// console-only; "three" is a debug line printed while the level is still info, so it reaches
// neither output.
TEST_F(LogCtrl, FileFlagAndLevelSetters) {
    fs::path path = dir_.path() / "app.log";
    log_ctrl_t *ctrl = log_ctrl_create(path.c_str(), LOG_LEVEL_INFO, 0);
    ASSERT_NE(ctrl, nullptr);
    ::testing::internal::CaptureStdout();
    log_ctrl_print(ctrl, LOG_LEVEL_INFO, "one");
    EXPECT_EQ(log_ctrl_wt_set(ctrl, 1), 0);
    log_ctrl_print(ctrl, LOG_LEVEL_INFO, "two");
    log_ctrl_print(ctrl, LOG_LEVEL_DEBUG, "three");
    EXPECT_EQ(log_ctrl_level_set(ctrl, LOG_LEVEL_DEBUG), 0);
    log_ctrl_print(ctrl, LOG_LEVEL_DEBUG, "four");
    std::string console = ::testing::internal::GetCapturedStdout();
    std::string file = read_file(path);
    EXPECT_EQ(file.find("one"), std::string::npos);
    EXPECT_NE(file.find("!INFO two\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("three"), std::string::npos);
    EXPECT_NE(file.find("DEBUG four\n"), std::string::npos) << file;
    EXPECT_NE(console.find("one"), std::string::npos);
    EXPECT_EQ(console.find("three"), std::string::npos);
    log_ctrl_destory(ctrl);
}

TEST_F(LogCtrl, FileLineIsCutAt2047ButConsoleIsNot) {
    fs::path path = dir_.path() / "app.log";
    log_ctrl_t *ctrl = log_ctrl_create(path.c_str(), LOG_LEVEL_INFO, 1);
    ASSERT_NE(ctrl, nullptr);
    std::string body(3000, 'b');
    ::testing::internal::CaptureStdout();
    log_ctrl_print(ctrl, LOG_LEVEL_INFO, "%s|end", body.c_str());
    std::string console = ::testing::internal::GetCapturedStdout();
    std::string file = read_file(path);
    // The stamp (23), a space, the five-character label and another space take 30 bytes, which
    // leaves 2017 of the 3000 body characters.
    ASSERT_EQ(file.size(), 2047u);
    EXPECT_TRUE(std::regex_match(file.substr(0, 32), std::regex("^" + kStampPattern + " !INFO b+$"))) << file.substr(0, 32);
    // From offset 30 to the end there is nothing but body, so the cut line has lost "|end" and its
    // newline too.
    EXPECT_EQ(file.find_first_not_of('b', 30), std::string::npos);
    EXPECT_NE(console.find(body + "|end\n" + kReset), std::string::npos);
    log_ctrl_destory(ctrl);
}

// The finished line is 30 + 500 + 3 = 533 bytes, far below the 2047-byte cut for file lines. A
// shortened result could therefore come only from the handling of the long format.
TEST_F(LogCtrl, LongFormatReachesTheFileWhole) {
    fs::path path = dir_.path() / "app.log";
    log_ctrl_t *ctrl = log_ctrl_create(path.c_str(), LOG_LEVEL_INFO, 1);
    ASSERT_NE(ctrl, nullptr);
    std::string format = std::string(500, 'f') + "=%d";
    ::testing::internal::CaptureStdout();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    log_ctrl_print(ctrl, LOG_LEVEL_INFO, format.c_str(), 5);
#pragma GCC diagnostic pop
    ::testing::internal::GetCapturedStdout();
    std::string file = read_file(path);
    std::string tail = std::string(500, 'f') + "=5\n";
    ASSERT_GE(file.size(), tail.size());
    EXPECT_EQ(file.substr(file.size() - tail.size()), tail);
    log_ctrl_destory(ctrl);
}

TEST_F(LogCtrl, RotationKeepsWholeFileInOneBackup) {
    fs::path path = dir_.path() / "app.log";
    fs::path bak = dir_.path() / "app.log.bak";
    log_ctrl_t *ctrl = log_ctrl_create(path.c_str(), LOG_LEVEL_INFO, 1);
    ASSERT_NE(ctrl, nullptr);

    // Together with `fill` it brings the file to exactly 102400 bytes in both rounds. Round 0
    // starts empty and writes 102400 bytes; round 1 starts with the 24 carried bytes and writes
    // 102376.
    std::string carried;  // what the file holds when a round starts
    for (int round = 0; round < 2; ++round) {
        // Exactly 102400 bytes is not past the limit.
        std::string fill(102400 - carried.size(), static_cast<char>('a' + round));
        ASSERT_EQ(log_ctrl_file_write(ctrl, fill.data(), static_cast<int32_t>(fill.size())), 0);
        EXPECT_EQ(fs::file_size(path), 102400u);
        // In round 1 the backup present here is the one left by round 0. The fill letter changes
        // from 'a' to 'b', so that stale backup cannot pass the content check below.
        EXPECT_EQ(fs::exists(bak), round > 0);

        std::string last = "last line of round " + std::to_string(round) + "\n";
        // These 21 bytes take the file to 102421. Rotation happens inside this same call, after
        // the bytes are written, which is why they are expected in the backup and the log is
        // already empty on return.
        ASSERT_EQ(log_ctrl_file_write(ctrl, last.data(), static_cast<int32_t>(last.size())), 0);
        // The backup holds everything, the write that crossed the limit included;
        // the second round overwrites the first backup.
        EXPECT_EQ(read_file(bak), carried + fill + last);
        EXPECT_EQ(fs::file_size(path), 0u);

        carried = "first of the new file " + std::to_string(round) + "\n";
        ASSERT_EQ(log_ctrl_file_write(ctrl, carried.data(), static_cast<int32_t>(carried.size())), 0);
        EXPECT_EQ(read_file(path), carried);
    }
    int backups = 0;
    for (const auto &entry : fs::directory_iterator(dir_.path())) {
        backups += entry.path().extension() == ".bak" ? 1 : 0;
    }
    EXPECT_EQ(backups, 1);
    log_ctrl_destory(ctrl);
}

// Every line is 30 + 1000 + 1 = 1031 bytes. 99 lines make 102069 bytes, still within the limit,
// and the 100th makes 103100 and triggers the rotation.
TEST_F(LogCtrl, RotationThroughPrint) {
    fs::path path = dir_.path() / "app.log";
    log_ctrl_t *ctrl = log_ctrl_create(path.c_str(), LOG_LEVEL_INFO, 1);
    ASSERT_NE(ctrl, nullptr);
    std::string chunk(1000, 'c');
    uintmax_t before = 0;
    ::testing::internal::CaptureStdout();
    int lines = 0;
    // The cap of 200 lines ends the loop if no backup ever appears, so that case ends in failed
    // checks and not in a hang.
    while (!fs::exists(dir_.path() / "app.log.bak") && lines < 200) {
        // Keeps the size from just before the latest print. After the loop it shows that the file
        // was still within the limit until the line that caused the rotation.
        before = fs::file_size(path);
        log_ctrl_print(ctrl, LOG_LEVEL_INFO, "%s", chunk.c_str());
        ++lines;
    }
    log_ctrl_print(ctrl, LOG_LEVEL_INFO, "after rotation");
    ::testing::internal::GetCapturedStdout();
    std::string backup = read_file(dir_.path() / "app.log.bak");
    EXPECT_GT(backup.size(), 102400u);
    EXPECT_LE(before, 102400u);
    // One newline per print call: no line was lost or split by the rotation, and the one that
    // crossed the limit is in the backup.
    EXPECT_EQ(static_cast<int>(std::count(backup.begin(), backup.end(), '\n')), lines);
    std::regex next("^" + kStampPattern + " !INFO after rotation\n$");
    EXPECT_TRUE(std::regex_match(read_file(path), next)) << read_file(path);
    log_ctrl_destory(ctrl);
}

// A failed backup must not cost log data: the write still reports success, the log is not emptied,
// and later writes append to it past the limit.
TEST_F(LogCtrl, FailedBackupLeavesTheLogGrowing) {
    fs::path path = dir_.path() / "app.log";
    // A folder where the backup should go makes the copy fail.
    fs::create_directory(dir_.path() / "app.log.bak");
    log_ctrl_t *ctrl = log_ctrl_create(path.c_str(), LOG_LEVEL_INFO, 1);
    ASSERT_NE(ctrl, nullptr);
    // One byte past the limit, so this single write already attempts a rotation.
    std::string fill(102401, 'z');
    EXPECT_EQ(log_ctrl_file_copy(ctrl), -1);
    ASSERT_EQ(log_ctrl_file_write(ctrl, fill.data(), static_cast<int32_t>(fill.size())), 0);
    EXPECT_EQ(fs::file_size(path), fill.size());
    ASSERT_EQ(log_ctrl_file_write(ctrl, "more\n", 5), 0);
    EXPECT_EQ(read_file(path), fill + "more\n");

    // Once the way is clear, the next write rotates.
    fs::remove(dir_.path() / "app.log.bak");
    ASSERT_EQ(log_ctrl_file_write(ctrl, "x\n", 2), 0);
    // The backup holds all three writes, 102401 + 5 + 2 = 102408 bytes, including those made while
    // the backup was blocked.
    EXPECT_EQ(read_file(dir_.path() / "app.log.bak"), fill + "more\nx\n");
    EXPECT_EQ(fs::file_size(path), 0u);
    log_ctrl_destory(ctrl);
}

TEST_F(LogCtrl, ReopensAFileThatCouldNotBeOpened) {
    fs::path path = dir_.path() / "app.log";
    log_ctrl_t *ctrl = log_ctrl_create(path.c_str(), LOG_LEVEL_INFO, 1);
    ASSERT_NE(ctrl, nullptr);
    // A stream lost in a failed reopen is opened again on the next write.
    fclose(ctrl->file);
    // The pointer must be cleared together with the fclose, because null is the state that makes
    // the next write open the path again. Left as it was, it would point to a closed stream.
    ctrl->file = nullptr;
    ASSERT_EQ(log_ctrl_file_write(ctrl, "again\n", 6), 0);
    EXPECT_EQ(read_file(path), "again\n");

    // While the path cannot be opened the file copy is dropped, nothing else.
    fclose(ctrl->file);
    ctrl->file = nullptr;
    fs::remove(path);
    // A folder cannot be opened for writing, so every reopen attempt fails as long as it stands at
    // the log's path.
    fs::create_directory(path);
    // A line dropped because the file cannot be opened still counts as success, unlike the bad
    // arguments that return -1.
    EXPECT_EQ(log_ctrl_file_write(ctrl, "lost\n", 5), 0);
    ::testing::internal::CaptureStdout();
    log_ctrl_print(ctrl, LOG_LEVEL_INFO, "console still works");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("console still works"), std::string::npos);
    log_ctrl_destory(ctrl);
}

TEST_F(LogCtrl, BadArguments) {
    EXPECT_EQ(log_ctrl_file_write(nullptr, "x", 1), -1);
    EXPECT_EQ(log_ctrl_file_copy(nullptr), -1);
    fs::path path = dir_.path() / "app.log";
    log_ctrl_t *ctrl = log_ctrl_create(path.c_str(), LOG_LEVEL_INFO, 1);
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(log_ctrl_file_write(ctrl, nullptr, 4), -1);
    EXPECT_EQ(log_ctrl_file_write(ctrl, "abc", -1), -1);
    // A null format returns 0, not -1, and the empty file checked next shows that nothing was
    // written for it.
    EXPECT_EQ(log_ctrl_print(ctrl, LOG_LEVEL_ERROR, nullptr), 0);
    EXPECT_EQ(read_file(path), "");
    // Copy of a log file that vanished.
    fs::remove(path);
    // The controller's stream is still open on the removed file, yet the copy fails: it depends on
    // the path and not on the stream.
    EXPECT_EQ(log_ctrl_file_copy(ctrl), -1);
    log_ctrl_destory(ctrl);
}

struct CreateFailure {
    const char *name;
    // Owns its text, since the paths are put together at run time from the test's folder.
    std::string path;
};

TEST_F(LogCtrl, CreateFailuresSayWhichFile) {
    std::vector<CreateFailure> cases = {
        {"missing folder", (dir_.path() / "no" / "such" / "app.log").string()},
        // Stored cut, it would name another file when reopened or backed up.
        {"path past 127 characters", (dir_.path() / std::string(140, 'n')).string()},
    };
    for (const auto &c : cases) {
        ::testing::internal::CaptureStdout();
        log_ctrl_t *ctrl = log_ctrl_create(c.path.c_str(), LOG_LEVEL_INFO, 1);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(ctrl, nullptr) << c.name;
        // The message must carry the path in full even when it is refused for its length, and
        // nothing else may be printed.
        EXPECT_EQ(out, "log_ctrl_create error to open file " + c.path + "\n") << c.name;
    }
    // The longest path that fits still works, and its backup name is not cut.
    std::string base = dir_.path().string() + "/";
    // Fills the path up to exactly 127 characters: a base of 30 would get 97 letters. The base
    // itself must be shorter than 127, or the subtraction wraps.
    std::string longest = base + std::string(127 - base.size(), 'k');
    log_ctrl_t *ctrl = log_ctrl_create(longest.c_str(), LOG_LEVEL_INFO, 1);
    ASSERT_NE(ctrl, nullptr);
    ASSERT_EQ(log_ctrl_file_write(ctrl, "k\n", 2), 0);
    // Called directly, the copy does not look at the size limit: two bytes are backed up. It also
    // leaves the log as it was, as the last check shows; emptying belongs to the rotation done by
    // a write.
    EXPECT_EQ(log_ctrl_file_copy(ctrl), 0);
    EXPECT_EQ(read_file(longest + ".bak"), "k\n");
    EXPECT_EQ(read_file(longest), "k\n");
    log_ctrl_destory(ctrl);
}

TEST_F(LogCtrl, ThreadsWriteWholeLines) {
    fs::path path = dir_.path() / "app.log";
    log_ctrl_t *ctrl = log_ctrl_create(path.c_str(), LOG_LEVEL_INFO, 1);
    ASSERT_NE(ctrl, nullptr);
    // The counts are tied to the checks below. A line takes at most 85 bytes, so 800 lines stay
    // under 68000 of the 102400 bytes allowed before rotation; about 1200 lines would rotate and
    // break the count. The patterns also accept just one digit for the thread number, so at most
    // ten threads fit.
    constexpr int kThreads = 8;
    constexpr int kLines = 100;
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([ctrl, t] {
            for (int i = 0; i < kLines; ++i) {
                log_ctrl_print(ctrl, LOG_LEVEL_INFO, "[%s][%04d]thread %d line %d %s", "worker", t, t, i,
                               "payload-payload-payload");
            }
        });
    }
    for (auto &thread : threads) {
        // All writers must be finished before the capture is read and the controller destroyed, as
        // they use both.
        thread.join();
    }
    std::string console = ::testing::internal::GetCapturedStdout();

    // Less than one rotation's worth, so every line is in the file.
    std::regex file_line("^" + kStampPattern + R"( !INFO \[worker\]\[\d{4}\]thread \d line \d+ payload-payload-payload$)");
    std::istringstream file(read_file(path));
    std::string line;
    int count = 0;
    while (std::getline(file, line)) {
        EXPECT_TRUE(std::regex_match(line, file_line)) << line;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);

    // Console lines start with the colour and end with the reset of the line before.
    std::regex console_line("^(\33\\[m)?\33\\[1;36m" + kStampPattern +
                            R"( !INFO \[worker\]\[\d{4}\]thread \d line \d+ payload-payload-payload$)");
    std::istringstream con(console);
    int console_count = 0;
    while (std::getline(con, line)) {
        // The last message's reset follows its newline, so getline returns it as a line of its own
        // with no message in it.
        if (line == kReset) {
            continue;
        }
        EXPECT_TRUE(std::regex_match(line, console_line)) << line;
        ++console_count;
    }
    EXPECT_EQ(console_count, kThreads * kLines);
    log_ctrl_destory(ctrl);
}

// The process-wide instance cannot be removed again, so these run in a child process.
class LogCtrlInstance : public LogCtrl {
protected:
    // The "threadsafe" style runs the test binary again for the child instead of only forking, so
    // the child starts without state left by earlier tests and builds its own fixture.
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A GoogleTest failure recorded in the child would not reach the parent's results, so a failed
// check is turned into return value 1, which becomes the exit code. The text goes to stderr
// because stdout may be captured at that moment. It can be used only in functions that return int.
#define CHILD_CHECK(cond)                                                     \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
            return 1;                                                         \
        }                                                                     \
    } while (0)

// The order of the steps matters. Everything about the module default and the failed creation has
// to come before the first successful creation, because from then on null calls go to the
// instance. Returns 0 when all checks hold and 1 at the first that does not.
int instance_rules(const fs::path &dir) {
    fs::path first = dir / "first.log";
    fs::path second = dir / "second.log";

    // Without an instance the file flag has nowhere to go, the level goes to the default.
    CHILD_CHECK(log_ctrl_wt_set(nullptr, 1) == 0);
    CHILD_CHECK(log_ctrl_level_set(nullptr, LOG_LEVEL_DEBUG) == 0);
    ::testing::internal::CaptureStdout();
    log_ctrl_print(nullptr, LOG_LEVEL_DEBUG, "debug shown");
    log_ctrl_print(nullptr, LOG_LEVEL_TRACE, "trace hidden");
    std::string out = ::testing::internal::GetCapturedStdout();
    CHILD_CHECK(out.find("DEBUG debug shown") != std::string::npos);
    CHILD_CHECK(out.find("trace hidden") == std::string::npos);

    // A failed first creation leaves console mode and lets a later call try again.
    ::testing::internal::CaptureStdout();
    CHILD_CHECK(log_ctrl_instance_create((dir / "none" / "x.log").c_str(), LOG_LEVEL_INFO, 1) == nullptr);
    ::testing::internal::GetCapturedStdout();

    log_ctrl_t *a = log_ctrl_instance_create(first.c_str(), LOG_LEVEL_INFO, 1);
    CHILD_CHECK(a != nullptr);
    // Path, level and flag all differ from the first call, so the checks below show that each is
    // ignored: the same pointer comes back, its settings are unchanged and the second file is not
    // even created.
    log_ctrl_t *b = log_ctrl_instance_create(second.c_str(), LOG_LEVEL_TRACE, 0);
    CHILD_CHECK(b == a);
    CHILD_CHECK(std::string(a->path) == first.string());
    CHILD_CHECK(a->level == LOG_LEVEL_INFO && a->wt == 1);
    CHILD_CHECK(!fs::exists(second));

    // Null-instance calls now use the instance: its level, its file.
    ::testing::internal::CaptureStdout();
    ZQ_LOGI("info %d", 1);
    // Dropped, because the instance was created at info level; the debug default set earlier no
    // longer counts for null calls.
    ZQ_LOGD("debug %d", 2);
    CHILD_CHECK(log_ctrl_level_set(nullptr, LOG_LEVEL_DEBUG) == 0);
    CHILD_CHECK(a->level == LOG_LEVEL_DEBUG);
    ZQ_LOGD("debug %d", 3);
    CHILD_CHECK(log_ctrl_wt_set(nullptr, 0) == 0);
    CHILD_CHECK(a->wt == 0);
    ZQ_LOGE("console only %d", 4);
    out = ::testing::internal::GetCapturedStdout();
    // Read once after all the calls: the file should hold "info 1" and "debug 3", but neither the
    // filtered line nor the one printed after the file flag was cleared.
    std::string file = read_file(first);
    CHILD_CHECK(file.find("]info 1\n") != std::string::npos);
    CHILD_CHECK(file.find("debug 2") == std::string::npos);
    CHILD_CHECK(file.find("]debug 3\n") != std::string::npos);
    CHILD_CHECK(file.find("console only") == std::string::npos);
    CHILD_CHECK(out.find("]console only 4\n") != std::string::npos);
    // The macro puts the function and the four-digit line first.
    CHILD_CHECK(std::regex_search(file, std::regex(R"(!INFO \[instance_rules\]\[\d{4}\]info 1)")));
    return 0;
}

// The child never runs its fixture's destructor.
[[noreturn]] void run_instance_rules(const fs::path &dir) {
    int rc = instance_rules(dir);
    std::error_code ec;
    // _exit runs no destructors, so the folder has to be removed by hand before it. The error_code
    // form does not throw on file system errors, so a failed removal cannot replace the result in
    // `rc`.
    fs::remove_all(dir, ec);
    _exit(rc);
}

TEST_F(LogCtrlInstance, FirstInstanceWinsAndNullCallsUseIt) {
    // The statement runs only in the child. The parent sees nothing but its exit status, where 0
    // means that every CHILD_CHECK held.
    EXPECT_EXIT(run_instance_rules(dir_.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
