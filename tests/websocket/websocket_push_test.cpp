// Live video to a page: the test writes a real H.264 stream into the
// channel's ring, the page (a real WebSocket client) asks for it with kind 3.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nalu.h"
#include "page_fixture.h"
#include "shm_stream.h"

using namespace pelmora_test;

namespace {

// 32-bit FNV-1a: XOR a byte in, then multiply, with the unsigned product wrapping at 32 bits.
// Empty input returns the start value. The page reports a hash instead of the payload, so this
// must stay the same function the page uses. Reading through unsigned char keeps bytes from 0x80
// up from being sign-extended into the XOR.
uint32_t fnv1a(const std::string &bytes) {
    uint32_t h = 0x811c9dc5u;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x01000193u;
    }
    return h;
}

struct Unit {
    int type;
    std::string bytes;  // the unit behind a four-byte start code, as a page receives it
};

struct AccessUnit {
    // Keeps the start codes just as they stood in the stream, whereas units below holds the same
    // data cut up and with uniform start codes.
    std::string bytes;  // as the encoder writes it into the ring
    std::vector<Unit> units;
};

// A short x264 stream cut into access units (a new one at each SPS or at a
// slice after a slice; SEI goes with the picture after it).
class H264Stream {
public:
    // The clip is made on the first call and kept for the whole process, so references and
    // pointers into it stay valid in any test. A failed attempt is kept too: the list then stays
    // empty and before_server fails for each test.
    static const std::vector<AccessUnit> &frames() {
        static std::vector<AccessUnit> cached = make();
        return cached;
    }

private:
    static std::vector<AccessUnit> make() {
        char dir[] = "/tmp/pelmora_ws_h264_XXXXXX";
        if (mkdtemp(dir) == nullptr) return {};
        std::string file = std::string(dir) + "/clip.h264";
        // Fourteen pictures with a keyframe at least every seven give both keyframes and ordinary
        // pictures. Without B-frames the pictures are coded in display order.
        std::string command = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=10 -frames:v 14 "
                              "-c:v libx264 -pix_fmt yuv420p -threads 1 -bf 0 -g 7 '" + file + "'";
        std::vector<AccessUnit> out;
        // A missing or failing ffmpeg leaves the list empty, and the temporary directory is
        // removed on either path.
        if (system(command.c_str()) == 0) {
            std::stringstream data;
            data << std::ifstream(file, std::ios::binary).rdbuf();
            out = split(data.str());
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        return out;
    }

    // Walks the stream unit by unit and collects units until a new picture begins. For example,
    // types 7 8 6 5 1 1 become three access units: 7 8 6 5, then 1, then 1.
    static std::vector<AccessUnit> split(const std::string &stream) {
        std::vector<AccessUnit> frames;
        const auto *base = reinterpret_cast<const uint8_t *>(stream.data());
        uint32_t pos = 0;
        AccessUnit current;
        bool has_slice = false;
        while (pos < stream.size()) {
            nalu_t nalu = {};
            // The returned step is both the distance to the next unit and the number of raw bytes
            // copied below, so the copied pieces join without gaps. Zero or a negative step ends
            // the walk, as going on would never advance.
            int32_t step = get_annexb_nalu(base + pos, static_cast<uint32_t>(stream.size() - pos), &nalu);
            if (step <= 0) break;
            int type = nalu.nal_unit_type;
            bool slice = type == 1 || type == 5;
            // A leading unit cuts only once the current picture has its slice; otherwise the SPS
            // and SEI in front of one picture would be torn apart. Each slice counts as a new
            // picture, so the encoder must write one slice per picture.
            if ((type == 7 || type == 9 || type == 6 || slice) && has_slice) {
                frames.push_back(std::move(current));
                // A moved-from object has no guaranteed content, so it is replaced before the next
                // unit is appended.
                current = AccessUnit();
                has_slice = false;
            }
            current.bytes.append(stream, pos, static_cast<size_t>(step));
            // The explicit length 4 is needed because the literal starts with a zero byte and
            // would otherwise give an empty string. A unit's size is therefore always nalu.len +
            // 4, whatever start code the stream used.
            std::string unit = std::string("\0\0\0\1", 4) + std::string(reinterpret_cast<const char *>(nalu.buf), nalu.len);
            current.units.push_back({type, unit});
            has_slice = has_slice || slice;
            pos += static_cast<uint32_t>(step);
        }
        // No later unit triggers the cut for the last picture, so it is stored here.
        if (!current.bytes.empty()) frames.push_back(std::move(current));
        return frames;
    }
};

class PushTest : public PageProtocolTest {
protected:
    void before_server() override {
        // Checked first so that a missing encoder is reported as such and not as a push that never
        // arrives.
        ASSERT_FALSE(H264Stream::frames().empty()) << "ffmpeg made no test stream";
        camera_handle_set_solution_config(test_config().c_str());
        ASSERT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_INIT, nullptr), 0);
        // The stop test opens a reader with the same name and numbers but another id; change them
        // together.
        writer_ = shm_stream_create("cam_id_h264_chn0", "name_h264_chn0", 10, 30, 1u << 20, SHM_STREAM_ROLE_WRITER,
                                    SHM_STREAM_TYPE_HEAP);
        ASSERT_NE(writer_, nullptr);
    }
    void TearDown() override {
        // The server ends the pages (and their push threads) before the ring goes.
        WebsocketServerTest::TearDown();
        shm_stream_destory(writer_);
        sdk_cmd_impl(SDK_CMD_CAMERA_UNINIT, nullptr);
        camera_handle_test_solution_set(0, nullptr);
        // The directory is changed back before root_ is deleted, so the process cannot be left
        // standing in a removed directory.
        if (!old_cwd_.empty()) {
            EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Counts all readers on the ring, including one the test attached itself. Gives false if the
    // count is not reached before wait_until gives up.
    bool readers_become(int n) {
        return wait_until([&] { return shm_stream_readers(writer_) == n; });
    }
    void put(const std::string &bytes, uint64_t pts = 0) {
        shm_frame_info_t info = {};
        info.type = 96;
        info.length = static_cast<uint32_t>(bytes.size());
        info.pts = pts;
        // A failed assertion here leaves only this helper; the calling test runs on, already
        // marked as failed.
        ASSERT_EQ(shm_stream_put(writer_, &info, reinterpret_cast<const uint8_t *>(bytes.data()),
                                 static_cast<uint32_t>(bytes.size())),
                  0);
    }
    // Requests the push and waits for the page's reader to attach.
    void start_push(NodeClient &node, int id, int readers_after) {
        node.send(id, "{\"kind\":3,\"stream_chn\":0}");
        // Frames are put only after this wait, so the page's reader is there to see them.
        // readers_after is the total on the ring, not the number belonging to this page.
        ASSERT_TRUE(readers_become(readers_after)) << "no reader attached for page " << id;
    }
    // Checks that the page receives exactly `units`, in order.
    void expect_units(NodeClient &node, int id, const std::vector<Unit> &units) {
        for (size_t i = 0; i < units.size(); ++i) {
            Json got = node.expect("binary", id);
            // Stops at the first missing unit, since waiting for each later one would only add
            // timeouts. Units beyond the list are not looked for; tests that need silence
            // afterwards check it themselves.
            ASSERT_TRUE(got) << "unit " << i << " (type " << units[i].type << ") did not arrive";
            EXPECT_EQ(json_text(got.get(), "head").substr(0, 8), "00000001") << "unit " << i;
            EXPECT_EQ(json_number(got.get(), "type"), units[i].type) << "unit " << i;
            EXPECT_EQ(json_number(got.get(), "len"), static_cast<double>(units[i].bytes.size())) << "unit " << i;
            // The JSON number is a double, which holds any 32-bit value exactly, so the cast back
            // loses nothing.
            EXPECT_EQ(static_cast<uint32_t>(json_number(got.get(), "hash")), fnv1a(units[i].bytes)) << "unit " << i;
        }
    }
    static std::vector<Unit> sent_units(const std::vector<AccessUnit> &frames) {
        std::vector<Unit> out;
        for (const auto &frame : frames) {
            for (const auto &unit : frame.units) {
                // Slices, SPS and PPS are kept; SEI (6) and delimiters (9) are dropped. An access
                // unit of types 7 8 6 5 is thus expected as 7 8 5.
                if (unit.type == 1 || unit.type == 5 || unit.type == 7 || unit.type == 8) out.push_back(unit);
            }
        }
        return out;
    }

    shm_stream_t *writer_ = nullptr;
};

TEST_F(PushTest, StreamArrivesAsOneBinaryFramePerUnitInOrder) {
    NodeClient node;
    open_page(node, 0, 1);
    start_push(node, 0, 1);
    const auto &frames = H264Stream::frames();
    ASSERT_EQ(frames[0].units[0].type, 7);
    std::vector<Unit> expected = sent_units(frames);
    ASSERT_GE(expected.size(), 4u);
    // Pins the order 7, 8, 5, 1, so the comparison below is known to cover parameter sets, a
    // keyframe and an ordinary picture.
    EXPECT_EQ(expected[0].type, 7);
    EXPECT_EQ(expected[1].type, 8);
    EXPECT_EQ(expected[2].type, 5);
    EXPECT_EQ(expected[3].type, 1);
    for (size_t i = 0; i < frames.size(); ++i) put(frames[i].bytes, i);
    expect_units(node, 0, expected);
}

TEST_F(PushTest, SecondRequestIsIgnoredStopEndsThePushAndFreesTheReader) {
    NodeClient node;
    open_page(node, 0, 1);
    start_push(node, 0, 1);
    node.send(0, "{\"kind\":3,\"stream_chn\":0}");
    // Kind 9 is used as a marker: it is sent after the repeated request, so its answer shows that
    // the server has got past that request and the reader count can be judged.
    node.send(0, "{\"kind\":9}");
    ASSERT_FALSE(next_text(node, 0).empty());
    EXPECT_EQ(shm_stream_readers(writer_), 1) << "a second push for the same page";

    // A reader of the test's own keeps the ring storing frames meanwhile.
    shm_stream_t *other = shm_stream_create("test_id_h264_chn0", "name_h264_chn0", 10, 30, 1u << 20,
                                            SHM_STREAM_ROLE_READER, SHM_STREAM_TYPE_HEAP);
    ASSERT_NE(other, nullptr);
    node.send(0, "{\"kind\":4,\"stream_chn\":0}");
    // The one reader left is the test's own.
    EXPECT_TRUE(readers_become(1)) << "kind 4 left the page's reader attached";
    put(H264Stream::frames()[0].bytes);
    node.send(0, "{\"kind\":9}");
    ASSERT_FALSE(next_text(node, 0).empty());
    // The marker answer has already arrived, so a short wait is enough to show that the frame put
    // after the stop was not sent.
    EXPECT_FALSE(node.expect("binary", 0, 200)) << "video after kind 4";

    // The page may start again.
    start_push(node, 0, 2);
    put(H264Stream::frames()[0].bytes);
    expect_units(node, 0, sent_units({H264Stream::frames()[0]}));
    shm_stream_destory(other);
}

TEST_F(PushTest, DisconnectEndsThePushAndFreesTheReader) {
    NodeClient node;
    open_page(node, 0, 1);
    start_push(node, 0, 1);
    node.command("{\"op\":\"terminate\",\"id\":0}");
    // No kind 4 was sent, so the reader can only go because the connection ended.
    EXPECT_TRUE(readers_become(0));
    EXPECT_TRUE(wait_until([] { return list_size(g_ws_instance->list) == 0; }));
}

TEST_F(PushTest, PushGoesOnlyToThePagesThatAskedEachWithItsOwnReader) {
    NodeClient node;
    open_page(node, 0, 1);
    open_page(node, 1, 2);
    open_page(node, 2, 3);
    start_push(node, 0, 1);
    start_push(node, 1, 2);
    const auto &frames = H264Stream::frames();
    for (size_t i = 0; i < 3; ++i) put(frames[i].bytes, i);
    std::vector<Unit> expected = sent_units({frames[0], frames[1], frames[2]});
    expect_units(node, 0, expected);
    expect_units(node, 1, expected);
    // Asked only after both other pages have received all their units, so video wrongly sent to
    // this page has had time to arrive and be counted.
    node.command("{\"op\":\"stats\",\"id\":2}");
    Json stats = node.expect("stats", 2);
    ASSERT_TRUE(stats);
    EXPECT_EQ(json_number(stats.get(), "count"), 0) << "a page that did not ask received video";
}

TEST_F(PushTest, UnitsThePageCannotUseAreSkippedNotTheirPicture) {
    NodeClient node;
    open_page(node, 0, 1);
    start_push(node, 0, 1);
    const auto &frames = H264Stream::frames();
    const Unit &sps = frames[0].units[0];
    const Unit *idr = nullptr;
    for (const auto &u : frames[0].units) {
        // Points into the cached clip, which outlives the test. With several type 5 units the last
        // one is used.
        if (u.type == 5) idr = &u;
    }
    ASSERT_NE(idr, nullptr);
    // Explicit lengths again, because of the embedded zeros. The low five bits of the byte after
    // the start code give the type: 0x06 is 6 (SEI), 0x09 is 9 (delimiter).
    const std::string sei = std::string("\0\0\0\1\x06\x05\x01\x00\x80", 9);
    const std::string aud = std::string("\0\0\0\1\x09\xf0", 6);
    put(sei + idr->bytes);                 // SEI in front of the picture
    put(aud + sps.bytes);                  // access unit delimiter, then an SPS alone
    put(std::string("\x12\x34\x56", 3));   // no start code: nothing of it is sent
    put(idr->bytes);
    // Four writes give three units: the SEI, the delimiter and the write without a start code
    // leave nothing behind, while the units beside them still arrive.
    expect_units(node, 0, {*idr, sps, *idr});
    node.send(0, "{\"kind\":9}");
    ASSERT_FALSE(next_text(node, 0).empty());
    EXPECT_FALSE(node.expect("binary", 0, 200));
}

TEST_F(PushTest, ChannelWithoutInformationStartsNoPush) {
    NodeClient node;
    open_page(node, 0, 1);
    node.send(0, "{\"kind\":3,\"stream_chn\":1}");  // the test solution has no channel 1
    node.send(0, "{\"kind\":9}");
    ASSERT_FALSE(next_text(node, 0).empty());
    // Read after the kind 9 answer, when the request for channel 1 has already been handled.
    EXPECT_EQ(shm_stream_readers(writer_), 0);
    start_push(node, 0, 1);  // and the page may still ask for a channel that exists
}

}  // namespace
