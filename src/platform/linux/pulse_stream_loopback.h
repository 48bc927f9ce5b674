#pragma once
// PulseAudio backend of the system-audio loopback that leaves this program's
// own sounds out: every playback stream (sink input) of the default sink is
// recorded on its own through the sink's monitor (a monitor stream of that
// sink input), except the streams whose application.process.id is this
// process or one of its descendants (the web engine's render and audio
// processes are its children). Streams are followed as they appear, move to
// or from the default sink and end; the default sink changing is followed too.
// The recordings are mixed on a 20 ms clock into 48 kHz stereo float packets,
// zeros while nothing plays, so `process_excluded` is true. Works on
// PipeWire's PulseAudio server as well.
#include <chrono>

#include "ingest/audio_loopback.h"

namespace chorvia::platform::pulse {

// Opens the per-stream loopback; every wait on the sound server during the
// set-up is bounded by `timeout`. An error means the server cannot serve it
// (the caller then records the whole monitor instead).
ingest::LoopbackOpenResult open_stream_loopback(std::chrono::milliseconds timeout);

}  // namespace chorvia::platform::pulse
