// The struct-to-JSON mapping on arbitrary text, through the configuration's
// key table: whatever it accepts prints to text that it reads back, and from
// the second round on the text no longer changes (a negative 32-bit member is
// written unsigned and comes back clamped once, as the file format has it).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "zq_cfg.h"

namespace {

// Prints the record, reads the text into a cleared record; the text printed.
std::string round_trip() {
    char *text = zq_cfg_obj2string();
    if (text == nullptr) abort();
    std::string out = text;
    free(text);
    memset(&g_zq_config, 0, sizeof g_zq_config);
    if (zq_cfg_string2obj(out.c_str()) != 0) abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    memset(&g_zq_config, 0, sizeof g_zq_config);
    if (zq_cfg_string2obj(text.c_str()) != 0) return 0;
    round_trip();
    std::string second = round_trip();
    zq_config_t kept = g_zq_config;
    std::string third = round_trip();
    if (second != third || memcmp(&kept, &g_zq_config, sizeof kept) != 0) abort();
    return 0;
}
