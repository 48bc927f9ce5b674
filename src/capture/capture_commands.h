#pragma once
// Bodies of the capture commands, called by the router on the main thread.
#include "bridge/command_args.h"
#include "bridge/outcome.h"
#include "capture/desktop_sources.h"

namespace chorvia::capture {

// With `post`, thumbnails are made on those threads (see list_desktop_sources).
Outcome get_desktop_sources(const TaskPoster& post = {});
Outcome start_desktop_capture(const CaptureStartArgs& args);
Outcome start_desktop_h264_capture(const H264CaptureStartArgs& args);
Outcome get_latest_desktop_frame();
Outcome get_desktop_audio_chunk();
Outcome stop_desktop_capture();

}  // namespace chorvia::capture
