// The NAL scanner over arbitrary bytes: every unit it reports lies inside the
// buffer and the units tile it from the first start code on.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "nalu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t off = 0;
    const uint32_t length = static_cast<uint32_t>(size);
    while (off < length) {
        nalu_t nalu = {};
        int32_t got = get_annexb_nalu(data + off, length - off, &nalu);
        if (got < 0) {
            ++off;  // no start code here: scan on, as the readers do
            continue;
        }
        if (got == 0 || static_cast<uint32_t>(got) > length - off) abort();
        if (nalu.prefix_len != 3 && nalu.prefix_len != 4) abort();
        if (static_cast<uint64_t>(nalu.prefix_len) + nalu.len != static_cast<uint64_t>(got)) abort();
        if (nalu.len > 0 && (nalu.buf != data + off + nalu.prefix_len)) abort();
        off += static_cast<uint32_t>(got);
    }
    return 0;
}
