/*
 * Decides whether a request may go on, from a UsernameToken or an HTTP digest header, against the
 * credentials in force. onvif_auth_check takes one snapshot of the users and passes the request to
 * check_token when a token is present, otherwise to check_digest. Both compare the password first
 * and turn to a book of nonces last, so a wrong password changes no book. Two process-wide books,
 * each under its own lock, hold that state: one remembers nonces the clients chose, the other
 * those handed out by onvif_auth_challenge, which must run before a digest answer can succeed.
 */
#include "onvif_auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <time.h>

#include <deque>
#include <map>
#include <mutex>
#include <unordered_set>

#include "auth_file.h"
#include "board_clock.h"

namespace {

// Both caps bound memory: a full book drops its oldest entry to make room for a new one.
constexpr size_t kMaxNonces = 8192;
constexpr size_t kMaxDigestNonces = 1024;

// Seconds of the board clock, the one a token's created time is compared with; the system's
// real-time clock steps in when the board clock cannot be read.
long long board_now() {
    struct timespec ts = {};
    if (zq_board_clock_gettime(&ts) != 0) clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec);
}

// Ages of nonces are taken from the monotonic clock, so setting the date neither expires them
// early nor keeps them longer.
long long mono_now() {
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec);
}

// High half of each byte first, in lower case: byte 10 gives "0a". Digest authentication hashes
// this text again, so the letter case changes the final result.
std::string hex(const unsigned char *bytes, size_t len) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// Returns the raw digest bytes, 16 for MD5 and 20 for SHA-1, which may include zero bytes; the
// length is therefore passed on explicitly.
std::string hash(const EVP_MD *md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return "";
    return std::string(reinterpret_cast<char *>(out), len);
}

std::string md5_hex(std::string_view data) {
    std::string raw = hash(EVP_md5(), data);
    return hex(reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
}

// UsernameToken nonces seen within the window; only verified tokens enter,
// so only a user who knows a password can fill it.
struct nonce_book {
    std::mutex lock;
    std::unordered_set<std::string> seen;
    std::deque<std::pair<long long, std::string>> order;  // monotonic seconds, key

    // False when the nonce was used before.
    bool take(const std::string &key) {
        // Looking up and inserting happen under one lock, so of two simultaneous requests with the
        // same nonce just one gets true.
        std::lock_guard<std::mutex> hold(lock);
        const long long now = mono_now();
        // A nonce older than twice the window cannot pass the created check again.
        while (!order.empty() && (now - order.front().first > 2 * ONVIF_AUTH_WINDOW_S || order.size() >= kMaxNonces)) {
            // The set and the queue hold the same keys and must shrink together; the queue is in
            // order of arrival, so its front is the oldest.
            seen.erase(order.front().second);
            order.pop_front();
        }
        // insert() reports a duplicate by itself; the queue gets an entry only for a new key,
        // which keeps the two containers the same size.
        if (!seen.insert(key).second) return false;
        order.emplace_back(now, key);
        return true;
    }
};

nonce_book s_tokens;

// HTTP digest nonces this camera handed out, with the highest count used.
struct digest_book {
    std::mutex lock;
    // A count starts at 0, so the first one a client may use is 1.
    std::map<std::string, std::pair<long long, unsigned long>> nonces;  // nonce -> (issued, last nc)

    std::string issue() {
        unsigned char raw[16];
        // Without random bytes no nonce is recorded; the empty string returned is unknown to
        // use(), so an answer to it is refused.
        if (RAND_bytes(raw, sizeof raw) != 1) return "";
        std::string nonce = hex(raw, sizeof raw);
        std::lock_guard<std::mutex> hold(lock);
        const long long now = mono_now();
        // Expired nonces are cleared out here, when a new one is issued; use() merely refuses
        // them.
        for (auto it = nonces.begin(); it != nonces.end();) {
            it = now - it->second.first > ONVIF_AUTH_WINDOW_S ? nonces.erase(it) : std::next(it);
        }
        if (nonces.size() >= kMaxDigestNonces) {
            // The map is sorted by nonce text, not by age, so finding the oldest takes a full
            // pass.
            auto oldest = nonces.begin();
            for (auto it = nonces.begin(); it != nonces.end(); ++it) {
                if (it->second.first < oldest->second.first) oldest = it;
            }
            nonces.erase(oldest);
        }
        nonces[nonce] = {now, 0};
        return nonce;
    }

    // 0 ok, 1 unknown or expired nonce, 2 count not above the last one.
    int use(const std::string &nonce, unsigned long nc) {
        std::lock_guard<std::mutex> hold(lock);
        auto it = nonces.find(nonce);
        // Age counts from the issue and is not renewed by use: after 300 seconds the client needs
        // a new challenge, however active it was.
        if (it == nonces.end() || mono_now() - it->second.first > ONVIF_AUTH_WINDOW_S) return 1;
        // Counts must rise but may skip: after 5, a 7 passes, and then 6 is refused. Requests that
        // overtake each other on the way can thus be turned down.
        if (nc <= it->second.second) return 2;
        it->second.second = nc;
        return 0;
    }
};

digest_book s_digest;

// key=value or key="value" pairs of an Authorization header.
std::map<std::string, std::string> digest_params(std::string_view text) {
    std::map<std::string, std::string> out;
    size_t i = 0;
    // The limit of 32 different keys bounds the work a long header can cause.
    while (i < text.size() && out.size() < 32) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',' || text[i] == '\t')) ++i;
        size_t eq = text.find('=', i);
        if (eq == std::string_view::npos) break;
        std::string key(text.substr(i, eq - i));
        while (!key.empty() && key.back() == ' ') key.pop_back();
        i = eq + 1;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') {
                // A backslash is dropped and the character after it taken literally, so an escaped
                // quote does not end the value.
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                value += text[i++];
            }
            ++i;
        } else {
            while (i < text.size() && text[i] != ',') value += text[i++];
            while (!value.empty() && value.back() == ' ') value.pop_back();
        }
        // Keys are compared in lower case, values as sent; a repeated key keeps its last value.
        for (char &c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        out[key] = value;
    }
    return out;
}

bool check_digest(std::string_view authorization, std::string_view method, std::string_view uri, const auth_file &users,
                  std::string *why) {
    // The caller has already matched the seven characters "Digest "; substr would throw on a
    // shorter header. Looking up a missing key in p yields an empty string, which the checks below
    // treat like an empty parameter.
    auto p = digest_params(authorization.substr(7));
    const auth_user *user = auth_file_find(users, p["username"]);
    if (p["realm"] != ONVIF_AUTH_REALM || p["qop"] != "auth" || p["uri"] != uri ||
        (p.count("algorithm") != 0 && p["algorithm"] != "MD5")) {
        *why = "HTTP digest answers another challenge";
        return false;
    }
    const std::string &nc_text = p["nc"];
    // At most eight hex digits fit an unsigned long, so stoul below can neither overflow nor meet
    // a character it rejects.
    if (nc_text.empty() || nc_text.size() > 8 ||
        nc_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        *why = "HTTP digest without a valid nonce count";
        return false;
    }
    const unsigned long nc = std::stoul(nc_text, nullptr, 16);
    // An unknown user is hashed with an empty password and refused further down with the same
    // message as a wrong password.
    const std::string ha1 = md5_hex(p["username"] + ":" + ONVIF_AUTH_REALM + ":" + (user ? user->password : ""));
    const std::string ha2 = md5_hex(std::string(method) + ":" + std::string(uri));
    // The count goes in as the text the client sent, leading zeros included: "0000000a" is hashed
    // as such, while use() compares it as 10.
    const std::string expected = md5_hex(ha1 + ":" + p["nonce"] + ":" + nc_text + ":" + p["cnonce"] + ":auth:" + ha2);
    if (user == nullptr || !auth_equal(expected, p["response"])) {
        *why = "wrong user name or password";
        return false;
    }
    // The count is recorded only after the response has matched; otherwise a stranger's request
    // could use up the counts of a real client.
    switch (s_digest.use(p["nonce"], nc)) {
    case 0: return true;
    case 1: *why = "HTTP digest nonce unknown or expired"; return false;
    default: *why = "HTTP digest nonce count used before"; return false;
    }
}

bool check_token(const onvif_username_token &token, const auth_file &users, std::string *why) {
    if (token.password_type != ONVIF_PASSWORD_DIGEST) {
        *why = "the UsernameToken password must be a PasswordDigest";
        return false;
    }
    std::string nonce;
    // The limit of 128 applies to the decoded bytes, which are also what is kept in the book.
    if (token.nonce.empty() || !onvif_base64_decode(token.nonce, &nonce) || nonce.empty() || nonce.size() > 128) {
        *why = "the UsernameToken has no valid nonce";
        return false;
    }
    long long created = 0;
    if (!onvif_auth_parse_time(token.created, &created)) {
        *why = "the UsernameToken has no valid created time";
        return false;
    }
    // The window runs both ways: with 300 seconds, a token from 12:00:00 passes while the board
    // clock shows 11:55:00 to 12:05:00.
    const long long skew = created - board_now();
    if (skew > ONVIF_AUTH_WINDOW_S || skew < -ONVIF_AUTH_WINDOW_S) {
        *why = "the UsernameToken was created more than five minutes away from the camera's clock";
        return false;
    }
    const auth_user *user = auth_file_find(users, token.username);
    // The hash covers the decoded nonce, the created text exactly as received and the password;
    // rebuilding that text from the parsed time could change its spelling and break the match.
    const std::string digest =
        onvif_base64_encode(hash(EVP_sha1(), nonce + token.created + (user ? user->password : "")));
    if (user == nullptr || !auth_equal(digest, token.password)) {
        *why = "wrong user name or password";
        return false;
    }
    // The user name is part of the key, so two users may happen to pick the same nonce.
    if (!s_tokens.take(token.username + "\n" + nonce)) {
        *why = "the UsernameToken nonce was used before";
        return false;
    }
    return true;
}

}  // namespace

bool onvif_auth_required() { return auth_file_current() != nullptr; }

bool onvif_auth_check(const onvif_username_token &token, std::string_view authorization, std::string_view method,
                      std::string_view uri, std::string *why) {
    // Holding the pointer keeps this set of users alive until the check returns, whatever a later
    // auth_file_current() yields.
    std::shared_ptr<const auth_file> users = auth_file_current();
    if (users == nullptr) return true;
    // A token that is present decides alone: when it fails, the Authorization header is not tried.
    if (token.present) return check_token(token, *users, why);
    if (authorization.substr(0, 7) == "Digest ") return check_digest(authorization, method, uri, *users, why);
    *why = "credentials required";
    return false;
}

bool onvif_auth_check_http(std::string_view authorization, std::string_view method, std::string_view uri,
                           std::string *why) {
    return onvif_auth_check(onvif_username_token(), authorization, method, uri, why);
}

// Each call records a new nonce. The realm, qop and algorithm offered here are the ones
// check_digest insists on, so they must change together.
std::string onvif_auth_challenge() {
    return std::string("Digest realm=\"") + ONVIF_AUTH_REALM + "\", qop=\"auth\", algorithm=MD5, nonce=\"" +
           s_digest.issue() + "\"";
}

bool onvif_auth_parse_time(std::string_view text, long long *seconds) {
    // YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)
    auto digits = [&](size_t at, size_t count, int *value) {
        if (at + count > text.size()) return false;
        int v = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            v = v * 10 + (text[i] - '0');
        }
        *value = v;
        return true;
    };
    int year, month, day, hour, minute, second;
    // 20 characters are the least possible, 19 for date and time plus a "Z"; the size test stands
    // before the first text[...] so that the fixed positions exist.
    if (!digits(0, 4, &year) || text.size() < 20 || text[4] != '-' || !digits(5, 2, &month) || text[7] != '-' ||
        !digits(8, 2, &day) || text[10] != 'T' || !digits(11, 2, &hour) || text[13] != ':' || !digits(14, 2, &minute) ||
        text[16] != ':' || !digits(17, 2, &second)) {
        return false;
    }
    // Second 60 admits a leap second, which timegm turns into second 0 of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    size_t i = 19;
    if (i < text.size() && text[i] == '.') {
        ++i;
        size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        // A point needs 1 to 12 digits after it; they are checked but do not count towards the
        // result.
        if (i == start || i - start > 12) return false;
    }
    int offset = 0;
    if (i < text.size() && text[i] == 'Z') {
        ++i;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        int oh, om;
        if (!digits(i + 1, 2, &oh) || i + 3 >= text.size() || text[i + 3] != ':' || !digits(i + 4, 2, &om))
            return false;
        // The offset is subtracted at the end: 12:00:00+02:00 has an offset of 7200 seconds and
        // gives 10:00:00 UTC.
        offset = (oh * 60 + om) * 60 * (text[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return false;
    }
    // Anything left after the zone makes the whole text invalid.
    if (i != text.size()) return false;
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    *seconds = static_cast<long long>(timegm(&tm)) - offset;
    return true;
}

std::string onvif_base64_encode(std::string_view bytes) {
    // Four characters for every three bytes begun, plus the zero byte that EVP_EncodeBlock
    // appends: 20 bytes need 28 + 1. The resize below drops that byte.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                              reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return out;
}

bool onvif_base64_decode(std::string_view text, std::string *bytes) {
    if (text.size() % 4 != 0 || text.size() > 4096) return false;
    // EVP_DecodeBlock would trim blanks at the ends by itself; refusing them here keeps the
    // decoded length tied to the text length.
    if (text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
        std::string_view::npos) {
        return false;
    }
    std::string out(text.size() / 4 * 3 + 1, '\0');
    int len = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                              reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (len < 0) return false;
    // EVP_DecodeBlock counts padding as zero bytes: "TWE=" decodes to 3 bytes, and taking off one
    // for the "=" leaves the 2 real ones.
    size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(len) - pad);
    *bytes = out;
    return true;
}
