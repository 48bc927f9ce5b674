#include "capture/stream_end.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "capture/capture_state.h"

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
  StreamEndListener l;
  {
    std::lock_guard lock(listener_mutex);
    l = listener();
  }
  if (l && session_is_current(end.session)) l(end);
}

std::string stream_end_script(const StreamEnd& end) {
  const nlohmann::json event = {{"type", "stream-ended"}, {"stream", end.stream}, {"reason", end.reason}};
  // ASCII only, and "</" broken up: the text is safe in any script context.
  const std::string json = event.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string safe;
  safe.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    safe += json[i];
    if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') safe += '\\';
  }
  return "if (typeof window.__onNativeCaptureEvent === 'function') window.__onNativeCaptureEvent(" + safe + ");";
}

}  // namespace chorvia::capture
