// WS-Discovery on UDP 3702, multicast 239.255.255.250: Hello when the camera
// starts, Bye when it stops, a ProbeMatch to every Probe for a network video
// transmitter (or for anything), whose XAddrs name the device service on the
// address the probe came in on.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

constexpr char ONVIF_DISCOVERY_SETTING[] = "PELMORA_ONVIF_DISCOVERY";
constexpr int ONVIF_DISCOVERY_PORT = 3702;
constexpr char ONVIF_DISCOVERY_GROUP[] = "239.255.255.250";

// 0 when discovery runs; -1 when turned off or its socket cannot be had
// (the console says which).
int32_t onvif_discovery_start(void);
void onvif_discovery_stop(void);

// The answer to one datagram (empty when it is no Probe this camera
// matches); `local` is the address the datagram came in on.
std::string onvif_discovery_answer(std::string_view datagram, const std::string &local, const std::string &scopes);
