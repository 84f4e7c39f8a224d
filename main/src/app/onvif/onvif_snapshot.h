// Snapshots for recorders: a JPEG of an encoder channel's current picture at
// the channel's size. Every solution's channels are read the same way: the
// next key frame of the channel's ring, decoded and encoded by FFmpeg.
#pragma once

#include <stdint.h>

#include <string>

#include "onvif_state.h"

constexpr int ONVIF_SNAPSHOT_WAIT_MS = 4000;

// 0 with the JPEG in `jpeg`; -1 with `why` when no picture came in time.
int32_t onvif_snapshot_jpeg(const onvif_channel &channel, std::string *jpeg, std::string *why);
