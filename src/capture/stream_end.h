#pragma once
// The page's word on a stream of a capture session that the shell ended on
// its own side while the session goes on (the sound server went away for
// good): the page is told which stream and why, so that it can say so
// instead of showing a share that has silently lost a part.
#include <cstdint>
#include <functional>
#include <string>

namespace chorvia::capture {

struct StreamEnd {
  std::uint64_t session = 0;
  std::string stream;  // "audio" or "video"
  std::string reason;  // for the user, in plain words
};

using StreamEndListener = std::function<void(const StreamEnd&)>;

// Who hears of ended streams (the shell, which passes them to the page);
// empty to stop. Safe from any thread.
void set_stream_end_listener(StreamEndListener listener);

// Tells the listener of `end` when its session is still the current one (a
// stream of a retired session ends because the share did).
void report_stream_end(const StreamEnd& end);

// The main page's script that hands `end` to window.__onNativeCaptureEvent
// as { type: "stream-ended", stream, reason }; it does nothing on a page
// without that function.
std::string stream_end_script(const StreamEnd& end);

}  // namespace chorvia::capture
