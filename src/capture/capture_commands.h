#pragma once
// Bodies of the capture commands, called by the router on the main thread.
#include "bridge/command_args.h"
#include "bridge/outcome.h"

namespace chorvia::capture {

Outcome get_desktop_sources();
Outcome start_desktop_capture(const CaptureStartArgs& args);
Outcome start_desktop_h264_capture(const H264CaptureStartArgs& args);
Outcome get_latest_desktop_frame();
Outcome get_desktop_audio_chunk();
Outcome stop_desktop_capture();

}  // namespace chorvia::capture
