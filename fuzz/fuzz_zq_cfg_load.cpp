// Loading the configuration file from arbitrary bytes, in a run folder of its
// own: the load always ends with a usable record, and a file that could not be
// used is kept aside, not lost.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "fuzz_run_folder.h"
#include "zq_cfg.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_enter_run_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    remove(ZQ_CFG_BACKUP_FILE);
    FILE *file = fopen(ZQ_CFG_FILE, "wb");
    if (file == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, file) != size) abort();
    fclose(file);
    if (zq_cfg_load() != 0) abort();
    char *text = zq_cfg_obj2string();
    if (text == nullptr) abort();
    free(text);
    struct stat st;
    if (stat(ZQ_CFG_FILE, &st) != 0) abort();  // kept, or replaced by the defaults
    return 0;
}
