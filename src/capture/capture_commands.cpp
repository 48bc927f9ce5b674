// Placeholder bodies until desktop capture lands: each answers a clear error
// (or the empty answer for the polls) so the page can fall back.
#include "capture/capture_commands.h"

namespace chorvia::capture {

namespace {
const char* kUnavailable = "Desktop capture is not available in this build";
}

Outcome get_desktop_sources() { return nlohmann::json::array(); }
Outcome start_desktop_capture(const CaptureStartArgs&) { return CommandError{kUnavailable}; }
Outcome start_desktop_h264_capture(const H264CaptureStartArgs&) { return CommandError{kUnavailable}; }
Outcome get_latest_desktop_frame() { return RawBytes{}; }
Outcome get_desktop_audio_chunk() { return nlohmann::json(nullptr); }
Outcome stop_desktop_capture() { return nlohmann::json(nullptr); }

}  // namespace chorvia::capture
