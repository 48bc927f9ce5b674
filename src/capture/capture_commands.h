#pragma once
// Bodies of the capture commands, called by the router on the main thread.
#include "bridge/command_args.h"
#include "bridge/outcome.h"
#include "capture/desktop_sources.h"

namespace chorvia::capture {

// With `post`, thumbnails are made on those threads (see list_desktop_sources).
Outcome get_desktop_sources(const TaskPoster& post = {});
Outcome start_desktop_capture(const CaptureStartArgs& args);
// Answers "h264-sfu", or with system audio sent as Opus
// {"road": "h264-opus-sfu", "process_excluded": bool}: whether that audio
// leaves this program's own sounds (the call itself) out. Refused with
// "The H.264 encoder library could not be loaded" before anything starts
// when the encoder libraries are missing.
Outcome start_desktop_h264_capture(const H264CaptureStartArgs& args);
Outcome get_latest_desktop_frame();
Outcome get_desktop_audio_chunk();
Outcome stop_desktop_capture();

}  // namespace chorvia::capture
