// The connection library and the server against real clients on loopback:
// node's `ws` package for what browsers do, a raw socket for what they never do.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "node_client.h"
#include "auth_file.h"
#include "websocket_origin.h"
#include "ws_base64.h"
#include "ws_fixture.h"

using namespace pelmora_test;

namespace {

// ---------------------------------------------------------------- base64

struct EncodeCase {
    // Both sides are std::string rather than const char *, so an input can hold a zero byte and
    // carry its own length.
    std::string in;
    std::string out;
};

// Each input goes through both encoders, the one that fills a caller's buffer and the one that
// allocates, and the two must agree. The vectors cover the three possible tails: a last group of
// one byte ends in two "=", one of two bytes in one "=", a full group in none.
TEST(WsBase64, EncodesTheStandardVectors) {
    // In the last row the bytes ff fe 00 split into the six-bit values 63, 63, 56 and 0, which are
    // "/", "/", "4" and "A". Its length is given because the literal would otherwise end at the
    // zero byte.
    const EncodeCase cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto &c : cases) {
        char out[32];
        // The fill means a terminator found below was written by the encoder and is no leftover
        // zero. The longest result here takes 8 characters and the terminator, well inside the 32
        // bytes.
        memset(out, 'x', sizeof out);
        ws_base64_encode(c.in.data(), c.in.size(), out, sizeof out);
        EXPECT_STREQ(out, c.out.c_str()) << "input \"" << c.in << "\"";
        char *allocated = nullptr;
        // The returned length leaves out the terminator. Empty input gives 0 and still a real,
        // empty string, so a caller can't take 0 alone as failure; the null pointer is what tells
        // them apart. The caller frees the buffer.
        EXPECT_EQ(ws_base64_encode_alloc(c.in.data(), c.in.size(), &allocated), c.out.size());
        ASSERT_NE(allocated, nullptr);
        EXPECT_STREQ(allocated, c.out.c_str());
        free(allocated);
    }
}

TEST(WsBase64, EncodeIntoAShortBufferWritesOnlyWhatFits) {
    // "foobar" encodes to "Zm9vYmFy". The array is larger than the capacity passed in, so a byte
    // written past that capacity would replace an 'x' and show up.
    char out[6];
    memset(out, 'x', sizeof out);
    ws_base64_encode("foobar", 6, out, 3);
    EXPECT_EQ(std::string(out, 4), "Zm9x") << "three characters, no terminator, nothing beyond";
    // A capacity of 5 ends inside the second group of four: the output is cut per character, not
    // per group, and the sixth byte keeps its 'x'.
    ws_base64_encode("foobar", 6, out, 5);
    EXPECT_EQ(std::string(out, 6), std::string("Zm9vY") + 'x');
}

TEST(WsBase64, EncodeAllocRefusesALengthThatOverflows) {
    // A pointer that is neither null nor usable, so the null check below shows that the call
    // itself reset it.
    char *out = reinterpret_cast<char *>(1);
    // Base64 needs four characters for each three bytes, so the size for SIZE_MAX bytes doesn't
    // fit in a size_t. The refusal has to come before the input is read, since there is just one
    // character behind the pointer.
    EXPECT_EQ(ws_base64_encode_alloc("x", SIZE_MAX, &out), 0u);
    EXPECT_EQ(out, nullptr);
}

struct DecodeCase {
    const char *in;
    bool valid;
    // Compared for invalid input too: the decoder leaves what it had decoded before the fault, and
    // its length.
    std::string out;  // bytes written
};

// A false verdict doesn't mean empty output. "Zm=v" is invalid, yet Z (25) and m (38) already give
// the eight bits 01100110, the letter "f". "Zm9vY" gives "foo" and then fails, because one
// leftover character carries six bits and can't make a byte.
TEST(WsBase64, DecodesGroupsAndJudgesPadding) {
    const DecodeCase cases[] = {
        {"", true, ""},
        {"Zm9vYmFy", true, "foobar"},
        {"Zm9vYg==", true, "foob"},            // padded group of two characters
        {"Zm9vYmE=", true, "fooba"},           // padded group of three
        {"Zm9vYg", true, "foob"},              // unpadded last group of two
        {"Zm9vYmE", true, "fooba"},            // unpadded last group of three
        {"Z", false, ""},                      // a single character is no group
        {"Zm9vY", false, "foo"},
        {"Zm=v", false, "f"},                  // "=" in the third place before a letter
        {"Zg==Zg==", false, "f"},              // padding only in the last group
        {"Zm9v!mFy", false, "foo"},            // stops at the first character outside the alphabet
        {"Zm9v\nYmFy", false, "foo"},
        {"Zg=", false, "f"},
        {"//4A", true, std::string("\xff\xfe\x00", 3)},
    };
    for (const auto &c : cases) {
        char out[16];
        // The length goes both ways: the capacity before the call, the number of bytes written
        // after it. It has to be set again for each case, or one short result would shrink the
        // buffer of the next.
        size_t len = sizeof out;
        EXPECT_EQ(ws_base64_decode(c.in, strlen(c.in), out, &len), c.valid) << "input \"" << c.in << "\"";
        EXPECT_EQ(std::string(out, len), c.out) << "input \"" << c.in << "\"";
    }
}

TEST(WsBase64, DecodeIntoAShortBufferWritesWhatFitsAndStillJudgesTheInput) {
    // Four bytes of room for the six of "foobar": the decoder fills what it can, reports 4 and
    // still returns true. The return value judges the input alone, so a caller finds a truncated
    // result by other means.
    char out[4];
    size_t len = sizeof out;
    EXPECT_TRUE(ws_base64_decode("Zm9vYmFy", 8, out, &len));
    EXPECT_EQ(std::string(out, len), "foob");
    // The two bytes are full after the first group's "fo", and the bad "!" comes later, in the
    // second group. The false result shows that reading goes on after writing has stopped.
    len = 2;
    EXPECT_FALSE(ws_base64_decode("Zm9vY!Fy", 8, out, &len));
    EXPECT_EQ(len, 2u);
}

TEST(WsBase64, DecodeAllocFreesItsBufferOnBadInput) {
    char *out = nullptr;
    size_t len = 99;
    EXPECT_TRUE(ws_base64_decode_alloc("Zm9vYmE=", 8, &out, &len));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, len), "fooba");
    free(out);
    // The pointer still holds the buffer freed above. The null check shows that the failing call
    // overwrites it, so a caller that frees it after a failure does no harm.
    EXPECT_FALSE(ws_base64_decode_alloc("Zm=v", 4, &out, &len));
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(ws_base64_decode_alloc("Zg==", 4, &out, nullptr)) << "the length is optional";
    free(out);
}

// The lookup table and ws_isbase64 are compared with the alphabet for each of the 256 byte values,
// so a wrong entry for a byte that valid input doesn't contain is found as well.
TEST(WsBase64, InverseTableCoversExactlyTheAlphabet) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int members = 0;
    // Runs over int because an 8-bit counter couldn't reach 256. From 128 up the cast gives a
    // negative value where char is signed, so ws_isbase64 is also tried with the arguments that
    // would index before the table if it used them as they come.
    for (int c = 0; c < 256; ++c) {
        size_t at = alphabet.find(static_cast<char>(c));
        int expected = at == std::string::npos ? -1 : static_cast<int>(at);
        EXPECT_EQ(b64[c], expected) << "byte " << c;
        EXPECT_EQ(ws_isbase64(static_cast<char>(c)), expected >= 0);
        members += expected >= 0;
    }
    // The count is taken from the expected values, so it guards the alphabet string above: a
    // letter missing or typed twice there would give fewer than 64.
    EXPECT_EQ(members, 64);
    EXPECT_EQ(b64[static_cast<int>('=')], -1);
}

// ---------------------------------------------------------------- signals

// Runs sigint_handler(signal) in a child process; its wait status.
int status_after_handler(int signal_number) {
    // The handler may end its process, so it runs in a forked child and the test reads how that
    // child ended.
    pid_t child = fork();
    if (child == 0) {
        sigint_handler(signal_number);
        // _exit skips the exit handlers and buffered output the child inherited from the test
        // program. 42 stands for "the handler returned", apart from the 0 of an orderly exit.
        _exit(42);  // the handler returned
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST(WsSignals, InterruptExitsCleanlyPipeIsIgnoredACrashStaysACrash) {
    // Ending by a signal and ending with a status are different outcomes in a wait status, so
    // WIFEXITED is checked before WEXITSTATUS means anything.
    int status = status_after_handler(SIGINT);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    status = status_after_handler(SIGSEGV);
    // (Under a sanitizer its own report ends the process; never with status 0.)
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a segmentation fault reported as success";
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << "the handler returned from a segmentation fault";
    status = status_after_handler(SIGUSR1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << "other signals do nothing";

    // status_after_handler can't show this one, as it exits right after the handler. Here the
    // signal is raised again: under the default action it would end the child and WIFEXITED would
    // be false. Status 7 is reached when raise returns.
    pid_t child = fork();
    if (child == 0) {
        sigint_handler(SIGPIPE);
        raise(SIGPIPE);
        _exit(7);
    }
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "SIGPIPE ended the process";
}

// ---------------------------------------------------------------- handshake

TEST_F(WebsocketServerTest, HandshakeAnswersTheKeyWithItsAcceptValue) {
    RawClient raw(port_);
    ASSERT_TRUE(raw.connected());
    std::string head = raw.handshake(RawClient::request());
    // rfind with position 0 can match at the start alone, so comparing it with 0 is a prefix test.
    // The same form is used for replies throughout these tests.
    EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
    // The example of RFC 6455, section 1.3.
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    // The reply and the entry in the page list aren't one step as seen from here, so the list is
    // polled instead of read once.
    EXPECT_TRUE(wait_until([] { return list_size(g_ws_instance->list) == 1; }));
}

TEST_F(WebsocketServerTest, HeadersInSeveralSegmentsAreAccumulated) {
    RawClient raw(port_);
    // The pieces are bytes 0 to 19, 20 to 59 and the rest. The pauses give the server time to read
    // each one by itself; without them loopback could deliver the whole head in one read and the
    // test would show nothing.
    std::string request = RawClient::request();
    raw.send_bytes(request.substr(0, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    raw.send_bytes(request.substr(20, 40));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string head = raw.handshake(request.substr(60));
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
}

// A page on a slow link: the head in pieces, 50 ms apart, from a first piece
// too short to tell it from a TLS hello by its length.
TEST_F(WebsocketServerTest, HeadInManySmallPiecesIsAnswered101) {
    struct SplitCase {
        const char *name;
        // Offsets in rising order. The part after the last cut is sent by handshake(), so n cuts
        // make n + 1 pieces.
        std::vector<size_t> cuts;  // piece boundaries in the request
    };
    const std::string request = RawClient::request();
    // The cut at size - 1 holds back the very last byte, so the blank line that ends the head is
    // itself incomplete until the final piece.
    const SplitCase cases[] = {
        {"six pieces, the first three bytes", {3, 20, 45, 80, 120}},
        {"one byte, then the rest", {1}},
        {"the blank line split", {request.size() - 1}},
        {"every line on its own", {18, 35, 55, 76, 119}},
    };
    for (const auto &c : cases) {
        RawClient raw(port_);
        ASSERT_TRUE(raw.connected()) << c.name;
        size_t from = 0;
        // With the cuts 3, 20, 45, 80 and 120 this sends 3, 17, 25, 35 and 40 bytes, and the
        // remainder follows below as the sixth piece.
        for (size_t cut : c.cuts) {
            raw.send_bytes(request.substr(from, cut - from));
            from = cut;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::string head = raw.handshake(request.substr(from));
        EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << c.name << ": " << head;
    }
}

TEST_F(WebsocketServerTest, FrameSentWithTheHeadIsNotLost) {
    RawClient raw(port_);
    // One send carries the head and a ping (opcode 9). The server may read both at once, so bytes
    // after the blank line have to pass on to the frame parser. If they were dropped with the
    // head, no pong would come.
    std::string head = raw.handshake(RawClient::request() + RawClient::frame(9, "early"));
    ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    Frame pong = raw.read_until(0xA);
    EXPECT_EQ(pong.payload, "early");
}

// Threads of this process, from /proc.
int thread_count() {
    // The kernel keeps one directory per thread there; names starting with a dot are "." and "..".
    // If the folder can't be opened the result is 0.
    int n = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (struct dirent *entry = readdir(dir)) n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

// Connections that send nothing, or stop in the middle of their head, cost no
// thread, are answered 408 after the head deadline, and the oldest of them
// make room when too many wait; a page meanwhile connects and is answered.
TEST_F(WebsocketServerTest, StalledHeadsHoldNoThreadAndEndAtTheirDeadline) {
    // The fixture's server is already running with the default deadline, so it is ended first and
    // a new one started with a short one. The variable is present just while INIT runs: the value
    // has to be picked up there, and later tests don't inherit it.
    ASSERT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_UNINIT, nullptr), 0);
    setenv("PELMORA_WS_HEAD_TIMEOUT_MS", "1500", 1);
    ASSERT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_INIT, nullptr), 0);
    unsetenv("PELMORA_WS_HEAD_TIMEOUT_MS");
    ASSERT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_START, nullptr), 0);
    ASSERT_TRUE(wait_until([] { return ws_wrap_listen_port() > 0; }));
    // The new server may listen on a different port, so the fixture's copy must be refreshed
    // before a client connects.
    port_ = ws_wrap_listen_port();

    NodeClient node;
    ASSERT_TRUE(node.running());
    // Taken after the node client is up, so threads it may bring are in both counts. With a thread
    // per stalled connection the second count would be about 300 higher.
    const int threads_before = thread_count();
    constexpr int kStalled = 300;  // more than the server lets wait at once
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(stalled.back()->connected()) << i;
        // Odd connections send 40 bytes of a head and stop, even ones send nothing, so 150 of each
        // kind wait. Both have to be bounded.
        if (i % 2 == 1) stalled.back()->send_bytes(RawClient::request().substr(0, 40));
    }
    // Every connection is taken in before the page comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(thread_count(), threads_before + 2) << "stalled connections hold threads";
    // In these calls the last argument is the number of pages connected once this one is in, here
    // 1: the stalled connections are not pages and don't count.
    open_page(node, 0, 1);
    node.send(0, "{\"kind\":6}");
    EXPECT_TRUE(node.expect("text", 0)) << "the page is not answered";

    // Two endings are allowed: 408 when the deadline passes, 503 when a connection is pushed out
    // to make room. Each comparison adds 0 or 1, so a sum of 300 means no connection got another
    // reply or none.
    int timed_out = 0, dropped = 0;
    for (size_t i = 0; i < stalled.size(); ++i) {
        // Five seconds is well past the 1.5 second deadline. The deadlines run side by side, so
        // the loop doesn't take 300 times that long.
        std::string reply = stalled[i]->read_all(5000);
        timed_out += reply.rfind("HTTP/1.1 408 Request Timeout\r\n", 0) == 0;
        dropped += reply.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0;
        EXPECT_TRUE(stalled[i]->peer_closed(100)) << "connection " << i << " got: " << reply;
    }
    EXPECT_EQ(timed_out + dropped, kStalled);
    EXPECT_GT(dropped, 0) << "no connection was dropped to keep the bound";
    EXPECT_GT(timed_out, 0);
    EXPECT_EQ(list_size(g_ws_instance->list), 1) << "the page stays";
}

struct RefusedCase {
    const char *name;
    std::string request;
    // The start of the expected reply. Where it ends in a blank line the reply has no headers; the
    // 426 row stops after the status line, so headers may follow.
    const char *reply;
};

TEST_F(WebsocketServerTest, RequestsThatAreNoUpgradeAreRefused) {
    // The length is explicit because of the zero bytes. There is no blank line in it, so the
    // server has to recognise it by its bytes; waiting for the end of a head would lead to a 408.
    const std::string tls_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x00\x00\x00\x00\x00\x00\x00", 18);
    // Apart from the first two, each row is an upgrade request with one thing wrong. The short key
    // is valid base64 but decodes to five bytes, where RFC 6455 asks for 16; the other bad key
    // fails on characters outside the alphabet.
    const RefusedCase cases[] = {
        {"TLS client hello", tls_hello, "HTTP/1.1 501 Not Implemented\r\n\r\n"},
        {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n"},
        {"POST", "POST /chat HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n\r\n"},
        {"short key", RawClient::request("c2hvcnQ="), "HTTP/1.1 400 Bad Request\r\n\r\n"},
        {"key not base64", RawClient::request("!!!!!!!!!!!!!!!!!!!!!!=="), "HTTP/1.1 400 Bad Request\r\n\r\n"},
        {"old version",
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
         "HTTP/1.1 426 Upgrade Required\r\n"},
    };
    for (const auto &c : cases) {
        RawClient raw(port_);
        ASSERT_TRUE(raw.connected());
        raw.send_bytes(c.request);
        std::string reply = raw.read_all();
        EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.name << ": " << reply;
        EXPECT_TRUE(raw.peer_closed()) << c.name;
    }
    EXPECT_EQ(list_size(g_ws_instance->list), 0);
}

TEST_F(WebsocketServerTest, AClientThatClosesWithoutHeadersGetsTheBadRequestReply) {
    RawClient raw(port_);
    ASSERT_TRUE(raw.connected());
    // Ends the sending direction alone, so the server sees the end of input while the client can
    // still read the answer.
    raw.half_close();
    EXPECT_EQ(raw.read_all(), "HTTP/1.1 400 Bad Request\r\n\r\n");
}

TEST_F(WebsocketServerTest, OversizedRequestHeadIsRefused) {
    RawClient raw(port_);
    // 71680 filler bytes with no blank line after them. The answer must be 400 and not 408, so it
    // is the size that ends the wait for the rest of the head, not the deadline.
    raw.send_bytes("GET / HTTP/1.1\r\nX-Fill: " + std::string(70 * 1024, 'a'));
    EXPECT_EQ(raw.read_all().rfind("HTTP/1.1 400 Bad Request", 0), 0u);
}

// ---------------------------------------------------------------- frames with a real client

TEST_F(WebsocketServerTest, MaskedTextMessageIsAnswered) {
    NodeClient node;
    ASSERT_TRUE(node.running());
    open_page(node, 0, 1);
    node.send(0, "{\"kind\":6}");
    Json reply = node.expect("text", 0);
    ASSERT_TRUE(reply);
    // The prefix is compared and not the whole text, because what follows depends on the sensors
    // the server reports.
    EXPECT_EQ(json_text(reply.get(), "data").rfind("{\"kind\":6,\"sensor_list\": ", 0), 0u);
}

TEST_F(WebsocketServerTest, FragmentedMessageIsReassembled) {
    NodeClient node;
    open_page(node, 0, 1);
    // The parts are {"ki, then nd":, then 6}. The cuts fall inside the key and before the value,
    // so no part is JSON by itself and an answer proves that they were joined in order.
    node.command("{\"op\":\"frag\",\"id\":0,\"parts\":[\"{\\\"ki\",\"nd\\\":\",\"6}\"]}");
    Json reply = node.expect("text", 0);
    ASSERT_TRUE(reply) << "no answer to the fragmented message";
    EXPECT_EQ(json_text(reply.get(), "data").rfind("{\"kind\":6,\"sensor_list\"", 0), 0u);
}

TEST_F(WebsocketServerTest, MessagesOfEveryLengthFormArriveWhole) {
    NodeClient node;
    open_page(node, 0, 1);
    // 7-bit, 16-bit and 64-bit length forms, both directions.
    for (size_t size : {10u, 125u, 126u, 1000u, 65535u, 65536u, 300000u}) {
        // 125 is the last length that fits the 7-bit form, 126 and 65535 are the ends of the
        // 16-bit form, and 65536 is the first that needs 64 bits.
        std::string text(size, 'p');
        ASSERT_EQ(websocket_send_message(text.c_str()), 0);
        Json got = node.expect("text", 0);
        ASSERT_TRUE(got) << size;
        EXPECT_EQ(json_text(got.get(), "data"), text) << size;

        // The JSON around the filler adds 19 bytes, so the incoming lengths differ from the
        // outgoing ones: 10 becomes 29 (7-bit), 125 becomes 144 (16-bit) and 65535 becomes 65554
        // (64-bit).
        std::string padded = "{\"kind\":6,\"pad\":\"" + std::string(size, 'q') + "\"}";
        node.send(0, padded);
        got = node.expect("text", 0);
        ASSERT_TRUE(got) << "no answer to a message of " << padded.size() << " bytes";
        EXPECT_NE(json_text(got.get(), "data").find("sensor_list"), std::string::npos);
        // One request brings several texts. They are drained until 300 ms pass in silence;
        // otherwise the next size would read a leftover reply in place of its own message.
        while (node.expect("text", 0, 300)) {
        }  // the other kind 6 replies
    }
}

TEST_F(WebsocketServerTest, PingIsAnsweredWithItsData) {
    NodeClient node;
    open_page(node, 0, 1);
    node.command("{\"op\":\"ping\",\"id\":0,\"data\":\"are you there\"}");
    Json pong = node.expect("pong", 0);
    ASSERT_TRUE(pong);
    EXPECT_EQ(json_text(pong.get(), "data"), "are you there");
}

TEST_F(WebsocketServerTest, CloseHandshakeEchoesTheCodeAndRemovesThePage) {
    NodeClient node;
    open_page(node, 0, 1);
    node.command("{\"op\":\"close\",\"id\":0,\"code\":4001}");
    Json closed = node.expect("close", 0);
    ASSERT_TRUE(closed);
    // 4001 lies in the range the protocol leaves to applications, so finding it here means the
    // server returned the client's code and didn't put in one of its own.
    EXPECT_EQ(json_number(closed.get(), "code"), 4001);
    EXPECT_TRUE(wait_until([] { return list_size(g_ws_instance->list) == 0; }));
}

TEST_F(WebsocketServerTest, OversizedMessageClosesOnlyItsPageWith1009) {
    NodeClient node;
    open_page(node, 0, 1);
    open_page(node, 1, 2);
    // The limit itself still passes (it is no JSON: ignored, the page stays).
    node.command("{\"op\":\"big\",\"id\":0,\"size\":1048576}");
    // Frames on one connection are handled in order, so an answer to this request means the
    // 1048576 byte message before it was taken in and the connection survived it.
    node.send(0, "{\"kind\":6}");
    ASSERT_TRUE(node.expect("text", 0, 10000)) << "a message of exactly the limit was refused";
    // One byte over the limit. 1009 is the protocol's code for a message that is too big.
    node.command("{\"op\":\"big\",\"id\":0,\"size\":1048577}");
    Json closed = node.expect("close", 0, 10000);
    ASSERT_TRUE(closed);
    EXPECT_EQ(json_number(closed.get(), "code"), 1009);
    EXPECT_TRUE(wait_until([] { return list_size(g_ws_instance->list) == 1; }));
    ASSERT_EQ(websocket_send_message("still here"), 0);
    Json other = node.expect("text", 1);
    ASSERT_TRUE(other);
    EXPECT_EQ(json_text(other.get(), "data"), "still here");
}

// ---------------------------------------------------------------- protocol errors (raw frames)

struct ProtocolCase {
    const char *name;
    std::string bytes;
    uint16_t code;
};

TEST_F(WebsocketServerTest, ProtocolErrorsCloseOnlyTheirConnection) {
    using F = RawClient;
    // The arguments after the payload are: final fragment, masked, reserved bits, and the bytes
    // used for the length. The reserved close code 03 ed is 1005, which may not be sent in a
    // frame. The last row declares 0x200000 (2097152) bytes and sends none of them, so the server
    // has to refuse on the header alone.
    const ProtocolCase cases[] = {
        {"unmasked frame", F::frame(1, "{\"kind\":6}", true, false), 1002},
        {"reserved bit", F::frame(1, "x", true, true, 4), 1002},
        {"reserved opcode", F::frame(3, "x"), 1002},
        {"reserved control opcode", F::frame(0xB, "x"), 1002},
        {"continuation without a message", F::frame(0, "x"), 1002},
        {"new message inside a fragmented one", F::frame(1, "a", false) + F::frame(1, "b"), 1002},
        {"fragmented ping", F::frame(9, "x", false), 1002},
        {"ping longer than 125 bytes", F::frame(9, std::string(126, 'x')), 1002},
        {"64-bit length with the top bit set",
         std::string("\x81\xff\x80\x00\x00\x00\x00\x00\x00\x01", 10) + "mask", 1002},
        {"close with a one-byte body", F::frame(8, "x"), 1002},
        {"close with a reserved code", F::frame(8, std::string("\x03\xed", 2)), 1002},
        {"text that is not UTF-8", F::frame(1, "\xc3\x28"), 1007},
        {"overlong UTF-8", F::frame(1, "\xc0\xaf"), 1007},
        {"UTF-8 surrogate", F::frame(1, "\xed\xa0\x80"), 1007},
        {"declared length over the limit", F::frame(2, "", true, true, 0, 8).substr(0, 2) +
                                               std::string("\x00\x00\x00\x00\x00\x20\x00\x00", 8) + "mask",
         1009},
    };
    NodeClient node;
    open_page(node, 0, 1);
    for (const auto &c : cases) {
        RawClient raw(port_);
        ASSERT_TRUE(raw.upgrade()) << c.name;
        // Without this wait the check for 1 at the end of the round could pass before the
        // connection had been added at all.
        ASSERT_TRUE(wait_until([] { return list_size(g_ws_instance->list) == 2; })) << c.name;
        raw.send_bytes(c.bytes);
        // Opcode 8 is the close frame. It has to be read before the connection counts as ended,
        // because the code in it is what tells 1002 (protocol), 1007 (bad text) and 1009 (too big)
        // apart.
        Frame frame = raw.read_until(8);
        raw.half_close();
        EXPECT_EQ(frame.opcode, 8) << c.name << ": no close frame";
        EXPECT_EQ(frame.close_code(), c.code) << c.name;
        EXPECT_TRUE(raw.peer_closed()) << c.name;
        EXPECT_TRUE(wait_until([] { return list_size(g_ws_instance->list) == 1; })) << c.name;
    }
    // The page beside them never noticed.
    node.send(0, "{\"kind\":6}");
    EXPECT_TRUE(node.expect("text", 0));
}

TEST_F(WebsocketServerTest, ControlFramesMayArriveBetweenFragments) {
    RawClient raw(port_);
    ASSERT_TRUE(raw.upgrade());
    // Text, ping, continuation, with 16- and 64-bit length forms in between.
    raw.send_bytes(RawClient::frame(1, "{\"kind\"", false, true, 0, 2) + RawClient::frame(9, "hb") +
                   RawClient::frame(0, ":6}", true, true, 0, 8));
    // The pong comes first although the text began earlier: a control frame is answered at once,
    // and the half-finished message is kept until its last fragment. The joined text is
    // {"kind":6}. Its fragments use the long length forms with small values, so the header size
    // must follow the form and not the length.
    Frame pong = raw.read_frame();
    EXPECT_EQ(pong.opcode, 0xA);
    EXPECT_EQ(pong.payload, "hb");
    Frame reply = raw.read_frame();
    EXPECT_EQ(reply.opcode, 1);
    EXPECT_EQ(reply.payload.rfind("{\"kind\":6,\"sensor_list\"", 0), 0u) << reply.payload;
}

TEST_F(WebsocketServerTest, BackToBackMessagesInOneSegmentAreEachHandled) {
    RawClient raw(port_);
    ASSERT_TRUE(raw.upgrade());
    std::string burst;
    for (int i = 0; i < 40; ++i) burst += RawClient::frame(1, "{\"kind\":6}");
    // The 40 frames arrive with few reads, so the parser has to go on with what is left in its
    // buffer after each message. One that waited for new data each time would stall with requests
    // unanswered.
    raw.send_bytes(burst);
    int sensor_replies = 0;
    // Each request brings other texts besides the sensor list, so more than 40 frames are read.
    // 200 is the upper bound, and a negative opcode, meaning that no frame came, ends the loop
    // early.
    for (int i = 0; i < 200 && sensor_replies < 40; ++i) {
        Frame frame = raw.read_frame();
        if (frame.opcode < 0) break;
        if (frame.payload.rfind("{\"kind\":6,\"sensor_list\"", 0) == 0) ++sensor_replies;
    }
    EXPECT_EQ(sensor_replies, 40);
}

TEST_F(WebsocketServerTest, BinaryMessagesFromAPageAreIgnored) {
    NodeClient node;
    open_page(node, 0, 1);
    node.command("{\"op\":\"sendbin\",\"id\":0,\"hex\":\"7b226b696e64223a367d\"}");
    // A text request after the binary one: its answer shows that the connection is still served,
    // and that the binary message was not treated as a protocol error.
    node.send(0, "{\"kind\":6}");
    Json reply = node.expect("text", 0);
    ASSERT_TRUE(reply);
    EXPECT_EQ(list_size(g_ws_instance->list), 1);
}

// ---------------------------------------------------------------- sending to pages

TEST_F(WebsocketServerTest, BroadcastReachesEveryPage) {
    NodeClient node;
    open_page(node, 0, 1);
    open_page(node, 1, 2);
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_SEND_MESSAGE, const_cast<char *>("{\"kind\":3, \"pipeline\":0}")), 0);
    for (int id : {0, 1}) {
        Json got = node.expect("text", id);
        ASSERT_TRUE(got) << "page " << id;
        EXPECT_EQ(json_text(got.get(), "data"), "{\"kind\":3, \"pipeline\":0}");
    }
    // What goes out is a message with the path in it, not the file's content, so no such file has
    // to exist for this test.
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_UPLOAD_FILE, const_cast<char *>("/tmp/snap_0.jpg")), 0);
    for (int id : {0, 1}) {
        Json got = node.expect("text", id);
        ASSERT_TRUE(got);
        EXPECT_EQ(json_text(got.get(), "data"), "{\"kind\":2,\"Filename\":\"/tmp/snap_0.jpg\"}");
    }
}

TEST_F(WebsocketServerTest, BinaryGoesOnlyToItsPage) {
    NodeClient node;
    open_page(node, 0, 1);
    RawClient raw(port_);
    ASSERT_TRUE(raw.upgrade());
    // client_of() can find the record only once the server has put the connection in its list.
    ASSERT_TRUE(wait_until([] { return list_size(g_ws_instance->list) == 2; }));
    ws_client_t *record = client_of(raw);
    ASSERT_NE(record, nullptr);
    // The unit holds zero bytes, so the payload arrives whole only if the given length is used and
    // not the length of a string.
    const char unit[] = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e};
    ASSERT_EQ(ws_send_binary(record, unit, sizeof unit), 0);
    Frame frame = raw.read_frame();
    EXPECT_EQ(frame.opcode, 2);
    EXPECT_EQ(frame.payload, std::string(unit, sizeof unit));
    // A text to both afterwards: the node page sees it first, with no binary before it.
    ASSERT_EQ(websocket_send_message("marker"), 0);
    // next() takes whatever event comes first. Since a connection keeps its order, a binary frame
    // sent to this page by mistake would show up here ahead of the marker.
    Json next = node.next(5000);
    ASSERT_TRUE(next);
    EXPECT_EQ(json_text(next.get(), "ev"), "text");
    EXPECT_EQ(json_text(next.get(), "data"), "marker");
}

TEST_F(WebsocketServerTest, UploadFileRefusesNamesThatDoNotFit) {
    NodeClient node;
    open_page(node, 0, 1);
    EXPECT_EQ(websocket_upload_file(""), -1);
    EXPECT_EQ(websocket_upload_file(nullptr), -1);
    EXPECT_EQ(websocket_send_message(""), -1);
    // The text around the name takes 24 characters. A name of 103 makes 127, or 128 with the
    // terminator; 104 is one too many, and the call refuses rather than send a cut name.
    EXPECT_EQ(websocket_upload_file(std::string(104, 'n').c_str()), -1) << "the text would be cut";
    std::string longest(103, 'n');
    EXPECT_EQ(websocket_upload_file(longest.c_str()), 0);
    // The first text to arrive must be the longest accepted name, so the refused calls above sent
    // nothing to the page.
    Json got = node.expect("text", 0);
    ASSERT_TRUE(got) << "only the longest name that fits should arrive";
    EXPECT_EQ(json_text(got.get(), "data"), "{\"kind\":2,\"Filename\":\"" + longest + "\"}");
}

// ---------------------------------------------------------------- console

TEST_F(WebsocketServerTest, ConsoleShowsEachStepOnceWithItsOwnLineEnds) {
    // The running server is ended before the capture starts, so its closing lines stay out and the
    // start lines of the new one are caught from the first.
    ASSERT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_UNINIT, nullptr), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_INIT, nullptr), 0);
    ASSERT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_START, nullptr), 0);
    ASSERT_TRUE(wait_until([] { return ws_wrap_listen_port() > 0; }));
    // The console shows port 0, the one asked for, which lets the system choose. The port to
    // connect to comes from this call.
    port_ = ws_wrap_listen_port();
    {
        RawClient raw(port_);
        ASSERT_TRUE(raw.upgrade());
        ASSERT_TRUE(wait_until([] { return list_size(g_ws_instance->list) == 1; }));
        // 03 e8 is 1000, the code for a normal close, in network byte order.
        raw.send_bytes(RawClient::frame(8, std::string("\x03\xe8", 2)));
        EXPECT_EQ(raw.read_until(8).close_code(), 1000);
    }
    // The page thread prints its last line before it leaves the list.
    ASSERT_TRUE(wait_until([] { return list_size(g_ws_instance->list) == 0; }));
    std::string out = testing::internal::GetCapturedStdout();
    // A text that ends in its own line end gets no second one (no stray blank lines).
    const char *const blocks[] = {
        "Server: \t\tStarted\nPort: \t\t\t0\nSocket: \t\tInitialized\nReuse Port 0: \tEnabled\n"
        "Ip Address: \t\t0.0.0.0\nBinding: \t\tSuccess\nListen: \t\tSuccess\n"
        "Server is now waiting for clients to connect ...\n",
        "\tAddress: 127.0.0.1\n\nChecking whether client is valid ...\n",
        "User connected with the following headers:\nGET /chat HTTP/1.1\r\n",
        "\r\n\r\n\n\nClient has been validated and is now connected\n",
        "Shutting client down..\n",
    };
    // Each block must appear in one piece, so an extra or missing line end inside it fails the
    // match. The order of the blocks and the text between them are not compared.
    for (const char *block : blocks) EXPECT_NE(out.find(block), std::string::npos) << block << "\n---\n" << out;
}

// ---------------------------------------------------------------- module and commands

TEST_F(WebsocketServerTest, CommandsDriveTheModuleStates) {
    EXPECT_EQ(websocket_state_get(), WEBSOCKET_STATE_START);
    // Stop changes what websocket_state_get() reports and nothing about the socket, so code that
    // needs the port closed has to use UNINIT.
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_STOP, nullptr), 0);
    EXPECT_EQ(websocket_state_get(), WEBSOCKET_STATE_STOP);
    EXPECT_GT(ws_wrap_listen_port(), 0) << "stop only marks the module; the server keeps listening";
    // The reserved commands are accepted and return 0.
    for (uint32_t reserved : {SDK_CMD_WEBSOCKET_RESERVED_169, SDK_CMD_WEBSOCKET_RESERVED_170}) {
        EXPECT_EQ(sdk_cmd_impl(reserved, nullptr), 0);
    }
    EXPECT_EQ(websocket_register_callback(), 0);
    EXPECT_EQ(websocket_unregister_callback(), 0);
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_UPLOAD_FILE, const_cast<char *>("")), -1);
}

TEST_F(WebsocketServerTest, UninitEndsEveryConnectionAndFreesTheInstance) {
    NodeClient node;
    open_page(node, 0, 1);
    open_page(node, 1, 2);
    RawClient silent(port_);  // connected, never sends its headers
    ASSERT_TRUE(silent.connected());
    // Gives the server time to accept the silent connection. It is no page and so isn't in the
    // list, which leaves nothing to poll for.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Must end three kinds of waiting at once: two upgraded pages and one connection still inside
    // its head. The instance pointer is null afterwards, so list_size(g_ws_instance->list) may not
    // be used again until the next INIT.
    ASSERT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_UNINIT, nullptr), 0);
    EXPECT_EQ(g_ws_instance, nullptr);
    EXPECT_EQ(websocket_state_get(), WEBSOCKET_STATE_UNINIT);
    EXPECT_EQ(ws_wrap_listen_port(), 0);
    EXPECT_TRUE(node.expect("close", 0));
    EXPECT_TRUE(node.expect("close", 1));
    EXPECT_TRUE(silent.peer_closed());
    // 0 here means "nobody to send to" and not "delivered". An empty text gives -1 instead.
    EXPECT_EQ(websocket_send_message("nobody"), 0) << "sending without a server is harmless";

    // The module starts again in the same process.
    ASSERT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_INIT, nullptr), 0);
    ASSERT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_START, nullptr), 0);
    ASSERT_TRUE(wait_until([] { return ws_wrap_listen_port() > 0; }));
    port_ = ws_wrap_listen_port();
    // A new page id, but a count of 1: the new instance starts with an empty list.
    open_page(node, 2, 1);
}

TEST_F(WebsocketServerTest, ConcurrentSendersNeverInterleaveFrames) {
    NodeClient node;
    open_page(node, 0, 1);
    // The pointer is used from another thread, which works here because the page stays connected
    // until the senders are joined.
    ws_client_t *page = only_client();
    ASSERT_NE(page, nullptr);
    // 4 threads with 40 texts each make 160 texts, next to 40 binary frames from a fifth thread.
    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    std::vector<std::thread> senders;
    // A push of binary frames to the same page meanwhile, as the push thread does.
    senders.emplace_back([page] {
        std::string unit(150000, 'u');
        for (int i = 0; i < kEach; ++i) ws_send_binary(page, unit.data(), static_cast<uint32_t>(unit.size()));
    });
    for (int t = 0; t < kThreads; ++t) {
        // Each thread fills its texts with its own letter, "a" to "d", so bytes of another sender
        // inside a message are visible.
        senders.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                // Large enough that one send call does not write it whole.
                std::string text = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(200000, 'a' + t);
                ws_send_message(text.c_str(), static_cast<uint32_t>(text.size()));
            }
        });
    }
    for (auto &s : senders) s.join();
    // Holds the "thread:number" labels. A set drops duplicates, so reaching 160 labels after 160
    // messages means none was lost and none came twice.
    std::set<std::string> seen;
    for (int n = 0; n < kThreads * kEach; ++n) {
        Json got = node.expect("text", 0, 10000);
        ASSERT_TRUE(got) << "after " << n << " messages";
        std::string data = json_text(got.get(), "data");
        // For "2:17:ccc..." the colons are at 1 and 4: the label is "2:17", the letter is 'a' + 2
        // = 'c', and the rest must be exactly 200000 of them.
        size_t first = data.find(':');
        size_t second = data.find(':', first + 1);
        ASSERT_NE(second, std::string::npos);
        char fill = static_cast<char>('a' + std::stoi(data.substr(0, first)));
        EXPECT_EQ(data.substr(second + 1), std::string(200000, fill)) << "torn message " << data.substr(0, second);
        seen.insert(data.substr(0, second));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
    node.command("{\"op\":\"stats\",\"id\":0}");
    Json stats = node.expect("stats", 0);
    ASSERT_TRUE(stats);
    // The binary frames are counted by the client. Frames mixed on the wire would break its
    // parser, so both the count and the open page speak for whole frames.
    EXPECT_EQ(json_number(stats.get(), "count"), kEach) << "binary frames lost or torn";
    EXPECT_EQ(list_size(g_ws_instance->list), 1);
}

// ---------------------------------------------------------------- browser origins

struct OriginCase {
    const char *origin;  // nullptr: no Origin header
    const char *host;    // nullptr: no Host header
    // A comma-separated list of further origins, or nullptr when there is none.
    const char *allowed;
    int32_t verdict;
};

TEST(WsOrigin, PagesOfTheCamerasHostOrListedOriginsOnly) {
    // The spaces and the empty entries are deliberate: they are skipped, and must not count as bad
    // entries further down.
    const char *listed = " http://viewer.example:8000 ,https://nvr.example,, ";
    const OriginCase cases[] = {
        {nullptr, "camera.test:4567", nullptr, WS_ORIGIN_ALLOWED},  // tools send none
        {nullptr, nullptr, nullptr, WS_ORIGIN_ALLOWED},
        {"http://camera.test:8080", "camera.test:4567", nullptr, WS_ORIGIN_ALLOWED},  // any port
        {"https://camera.test", "camera.test", nullptr, WS_ORIGIN_ALLOWED},
        {"HTTP://Camera.TEST:80", "camera.test:4567", nullptr, WS_ORIGIN_ALLOWED},
        {"http://127.0.0.1:8080", "127.0.0.1:4567", nullptr, WS_ORIGIN_ALLOWED},
        {"http://[::1]:8080", "[::1]:4567", nullptr, WS_ORIGIN_ALLOWED},
        {"http://evil.example", "camera.test:4567", nullptr, WS_ORIGIN_FORBIDDEN},
        {"http://camera.test.evil.example", "camera.test:4567", nullptr, WS_ORIGIN_FORBIDDEN},
        {"http://evilcamera.test", "camera.test", nullptr, WS_ORIGIN_FORBIDDEN},
        {"http://camera.tes", "camera.test", nullptr, WS_ORIGIN_FORBIDDEN},
        {"http://127.0.0.2:8080", "127.0.0.1:4567", nullptr, WS_ORIGIN_FORBIDDEN},
        {"http://camera.test.", "camera.test", nullptr, WS_ORIGIN_FORBIDDEN},
        {"null", "camera.test", nullptr, WS_ORIGIN_FORBIDDEN},
        {"http://camera.test", nullptr, nullptr, WS_ORIGIN_FORBIDDEN},
        // Look-alikes that a prefix or substring match would let in.
        {"http://camera.test:8080.evil.example", "camera.test:8080", nullptr, WS_ORIGIN_MALFORMED},
        {"http://camera.test@evil.example", "camera.test", nullptr, WS_ORIGIN_MALFORMED},
        {"http://evil.example/camera.test", "camera.test", nullptr, WS_ORIGIN_MALFORMED},
        {"http://evil.example#camera.test", "camera.test", nullptr, WS_ORIGIN_MALFORMED},
        {"http://camera.test/", "camera.test", nullptr, WS_ORIGIN_MALFORMED},
        // Malformed.
        {"", "camera.test", nullptr, WS_ORIGIN_MALFORMED},
        {"camera.test", "camera.test", nullptr, WS_ORIGIN_MALFORMED},
        {"http://", "camera.test", nullptr, WS_ORIGIN_MALFORMED},
        {"://camera.test", "camera.test", nullptr, WS_ORIGIN_MALFORMED},
        {"http://camera.test:", "camera.test", nullptr, WS_ORIGIN_MALFORMED},
        {"http://camera.test:0", "camera.test", nullptr, WS_ORIGIN_MALFORMED},
        {"http://camera.test:65536", "camera.test", nullptr, WS_ORIGIN_MALFORMED},
        {"http://camera.test:123456", "camera.test", nullptr, WS_ORIGIN_MALFORMED},
        {"http://cam era.test", "cam era.test", nullptr, WS_ORIGIN_MALFORMED},
        {"http://cam%65ra.test", "camera.test", nullptr, WS_ORIGIN_MALFORMED},
        {"http://[::1", "[::1]", nullptr, WS_ORIGIN_MALFORMED},
        {"http://[]", "[]", nullptr, WS_ORIGIN_MALFORMED},
        {"http://camera.test", "camera.test:x", nullptr, WS_ORIGIN_MALFORMED},
        {"http://camera.test", "camera.test/path", nullptr, WS_ORIGIN_MALFORMED},
        // Listed origins: scheme, host and port as listed (default ports count).
        {"http://viewer.example:8000", "camera.test", listed, WS_ORIGIN_ALLOWED},
        {"http://viewer.example:8001", "camera.test", listed, WS_ORIGIN_FORBIDDEN},
        {"http://viewer.example", "camera.test", listed, WS_ORIGIN_FORBIDDEN},
        {"https://nvr.example:443", "camera.test", listed, WS_ORIGIN_ALLOWED},
        {"http://nvr.example", "camera.test", listed, WS_ORIGIN_FORBIDDEN},
        {"https://nvr.example.evil", "camera.test", listed, WS_ORIGIN_FORBIDDEN},
        {"http://camera.test:1", "camera.test", listed, WS_ORIGIN_ALLOWED},
    };
    for (const auto &c : cases) {
        // The null checks in the message matter: streaming a null const char * is undefined.
        EXPECT_EQ(ws_origin_verdict(c.origin, c.host, c.allowed), c.verdict)
            << "Origin " << (c.origin ? c.origin : "(none)") << " on Host " << (c.host ? c.host : "(none)")
            << (c.allowed ? " listing " : "") << (c.allowed ? c.allowed : "");
    }
    char bad[128];
    EXPECT_EQ(ws_origin_bad_entries(listed, bad, sizeof bad), 0);
    EXPECT_STREQ(bad, "");
    // The bad entries are trimmed and joined with ", ", and the good first one is left out. A
    // nonzero result tells the caller that the buffer has something to report.
    EXPECT_EQ(ws_origin_bad_entries("http://a.example, evil.example ,ftp//x", bad, sizeof bad), -1);
    EXPECT_STREQ(bad, "evil.example, ftp//x");
}

// A handshake with these header lines (each ending in CRLF).
std::string upgrade_with(const std::string &lines) {
    // There is no Host line in the fixed part, so a case can leave it out, or give it twice.
    return "GET / HTTP/1.1\r\n" + lines +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

struct HandshakeCase {
    const char *name;
    std::string lines;
    // Without its line end. The test adds CRLF before comparing, so the whole line has to match
    // and not just its beginning.
    const char *status;  // the reply's status line
};

// Through the real server: the refusal, its connection closed, and the page
// beside it never notices; the listed origins come from the setting.
TEST_F(WebsocketServerTest, ForeignOriginsAreRefusedWith403AndMalformedOnesWith400) {
    restart_server({{"PELMORA_WS_ORIGINS", "http://viewer.example:8000"}});
    NodeClient node;
    open_page(node, 0, 1);
    // Built after the restart, because the port may have changed. The name need not resolve: the
    // client connects to the loopback, and the server judges the header text.
    const std::string host = "Host: camera.test:" + std::to_string(port_) + "\r\n";
    // The row with two Hosts would pass if the server went by the second one, since that matches
    // the Origin. A repeated Host or Origin is refused outright, so it doesn't matter which one a
    // parser would keep.
    const HandshakeCase cases[] = {
        {"no Origin (a tool)", host, "HTTP/1.1 101 Switching Protocols"},
        {"the camera's own page", host + "Origin: http://camera.test:8080\r\n", "HTTP/1.1 101 Switching Protocols"},
        {"a listed origin", host + "Origin: http://viewer.example:8000\r\n", "HTTP/1.1 101 Switching Protocols"},
        {"another site", host + "Origin: http://evil.example\r\n", "HTTP/1.1 403 Forbidden"},
        {"the listed host on another port", host + "Origin: http://viewer.example:8001\r\n", "HTTP/1.1 403 Forbidden"},
        {"a look-alike", host + "Origin: http://camera.test:8080.evil.example\r\n", "HTTP/1.1 400 Bad Request"},
        {"an Origin past its field", host + "Origin: http://" + std::string(300, 'a') + "\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two Origins", host + "Origin: http://camera.test\r\nOrigin: http://evil.example\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two Hosts", host + "Host: evil.example\r\nOrigin: http://evil.example\r\n", "HTTP/1.1 400 Bad Request"},
        {"an Origin without a Host", "Origin: http://camera.test\r\n", "HTTP/1.1 403 Forbidden"},
    };
    for (const auto &c : cases) {
        RawClient raw(port_);
        ASSERT_TRUE(raw.connected()) << c.name;
        std::string reply = raw.handshake(upgrade_with(c.lines));
        EXPECT_EQ(reply.rfind(std::string(c.status) + "\r\n", 0), 0u) << c.name << ": " << reply;
        // A refused handshake must also end the connection, while an accepted one has to be closed
        // by the test before the next round.
        if (std::string(c.status).find("101") == std::string::npos) {
            EXPECT_TRUE(raw.peer_closed()) << c.name << ": the refused connection stays open";
        } else {
            ASSERT_TRUE(wait_until([] { return list_size(g_ws_instance->list) == 2; })) << c.name;
            raw.send_bytes(RawClient::frame(8, std::string("\x03\xe8", 2)));
            EXPECT_EQ(raw.read_until(8).close_code(), 1000) << c.name;
            // Waits for the list to shrink again; otherwise the next accepted case could find 2
            // entries that include this old page.
            ASSERT_TRUE(wait_until([] { return list_size(g_ws_instance->list) == 1; })) << c.name;
        }
    }
    EXPECT_EQ(list_size(g_ws_instance->list), 1);
    node.send(0, "{\"kind\":6}");
    EXPECT_TRUE(node.expect("text", 0)) << "the page beside them is not answered";
}

// ---------------------------------------------------------------- page cap

TEST_F(WebsocketServerTest, PastThePageCapANewPageGets503AndTheOthersStay) {
    restart_server({{"PELMORA_WS_MAX_PAGES", "3"}});
    NodeClient node;
    for (int id = 0; id < 3; ++id) open_page(node, id, id + 1);

    // What a browser page sees, and what a raw client reads.
    node.open(3, port_);
    // Opened without open_page(), which is for pages that get in. The client reports the refusal
    // as an "http" event with the status.
    Json refused = node.expect("http", 3);
    ASSERT_TRUE(refused) << "the fourth page was not refused";
    EXPECT_EQ(json_number(refused.get(), "status"), 503);
    RawClient raw(port_);
    std::string reply = raw.handshake(RawClient::request());
    EXPECT_EQ(reply.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << reply;
    // handshake() has taken the head, so what is left to read is the body.
    EXPECT_EQ(raw.read_all(), "too many pages\n");
    EXPECT_TRUE(raw.peer_closed());
    // The cap refuses the newcomer. Unlike the limit on waiting heads, it doesn't push out an
    // older connection.
    EXPECT_EQ(list_size(g_ws_instance->list), 3) << "a page was dropped for the newcomer";

    // The pages there are served as before.
    ASSERT_EQ(websocket_send_message("{\"kind\":3, \"pipeline\":0}"), 0);
    for (int id = 0; id < 3; ++id) {
        Json got = node.expect("text", id);
        ASSERT_TRUE(got) << "page " << id << " lost the broadcast";
        EXPECT_EQ(json_text(got.get(), "data"), "{\"kind\":3, \"pipeline\":0}");
        node.send(id, "{\"kind\":6}");
        EXPECT_TRUE(node.expect("text", id)) << "page " << id << " is not answered";
    }
    // A place that frees up is taken again.
    node.command("{\"op\":\"close\",\"id\":0,\"code\":1000}");
    ASSERT_TRUE(node.expect("close", 0));
    // The place is free once the page has left the list, which can be later than the client's
    // close event. A page opened too early could still meet the full cap.
    ASSERT_TRUE(wait_until([] { return list_size(g_ws_instance->list) == 2; }));
    open_page(node, 4, 3);
}

// ---------------------------------------------------------------- listening address

// The local address of this process's listening TCP socket on `port`, from
// the kernel's table ("0100007F" is 127.0.0.1), or "" when there is none.
std::string listening_address(int port) {
    FILE *table = fopen("/proc/self/net/tcp", "r");
    if (table == nullptr) return "";
    char line[512];
    std::string found;
    char wanted[16];
    // The table writes ports as four upper-case hex digits, so 4567 is looked for as ":11D7".
    snprintf(wanted, sizeof wanted, ":%04X", port);
    while (fgets(line, sizeof line, table) != nullptr) {
        char local[64] = {}, remote[64] = {}, state[8] = {};
        // The row number is matched but not stored, so a good row gives 3 conversions. The heading
        // doesn't start with a number, gives none and is skipped. The widths leave room for the
        // terminator.
        if (sscanf(line, " %*d: %63s %63s %7s", local, remote, state) != 3) continue;
        std::string address = local;
        if (std::string(state) == "0A" && address.size() > 5 && address.substr(address.size() - 5) == wanted) {
            found = address.substr(0, address.size() - 5);
        }
    }
    fclose(table);
    return found;
}

TEST_F(WebsocketServerTest, WithCredentialsSetTheServerListensOnTheLoopbackOnly) {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char folder[] = "/tmp/pelmora_ws_auth_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/users";
    FILE *users = fopen(file.c_str(), "w");
    ASSERT_NE(users, nullptr);
    fputs("admin:secret\n", users);
    fclose(users);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    struct Case {
        const char *name;
        // nullptr: the variable is unset for this round.
        const char *auth_file;
        const char *address;
    };
    const Case cases[] = {
        {"open camera", nullptr, "00000000"},
        {"credentials set", file.c_str(), "0100007F"},
        {"credentials unset again", nullptr, "00000000"},
    };
    for (const auto &c : cases) {
        if (c.auth_file != nullptr) {
            setenv("PELMORA_AUTH_FILE", c.auth_file, 1);
        } else {
            unsetenv("PELMORA_AUTH_FILE");
        }
        std::string error;
        // The order matters: the variable first, then the load of the credentials, then the
        // restart, since the listening address is chosen when the server starts. The load also
        // runs with the variable unset, which clears the users of the round before.
        ASSERT_EQ(auth_file_init(&error), 0) << c.name << ": " << error;
        restart_server({});
        EXPECT_EQ(listening_address(port_), c.address) << c.name;
        RawClient raw(port_);
        // Both addresses take in the loopback, so a local client must get through in each round.
        EXPECT_TRUE(raw.upgrade()) << c.name << ": the loopback is not served";
    }
    unsetenv("PELMORA_AUTH_FILE");
    std::error_code ignored;
    // The overload with an error code doesn't throw, so a folder that can't be removed doesn't
    // fail the test.
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
