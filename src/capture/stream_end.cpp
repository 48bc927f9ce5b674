/*
 * Keeps one process-wide listener behind a mutex, passes it stream ends of the current session,
 * and builds the page script for such an end.
 */
#include "capture/stream_end.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "capture/capture_state.h"
#include "common/page_script.h"

namespace chorvia::capture {
namespace {

std::mutex listener_mutex;
StreamEndListener& listener() {
  static StreamEndListener l;
  return l;
}

}  // namespace

void set_stream_end_listener(StreamEndListener l) {
  std::lock_guard lock(listener_mutex);
  listener() = std::move(l);
}

void report_stream_end(const StreamEnd& end) {
  // Copied under the lock but called after its release, so a listener that sets another one does
  // not deadlock.
  StreamEndListener l;
  {
    std::lock_guard lock(listener_mutex);
    l = listener();
  }
  if (l && session_is_current(end.session)) l(end);
}

std::string stream_end_script(const StreamEnd& end) {
  return common::page_event_script("__onNativeCaptureEvent",
                                   {{"type", "stream-ended"}, {"stream", end.stream}, {"reason", end.reason}});
}

}  // namespace chorvia::capture
