// Decoder wrapper and the stream file reader: channel description, the wraps
// with their stream buffers against the simulator, and AV_read_frame on real
// files made with the ffmpeg tool and on hand-made parameter records.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "wrappers_fixture.h"
#include "zq_vdec.h"

using namespace wrappers_test;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

TEST(VdecDescription, H264ChannelWithFiveStreamBuffers) {
    zq_vdec_chn_info_t c;
    // The pattern shows up any field that the init function leaves unwritten, including those
    // expected to be zero.
    memset(&c, 0x5A, sizeof(c));
    const std::string long_path(200, 'p');
    ASSERT_EQ(vdec_chn_param_init(&c, 3, 1920, 1088, long_path.c_str()), 0);
    // For 1920x1088 this is 3133440 bytes, the size expected both in the channel attributes and
    // for each stream buffer.
    const uint32_t s = 1920 * 1088 * 3 / 2;
    // The attributes are compared as raw 32-bit words, so this list depends on the order of the
    // structure's leading fields. The bytes after these 44 must all be zero.
    const uint32_t words[11] = {96, 1, 1, s, 3, 1, 3, 0, 0, 0, 1};
    EXPECT_EQ(memcmp(&c.m_chn_attr, words, sizeof(words)), 0);
    const Bytes rest(sizeof(c.m_chn_attr) - sizeof(words), 0);
    EXPECT_EQ(memcmp(reinterpret_cast<uint8_t *>(&c.m_chn_attr) + sizeof(words), rest.data(), rest.size()), 0);
    // 200 characters go in and 127 come out, which also proves that a terminator was written,
    // because the filled memory held none.
    EXPECT_EQ(strlen(c.m_stream_src), 127u) << "the path is cut to the field";
    EXPECT_EQ(c.m_vdec_chn_id, 3u);
    EXPECT_EQ(c.m_enable, 1);
    EXPECT_EQ(c.m_stream_buf.count, 5);
    EXPECT_EQ(c.m_stream_buf.size, s);
    EXPECT_EQ(c.m_frame_count, 0);
    EXPECT_EQ(c.m_need_seq_header, 0);
}

// The decoder module has to be up before a channel is created, so SetUp starts it after the
// simulator and TearDown stops it before the simulator. The two channel records use ids 0 and 1,
// equal to their index.
class VdecTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(KR_VDEC_Module_Init(), 0);
        vdec_.m_chn_num = 2;
        for (uint32_t i = 0; i < 2; ++i) vdec_chn_param_init(&vdec_.m_vdec_chn_info[i], i, 320, 240, "x.h264");
    }
    void TearDown() override {
        KR_VDEC_Module_Uninit();
        SimTest::TearDown();
    }
    zq_vdec_info_t vdec_ = {};
};

TEST_F(VdecTest, WrapsAllocateAndFreeTheStreamBuffers) {
    ASSERT_EQ(zq_vdec_init_wrap(&vdec_), 0);
    // Two channels with five stream buffers each give ten allocations, and the uninit wrap must
    // return the same ten.
    EXPECT_EQ(count_of("KR_SYS_Alloc"), 10);
    EXPECT_EQ(count_of("KR_VDEC_CreateChn"), 2);
    // The last buffer of the last channel stands for the whole set.
    EXPECT_NE(vdec_.m_vdec_chn_info[1].m_stream_buf.vaddr[4], nullptr);
    EXPECT_EQ(zq_vdec_start(0), 0);
    EXPECT_EQ(zq_vdec_stop(0), 0);
    ASSERT_EQ(zq_vdec_uninit_wrap(&vdec_), 0);
    EXPECT_EQ(count_of("KR_VDEC_DestroyChn"), 2);
    EXPECT_EQ(count_of("KR_SYS_Free"), 10);
}

TEST_F(VdecTest, FailingChannelStopsTheWrapAndKeepsNoBuffers) {
    // One creation is let through, so channel 0 succeeds and channel 1 fails.
    zq_sim_fault_set("KR_VDEC_CreateChn", -80, 1, 1);
    // The wrap reports a plain -1 and not the -80 of the failing call, while zq_vdec_init further
    // down passes the SDK code on.
    EXPECT_EQ(zq_vdec_init_wrap(&vdec_), -1);
    EXPECT_EQ(count_of("KR_SYS_Alloc"), 10);
    // Both channels had their five buffers before the second creation failed. Five are given back
    // and channel 0 keeps the other five.
    EXPECT_EQ(count_of("KR_SYS_Free"), 5) << "the failed channel's buffers are not lost";
    kr_vdec_chn_attr_t attr = {};
    EXPECT_EQ(KR_VDEC_GetChnAttr(0, &attr), 0) << "channels made so far stay";

    zq_sim_fault_set("KR_VDEC_SetChnAttr", -81, 0, 1);
    testing::internal::CaptureStdout();
    // Id 5 does not clash with channel 0, which is still alive from the first part.
    EXPECT_EQ(zq_vdec_init(5, &vdec_.m_vdec_chn_info[0].m_chn_attr), -81);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("KR_VDEC_SetChnAttr failed"), std::string::npos);
    // zq_vdec_init fails after the channel was created and does not remove it, so the test has to.
    KR_VDEC_DestroyChn(5);

    // The frees of the failed channel are already in the journal and would spoil the zero expected
    // below.
    zq_sim_journal_clear();
    zq_sim_fault_set("KR_VDEC_DestroyChn", -82, 0, 1);
    // Only channel 0 was made, so the uninit wrap must not go on to the second record.
    vdec_.m_chn_num = 1;
    EXPECT_EQ(zq_vdec_uninit_wrap(&vdec_), -1);
    EXPECT_EQ(count_of("KR_SYS_Free"), 0) << "buffers of a channel that may still run are kept";
    // The fault covered one call, so this second attempt can destroy the channel and release what
    // the first one kept.
    zq_vdec_uninit_wrap(&vdec_);
}

// ---- stream file reader ---------------------------------------------------------

struct Nal {
    int type;
    Bytes bytes;  // without start code
};

// Splits an Annex B stream into NAL units in two passes: first the position behind each 00 00 01
// is collected, then each unit is cut out up to the next start code. Bytes before the first start
// code are dropped, and input without one gives an empty list.
std::vector<Nal> annexb_nals(const Bytes &d) {
    std::vector<size_t> starts;
    // Written as i + 3 <= size because size - 3 would wrap around for input shorter than three
    // bytes.
    for (size_t i = 0; i + 3 <= d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i + 3), i += 2;
    std::vector<Nal> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        // The unit ends three bytes before the next start, and the loop below then strips zeros,
        // which removes the extra zero of a four-byte start code. In 00 00 00 01 67 42 00 00 00 01
        // 68 the starts are 4 and 10, the end goes from 7 to 6, and the unit is 67 42. Nothing
        // real is lost, as an H.264 NAL unit does not end in a zero byte.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
        while (end > starts[k] && d[end - 1] == 0) --end;
        // The low five bits of the first byte are the H.264 unit type: 5 is an IDR picture, 7 an
        // SPS and 8 a PPS.
        out.push_back(Nal{d[starts[k]] & 0x1F, Bytes(d.begin() + starts[k], d.begin() + end)});
    }
    return out;
}

// A file that cannot be opened gives an empty result and no error, so callers check what they got.
Bytes read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Stream buffers in plain memory, as the reader sees the video memory blocks.
struct Buffers {
    // vaddr points into blocks, so the object is handed around by reference; the pointers in a
    // copy would still lead to the blocks of the original.
    explicit Buffers(uint32_t size, int32_t count = 5) : blocks(count, Bytes(size)) {
        info.count = count;
        info.size = size;
        for (int32_t i = 0; i < count; ++i) info.vaddr[i] = blocks[i].data();
    }
    // Returns a copy, because the reader comes back to the same block after count buffers.
    Bytes block(int32_t i, int32_t len) const { return Bytes(blocks[i].begin(), blocks[i].begin() + len); }
    std::vector<Bytes> blocks;
    zq_vp_info_t info = {};
};

// The clips are encoded once for the whole suite, while each test opens its own context and
// packet. A test calls open, which asks for a header first, and then read_all or AV_read_frame
// directly.
class StreamFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test runs going on at the same time out of each other's files.
        dir_ = fs::temp_directory_path() / ("zq_vdec_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        // Baseline at a fixed QP gives a 25-byte SPS and a 4-byte PPS with this size.
        const std::string enc = "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=320x180:rate=25 "
                                "-frames:v 12 -pix_fmt yuv420p -threads 1 -c:v libx264 -profile:v baseline "
                                "-qp 26 -g 5 ";
        ASSERT_EQ(system((enc + (dir_ / "clip.h264").string()).c_str()), 0);
        // The pictures are copied and not encoded again, so both files hold the same SPS and PPS
        // and the raw one can serve as reference for the MP4.
        ASSERT_EQ(system(("ffmpeg -nostdin -y -loglevel error -i " + (dir_ / "clip.h264").string() +
                          " -c copy " + (dir_ / "clip.mp4").string())
                             .c_str()),
                  0);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    void TearDown() override {
        // Both FFmpeg calls accept a pointer to null and reset it, so this also works after a test
        // that opened nothing.
        avformat_close_input(&fmt_);
        av_packet_free(&pkt_);
    }

    void open(const fs::path &file) {
        pkt_ = av_packet_alloc();
        ASSERT_NE(pkt_, nullptr);
        // With this flag set, the first AV_read_frame delivers the parameter sets in a buffer of
        // their own, ahead of any picture.
        chn_.m_need_seq_header = 1;
        chn_.m_stream_index = AV_open_stream_file(file.c_str(), &fmt_, pkt_);
        ASSERT_GE(chn_.m_stream_index, 0);
    }

    // Every buffer until the end: (index, contents).
    std::vector<std::pair<int32_t, Bytes>> read_all(Buffers &bufs) {
        std::vector<std::pair<int32_t, Bytes>> out;
        // The bound ends the test if the reader never reports the end of the file.
        for (int guard = 0; guard < 1000; ++guard) {
            int32_t i = AV_read_frame(fmt_, pkt_, &chn_, &bufs.info);
            // End of file and failure look alike here, so the tests check how many buffers were
            // returned.
            if (i < 0) break;
            // m_frame_size is the length written by the latest call, so the contents are copied
            // before the next one.
            out.emplace_back(i, bufs.block(i, chn_.m_frame_size));
        }
        return out;
    }

    static fs::path dir_;
    AVFormatContext *fmt_ = nullptr;
    AVPacket *pkt_ = nullptr;
    zq_vdec_chn_info_t chn_ = {};
};
fs::path StreamFileTest::dir_;

TEST_F(StreamFileTest, RawStreamStartsWithItsExtradata) {
    open(dir_ / "clip.h264");
    const AVCodecParameters *par = fmt_->streams[chn_.m_stream_index]->codecpar;
    ASSERT_GE(par->extradata_size, 4);
    const Bytes extradata(par->extradata, par->extradata + par->extradata_size);
    Buffers bufs(320 * 180 * 3 / 2);
    testing::internal::CaptureStdout();
    auto got = read_all(bufs);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(got.size(), 13u) << "the header and twelve pictures";
    EXPECT_EQ(got[0].second, extradata) << "raw extradata goes out unchanged";
    const Bytes file = read_file(dir_ / "clip.h264");
    ASSERT_GE(file.size(), got[1].second.size());
    // Other units such as parameter sets may come before the picture in the same buffer, so the
    // last one is checked.
    EXPECT_EQ(annexb_nals(got[1].second).back().type, 5) << "the second buffer holds the first picture";
    // The buffers are used in turn: with five of them, buffer 12 of the sequence lands in block 2.
    for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].first, int32_t(k % 5)) << "buffer " << k;
    // The header counts as a frame too.
    EXPECT_EQ(chn_.m_frame_count, 13);
    EXPECT_NE(out.find("There is no more input data, 0!"), std::string::npos) << out;
}

// A rewound input gives the same packets again, without a new header.
TEST_F(StreamFileTest, RewoundInputGivesItsPacketsAgain) {
    for (const char *name : {"clip.h264", "clip.mp4"}) {
        SCOPED_TRACE(name);
        chn_.m_frame_count = 0;
        open(dir_ / name);
        Buffers bufs(320 * 180 * 3 / 2);
        testing::internal::CaptureStdout();
        auto first = read_all(bufs);
        std::vector<std::vector<std::pair<int32_t, Bytes>>> passes;
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_EQ(AV_rewind_stream_file(fmt_, pkt_, chn_.m_stream_index), 0);
            passes.push_back(read_all(bufs));
        }
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(first.size(), 13u);
        for (const auto &again : passes) {
            ASSERT_EQ(again.size(), 12u) << "the twelve pictures, no header";
            for (size_t k = 0; k < again.size(); ++k) EXPECT_EQ(again[k].second, first[k + 1].second) << "packet " << k;
        }
        EXPECT_EQ(chn_.m_frame_count, 37);
        avformat_close_input(&fmt_);
        av_packet_free(&pkt_);
    }
    EXPECT_EQ(AV_rewind_stream_file(nullptr, pkt_, 0), -1);
}

TEST_F(StreamFileTest, Mp4AvccRecordBecomesAnnexBHeader) {
    const std::vector<Nal> nals = annexb_nals(read_file(dir_ / "clip.h264"));
    Bytes sps, pps;
    for (const Nal &n : nals) {
        // The stream may repeat its parameter sets, so the first of each kind is kept.
        if (n.type == 7 && sps.empty()) sps = n.bytes;
        if (n.type == 8 && pps.empty()) pps = n.bytes;
    }
    ASSERT_FALSE(sps.empty());
    ASSERT_FALSE(pps.empty());
    // The record stores lengths and no start codes, so the reader has to put a four-byte start
    // code before each set: 4 + 25 + 4 + 4 gives the 37 bytes checked below.
    Bytes want = {0, 0, 0, 1};
    want.insert(want.end(), sps.begin(), sps.end());
    want.insert(want.end(), {0, 0, 0, 1});
    want.insert(want.end(), pps.begin(), pps.end());

    open(dir_ / "clip.mp4");
    // An avcC record begins with version 1, while raw extradata begins with the zeros of a start
    // code.
    ASSERT_EQ(fmt_->streams[chn_.m_stream_index]->codecpar->extradata[0], 1) << "an avcC record";
    Buffers bufs(320 * 180 * 3 / 2);
    auto got = read_all(bufs);
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got[0].second, want);
    EXPECT_EQ(sps.size(), 25u);
    EXPECT_EQ(pps.size(), 4u);
    EXPECT_EQ(got[0].second.size(), 37u);
    for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].first, int32_t(k % 5)) << "buffer " << k;
}

TEST_F(StreamFileTest, PacketLargerThanTheBufferIsRefusedAndKept) {
    open(dir_ / "clip.h264");
    Buffers bufs(64);
    // Cleared after open, which sets it, so that the first call goes straight to a picture packet.
    chn_.m_need_seq_header = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(AV_read_frame(fmt_, pkt_, &chn_, &bufs.info), -1);
    const int held = pkt_->size;
    // A reader that had dropped the refused packet would now take the next one, and the size would
    // most likely differ.
    EXPECT_EQ(AV_read_frame(fmt_, pkt_, &chn_, &bufs.info), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(pkt_->size, held) << "the packet stays for the next call";
    EXPECT_NE(out.find("The external stream buffer is too small!avpacket.size:" + std::to_string(held) +
                       ", mmz_size:64"),
              std::string::npos)
        << out;
    EXPECT_EQ(chn_.m_frame_count, 0);
}

TEST_F(StreamFileTest, MissingFile) {
    AVPacket *pkt = av_packet_alloc();
    testing::internal::CaptureStdout();
    EXPECT_EQ(AV_open_stream_file((dir_ / "none.h264").c_str(), &fmt_, pkt), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("avformat_open_input failed"), std::string::npos);
    // The pointer stays null after the failed open, so TearDown has nothing to close.
    EXPECT_EQ(fmt_, nullptr);
    av_packet_free(&pkt);
}

// A context whose only stream carries the given extradata, and a packet held
// already, so that the header is built without any file.
class SeqHeaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        fmt_ = avformat_alloc_context();
        AVStream *st = avformat_new_stream(fmt_, nullptr);
        ASSERT_NE(st, nullptr);
        pkt_ = av_packet_alloc();
        // The context has no input to read from. A packet with data in it is taken as already
        // read, which lets AV_read_frame run without a file.
        ASSERT_EQ(av_new_packet(pkt_, 10), 0);
        memset(pkt_->data, 0xAB, 10);
        chn_.m_need_seq_header = 1;
        chn_.m_stream_index = 0;
    }
    void TearDown() override {
        av_packet_free(&pkt_);
        // No input was opened, so the context is freed and not closed.
        avformat_free_context(fmt_);
    }
    void set_extradata(const Bytes &e) {
        AVCodecParameters *par = fmt_->streams[0]->codecpar;
        // The tests call this in a loop, so the extradata of the case before is released first.
        av_freep(&par->extradata);
        // FFmpeg frees extradata together with the stream, so it must come from its own allocator.
        // It also requires zeroed padding behind the data, which extradata_size does not include.
        par->extradata = static_cast<uint8_t *>(av_mallocz(e.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(par->extradata, e.data(), e.size());
        par->extradata_size = int(e.size());
    }
    AVFormatContext *fmt_ = nullptr;
    AVPacket *pkt_ = nullptr;
    zq_vdec_chn_info_t chn_ = {};
};

TEST_F(SeqHeaderTest, RecordsThatLieAboutTheirSizesAreRefused) {
    // In an avcC record byte 5 holds the SPS count in its low five bits, and 16-bit lengths come
    // before the sets. The first case claims 0x0040, or 64 bytes, where two are left; the fourth
    // claims nine for a PPS with one byte left. The last case does not start with 1, so it is no
    // avcC record and would need a start code.
    struct Case {
        const char *what;
        Bytes extradata;
    } cases[] = {
        {"SPS longer than the record", {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0x00, 0x40, 0x67, 0x42}},
        {"no PPS count", {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0x00, 0x02, 0x67, 0x42}},
        {"PPS length cut off", {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0x00, 0x02, 0x67, 0x42, 0x01, 0x00}},
        {"PPS longer than the record", {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0x00, 0x02, 0x67, 0x42, 0x01, 0x00, 0x09, 0x68}},
        {"too short for the SPS count", {1, 0x42, 0}},
        {"raw without start code", {0x67, 0x42, 0x00, 0x1E, 0x00}},
    };
    for (const Case &c : cases) {
        set_extradata(c.extradata);
        // Set again so that each case asks for a header, whatever the one before left behind.
        chn_.m_need_seq_header = 1;
        Buffers bufs(256);
        testing::internal::CaptureStdout();
        // A bad record is an error: the held packet does not go out in place of the header.
        EXPECT_EQ(AV_read_frame(fmt_, pkt_, &chn_, &bufs.info), -1) << c.what;
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to build seqHeader"), std::string::npos)
            << c.what;
        EXPECT_EQ(chn_.m_frame_count, 0) << c.what;
    }
}

TEST_F(SeqHeaderTest, HeaderKindsAndTheHeldPacket) {
    // In the first case 0xE2 means two SPS, of two bytes and one byte, and the PPS are one byte
    // and two bytes long. With four start codes this makes 22 bytes. The last two cases have too
    // little extradata for a header, which is no error: the packet is delivered at once.
    struct Case {
        const char *what;
        Bytes extradata;
        Bytes header;  // empty: no header, the packet comes first
    } cases[] = {
        {"two SPS and two PPS",
         {1, 0x42, 0, 0x1E, 0xFF, 0xE2, 0, 2, 0x67, 1, 0, 1, 0x67, 2, 0, 1, 0x68, 0, 2, 0x68, 3},
         {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x68, 3}},
        {"start code at byte 1", {0, 0, 0, 1, 0x67, 9}, {0, 0, 0, 1, 0x67, 9}},
        {"three bytes only", {0, 0, 1}, {}},
        {"none", {}, {}},
    };
    for (const Case &c : cases) {
        if (c.extradata.empty()) {
            av_freep(&fmt_->streams[0]->codecpar->extradata);
            fmt_->streams[0]->codecpar->extradata_size = 0;
        } else {
            set_extradata(c.extradata);
        }
        // Channel and buffers start afresh, so each case begins at block 0. The stream index
        // becomes 0 again, which is the only stream.
        chn_ = {};
        chn_.m_need_seq_header = 1;
        Buffers bufs(256);
        ASSERT_EQ(AV_read_frame(fmt_, pkt_, &chn_, &bufs.info), 0) << c.what;
        EXPECT_EQ(chn_.m_need_seq_header, 0) << c.what;
        if (c.header.empty()) {
            EXPECT_EQ(bufs.block(0, chn_.m_frame_size), Bytes(10, 0xAB)) << c.what;
            // A delivered packet is released, so a new one is needed before the next case.
            EXPECT_EQ(pkt_->size, 0) << c.what;
            ASSERT_EQ(av_new_packet(pkt_, 10), 0);
            memset(pkt_->data, 0xAB, 10);
        } else {
            EXPECT_EQ(bufs.block(0, chn_.m_frame_size), c.header) << c.what;
            EXPECT_EQ(pkt_->size, 10) << c.what << ": the packet waits for the next buffer";
            // The second call delivers the packet that waited, in the next block.
            ASSERT_EQ(AV_read_frame(fmt_, pkt_, &chn_, &bufs.info), 1) << c.what;
            EXPECT_EQ(bufs.block(1, chn_.m_frame_size), Bytes(10, 0xAB)) << c.what;
            ASSERT_EQ(av_new_packet(pkt_, 10), 0);
            memset(pkt_->data, 0xAB, 10);
        }
    }
}

TEST_F(SeqHeaderTest, HeaderLargerThanTheBufferIsRefused) {
    // A start code followed by filler passes as raw extradata, so the 100 bytes are refused for
    // their size alone, against a buffer of 50.
    Bytes e = {0, 0, 0, 1};
    e.resize(100, 0x11);
    set_extradata(e);
    Buffers bufs(50);
    testing::internal::CaptureStdout();
    EXPECT_EQ(AV_read_frame(fmt_, pkt_, &chn_, &bufs.info), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("too small"), std::string::npos);
}

}  // namespace
