// A plain RTSP client over one TCP connection, for what ffprobe cannot show:
// single requests, foreign session ids, interleaved RTP counted by frame and
// NAL type, a reader that stops reading.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "mono_clock.h"

struct rtsp_reply_t {
    int status = 0;  // 0: no reply (closed or timed out)
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

struct rtp_stats_t {
    int packets = 0;
    int frames = 0;  // packets with the marker bit
    std::set<int> nal_types;  // NAL unit types carried (FU-A and STAP-A opened)
    int64_t first_frame_us = 0;  // monotonic time of the first complete frame
    int first_slice_type = 0;
    int frames_before_first_idr = -1;  // complete frames that came before the first IDR slice  // NAL type (1 or 5) of
                                       // the first picture's slice, 0: none came
    std::vector<uint32_t> frame_rtp_times;  // RTP time of each complete frame (marker packet)
    std::vector<uint8_t> frame_payload_types;
    std::vector<int64_t> frame_arrivals_wall_us;  // wall clock (CLOCK_REALTIME) when each frame completed
    // The last RTCP sender report: its NTP time as wall-clock microseconds and its RTP time.
    int64_t sr_wall_us = 0;
    uint32_t sr_rtp_time = 0;
};

class RtspTestClient {
public:
    ~RtspTestClient() { close(); }

    // receive_buffer > 0 sets SO_RCVBUF before connecting.
    bool connect(int port, int receive_buffer = 0);
    void close();
    bool connected() const { return fFd >= 0; }
    int fd() const { return fFd; }

    // Answers a digest challenge (401) with these credentials, once per
    // request, and signs the later requests with the nonce it was given.
    void setCredentials(const std::string &user, const std::string &password);
    // The Authorization header of the last signed request (without the line end).
    const std::string &lastAuthorization() const { return fLastAuthorization; }

    // Sends raw bytes as they are.
    bool sendRaw(const std::string &bytes);
    // One request; CSeq is added. Reads until its reply (skipping interleaved data).
    rtsp_reply_t request(const std::string &method, const std::string &url,
                         const std::string &extra_headers = "", int timeout_ms = 10000);

    // DESCRIBE, SETUP of the first stream over TCP; the session id on success.
    std::string describeAndSetup(const std::string &url);
    rtsp_reply_t play(const std::string &url, const std::string &session);
    // Connect, DESCRIBE, SETUP over TCP and PLAY: true once the PLAY got 200.
    bool startPlaying(int port, const std::string &url, int receive_buffer = 0);
    // The session of the last startPlaying.
    const std::string &session() const { return fSession; }

    // Reads interleaved packets for `duration_ms` (or until `frames` frames came).
    rtp_stats_t readRtp(int duration_ms, int frames = 1 << 30);
    // True once the server closed the connection within timeout_ms (data read and dropped).
    bool waitClosedByPeer(int timeout_ms);

private:
    bool fill(int timeout_ms);
    bool takeReply(rtsp_reply_t *reply);
    bool takeInterleaved(uint8_t *channel, std::string *packet);

    int fFd = -1;
    int fCseq = 0;
    std::string fBuffer;
    bool fPeerClosed = false;
    std::string fSession;
    std::string fUser, fPassword, fRealm, fNonce;
    std::string fLastAuthorization;
};

// RFC 2069 digest response (no qop), as players send it.
std::string rtsp_digest_response(const std::string &user, const std::string &realm, const std::string &password,
                                 const std::string &method, const std::string &uri, const std::string &nonce);
