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
