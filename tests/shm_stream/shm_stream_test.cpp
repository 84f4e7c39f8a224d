/*
 * Checks a ring buffer that one writer fills and several readers drain, on the heap or in System V
 * shared memory, together with mutex and semaphore helpers. Most tests make handles through
 * rings_t, put frames of one repeated byte with put_fill and look straight into the user, info and
 * data tables. The threaded tests use make_frame and frame_ok instead, whose checksum reveals a
 * mixed copy. The writer does not wait for readers, so a reader copies the bytes first and then
 * asks shm_stream_intact whether they were still its frame. A block lives as long as its handles,
 * so they have to be destroyed between uses of a name.
 */
#include <gtest/gtest.h>

#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_tmpdir.h"
#include "lock_utils.h"
#include "shm_stream.h"

namespace {

// Slot 0 belongs to the writer, which leaves nine slots for readers.
constexpr uint32_t kUsers = 10;

shm_frame_info_t frame_of(uint64_t pts, uint32_t length)
{
    shm_frame_info_t f;
    // Zeroes the whole record first, so fields not set below have a defined value.
    memset(&f, 0, sizeof(f));
    f.type = 96;
    f.stream_flag = 1;
    f.length = length;
    f.pts = pts;
    f.frame_rate = 30;
    f.width = 1920;
    f.height = 1080;
    return f;
}

// Puts `length` bytes of value `fill`, described with pts `pts`.
int32_t put_fill(shm_stream_t *w, uint64_t pts, uint32_t length, uint8_t fill)
{
    std::vector<uint8_t> bytes(length, fill);
    shm_frame_info_t f = frame_of(pts, length);
    // The length goes in twice, in the record and as the argument, and the two agree here.
    return shm_stream_put(w, &f, bytes.data(), length);
}

// One shm_stream_get with its result and outputs.
struct read_t {
    int32_t ret = -1;
    shm_frame_info_t frame{};
    uint8_t *data = nullptr;
    uint32_t len = 0;
};

// The data pointer in the result points into the ring, not to a copy, so its bytes last until the
// writer comes round to them.
read_t get_one(shm_stream_t *r)
{
    read_t got;
    got.ret = shm_stream_get(r, &got.frame, &got.data, &got.len);
    return got;
}

// Handles made by a test, destroyed in reverse order even when it fails.
struct rings_t {
    std::vector<shm_stream_t *> handles;
    shm_stream_t *add(const char *id, const char *name, uint32_t infos, uint32_t size, int32_t role,
                      int32_t type = SHM_STREAM_TYPE_HEAP)
    {
        shm_stream_t *h = shm_stream_create(id, name, kUsers, infos, size, role, type);
        // A refused creation is returned as null but not stored, so the destructor has nothing to
        // undo for it.
        if (h) handles.push_back(h);
        return h;
    }
    // Destroys one handle early. It leaves the list first, otherwise the destructor would destroy
    // it a second time.
    void drop(shm_stream_t *h)
    {
        for (auto it = handles.begin(); it != handles.end(); ++it) {
            if (*it == h) {
                handles.erase(it);
                break;
            }
        }
        shm_stream_destory(h);
    }
    ~rings_t()
    {
        for (auto it = handles.rbegin(); it != handles.rend(); ++it) shm_stream_destory(*it);
    }
};

// The block holds the user table, then the frame records, then the data bytes. With 10 users of 56
// bytes and 7 records of 64, the records start at byte 560 and the data at 560 + 448 = 1008. Code
// that attaches to the same block depends on these sizes.
TEST(ShmStream, BlockLayoutFollowsTheCounts)
{
    rings_t rings;
    shm_stream_t *w = rings.add("cam", "layout", 7, 1000, SHM_STREAM_ROLE_WRITER);
    ASSERT_NE(w, nullptr);
    auto *base = reinterpret_cast<uint8_t *>(w->user);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(w->info), base + kUsers * 56);
    EXPECT_EQ(w->data, base + kUsers * 56 + 7 * 64);
    EXPECT_STREQ(w->user[0].id, "cam");
    // The writer sits in slot 0 and readers take slots from 1 on.
    EXPECT_EQ(w->index, 0u);
    EXPECT_EQ(w->infos, 7u);
    EXPECT_EQ(w->users, kUsers);
    EXPECT_EQ(w->size, 1000u);

    shm_stream_t *r = rings.add("rtsp", "layout", 7, 1000, SHM_STREAM_ROLE_READER);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->user, w->user) << "one block per name";
    EXPECT_EQ(r->index, 1u);
    EXPECT_STREQ(w->user[1].id, "rtsp");

    // The record and the bytes land where the tables say.
    ASSERT_EQ(put_fill(w, 42, 100, 0xab), 0);
    // After one put, slot 0 holds where the next frame goes: record 1, byte 100. The frame itself
    // is described by record 0.
    EXPECT_EQ(w->user[0].index, 1u);
    EXPECT_EQ(w->user[0].offset, 100u);
    EXPECT_EQ(w->info[0].offset, 0u);
    EXPECT_EQ(w->info[0].length, 100u);
    EXPECT_EQ(w->info[0].frame.pts, 42u);
    EXPECT_EQ(w->data[0], 0xab);
    EXPECT_EQ(w->data[99], 0xab);
}

TEST(ShmStream, NamesAndIdsAreCut)
{
    rings_t rings;
    shm_stream_t *w = rings.add("a_very_long_writer_identifier_beyond_31", "name_is_longer_than_nineteen", 5, 100,
                                SHM_STREAM_ROLE_WRITER);
    ASSERT_NE(w, nullptr);
    // The name keeps 19 characters and the id 31, which leaves room for a terminating zero in
    // arrays of 20 and 32 bytes.
    EXPECT_STREQ(w->name, "name_is_longer_than");
    EXPECT_STREQ(w->user[0].id, "a_very_long_writer_identifier_b");
    // A second handle with the same long name finds the same block.
    shm_stream_t *r = rings.add("r", "name_is_longer_than_nineteen", 5, 100, SHM_STREAM_ROLE_READER);
    ASSERT_NE(r, nullptr);
    // Both handles have to cut the name in the same way before the lookup, or the reader would get
    // a block of its own.
    EXPECT_EQ(r->user, w->user);
}

TEST(ShmStream, WriterWithoutReadersStoresNothing)
{
    rings_t rings;
    shm_stream_t *w = rings.add("cam", "noreaders", 30, 4096, SHM_STREAM_ROLE_WRITER);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(shm_stream_readers(w), 0);
    // A put without readers reports -1 and leaves the write index alone, so the writer's callers
    // cannot treat -1 as a broken ring.
    EXPECT_EQ(put_fill(w, 1, 10, 1), -1);
    EXPECT_EQ(w->user[0].index, 0u);

    shm_stream_t *a = rings.add("a", "noreaders", 30, 4096, SHM_STREAM_ROLE_READER);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(shm_stream_readers(w), 1);
    ASSERT_EQ(put_fill(w, 1, 10, 1), 0);
    ASSERT_EQ(put_fill(w, 2, 10, 2), 0);
    EXPECT_EQ(shm_stream_remains(a), 2);

    // A late reader starts at the write index: nothing older is delivered.
    shm_stream_t *b = rings.add("b", "noreaders", 30, 4096, SHM_STREAM_ROLE_READER);
    ASSERT_NE(b, nullptr);
    // Reader a still has two frames to read while b has none: the read positions are separate, and
    // a new one begins at the present write index.
    EXPECT_EQ(shm_stream_remains(b), 0);
    ASSERT_EQ(put_fill(w, 3, 10, 3), 0);
    read_t got = get_one(b);
    ASSERT_EQ(got.ret, 0);
    // The first frame b sees is the one put after it attached, not pts 1 or 2.
    EXPECT_EQ(got.frame.pts, 3u);
}

TEST(ShmStream, ReaderBeforeWriterStaysAttached)
{
    rings_t rings;
    shm_stream_t *r = rings.add("early", "early", 30, 4096, SHM_STREAM_ROLE_READER);
    ASSERT_NE(r, nullptr);
    // The reader count lives in slot 0 and is kept even before a writer has taken that slot.
    EXPECT_EQ(r->user[0].readers, 1u);
    r->user[1].index = 5;  // wherever it was, the writer resets it
    shm_stream_t *w = rings.add("cam", "early", 30, 4096, SHM_STREAM_ROLE_WRITER);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(shm_stream_readers(w), 1);
    // A new writer starts at record 0, so the readers already attached have to be moved to 0 with
    // it.
    EXPECT_EQ(w->user[1].index, 0u);
    ASSERT_EQ(put_fill(w, 7, 16, 7), 0);
    read_t got = get_one(r);
    ASSERT_EQ(got.ret, 0);
    EXPECT_EQ(got.frame.pts, 7u);
    EXPECT_EQ(got.len, 16u);
}

TEST(ShmStream, FrontGetPostAndSync)
{
    rings_t rings;
    shm_stream_t *w = rings.add("cam", "ops", 30, 4096, SHM_STREAM_ROLE_WRITER);
    shm_stream_t *r = rings.add("r", "ops", 30, 4096, SHM_STREAM_ROLE_READER);
    ASSERT_TRUE(w && r);
    shm_frame_info_t f;
    uint8_t *data = reinterpret_cast<uint8_t *>(&f);
    // An arbitrary nonzero length, so that the 0 checked below must have been written by the
    // failing call.
    uint32_t len = 77;
    EXPECT_EQ(shm_stream_front(r, &f, &data, &len), -1);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(shm_stream_get(r, &f, &data, &len), -1);
    EXPECT_EQ(shm_stream_post(r), 0) << "post on an empty ring is harmless";
    EXPECT_EQ(shm_stream_remains(r), 0);

    // Lengths 10, 20 and 30 put the frames at offsets 0, 10 and 30, so a wrong frame shows by
    // pointer as well as by pts.
    for (uint8_t i = 1; i <= 3; ++i) ASSERT_EQ(put_fill(w, i, 10u * i, i), 0);
    // front does not consume, post does.
    ASSERT_EQ(shm_stream_front(r, &f, &data, &len), 0);
    EXPECT_EQ(f.pts, 1u);
    ASSERT_EQ(shm_stream_front(r, &f, &data, &len), 0);
    EXPECT_EQ(f.pts, 1u);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(data, w->data);
    EXPECT_EQ(f.width, 1920u);
    // Moves past frame 1, which front left in place; the get that follows therefore returns frame
    // 2.
    EXPECT_EQ(shm_stream_post(r), 0);
    ASSERT_EQ(shm_stream_get(r, &f, &data, &len), 0);
    EXPECT_EQ(f.pts, 2u);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(data, w->data + 10);
    // The last byte of frame 2, which shows that the length reaches exactly to the start of frame
    // 3.
    EXPECT_EQ(data[19], 2);
    EXPECT_EQ(shm_stream_remains(r), 1);

    for (uint8_t i = 4; i <= 6; ++i) ASSERT_EQ(put_fill(w, i, 8, i), 0);
    // Frame 3 is still unread, and three more make four.
    EXPECT_EQ(shm_stream_remains(r), 4);
    // Sync gives up the unread frames by moving the reader to the write position.
    EXPECT_EQ(shm_stream_sync(r), 0);
    EXPECT_EQ(shm_stream_remains(r), 0);
    EXPECT_EQ(shm_stream_get(r, &f, &data, &len), -1);
}

// With 30 records and 30 * 64 bytes, both the records and the data area are used up after 30
// frames, so the two wrap together.
TEST(ShmStream, IndexesWrapAndAWholeRingIsLost)
{
    rings_t rings;
    shm_stream_t *w = rings.add("cam", "wrap", 30, 30 * 64, SHM_STREAM_ROLE_WRITER);
    shm_stream_t *r = rings.add("r", "wrap", 30, 30 * 64, SHM_STREAM_ROLE_READER);
    ASSERT_TRUE(w && r);
    for (int i = 0; i < 29; ++i) ASSERT_EQ(put_fill(w, static_cast<uint64_t>(i), 64, 1), 0);
    // 29 is the largest backlog that 30 records can show, since equal read and write positions
    // mean an empty ring.
    EXPECT_EQ(shm_stream_remains(r), 29);
    ASSERT_EQ(put_fill(w, 29, 64, 1), 0);
    ASSERT_EQ(put_fill(w, 30, 64, 1), 0);
    // After 31 puts the unmoved reader counts 31 - 30 = 1: a whole lap of the ring cannot be told
    // from nothing new, so those 30 frames are lost.
    EXPECT_EQ(shm_stream_remains(r), 1);
    // What remains is the newest frame, intact.
    read_t got = get_one(r);
    ASSERT_EQ(got.ret, 0);
    EXPECT_EQ(got.frame.pts, 30u);
    EXPECT_EQ(shm_stream_intact(r), 1);
}

// A frame's bytes are kept in one piece so that a reader can be given a single pointer. One that
// does not fit behind the last frame goes to offset 0, and the tail of the area stays unused.
TEST(ShmStream, FrameThatDoesNotFitRestartsAtOffsetZero)
{
    rings_t rings;
    shm_stream_t *w = rings.add("cam", "restart", 10, 1000, SHM_STREAM_ROLE_WRITER);
    shm_stream_t *r = rings.add("r", "restart", 10, 1000, SHM_STREAM_ROLE_READER);
    ASSERT_TRUE(w && r);
    ASSERT_EQ(put_fill(w, 1, 600, 1), 0);
    ASSERT_EQ(put_fill(w, 2, 400, 2), 0);  // exactly fills the area
    EXPECT_EQ(w->info[1].offset, 600u);
    // 600 + 400 = 1000 has used the whole area, so even one byte has to restart at 0.
    ASSERT_EQ(put_fill(w, 3, 1, 3), 0);
    EXPECT_EQ(w->info[2].offset, 0u);
    EXPECT_EQ(w->user[0].offset, 1u);
    ASSERT_EQ(put_fill(w, 4, 1000, 4), 0);  // a frame of the whole size fits too
    // Behind offset 1 just 999 bytes remain, so the 1000-byte frame restarts too and covers the
    // area completely.
    EXPECT_EQ(w->info[3].offset, 0u);
}

TEST(ShmStream, FrameLongerThanTheAreaIsRefused)
{
    rings_t rings;
    shm_stream_t *w = rings.add("cam", "toolong", 10, 1000, SHM_STREAM_ROLE_WRITER);
    shm_stream_t *r = rings.add("r", "toolong", 10, 1000, SHM_STREAM_ROLE_READER);
    ASSERT_TRUE(w && r);
    ASSERT_EQ(put_fill(w, 1, 900, 1), 0);
    // Under the address sanitizer a write past the block fails right here.
    EXPECT_EQ(put_fill(w, 2, 1001, 2), -1);
    uint8_t small[16] = {0};
    shm_frame_info_t f = frame_of(2, UINT32_MAX);
    // In 32 bits, 900 + UINT32_MAX wraps to 899, which would pass a check made on the sum. The
    // buffer has 16 bytes, so reading it by the given length would also run past its end.
    EXPECT_EQ(shm_stream_put(w, &f, small, UINT32_MAX), -1) << "refused before a byte is read";
    EXPECT_EQ(shm_stream_remains(r), 1);
    // Refused puts move neither the record index nor the write offset; the frame put before them
    // stays readable.
    EXPECT_EQ(w->user[0].offset, 900u);
}

TEST(ShmStream, LastHandleFreesTheBlockAndANewOneStartsZeroed)
{
    {
        // The inner scope destroys both handles before the same name is used again below.
        rings_t rings;
        shm_stream_t *w = rings.add("cam", "reborn", 10, 1000, SHM_STREAM_ROLE_WRITER);
        shm_stream_t *r = rings.add("r", "reborn", 10, 1000, SHM_STREAM_ROLE_READER);
        ASSERT_TRUE(w && r);
        // Nonzero bytes, lengths and indexes, so that leftovers of this block would be visible in
        // the next one.
        for (int i = 0; i < 5; ++i) ASSERT_EQ(put_fill(w, 9, 100, 0xee), 0);
        // Leaves a callback in the reader's slot as well, since one inherited by a later reader
        // would be called without having been registered.
        shm_stream_info_callback_register(r, [](shm_frame_info_t *, void *, int32_t) { return 0; });
    }
    rings_t rings;
    shm_stream_t *r = rings.add("r2", "reborn", 10, 1000, SHM_STREAM_ROLE_READER);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->user[0].index, 0u);
    EXPECT_EQ(r->user[0].offset, 0u);
    EXPECT_EQ(r->user[0].id[0], 0);
    // The reader takes slot 1 although slot 0 is empty: the writer's slot stays reserved.
    EXPECT_EQ(r->index, 1u);
    EXPECT_EQ(r->user[1].callback, 0u);
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(r->data[i], 0) << "byte " << i;
    EXPECT_EQ(r->info[0].length, 0u);
}

TEST(ShmStream, DestroyingAReaderFreesItsSlot)
{
    rings_t rings;
    shm_stream_t *w = rings.add("cam", "slots", 10, 1000, SHM_STREAM_ROLE_WRITER);
    shm_stream_t *a = rings.add("a", "slots", 10, 1000, SHM_STREAM_ROLE_READER);
    shm_stream_t *b = rings.add("b", "slots", 10, 1000, SHM_STREAM_ROLE_READER);
    ASSERT_TRUE(w && a && b);
    EXPECT_EQ(shm_stream_readers(w), 2);
    rings.drop(a);
    EXPECT_EQ(shm_stream_readers(w), 1);
    // An empty id marks a free slot, which is how the next reader finds it.
    EXPECT_EQ(w->user[1].id[0], 0);
    shm_stream_t *c = rings.add("c", "slots", 10, 1000, SHM_STREAM_ROLE_READER);
    ASSERT_NE(c, nullptr);
    // The slot of a is used again although b sits behind it, so a slot number says nothing about
    // the order of attaching.
    EXPECT_EQ(c->index, 1u) << "the first free slot is reused";
    EXPECT_EQ(shm_stream_readers(w), 2);
}

TEST(ShmStream, CreationRefusals)
{
    rings_t rings;
    ASSERT_NE(rings.add("cam", "refuse", 10, 1000, SHM_STREAM_ROLE_WRITER), nullptr);
    // Nine reader slots, then no more.
    for (int i = 1; i < 10; ++i) {
        std::string id = "r" + std::to_string(i);
        ASSERT_NE(rings.add(id.c_str(), "refuse", 10, 1000, SHM_STREAM_ROLE_READER), nullptr) << id;
    }
    struct refusal_t {
        const char *what;
        const char *id;
        const char *name;
        uint32_t users, infos, size;
        int32_t role, type;
    };
    // The first three rows meet an existing block and the others use names without one. In "reader
    // without reader slots" the single slot is the writer's. In "block beyond 4 GiB" the tables
    // take 10 * 56 + 10 * 64 = 1200 bytes, which with UINT32_MAX of data no longer fits a 32-bit
    // size.
    const refusal_t cases[] = {
        {"all reader slots taken", "r10", "refuse", 10, 10, 1000, 1, 2},
        {"other counts than the block's", "x", "refuse", 10, 20, 1000, 1, 2},
        {"other size than the block's", "x", "refuse", 10, 10, 999, 1, 2},
        {"unknown type", "x", "fresh1", 10, 10, 1000, 1, 3},
        {"type 0", "x", "fresh1", 10, 10, 1000, 2, 0},
        {"unknown role", "x", "fresh1", 10, 10, 1000, 4, 2},
        {"reader without reader slots", "x", "fresh2", 1, 10, 1000, 1, 2},
        {"no frame records", "x", "fresh3", 10, 0, 1000, 2, 2},
        {"no user slots", "x", "fresh4", 0, 10, 1000, 2, 2},
        {"block beyond 4 GiB", "x", "fresh5", 10, 10, UINT32_MAX, 2, 2},
        {"null id", nullptr, "fresh6", 10, 10, 1000, 2, 2},
        {"null name", "x", nullptr, 10, 10, 1000, 2, 2},
        {"empty name", "x", "", 10, 10, 1000, 2, 2},
    };
    for (const refusal_t &c : cases) {
        shm_stream_t *h = shm_stream_create(c.id, c.name, c.users, c.infos, c.size, c.role, c.type);
        EXPECT_EQ(h, nullptr) << c.what;
        // An unexpected success is released at once, so it does not disturb the rows after it.
        if (h) shm_stream_destory(h);
    }
    // A refused creation leaves no block behind: the fresh names start zeroed
    // and can take other counts.
    shm_stream_t *h = shm_stream_create("x", "fresh1", 3, 4, 50, 2, 2);
    // Counts 3, 4 and 50 differ from those of the refused attempts; a block left over from them
    // would have turned this creation down.
    ASSERT_NE(h, nullptr);
    shm_stream_destory(h);
}

TEST(ShmStream, RoleThreeIsAWriter)
{
    rings_t rings;
    shm_stream_t *w = rings.add("cam", "role3", 10, 1000, 3);
    ASSERT_NE(w, nullptr);
    // The handle stores the plain writer role, so later role checks do not meet the value 3.
    EXPECT_EQ(w->role, SHM_STREAM_ROLE_WRITER);
    EXPECT_EQ(w->index, 0u);
}

TEST(ShmStream, NullHandlesFail)
{
    shm_frame_info_t f;
    uint8_t *data = nullptr;
    uint32_t len = 5;
    // Each call has to look at its handle before anything else; the record f is not even
    // initialised here.
    EXPECT_EQ(shm_stream_destory(nullptr), -1);
    EXPECT_EQ(shm_stream_put(nullptr, &f, data, 0), -1);
    EXPECT_EQ(shm_stream_get(nullptr, &f, &data, &len), -1);
    // The length is cleared even without a handle, so a caller that ignores the result does not go
    // on with an old value.
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(shm_stream_front(nullptr, &f, &data, &len), -1);
    EXPECT_EQ(shm_stream_post(nullptr), -1);
    EXPECT_EQ(shm_stream_sync(nullptr), -1);
    EXPECT_EQ(shm_stream_remains(nullptr), -1);
    EXPECT_EQ(shm_stream_readers(nullptr), -1);
    EXPECT_EQ(shm_stream_wait(nullptr, 10), -1);
    // Intact answers yes or no, so its refusal is 0 and not -1.
    EXPECT_EQ(shm_stream_intact(nullptr), 0);
    EXPECT_EQ(shm_stream_readers_callback(nullptr, &f, nullptr, 0), -1);
    EXPECT_EQ(shm_stream_info_callback_register(nullptr, nullptr), -1);
    EXPECT_EQ(shm_stream_info_callback_unregister(nullptr), -1);
}

TEST(ShmStream, RoleMismatchedCallsFail)
{
    rings_t rings;
    shm_stream_t *w = rings.add("cam", "roles", 10, 1000, SHM_STREAM_ROLE_WRITER);
    shm_stream_t *r = rings.add("r", "roles", 10, 1000, SHM_STREAM_ROLE_READER);
    ASSERT_TRUE(w && r);
    EXPECT_EQ(put_fill(r, 1, 10, 1), -1) << "readers do not write";
    ASSERT_EQ(put_fill(w, 1, 10, 1), 0);
    shm_frame_info_t f;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(shm_stream_get(w, &f, &data, &len), -1) << "the writer does not read";
    // The writer's failed get did not consume the reader's frame.
    EXPECT_EQ(shm_stream_remains(r), 1);
    EXPECT_EQ(shm_stream_put(w, nullptr, data, 0), -1);
    EXPECT_EQ(shm_stream_put(w, &f, nullptr, 10), -1);
}

TEST(ShmStream, ReCreatedWriterResynchronisesReaders)
{
    rings_t rings;
    shm_stream_t *w = rings.add("cam", "rewrite", 10, 1000, SHM_STREAM_ROLE_WRITER);
    shm_stream_t *r = rings.add("r", "rewrite", 10, 1000, SHM_STREAM_ROLE_READER);
    ASSERT_TRUE(w && r);
    // Four frames move the write position to record 4 and byte 400, so a reset to the start is
    // visible afterwards.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(put_fill(w, 1, 100, 1), 0);
    shm_frame_info_t f;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    // front keeps frame 0, at bytes [0, 100), held while the writer is replaced.
    ASSERT_EQ(shm_stream_front(r, &f, &data, &len), 0);  // holds frame 0
    // The reader's handle keeps the block alive, so the new writer finds the old tables and bytes
    // in place.
    rings.drop(w);
    w = rings.add("cam", "rewrite", 10, 1000, SHM_STREAM_ROLE_WRITER);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(shm_stream_readers(w), 1);
    // The writer's index and the reader's index were both reset, which leaves no distance between
    // them.
    EXPECT_EQ(shm_stream_remains(r), 0) << "the old frames are gone";
    ASSERT_EQ(put_fill(w, 2, 50, 2), 0);
    // The new frame occupies [0, 50), inside the held [0, 100). The check must notice this across
    // the change of writer, although positions started again from 0.
    EXPECT_EQ(shm_stream_intact(r), 0) << "the new writer wrote over the held frame";
    ASSERT_EQ(shm_stream_get(r, &f, &data, &len), 0);
    EXPECT_EQ(f.pts, 2u);
    // The first frame of the new writer lies at the start of the data area again.
    EXPECT_EQ(data, w->data);
    EXPECT_EQ(shm_stream_remains(r), 0);
}

// A reader that races the re-created writer's reset (its index store lands
// after the reset) still follows the new writer.
TEST(ShmStream, StaleReaderIndexIsCorrectedAfterWriterRestart)
{
    rings_t rings;
    shm_stream_t *w = rings.add("cam", "stale", 10, 1000, SHM_STREAM_ROLE_WRITER);
    shm_stream_t *r = rings.add("r", "stale", 10, 1000, SHM_STREAM_ROLE_READER);
    ASSERT_TRUE(w && r);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(put_fill(w, 1, 10, 1), 0);
    rings.drop(w);
    w = rings.add("cam", "stale", 10, 1000, SHM_STREAM_ROLE_WRITER);
    ASSERT_NE(w, nullptr);
    // Puts the index back to its value from before the restart, as a slow reader thread would.
    r->user[1].index = 6;  // the late store of the race
    ASSERT_EQ(put_fill(w, 5, 10, 5), 0);
    // The write index is now 1. Taken as it stands, the stale 6 would give a backlog of 1 - 6 + 10
    // = 5 frames, four of them from the old writer.
    EXPECT_EQ(shm_stream_remains(r), 1);
    read_t got = get_one(r);
    ASSERT_EQ(got.ret, 0);
    EXPECT_EQ(got.frame.pts, 5u);
}

TEST(ShmStream, SameIdTakesTheSlotOverAndBothHandlesCanGo)
{
    rings_t rings;
    shm_stream_t *w = rings.add("cam", "takeover", 10, 1000, SHM_STREAM_ROLE_WRITER);
    shm_stream_t *old_reader = rings.add("rtsp", "takeover", 10, 1000, SHM_STREAM_ROLE_READER);
    ASSERT_TRUE(w && old_reader);
    ASSERT_EQ(put_fill(w, 1, 10, 1), 0);
    // The same id on the same ring takes over the slot in use instead of a free one; the frame put
    // before it is not delivered.
    shm_stream_t *reader = rings.add("rtsp", "takeover", 10, 1000, SHM_STREAM_ROLE_READER);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->index, old_reader->index);
    EXPECT_EQ(shm_stream_readers(w), 1) << "a take-over is no new reader";
    EXPECT_EQ(shm_stream_remains(reader), 0) << "starts at the write index";
    EXPECT_EQ(shm_stream_remains(old_reader), -1) << "the old handle gave its slot away";
    // Destroying the old handle leaves slot, count and block to the new one.
    rings.drop(old_reader);
    // The old handle no longer owns the slot, so destroying it must neither clear the slot nor
    // lower the reader count.
    EXPECT_EQ(shm_stream_readers(w), 1);
    ASSERT_EQ(put_fill(w, 2, 10, 2), 0);
    read_t got = get_one(reader);
    ASSERT_EQ(got.ret, 0);
    EXPECT_EQ(got.frame.pts, 2u);
    rings.drop(reader);
    // The slot's present owner goes, and now the count does fall.
    EXPECT_EQ(shm_stream_readers(w), 0);
    // The writer still holds the block (the address sanitizer would see a
    // use after free otherwise).
    EXPECT_EQ(w->user[0].index, 2u);
}

// A handle whose slot a second handle with the same id took over is still
// its owner's to call, whatever became of the taker and the ring's other
// handles: each call stays inside live memory (the address sanitizer sees a
// use after free otherwise) and fails or reports as for a handle without a
// slot.
TEST(ShmStream, TakenOverHandleOutlivesTheTakerAndTheWriter) {
    // The call made through the handle that lost its slot; each case makes one.
    enum call_t { readers, readers_callback, wait, put, remains };
    struct case_t {
        const char *what;
        int32_t role;      // of the two handles with the same id
        bool drop_writer;  // the ring's writer goes too (readers only)
        call_t call;
    };
    static const case_t cases[] = {
        {"readers on a reader",           SHM_STREAM_ROLE_READER, false, readers         },
        {"readers_callback on a reader",  SHM_STREAM_ROLE_READER, false, readers_callback},
        {"wait on a reader",              SHM_STREAM_ROLE_READER, false, wait            },
        {"remains on a reader",           SHM_STREAM_ROLE_READER, false, remains         },
        {"put on a writer",               SHM_STREAM_ROLE_WRITER, false, put             },
        {"readers on a writer",           SHM_STREAM_ROLE_WRITER, false, readers         },
 // The camera's order: the encoder's writer, a stream source's reader,
  // a second source with the same reader id, that source and then the
  // writer destroyed, and the first source's thread still waits.
        {"wait after the writer went",    SHM_STREAM_ROLE_READER, true,  wait            },
        {"readers after the writer went", SHM_STREAM_ROLE_READER, true,  readers         },
    };
    // Registered on the first reader to give the readers_callback case a callback in the slot
    // before the take-over.
    auto cb = [](shm_frame_info_t *, void *, int32_t) -> int32_t { return 0; };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        const char *ring = "name_h264_chn0";
        const char *id = c.role == SHM_STREAM_ROLE_WRITER ? "venc" : "rtsp_id_h264_chn0";
        shm_stream_t *w = nullptr;
        shm_stream_t *other = nullptr;  // keeps a writer's ring read
        // The ring needs both ends for a put to succeed: a reader under test gets a writer beside
        // it, a writer under test gets a reader.
        if (c.role == SHM_STREAM_ROLE_READER) {
            w = shm_stream_create("venc", ring, kUsers, 10, 1000, SHM_STREAM_ROLE_WRITER, SHM_STREAM_TYPE_HEAP);
            ASSERT_NE(w, nullptr);
        } else {
            other = shm_stream_create("page", ring, kUsers, 10, 1000, SHM_STREAM_ROLE_READER, SHM_STREAM_TYPE_HEAP);
            ASSERT_NE(other, nullptr);
        }
        // Made without rings_t because the order of destruction is what is being tested here.
        shm_stream_t *first = shm_stream_create(id, ring, kUsers, 10, 1000, c.role, SHM_STREAM_TYPE_HEAP);
        ASSERT_NE(first, nullptr);
        if (c.role == SHM_STREAM_ROLE_READER) {
            ASSERT_EQ(shm_stream_info_callback_register(first, cb), 0);
        }
        // In the reader cases w writes. In the writer cases w is null and the handle under test
        // writes, while it still owns its slot.
        ASSERT_EQ(put_fill(w ? w : first, 1, 4, 1), 0);
        shm_stream_t *taker = shm_stream_create(id, ring, kUsers, 10, 1000, c.role, SHM_STREAM_TYPE_HEAP);
        ASSERT_NE(taker, nullptr);
        // The taker frees the slot, so from here on the first handle has neither the slot nor a
        // successor in it.
        EXPECT_EQ(shm_stream_destory(taker), 0);
        if (c.drop_writer) {
            EXPECT_EQ(shm_stream_destory(w), 0);
            w = nullptr;
        }
        // In the writer cases the other reader goes as well, which leaves the first handle as the
        // last one on the ring.
        if (other) {
            EXPECT_EQ(shm_stream_destory(other), 0);
            other = nullptr;
        }
        shm_frame_info_t f = frame_of(1, 4);
        const uint8_t bytes[4] = {1, 2, 3, 4};
        switch (c.call) {
        // A bound and not an exact number: what matters is that the call reads live memory and
        // gives a valid count.
        case readers: EXPECT_GE(shm_stream_readers(first), 0); break;
        case readers_callback: EXPECT_EQ(shm_stream_readers_callback(first, &f, nullptr, 0), 0); break;
        case wait: EXPECT_EQ(shm_stream_wait(first, 20), -1) << "no frame can come for a handle without a slot"; break;
        case remains: EXPECT_EQ(shm_stream_remains(first), -1); break;
        // The bytes and the record are valid, so the refusal comes from the handle itself.
        case put: EXPECT_EQ(shm_stream_put(first, &f, bytes, sizeof(bytes)), -1); break;
        }
        EXPECT_EQ(shm_stream_destory(first), 0);
        if (w) {
            EXPECT_EQ(shm_stream_destory(w), 0);
        }
        // Every handle went: the block went with it, and the ring starts anew.
        shm_stream_t *fresh =
            shm_stream_create("venc", ring, kUsers, 10, 1000, SHM_STREAM_ROLE_WRITER, SHM_STREAM_TYPE_HEAP);
        ASSERT_NE(fresh, nullptr);
        // The old block's record 0 had length 4 from the put above, so 0 here means a new, zeroed
        // block.
        EXPECT_EQ(fresh->info[0].length, 0u) << "the old block is not left behind";
        shm_stream_destory(fresh);
    }
}

TEST(ShmStream, IntactUntilTheWriterReachesTheBytes)
{
    rings_t rings;
    shm_stream_t *w = rings.add("cam", "intact", 30, 1000, SHM_STREAM_ROLE_WRITER);
    shm_stream_t *r = rings.add("r", "intact", 30, 1000, SHM_STREAM_ROLE_READER);
    ASSERT_TRUE(w && r);
    EXPECT_EQ(shm_stream_intact(r), 0) << "nothing held yet";
    ASSERT_EQ(put_fill(w, 1, 300, 1), 0);  // [0, 300)
    ASSERT_EQ(put_fill(w, 2, 300, 2), 0);  // [300, 600)
    shm_frame_info_t f;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    // Posting without a front skips frame 1, so that the held frame starts at 300 and the writer
    // can pass in front of it first.
    ASSERT_EQ(shm_stream_post(r), 0);
    ASSERT_EQ(shm_stream_front(r, &f, &data, &len), 0);  // holds frame 2
    EXPECT_EQ(f.pts, 2u);
    ASSERT_EQ(put_fill(w, 3, 300, 3), 0);  // [600, 900)
    // 900 + 300 exceeds 1000, so this frame goes back to offset 0 and ends exactly where the held
    // one begins.
    ASSERT_EQ(put_fill(w, 4, 300, 4), 0);  // restarts: [0, 300)
    EXPECT_EQ(shm_stream_intact(r), 1) << "bytes before ours were rewritten, not ours";
    ASSERT_EQ(put_fill(w, 5, 1, 5), 0);  // [300, 301): our first byte
    // One changed byte is enough: the frame counts as lost as soon as the writer's range touches
    // it.
    EXPECT_EQ(shm_stream_intact(r), 0);
    EXPECT_EQ(data[0], 5);
    // The record is still there, but its bytes are gone: get skips it.
    ASSERT_EQ(shm_stream_post(r), 0);
    ASSERT_EQ(shm_stream_get(r, &f, &data, &len), 0);
    EXPECT_EQ(f.pts, 3u) << "frame 3 at [600, 900) is still whole";
}

TEST(ShmStream, GetSkipsFramesWhoseBytesAreOverwritten)
{
    rings_t rings;
    shm_stream_t *w = rings.add("cam", "skipgone", 30, 1000, SHM_STREAM_ROLE_WRITER);
    shm_stream_t *r = rings.add("r", "skipgone", 30, 1000, SHM_STREAM_ROLE_READER);
    ASSERT_TRUE(w && r);
    // Two frames of 400 fill 800 of the 1000 bytes, and a third no longer fits behind them, so
    // every second frame starts at 0 again.
    for (uint64_t i = 1; i <= 5; ++i) ASSERT_EQ(put_fill(w, i, 400, static_cast<uint8_t>(i)), 0);
    // 1 [0,400) 2 [400,800) 3 [0,400) 4 [400,800) 5 [0,400): only 4 and 5 are whole.
    EXPECT_EQ(shm_stream_remains(r), 5);
    shm_frame_info_t f;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(shm_stream_get(r, &f, &data, &len), 0);
    // A single get passes over the three overwritten frames and returns the first whole one.
    EXPECT_EQ(f.pts, 4u);
    EXPECT_EQ(data[0], 4);
    ASSERT_EQ(shm_stream_get(r, &f, &data, &len), 0);
    EXPECT_EQ(f.pts, 5u);
    // Nothing is left after frame 5, so the skipped frames were consumed and do not come back.
    EXPECT_EQ(shm_stream_get(r, &f, &data, &len), -1);
}

TEST(ShmStream, WaitWakesOnPutAndTimesOut)
{
    rings_t rings;
    shm_stream_t *w = rings.add("cam", "wait", 30, 1000, SHM_STREAM_ROLE_WRITER);
    shm_stream_t *r = rings.add("r", "wait", 30, 1000, SHM_STREAM_ROLE_READER);
    ASSERT_TRUE(w && r);
    EXPECT_EQ(shm_stream_wait(r, 50), -1);
    // A timeout of 0 looks once and returns without blocking.
    EXPECT_EQ(shm_stream_wait(r, 0), -1);

    std::atomic<bool> waiting{false};
    std::thread writer([&] {
        while (!waiting.load()) std::this_thread::yield();
        // The pause after the flag gives the main thread time to enter the wait, so the put most
        // likely has to wake it. If it comes earlier, the wait finds the frame and still succeeds.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        put_fill(w, 1, 10, 1);
    });
    waiting.store(true);
    // The 10 seconds are an upper bound for a slow machine; the put ends the wait long before.
    EXPECT_EQ(shm_stream_wait(r, 10000), 0);
    writer.join();
    EXPECT_EQ(shm_stream_remains(r), 1);
    EXPECT_EQ(shm_stream_wait(r, 0), 0) << "an unread frame needs no wait";
}

TEST(ShmStream, ReadersCallbackReachesEveryRegisteredReader)
{
    rings_t rings;
    shm_stream_t *w = rings.add("cam", "callback", 10, 1000, SHM_STREAM_ROLE_WRITER);
    shm_stream_t *a = rings.add("a", "callback", 10, 1000, SHM_STREAM_ROLE_READER);
    shm_stream_t *b = rings.add("b", "callback", 10, 1000, SHM_STREAM_ROLE_READER);
    shm_stream_t *c = rings.add("c", "callback", 10, 1000, SHM_STREAM_ROLE_READER);
    ASSERT_TRUE(w && a && b && c);
    // Static because the callback is a plain function pointer: a lambda converts to one only
    // without captures, so it cannot reach a local vector. It keeps its contents if the test is
    // repeated in one process, hence the clear.
    static std::vector<std::pair<uint64_t, int32_t>> calls;
    calls.clear();
    auto record = [](shm_frame_info_t *info, void *user, int32_t value) -> int32_t {
        // Adding the user pointer to pts folds both into one number: 100 + 5 = 105 shows that the
        // record and the pointer arrived.
        calls.emplace_back(info->pts + reinterpret_cast<uintptr_t>(user), value);
        info->pts = 0;  // a copy: the caller's record stays
        return 0;
    };
    ASSERT_EQ(shm_stream_info_callback_register(a, record), 0);
    ASSERT_EQ(shm_stream_info_callback_register(c, record), 0);
    shm_frame_info_t f = frame_of(100, 0);
    EXPECT_EQ(shm_stream_readers_callback(w, &f, reinterpret_cast<void *>(uintptr_t{5}), 9), 0);
    EXPECT_EQ(f.pts, 100u);
    // Three readers are attached, but b registered no callback and is passed over.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::make_pair(uint64_t{105}, 9));
    ASSERT_EQ(shm_stream_info_callback_unregister(a), 0);
    calls.clear();
    shm_stream_readers_callback(w, &f, nullptr, 1);
    // Only c is left after a withdrew its callback.
    EXPECT_EQ(calls.size(), 1u);
}

TEST(ShmStream, SystemVRingWorksAcrossHandles)
{
    // The key file is made in the working directory.
    test_support::temp_dir_t tmp("shm_stream_test");
    ASSERT_FALSE(tmp.path().empty());
    test_support::cwd_switch_t cwd;
    ASSERT_TRUE(cwd.enter(tmp.path()));
    // The process id in the name keeps parallel runs on separate key files.
    std::string name = "sysv" + std::to_string(getpid());
    shm_stream_t *w = shm_stream_create("cam", name.c_str(), 4, 8, 512, SHM_STREAM_ROLE_WRITER, SHM_STREAM_TYPE_SYSV);
    shm_stream_t *r = shm_stream_create("r", name.c_str(), 4, 8, 512, SHM_STREAM_ROLE_READER, SHM_STREAM_TYPE_SYSV);
    // Another layout under the same key is refused instead of misread.
    shm_stream_t *bad = shm_stream_create("x", name.c_str(), 4, 9, 512, SHM_STREAM_ROLE_READER, SHM_STREAM_TYPE_SYSV);
    // Saved now because the handles are gone by the time the segment is removed.
    int shm_id = w ? w->shm_id : -1;
    // The checks in here do not return early, so that the cleanup below is reached whatever fails.
    if (w && r) {
        EXPECT_NE(w->user, r->user) << "each handle attaches on its own";
        EXPECT_EQ(shm_stream_readers(w), 1);
        EXPECT_EQ(put_fill(w, 3, 100, 3), 0);
        read_t got = get_one(r);
        EXPECT_EQ(got.ret, 0);
        EXPECT_EQ(got.frame.pts, 3u);
        EXPECT_EQ(got.len, 100u);
        // A separate mapping is being read here, so the byte shows that the data pointer was
        // worked out from the reader's own base address.
        if (got.data) {  // no early return: the segment must still be removed
            EXPECT_EQ(got.data[99], 3);
        }
        EXPECT_EQ(shm_stream_intact(r), 1);
    }
    EXPECT_EQ(bad, nullptr);
    if (bad) shm_stream_destory(bad);
    if (r) shm_stream_destory(r);
    if (w) shm_stream_destory(w);
    // A System V segment outlives the process that made it, so it has to be removed by hand or
    // each run would leave one behind.
    if (shm_id >= 0) shmctl(shm_id, IPC_RMID, nullptr);
    unlink(("." + name).c_str());
    // The old working directory is restored before the temporary one is cleaned up at the end of
    // the scope.
    EXPECT_TRUE(cwd.leave());
    // The handles may already be destroyed here; just the saved pointers are compared, and failing
    // this late leaves nothing behind.
    ASSERT_TRUE(w && r);
}

// --- one writer, readers at different paces --------------------------------

// Reads ring bytes with the same atomic words the writer stores, so that an
// overtaken reader reads stale or new bytes without a data race.
void copy_out(uint8_t *dst, const uint8_t *src, size_t n)
{
    // An atomic 64-bit access needs an aligned address, so single bytes are copied up to the next
    // multiple of 8. With 20 bytes from an address that is 5 modulo 8, that makes 3 bytes, then 2
    // words, then 1 byte.
    while (n > 0 && reinterpret_cast<uintptr_t>(src) % 8 != 0) {
        *dst++ = std::atomic_ref<uint8_t>(*const_cast<uint8_t *>(src++)).load(std::memory_order_relaxed);
        --n;
    }
    for (; n >= 8; dst += 8, src += 8, n -= 8) {
        uint64_t word = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(const_cast<uint8_t *>(src)))
                            .load(std::memory_order_relaxed);
        // dst need not be aligned when src is, so the word is stored with memcpy.
        memcpy(dst, &word, 8);
    }
    for (; n > 0; --n) *dst++ = std::atomic_ref<uint8_t>(*const_cast<uint8_t *>(src++)).load(std::memory_order_relaxed);
}

// Frame n: 8-byte sequence, 8-byte checksum, then bytes derived from n.
std::vector<uint8_t> make_frame(uint64_t seq, uint32_t length)
{
    // The length has to be at least 16, because the two 8-byte header fields are written whatever
    // it is.
    std::vector<uint8_t> f(length);
    uint64_t sum = 0;
    for (uint32_t i = 16; i < length; ++i) {
        // The sequence number shifts the whole pattern and i >> 5 changes it along the frame, so
        // bytes of another frame or another place do not match by chance easily.
        f[i] = static_cast<uint8_t>((seq * 131 + i * 7) ^ (i >> 5));
        // Multiplying before adding makes the sum depend on the order of the bytes, so swapped
        // pieces are noticed too; the unsigned overflow simply wraps.
        sum = sum * 31 + f[i];
    }
    memcpy(f.data(), &seq, 8);
    memcpy(f.data() + 8, &sum, 8);
    return f;
}

// Recomputes the sum over the copied bytes. The sequence number is handed out even if the sum is
// wrong, but not for a frame shorter than its 16-byte header.
bool frame_ok(const std::vector<uint8_t> &f, uint64_t *seq)
{
    if (f.size() < 16) return false;
    uint64_t want = 0, sum = 0;
    memcpy(seq, f.data(), 8);
    memcpy(&want, f.data() + 8, 8);
    for (size_t i = 16; i < f.size(); ++i) sum = sum * 31 + f[i];
    return sum == want;
}

// How one reader thread of the pace test takes its frames and how long it holds each one.
struct pace_t {
    const char *id;
    bool use_get;                  // get, or front then post
    std::chrono::microseconds hold;  // time spent "sending" each frame
};

// Filled by one reader thread and read by the test after the join. Dropped frames are expected
// from slow readers, corrupt ones are not.
struct reader_result_t {
    uint64_t delivered = 0;
    uint64_t dropped = 0;  // not intact after the copy
    uint64_t corrupt = 0;  // intact, yet wrong bytes or out of order
    uint64_t last_seq = 0;
};

TEST(ShmStreamThreads, EveryDeliveredFrameIsExactAndInOrder)
{
    constexpr uint32_t kInfos = 30;
    // Frames average about 3000 bytes, so 30 records would need about 90 KB, more than the 64 KB
    // here. Readers thus lose bytes before they lose records.
    constexpr uint32_t kSize = 64 * 1024;  // the data area wraps before the records do
    constexpr uint64_t kFrames = 4000;
    const pace_t paces[] = {
        {"fast_wait", true, std::chrono::microseconds(0)},
        {"front_post", false, std::chrono::microseconds(20)},
        {"slow_get", true, std::chrono::microseconds(1500)},
        {"slow_hold", false, std::chrono::microseconds(4000)},
    };
    constexpr size_t kReaders = sizeof(paces) / sizeof(paces[0]);

    rings_t rings;
    shm_stream_t *w = rings.add("cam", "threads", kInfos, kSize, SHM_STREAM_ROLE_WRITER);
    ASSERT_NE(w, nullptr);
    std::vector<shm_stream_t *> readers;
    for (const pace_t &p : paces) {
        // The readers are attached before the first put, since a ring without readers refuses it.
        readers.push_back(rings.add(p.id, "threads", kInfos, kSize, SHM_STREAM_ROLE_READER));
        ASSERT_NE(readers.back(), nullptr);
    }

    std::atomic<bool> writer_done{false};
    // Sized before the threads start, so the elements do not move and each thread writes its own
    // one without a lock.
    std::vector<reader_result_t> results(kReaders);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < kReaders; ++k) {
        threads.emplace_back([&, k] {
            shm_stream_t *r = readers[k];
            reader_result_t &res = results[k];
            std::vector<uint8_t> copy;
            for (;;) {
                if (shm_stream_wait(r, 20) != 0) {
                    // The flag is looked at after a timeout without a frame, so a reader empties
                    // its backlog before it ends.
                    if (writer_done.load()) break;
                    continue;
                }
                shm_frame_info_t f;
                uint8_t *data = nullptr;
                uint32_t len = 0;
                int32_t got = paces[k].use_get ? shm_stream_get(r, &f, &data, &len)
                                               : shm_stream_front(r, &f, &data, &len);
                // Get can fail although the wait succeeded, when the writer has meanwhile
                // overwritten the frames that were pending.
                if (got != 0) continue;
                copy.resize(len);
                copy_out(copy.data(), data, len);
                // Holding the frame before the check gives the writer time to lap it, which makes
                // the slow readers meet overwritten frames.
                if (paces[k].hold.count() > 0) std::this_thread::sleep_for(paces[k].hold);
                // The check has to follow the copy: asked before it, a yes would say nothing about
                // bytes read later. It also has to precede the post, which gives up the held
                // frame.
                bool intact = shm_stream_intact(r) == 1;
                if (!paces[k].use_get) shm_stream_post(r);
                if (!intact) {
                    ++res.dropped;
                    continue;
                }
                uint64_t seq = 0;
                // Gaps in the sequence are allowed, as frames may be lost, but a repeated or older
                // number is not. The first delivered frame has no predecessor to compare with.
                bool ok = frame_ok(copy, &seq) && f.pts == seq && f.length == len &&
                          (res.delivered == 0 || seq > res.last_seq);
                if (!ok) {
                    ++res.corrupt;
                    continue;
                }
                res.last_seq = seq;
                ++res.delivered;
            }
        });
    }

    // A fixed seed gives the same series of frame lengths in each run; the thread timing still
    // varies.
    std::mt19937 rng(7);
    uint64_t refused = 0;
    for (uint64_t seq = 1; seq <= kFrames; ++seq) {
        uint32_t length = 16 + rng() % 6000;
        std::vector<uint8_t> bytes = make_frame(seq, length);
        shm_frame_info_t f = frame_of(seq, length);
        if (shm_stream_put(w, &f, bytes.data(), length) != 0) ++refused;
        // A pause after every eighth frame lets the fast readers keep up in part, while the slow
        // ones are still lapped.
        if (seq % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // However the burst went for a slow reader (every frame it held may have
    // been overwritten), a last frame put once all have caught up is never
    // overwritten: each reader delivers at least that one.
    auto all_caught_up = [&] {
        for (shm_stream_t *r : readers)
            if (shm_stream_remains(r) != 0) return false;
        return true;
    };
    auto wait_caught_up = [&] {
        // The limit turns a stuck reader into a failed check below instead of a test that hangs
        // here.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!all_caught_up() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    // The backlogs have to be empty before the last frame is put, or a slow reader could still
    // lose it among older ones.
    wait_caught_up();
    {
        std::vector<uint8_t> bytes = make_frame(kFrames + 1, 100);
        shm_frame_info_t f = frame_of(kFrames + 1, 100);
        if (shm_stream_put(w, &f, bytes.data(), 100) != 0) ++refused;
    }
    // Waits until the last frame has been taken before the flag tells the readers to stop.
    wait_caught_up();
    writer_done.store(true);
    // The results are read without a lock below, so the threads have to be finished first.
    for (std::thread &t : threads) t.join();

    EXPECT_EQ(refused, 0u) << "the writer never waits and never fails with readers attached";
    for (size_t k = 0; k < kReaders; ++k) {
        SCOPED_TRACE(paces[k].id);
        EXPECT_EQ(results[k].corrupt, 0u);
        EXPECT_GT(results[k].delivered, 0u);
        // 4000 frames and the final one are the most a reader can get without a repeat.
        EXPECT_LE(results[k].delivered, kFrames + 1);
        EXPECT_EQ(results[k].last_seq, kFrames + 1) << "the last frame reaches every reader";
    }
    // The slow readers cannot keep up with 4000 frames: they lose frames
    // instead of holding the writer back.
    EXPECT_LT(results[2].delivered, kFrames);
    // Holding each frame for 4 ms, this reader would need 4001 * 4 ms, about 16 seconds, to take
    // them all.
    EXPECT_LT(results[3].delivered, kFrames);
}

// A reader holding a frame while the writer laps it must learn that the
// bytes changed: shm_stream_intact never vouches for overwritten bytes.
TEST(ShmStreamThreads, IntactCatchesOverwriteDuringTheCopy)
{
    // Frames are at most 4015 bytes, so several fit into the area and the writer laps it within a
    // few puts.
    constexpr uint32_t kSize = 16 * 1024;
    rings_t rings;
    shm_stream_t *w = rings.add("cam", "lapped", 30, kSize, SHM_STREAM_ROLE_WRITER);
    shm_stream_t *r = rings.add("r", "lapped", 30, kSize, SHM_STREAM_ROLE_READER);
    ASSERT_TRUE(w && r);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bytes_put{0};
    std::thread writer([&] {
        std::mt19937 rng(3);
        // Writes without pause for the readers until told to stop, which happens after the rounds
        // below.
        for (uint64_t seq = 1; !stop.load(); ++seq) {
            uint32_t length = 16 + rng() % 4000;
            std::vector<uint8_t> bytes = make_frame(seq, length);
            shm_frame_info_t f = frame_of(seq, length);
            shm_stream_put(w, &f, bytes.data(), length);
            // Counted after the put, so bytes the reader sees counted are already in the ring. One
            // lap takes at most 16384 counted bytes, since a skipped tail is not counted, so two
            // areas' worth covers the held frame wherever it lies.
            bytes_put.fetch_add(length);
            if (seq % 4 == 0) std::this_thread::yield();
        }
    });
    int lapped = 0, missed = 0, lied = 0;
    for (int round = 0; round < 200; ++round) {
        // Ends the rounds if the writer has stalled; the check on `lapped` at the end then shows
        // whether too few were run.
        if (shm_stream_wait(r, 5000) != 0) break;
        shm_frame_info_t f;
        uint8_t *data = nullptr;
        uint32_t len = 0;
        if (shm_stream_front(r, &f, &data, &len) != 0) continue;
        std::vector<uint8_t> copy(len);
        // Even rounds wait to be lapped; odd rounds copy at once and race the writer, so either
        // answer is possible for them.
        bool lap = round % 2 == 0;
        if (lap) {
            // Two areas' worth of bytes later the frame's place was rewritten.
            uint64_t until = bytes_put.load() + 2 * kSize;
            while (bytes_put.load() < until) std::this_thread::yield();
            ++lapped;
        }
        copy_out(copy.data(), data, len);
        bool intact = shm_stream_intact(r) == 1;
        // Jumps to the newest position after the check, so the next round holds a fresh frame and
        // not one from a lapped backlog.
        shm_stream_sync(r);
        uint64_t seq = 0;
        bool exact = frame_ok(copy, &seq) && seq == f.pts;
        // A lapped frame must be refused even if the copy happens to look right.
        if (lap && intact) ++missed;
        // The opposite error is allowed: a no for an unchanged copy costs a frame, while a yes for
        // a changed one would pass on wrong bytes.
        if (intact && !exact) ++lied;
    }
    stop.store(true);
    writer.join();
    EXPECT_EQ(lied, 0) << "intact said yes to changed bytes";
    EXPECT_EQ(missed, 0) << "a lapped frame passed for intact";
    // Up to 100 of the 200 rounds are lapped ones. The bound keeps the two zeros above from
    // passing because hardly anything was tried.
    EXPECT_GT(lapped, 50);
}

// --- lock utilities -----------------------------------------------------------

TEST(LockUtils, RecursiveMutex)
{
    cmtx_t *m = cmtx_create();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(cmtx_enter(m), 0);
    EXPECT_EQ(cmtx_enter(m), 0) << "the same thread may enter twice";
    // Two enters need two leaves before the mutex is free and may be deleted.
    EXPECT_EQ(cmtx_leave(m), 0);
    EXPECT_EQ(cmtx_leave(m), 0);
    EXPECT_EQ(cmtx_delete(m), 0);
    EXPECT_EQ(cmtx_enter(nullptr), -1);
}

TEST(LockUtils, SemaphoreCountsAndTimesOut)
{
    csem_t *s = csem_create(2);
    ASSERT_NE(s, nullptr);
    int32_t count = -1;
    EXPECT_EQ(csem_getcount(s, &count), 0);
    EXPECT_EQ(count, 2);
    // The two units of the initial count are used up here, one by each kind of wait.
    EXPECT_EQ(csem_wait(s), 0);
    EXPECT_EQ(csem_wait_timeout(s, 10), 0);
    EXPECT_EQ(csem_wait_timeout(s, 30), -1) << "empty: times out";
    EXPECT_EQ(csem_wait_timeout(s, 1500), -1) << "seconds carried from the milliseconds";
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        csem_post(s);
    });
    // The semaphore is empty, so success depends on the poster thread; the 10 seconds are just a
    // bound.
    EXPECT_EQ(csem_wait_timeout(s, 10000), 0);
    poster.join();
    EXPECT_EQ(csem_getcount(s, &count), 0);
    // The waiter took the single unit that was posted, so nothing is left over.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(csem_delete(s), 0);
}

TEST(LockUtils, NamedSemaphoreStartsAtOne)
{
    // The process id keeps runs at the same time from sharing a system-wide name.
    std::string name = "/pelmora_csem_" + std::to_string(getpid());
    csem_t *s = csem_open(name.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(csem_wait_timeout(s, 10), 0);
    // The first wait took the one initial unit, so a second one has to time out.
    EXPECT_EQ(csem_wait_timeout(s, 10), -1);
    EXPECT_EQ(csem_close(s), 0);
    // The name was removed at once: opening it again makes a fresh one.
    csem_t *again = csem_open(name.c_str());
    ASSERT_NE(again, nullptr);
    // The closed semaphore ended at 0. Had its name still existed, this open would have found that
    // count and the wait would time out.
    EXPECT_EQ(csem_wait_timeout(again, 10), 0);
    EXPECT_EQ(csem_close(again), 0);
}

}  // namespace
