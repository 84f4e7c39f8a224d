// Who may use the ONVIF services when PELMORA_AUTH_FILE is set: a WS-Security
// UsernameToken with PasswordDigest (fresh nonce, created within five minutes
// of the board clock, each nonce once) or HTTP digest (qop auth, nonces of
// this camera, each count once).
#pragma once

#include <string>
#include <string_view>

#include "onvif_soap.h"

constexpr char ONVIF_AUTH_REALM[] = "pelmora_camera";
constexpr int ONVIF_AUTH_WINDOW_S = 5 * 60;

// True when the request may go on; otherwise `why` says what was wrong (no
// secret in it). With no credentials file every request may.
bool onvif_auth_check(const onvif_username_token &token, std::string_view authorization, std::string_view method,
                      std::string_view uri, std::string *why);
// Same, for requests that carry no SOAP header (the snapshot).
bool onvif_auth_check_http(std::string_view authorization, std::string_view method, std::string_view uri,
                           std::string *why);
// True when a credentials file is in force.
bool onvif_auth_required();
// The WWW-Authenticate value of a refusal, with a new nonce.
std::string onvif_auth_challenge();

// Parts of the check, for tests and the fuzz target.
bool onvif_auth_parse_time(std::string_view text, long long *seconds);
std::string onvif_base64_encode(std::string_view bytes);
bool onvif_base64_decode(std::string_view text, std::string *bytes);
