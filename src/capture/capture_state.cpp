/*
 * Holds the process-wide capture flags, the session number and the buffers that wait to be
 * fetched. Session changes and the kept end reason go through CAPTURE_END.mutex, the preview frame
 * through LATEST_FRAME.mutex, and no function here holds two locks at once. A retired session's
 * late calls fail the session_is_current() test under the lock and change nothing.
 */
#include "capture/capture_state.h"

#include <malloc.h>

namespace chorvia::capture {

std::atomic<bool> CAPTURE_ACTIVE{false};
std::atomic<bool> AUDIO_ACTIVE{false};
std::atomic<std::uint64_t> CAPTURE_SESSION{0};
LatestFrame LATEST_FRAME;
PcmBuffer PCM_BUFFER;
std::atomic<bool> PROCESS_ENDING{false};

void return_freed_memory() {
  if (PROCESS_ENDING.load()) return;
  malloc_trim(0);
}

CaptureEnd CAPTURE_END;

std::uint64_t move_session_on(bool active) {
  std::lock_guard lock(CAPTURE_END.mutex);
  // fetch_add answers the number before the step, so the first call turns 0 into 1 and returns 1.
  const std::uint64_t session = CAPTURE_SESSION.fetch_add(1) + 1;
  CAPTURE_ACTIVE = active;
  AUDIO_ACTIVE = false;
  CAPTURE_END.reason.clear();
  return session;
}

bool end_session(std::uint64_t session, std::string reason) {
  std::lock_guard lock(CAPTURE_END.mutex);
  if (!session_is_current(session)) return false;
  CAPTURE_ACTIVE = false;
  AUDIO_ACTIVE = false;
  CAPTURE_END.session = session;
  CAPTURE_END.reason = std::move(reason);
  return true;
}

bool close_session(std::uint64_t session) {
  std::lock_guard lock(CAPTURE_END.mutex);
  if (!session_is_current(session)) return false;
  CAPTURE_ACTIVE = false;
  return true;
}

std::optional<std::string> session_end_reason() {
  std::lock_guard lock(CAPTURE_END.mutex);
  // An empty reason stands for none, so a session ended with an empty text looks here like one
  // still running.
  if (CAPTURE_END.reason.empty() || CAPTURE_END.session != CAPTURE_SESSION.load()) return std::nullopt;
  return CAPTURE_END.reason;
}

bool publish_latest_frame(std::uint64_t session, std::string jpeg) {
  std::lock_guard lock(LATEST_FRAME.mutex);
  if (!session_is_current(session)) return false;
  LATEST_FRAME.jpeg = std::move(jpeg);
  return true;
}

bool latest_frame_pending() {
  std::lock_guard lock(LATEST_FRAME.mutex);
  return LATEST_FRAME.jpeg.has_value();
}

void clear_latest_frame() {
  std::lock_guard lock(LATEST_FRAME.mutex);
  LATEST_FRAME.jpeg.reset();
}

void clear_pcm_buffer() {
  std::lock_guard lock(PCM_BUFFER.mutex);
  PCM_BUFFER.bytes.clear();
}

}  // namespace chorvia::capture
