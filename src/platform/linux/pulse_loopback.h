#pragma once
// PulseAudio backend of the system-audio loopback: records the monitor of the
// default sink as 48 kHz stereo float in 20 ms fragments. Works on PipeWire's
// PulseAudio server as well. PulseAudio has no way to leave one process tree
// out of a sink's monitor, so the capture includes this program's own sounds
// and `process_excluded` is always false.
#include <chrono>

#include "ingest/audio_loopback.h"

namespace chorvia::platform::pulse {

// Opens a loopback client; every wait on the sound server (connect, queries,
// stream set-up) is bounded by `timeout`.
ingest::LoopbackOpenResult open_monitor_loopback(std::chrono::milliseconds timeout);

}  // namespace chorvia::platform::pulse
