// The stream-file reader on arbitrary files (MP4 with an avcC record, raw
// H.264): every buffer it fills holds no more than the buffer's size, and
// the reading ends.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "zq_vdec.h"

namespace {
std::string s_path;
constexpr uint32_t kBlock = 64 * 1024;
constexpr int32_t kBlocks = 3;
}  // namespace

// Creates the one scratch file this process uses. mkstemp both picks a free name and creates the
// file; only the name is kept, because each run reopens the file by path. The exit hook removes
// it.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    av_log_set_level(AV_LOG_QUIET);
    char path[] = "/tmp/pelmora_fuzz_stream_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) abort();
    close(fd);
    s_path = path;
    atexit([] { unlink(s_path.c_str()); });
    return 0;
}

// Opening with "wb" empties the file first, so no bytes of an earlier input remain; an input of
// size 0 is tested as an empty file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *file = fopen(s_path.c_str(), "wb");
    if (file == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, file) != size) abort();
    fclose(file);

    std::vector<std::vector<uint8_t>> blocks(kBlocks, std::vector<uint8_t>(kBlock));
    zq_vp_info_t buffers = {};
    buffers.count = kBlocks;
    buffers.size = kBlock;
    for (int32_t i = 0; i < kBlocks; ++i) buffers.vaddr[i] = blocks[i].data();

    AVFormatContext *format = nullptr;
    AVPacket *packet = av_packet_alloc();
    zq_vdec_chn_info_t chn = {};
    chn.m_need_seq_header = 1;
    chn.m_stream_index = AV_open_stream_file(s_path.c_str(), &format, packet);
    if (chn.m_stream_index >= 0) {
        // Stops after 64 frames at the latest, which bounds the work for one input.
        for (int n = 0; n < 64; ++n) {
            int32_t i = AV_read_frame(format, packet, &chn, &buffers);
            if (i < 0) break;
            if (i >= kBlocks || chn.m_frame_size < 0 || static_cast<uint32_t>(chn.m_frame_size) > kBlock) abort();
        }
    }
    // Also reached when opening failed: both calls accept a pointer that is still null.
    avformat_close_input(&format);
    av_packet_free(&packet);
    return 0;
}
