// Lays out a run folder for tests that are no C++ (the page tests' harness):
//   make_run_folder ROOT [--board NAME] [--models DIR | --no-models] [--clip FILE]
#include <cstdio>
#include <cstring>
#include <string>

#include "test_run_folder.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s ROOT [--board NAME] [--models DIR | --no-models] [--clip FILE]\n", argv[0]);
        return 2;
    }
    test_support::run_folder_layout_t layout;
    for (int i = 2; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (strcmp(argv[i], "--board") == 0 && has_value) {
            layout.board = argv[++i];
        } else if (strcmp(argv[i], "--models") == 0 && has_value) {
            layout.models_from = argv[++i];
        } else if (strcmp(argv[i], "--no-models") == 0) {
            layout.models = false;
        } else if (strcmp(argv[i], "--clip") == 0 && has_value) {
            layout.clip = argv[++i];
        } else {
            fprintf(stderr, "%s: unknown or incomplete option %s\n", argv[0], argv[i]);
            return 2;
        }
    }
    const std::string why = test_support::lay_out_run_folder(argv[1], layout);
    if (!why.empty()) {
        fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
        return 1;
    }
    return 0;
}
