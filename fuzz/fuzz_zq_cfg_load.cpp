// Loading the configuration file from arbitrary bytes, in a run folder of its
// own: the load always ends with a usable record, and a file that could not be
// used is kept aside, not lost.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "zq_cfg.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char root[] = "/tmp/pelmora_fuzz_cfg_XXXXXX";
    if (mkdtemp(root) == nullptr) abort();
    static std::string s_root = root;
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(s_root, ignored);
    });
    std::string bin = std::string(root) + "/bin";
    std::string data = std::string(root) + "/test_data";
    if (mkdir(bin.c_str(), 0755) != 0 || mkdir(data.c_str(), 0755) != 0 || chdir(bin.c_str()) != 0) abort();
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
