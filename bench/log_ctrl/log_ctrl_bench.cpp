// log_ctrl_print against a plain printf of the same line (console and file).
// The lines go to /dev/null and a temporary file; the report goes to stderr.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "log_ctrl.h"

namespace {

// Set by main before the benchmarks run; the two file benchmarks put their logs below it, and main
// deletes the directory at the end.
std::string s_dir;

// Formats the whole line with one fprintf and leaves flushing to the caller. Milliseconds are
// tv_usec / 1000, so 45678 us prints as 045. Empty colour strings give the plain copy meant for a
// file.
void stamp_line(FILE *out, const char *colour, const char *reset, int32_t value) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    fprintf(out, "%s%04d/%02d/%02d %02d:%02d:%02d.%03d %s [%s][%04d]Start Solution: %d\n%s", colour,
            tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
            static_cast<int>(tv.tv_usec / 1000), "!INFO", "_camera_handle_init", 108, value, reset);
}

void BM_log_ctrl_print_console(benchmark::State &state) {
    int32_t i = 0;
    for (auto _ : state) {
        log_ctrl_print(nullptr, LOG_LEVEL_INFO, "[%s][%04d]Start Solution: %d", "_camera_handle_init", 108, i++);
    }
}
BENCHMARK(BM_log_ctrl_print_console);

void BM_baseline_printf_console(benchmark::State &state) {
    int32_t i = 0;
    for (auto _ : state) {
        stamp_line(stdout, "\33[1;36m", "\33[m", i++);
        fflush(stdout);
    }
}
BENCHMARK(BM_baseline_printf_console);

void BM_log_ctrl_print_filtered(benchmark::State &state) {
    for (auto _ : state) {
        log_ctrl_print(nullptr, LOG_LEVEL_DEBUG, "[%s][%04d]hidden %d", "f", 1, 2);
    }
}
BENCHMARK(BM_log_ctrl_print_filtered);

void BM_log_ctrl_print_file(benchmark::State &state) {
    std::string path = s_dir + "/bench.log";
    // Created and destroyed outside the loop, so opening and closing the log are not timed.
    log_ctrl_t *ctrl = log_ctrl_create(path.c_str(), LOG_LEVEL_INFO, 1);
    int32_t i = 0;
    for (auto _ : state) {
        log_ctrl_print(ctrl, LOG_LEVEL_INFO, "[%s][%04d]Start Solution: %d", "_camera_handle_init", 108, i++);
    }
    log_ctrl_destory(ctrl);
}
BENCHMARK(BM_log_ctrl_print_file);

// The same console line plus the uncoloured copy flushed to a file, without rotation.
void BM_baseline_printf_file(benchmark::State &state) {
    std::string path = s_dir + "/baseline.log";
    FILE *file = fopen(path.c_str(), "w");
    int32_t i = 0;
    for (auto _ : state) {
        // The counter advances in the second call, so the file copy and the console copy carry the
        // same number.
        stamp_line(file, "", "", i);
        fflush(file);
        stamp_line(stdout, "\33[1;36m", "\33[m", i++);
        fflush(stdout);
        // Past 102400 bytes writing resumes at the start over the old lines, which keeps the file
        // bounded however many iterations run.
        if (ftell(file) > 102400) {
            rewind(file);
        }
    }
    fclose(file);
}
BENCHMARK(BM_baseline_printf_file);

}  // namespace

int main(int argc, char **argv) {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/log_ctrl_bench.XXXXXX";
    s_dir = mkdtemp(tmpl);
    // From here on stdout goes to /dev/null, which is why the reporter below is pointed at stderr.
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter(isatty(STDERR_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                              : benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::string cleanup = "rm -rf " + s_dir;
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
