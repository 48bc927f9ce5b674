#pragma once
// PulseAudio backend of the system-audio loopback, its fallback: records the
// monitor of the default sink as 48 kHz stereo float in 20 ms fragments.
// Works on PipeWire's PulseAudio server as well. A sink's monitor carries
// every stream, this program's own sounds included, so `process_excluded` is
// false here. open_loopback_client() tries the per-stream recording of
// pulse_stream_loopback.h first and falls back to this.
#include <chrono>

#include "ingest/audio_loopback.h"

namespace chorvia::platform::pulse {

// Opens a loopback client; every wait on the sound server (connect, queries,
// stream set-up) is bounded by `timeout`.
ingest::LoopbackOpenResult open_monitor_loopback(std::chrono::milliseconds timeout);

}  // namespace chorvia::platform::pulse
