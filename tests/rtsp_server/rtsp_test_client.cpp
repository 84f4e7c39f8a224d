/*
 * Talks RTSP over one loopback TCP connection and gathers facts about the RTP stream that comes
 * back on it. Received bytes land in one buffer through fill(), and takeInterleaved() and
 * takeReply() cut whole units from its front, so media packets and replies may arrive mixed.
 * request() sends a message and waits for its reply, answering a digest challenge once if
 * credentials are set. startPlaying() chains connect, DESCRIBE, SETUP and PLAY, after which
 * readRtp() turns channel 0 packets into frame counts, NAL types and timestamps. All waiting is
 * bounded by deadlines taken from mono_clock_us().
 */
#include "rtsp_test_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace {

std::string lower(std::string text)
{
    // The unsigned char parameter matters: tolower() is undefined for negative values, which a
    // plain char above 0x7F can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return text;
}

std::string trim(const std::string &text)
{
    size_t begin = text.find_first_not_of(" \t");
    size_t end = text.find_last_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    return text.substr(begin, end - begin + 1);
}

// Adds the H.264 NAL unit types found in one RTP payload, looking inside fragments and aggregates
// instead of recording their wrapper types.
void note_nal_types(const std::string &payload, rtp_stats_t *stats)
{
    if (payload.empty()) return;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(payload.data());
    int type = p[0] & 0x1F;
    // In a fragment (28) the real type sits in the second byte: 0x7C 0x85 gives 0x7C & 0x1F = 28,
    // then 0x85 & 0x1F = 5. Each fragment of a unit repeats it, and the set absorbs the repeats.
    if (type == 28 && payload.size() > 1) {
        stats->nal_types.insert(p[1] & 0x1F);
    } else if (type == 24) {
        // An aggregate (24) holds units that each follow a 16-bit big-endian size. The loop needs
        // at least one byte after the size, and a zero or overlong size ends the walk so that
        // nothing past the payload is read.
        size_t offset = 1;
        while (offset + 2 < payload.size()) {
            size_t size = (static_cast<size_t>(p[offset]) << 8) | p[offset + 1];
            offset += 2;
            if (size == 0 || offset + size > payload.size()) break;
            stats->nal_types.insert(p[offset] & 0x1F);
            offset += size;
        }
    } else {
        stats->nal_types.insert(type);
    }
}

// RFC 1321, for the digest answers (the tests that use this client link no crypto library).
std::string md5(const std::string &text) {
    static const uint32_t shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t sines[64];
    // Builds the 64 constants as the integer part of |sin(i + 1)| * 2^32, with i + 1 in radians.
    for (int i = 0; i < 64; i++) sines[i] = static_cast<uint32_t>(std::fabs(std::sin(i + 1.0)) * 4294967296.0);
    std::string data = text;
    uint64_t bits = static_cast<uint64_t>(text.size()) * 8;
    // Padding is one 0x80 byte, zeros up to 56 modulo 64, then the bit length in 8 little-endian
    // bytes. A 3-byte text fills one 64-byte block; a 56-byte text has no room left for the length
    // and grows to 128.
    data.push_back(static_cast<char>(0x80));
    while (data.size() % 64 != 56) data.push_back('\0');
    for (int i = 0; i < 8; i++) data.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    for (size_t chunk = 0; chunk < data.size(); chunk += 64) {
        uint32_t m[16];
        for (int i = 0; i < 16; i++) {
            const uint8_t *b = reinterpret_cast<const uint8_t *>(data.data() + chunk + 4 * i);
            // Words are little-endian. The top byte is widened to uint32_t first because shifting
            // a promoted int by 24 could reach its sign bit.
            m[i] = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (int i = 0; i < 64; i++) {
            uint32_t f;
            int g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            uint32_t sum = a + f + sines[i] + m[g];
            a = d;
            d = c;
            c = b;
            // Rotates left. The shifts run from 4 to 23, so neither shift count reaches 32, which
            // would be undefined.
            b = b + ((sum << shifts[i]) | (sum >> (32 - shifts[i])));
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
    char hex[33];
    // Prints each word lowest byte first, as MD5 requires. Every snprintf writes two digits and a
    // terminator that the next one overwrites; the last terminator lands in hex[32].
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", (h[i / 4] >> (8 * (i % 4))) & 0xFF);
    return hex;
}

// The value of `name`="..." in a challenge.
std::string challenge_param(const std::string &challenge, const std::string &name) {
    size_t at = challenge.find(name + "=\"");
    if (at == std::string::npos) return "";
    // Skips the name and the two characters =", so for realm="cam" the value starts 7 characters
    // after the match. A missing closing quote yields an empty string.
    at += name.size() + 2;
    size_t end = challenge.find('"', at);
    return end == std::string::npos ? "" : challenge.substr(at, end - at);
}

}  // namespace

// Computes the digest form without qop, so no client nonce or counter goes in. Method and URI are
// hashed too, hence an answer fits one method and URL pair and must be recomputed for each
// request.
std::string rtsp_digest_response(const std::string &user, const std::string &realm, const std::string &password,
                                 const std::string &method, const std::string &uri, const std::string &nonce) {
    return md5(md5(user + ":" + realm + ":" + password) + ":" + nonce + ":" + md5(method + ":" + uri));
}

void RtspTestClient::setCredentials(const std::string &user, const std::string &password) {
    fUser = user;
    fPassword = password;
}

// Drops any earlier connection first. The stored realm and nonce survive a reconnect, so the next
// request may already carry an answer built from them.
bool RtspTestClient::connect(int port, int receive_buffer)
{
    close();
    fFd = socket(AF_INET, SOCK_STREAM, 0);
    if (fFd < 0) return false;
    // Has to come before the connect: TCP settles its window scaling during the handshake, so a
    // later change could not fully take effect.
    if (receive_buffer > 0) setsockopt(fFd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fFd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0) {
        close();
        return false;
    }
    fPeerClosed = false;
    fBuffer.clear();
    return true;
}

void RtspTestClient::close()
{
    if (fFd >= 0) ::close(fFd);
    // Resetting the descriptor makes a second close() harmless and lets fill() refuse to read.
    fFd = -1;
}

bool RtspTestClient::sendRaw(const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send() may accept just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into a false return instead of a SIGPIPE that would end the process.
        ssize_t n = send(fFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Waits for data and appends one read to the buffer. False covers a timeout as well as a lost
// connection, so callers look at fPeerClosed to tell them apart.
bool RtspTestClient::fill(int timeout_ms)
{
    if (fFd < 0 || fPeerClosed) return false;
    struct pollfd pfd = {fFd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    char chunk[65536];
    ssize_t n = recv(fFd, chunk, sizeof(chunk), 0);
    if (n <= 0) {
        fPeerClosed = true;
        return false;
    }
    fBuffer.append(chunk, static_cast<size_t>(n));
    return true;
}

// Takes one '$'-framed packet if it is complete at the front of the buffer. On false neither the
// outputs nor the buffer change, so the call can be repeated after the next fill().
bool RtspTestClient::takeInterleaved(uint8_t *channel, std::string *packet)
{
    if (fBuffer.size() < 4 || fBuffer[0] != '$') return false;
    // The length is 16-bit big-endian and excludes the 4-byte prefix: 0x05 0xDC means 1500, so
    // 1504 bytes must be present.
    size_t size = (static_cast<size_t>(static_cast<uint8_t>(fBuffer[2])) << 8) | static_cast<uint8_t>(fBuffer[3]);
    if (fBuffer.size() < 4 + size) return false;
    *channel = static_cast<uint8_t>(fBuffer[1]);
    *packet = fBuffer.substr(4, size);
    fBuffer.erase(0, 4 + size);
    return true;
}

bool RtspTestClient::takeReply(rtsp_reply_t *reply)
{
    if (fBuffer.empty() || fBuffer[0] == '$') return false;
    size_t end = fBuffer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = fBuffer.substr(0, end);
    size_t length = 0;
    rtsp_reply_t parsed;
    size_t line_start = 0;
    bool first = true;
    while (line_start <= head.size()) {
        size_t line_end = head.find("\r\n", line_start);
        if (line_end == std::string::npos) line_end = head.size();
        std::string line = head.substr(line_start, line_end - line_start);
        if (first) {
            // In "RTSP/1.0 200 OK" the status code starts at offset 9.
            if (line.compare(0, 5, "RTSP/") == 0 && line.size() > 9) parsed.status = atoi(line.c_str() + 9);
            first = false;
        } else {
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                // Names are stored in lower case, so lookups must use lower case as well. A
                // repeated header keeps its last value.
                parsed.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
            }
        }
        line_start = line_end + 2;
    }
    auto it = parsed.headers.find("content-length");
    if (it != parsed.headers.end()) length = static_cast<size_t>(atol(it->second.c_str()));
    // Until the whole body has arrived nothing is consumed, and the head is parsed again on the
    // next call.
    if (fBuffer.size() < end + 4 + length) return false;
    parsed.body = fBuffer.substr(end + 4, length);
    fBuffer.erase(0, end + 4 + length);
    *reply = parsed;
    return true;
}

// Sends one request and returns its reply, or a default-constructed one on failure. Replies are
// not matched by CSeq, so a single request may be outstanding at a time. The timeout applies to
// each attempt separately.
rtsp_reply_t RtspTestClient::request(const std::string &method, const std::string &url,
                                     const std::string &extra_headers, int timeout_ms)
{
    for (int attempt = 0;; attempt++) {
        rtsp_reply_t reply;
        std::string authorization;
        // Once a challenge has supplied a nonce, later requests carry an answer from the start and
        // save the extra round trip.
        if (!fUser.empty() && !fNonce.empty()) {
            authorization = "Digest username=\"" + fUser + "\", realm=\"" + fRealm + "\", nonce=\"" + fNonce +
                            "\", uri=\"" + url + "\", response=\"" +
                            rtsp_digest_response(fUser, fRealm, fPassword, method, url, fNonce) + "\"";
            fLastAuthorization = "Authorization: " + authorization;
            authorization = fLastAuthorization + "\r\n";
        }
        // extra_headers must be empty or end each line with CRLF, because the blank line that
        // closes the head follows directly.
        std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++fCseq) +
                           "\r\nUser-Agent: pelmora-test\r\n" + authorization + extra_headers + "\r\n";
        if (!sendRaw(text)) return reply;
        int64_t deadline = mono_clock_us() + static_cast<int64_t>(timeout_ms) * 1000;
        bool got = false;
        while (!got) {
            uint8_t channel;
            std::string packet;
            // Media packets ahead of the reply are thrown away; otherwise they would block
            // takeReply(), which looks at the front of the buffer.
            while (takeInterleaved(&channel, &packet)) {}
            if (takeReply(&reply)) {
                got = true;
                break;
            }
            int64_t left_ms = (deadline - mono_clock_us()) / 1000;
            if (left_ms <= 0 || !fill(static_cast<int>(left_ms))) {
                if (mono_clock_us() >= deadline || fPeerClosed) return rtsp_reply_t();
            }
        }
        auto challenge = reply.headers.find("www-authenticate");
        // Just the first 401 leads to a retry. A second one means the answer was refused, and
        // returning it keeps the loop from running on.
        if (reply.status != 401 || fUser.empty() || attempt > 0 || challenge == reply.headers.end()) return reply;
        fRealm = challenge_param(challenge->second, "realm");
        fNonce = challenge_param(challenge->second, "nonce");
    }
}

std::string RtspTestClient::describeAndSetup(const std::string &url)
{
    rtsp_reply_t describe = request("DESCRIBE", url, "Accept: application/sdp\r\n");
    if (describe.status != 200) {
        fprintf(stderr, "DESCRIBE %s: %d\n", url.c_str(), describe.status);
        return "";
    }
    std::string base = url;
    auto content_base = describe.headers.find("content-base");
    if (content_base != describe.headers.end()) base = content_base->second;
    std::string control;
    size_t media = describe.body.find("m=");
    // Searches from the first media section, so a session-level control line before it is passed
    // over and the first track is the one set up.
    size_t at = describe.body.find("a=control:", media == std::string::npos ? 0 : media);
    if (at != std::string::npos) {
        size_t end = describe.body.find_first_of("\r\n", at);
        control = describe.body.substr(at + 10, end - at - 10);
    }
    // A control value may be absolute or relative: a base ending in /live with track1 gives
    // /live/track1, and a base that already ends in a slash gets no second one.
    std::string setup_url = control.compare(0, 7, "rtsp://") == 0
                                ? control
                                : (base.back() == '/' ? base : base + "/") + control;
    // Asks for RTP on channel 0 and RTCP on channel 1, the numbers readRtp() tests for.
    rtsp_reply_t setup = request("SETUP", setup_url, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    if (setup.status != 200) return "";
    std::string session = setup.headers["session"];
    // Cuts parameters off the session id: "ABC;timeout=60" becomes "ABC". Without a semicolon
    // find() returns npos and the whole value stays.
    return session.substr(0, session.find(';'));
}

rtsp_reply_t RtspTestClient::play(const std::string &url, const std::string &session)
{
    return request("PLAY", url, "Session: " + session + "\r\nRange: npt=0.000-\r\n");
}

bool RtspTestClient::startPlaying(int port, const std::string &url, int receive_buffer) {
    // Cleared first so that a failed connect cannot leave the id of an earlier session behind.
    fSession.clear();
    if (!connect(port, receive_buffer)) return false;
    fSession = describeAndSetup(url);
    return !fSession.empty() && play(url, fSession).status == 200;
}

// Reads until the wanted number of frames is complete, the time is up or the peer closes, and
// returns whatever was gathered by then.
rtp_stats_t RtspTestClient::readRtp(int duration_ms, int frames)
{
    rtp_stats_t stats;
    int64_t deadline = mono_clock_us() + static_cast<int64_t>(duration_ms) * 1000;
    while (stats.frames < frames) {
        uint8_t channel;
        std::string packet;
        rtsp_reply_t ignored;
        bool took = false;
        while (takeInterleaved(&channel, &packet) || takeReply(&ignored)) {
            took = true;
            if (channel == 1 && packet.size() >= 20 && static_cast<uint8_t>(packet[1]) == 200) {
                // A sender report: NTP seconds since 1900 and their fraction, then the RTP time.
                const uint8_t *sr = reinterpret_cast<const uint8_t *>(packet.data());
                uint64_t seconds = (uint64_t(sr[8]) << 24) | (uint64_t(sr[9]) << 16) | (uint64_t(sr[10]) << 8) | sr[11];
                uint64_t fraction = (uint64_t(sr[12]) << 24) | (uint64_t(sr[13]) << 16) | (uint64_t(sr[14]) << 8) | sr[15];
                // 2208988800 is the number of seconds from 1900 to 1970, so the result is Unix
                // time in microseconds. The fraction counts in units of 2^-32 s: 0x80000000
                // becomes 500000. A later report replaces an earlier one.
                stats.sr_wall_us = static_cast<int64_t>((seconds - 2208988800ull) * 1000000 + ((fraction * 1000000) >> 32));
                stats.sr_rtp_time = (uint32_t(sr[16]) << 24) | (uint32_t(sr[17]) << 16) | (uint32_t(sr[18]) << 8) | sr[19];
            }
            if (packet.empty() || channel != 0 || packet.size() < 12) continue;
            const uint8_t *rtp = reinterpret_cast<const uint8_t *>(packet.data());
            // The low four bits count the 4-byte contributing source entries after the fixed
            // header: 0x82 gives 12 + 4 * 2 = 20.
            size_t header = 12 + 4 * (rtp[0] & 0x0F);
            if (header > packet.size()) continue;
            stats.packets++;
            // Collects this packet's types separately, since the checks below ask about this
            // packet and not about everything seen so far.
            rtp_stats_t unit;
            note_nal_types(packet.substr(header), &unit);
            stats.nal_types.insert(unit.nal_types.begin(), unit.nal_types.end());
            if (stats.first_slice_type == 0 && (unit.nal_types.count(5) || unit.nal_types.count(1))) {
                stats.first_slice_type = unit.nal_types.count(5) ? 5 : 1;
            }
            // A negative value means no IDR slice (type 5) has been seen. The current frame is not
            // counted yet, so a stream that opens with an IDR frame gives 0.
            if (stats.frames_before_first_idr < 0 && unit.nal_types.count(5))
                stats.frames_before_first_idr = stats.frames;
            // The marker bit is set on the last packet of a frame, so frames are counted on
            // completion. The three vectors gain one entry each here and stay aligned by index.
            if (rtp[1] & 0x80) {
                if (stats.frames == 0) stats.first_frame_us = mono_clock_us();
                stats.frames++;
                stats.frame_rtp_times.push_back((uint32_t(rtp[4]) << 24) | (uint32_t(rtp[5]) << 16) |
                                                (uint32_t(rtp[6]) << 8) | rtp[7]);
                stats.frame_payload_types.push_back(rtp[1] & 0x7F);
                struct timespec wall;
                // Uses the wall clock, not the monotonic one, so that arrivals share the 1970
                // epoch and microsecond unit of sr_wall_us.
                clock_gettime(CLOCK_REALTIME, &wall);
                stats.frame_arrivals_wall_us.push_back(int64_t(wall.tv_sec) * 1000000 + wall.tv_nsec / 1000);
            }
            // takeReply() leaves packet untouched, so without this a reply taken next would count
            // the same RTP packet twice.
            packet.clear();
            // Packets still buffered stay there for the next call.
            if (stats.frames >= frames) break;
        }
        (void)took;
        int64_t left_ms = (deadline - mono_clock_us()) / 1000;
        if (left_ms <= 0) break;
        if (!fill(static_cast<int>(std::min<int64_t>(left_ms, 100))) && fPeerClosed) break;
    }
    return stats;
}

// Returns true once the connection is seen to have ended, or false if the timeout passes first.
bool RtspTestClient::waitClosedByPeer(int timeout_ms)
{
    int64_t deadline = mono_clock_us() + static_cast<int64_t>(timeout_ms) * 1000;
    while (!fPeerClosed && mono_clock_us() < deadline) {
        // The end of the stream shows up only after pending data has been read, so incoming bytes
        // are drained and dropped. Waiting in 100 ms steps lets the deadline be checked regularly.
        fill(100);
        fBuffer.clear();
    }
    return fPeerClosed;
}
