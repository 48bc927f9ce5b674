#pragma once
// Process-wide capture state shared by the capture commands and every capture
// session thread. A start or stop moves CAPTURE_SESSION on; each session
// thread compares it with the number it was started under and ends when it
// has moved on, so at most one session is ever alive.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace chorvia::capture {

extern std::atomic<bool> CAPTURE_ACTIVE;           // a capture session is wanted
extern std::atomic<bool> AUDIO_ACTIVE;             // a system-audio path is wanted
extern std::atomic<std::uint64_t> CAPTURE_SESSION;  // number of the current session

// The newest preview JPEG not yet fetched.
struct LatestFrame {
  std::mutex mutex;
  std::optional<std::string> jpeg;
};
extern LatestFrame LATEST_FRAME;

// System audio collected for the page and not yet fetched.
struct PcmBuffer {
  std::mutex mutex;
  std::string bytes;
};
extern PcmBuffer PCM_BUFFER;

// One captured frame for the H.264 path, already in the encoder's input
// form: NV12 of width x height (layout in media/nv12.h), scaled to the
// session's output size, to be encoded at bit_rate bit/s. The capture thread
// converts straight from the grabbed pixels, so no full-size BGRA copy is
// made per frame.
struct Nv12Frame {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bit_rate = 0;
  // Encode as a key frame: the first frame after the captured window was
  // shown again (the receiver's decoder has seen nothing for a while).
  bool key_frame = false;
  // When the capture began converting the grabbed pixels and when it put the
  // frame into the slot (the stream's timing log reports both stretches).
  std::chrono::steady_clock::time_point converting{}, handed_over{};
};

// The newest frame of one H.264 session, shared by its supervisor, its frame
// handler and its stream thread. The handler replaces the frame and wakes one
// waiter; the stream thread waits at most 4 ms at a time; each end of the
// capture wakes all.
struct H264FrameSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Nv12Frame> frame;
  // The bytes of a frame the stream thread has finished with, for the
  // handler's next conversion: full-screen buffers are reused instead of
  // being allocated (and faulted in) anew for every frame.
  std::vector<std::uint8_t> spare;
  // Set by the stream thread while it encodes and sends a frame taken from
  // the slot. The capture grabs no new frame meanwhile: one grabbed now
  // would wait (growing older) or be replaced unseen, the grab itself is a
  // full read of the target, and converting beside the encoder would evict
  // its data from the caches. The stream wakes the capture when it is done
  // (finish_encoding), so the encoder's next frame is fresh.
  bool encoding = false;
  // Frames the capture put into the slot, and those of them replaced before
  // the stream thread took them (for the stream's diagnostics).
  std::uint64_t delivered = 0;
  std::uint64_t replaced = 0;

  // Wakes the capture that waits for the encoder (set by the capture's
  // handler; empty when its source cannot be woken).
  std::function<void()> wake_capture;

  // The stream thread is done with the frame it took: the capture may grab
  // the next one, and is woken for it.
  void finish_encoding() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex);
      encoding = false;
      wake = wake_capture;
    }
    if (wake) wake();
  }

  // Hands a used frame's bytes back for reuse.
  void recycle(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex);
    spare = std::move(bytes);
  }
};

// Why the current session's capture ended by itself (its window closed, its
// content could not be read), for the page's next frame poll; forgotten when
// a start or stop moves the session on.
struct CaptureEnd {
  std::mutex mutex;
  std::uint64_t session = 0;
  std::string reason;
};
extern CaptureEnd CAPTURE_END;

// Moves CAPTURE_SESSION on for a start (`active`) or a stop, setting
// CAPTURE_ACTIVE to `active` and clearing AUDIO_ACTIVE in the same step as
// end_session() tests the session, so an ending capture can never clear the
// flags of the session that replaced it. Answers the new session number.
std::uint64_t move_session_on(bool active);

// Ends `session` because its capture ended by itself: when it is still the
// current session, clears CAPTURE_ACTIVE and AUDIO_ACTIVE (so its stream
// threads close their sockets) and keeps `reason` for the page. Answers
// whether it was still current.
bool end_session(std::uint64_t session, std::string reason);

// Ends `session` because the far side closed its stream: when it is still
// current, clears CAPTURE_ACTIVE, tested under the same lock as a start, so a
// session that has already replaced it keeps running. Answers whether it was.
bool close_session(std::uint64_t session);

// The reason the current session ended by itself; none while it runs and
// after a start or stop.
std::optional<std::string> session_end_reason();

// True while `session` is the current session and a capture is wanted.
inline bool session_is_current(std::uint64_t session) {
  return CAPTURE_ACTIVE.load() && CAPTURE_SESSION.load() == session;
}

// Replaces LATEST_FRAME with `jpeg` when `session` is still current, tested
// again under the lock: a stop or a newer start empties the buffer after
// moving the session on, so a retired session can never write into it after
// the emptying. Returns whether the frame was stored.
bool publish_latest_frame(std::uint64_t session, std::string jpeg);

// Whether LATEST_FRAME holds a frame the page has not fetched yet.
bool latest_frame_pending();

// Set once the process is ending (the main window closed): session threads
// then skip work that only pays off in a process that goes on.
extern std::atomic<bool> PROCESS_ENDING;

// Hands memory freed by an ended session back to the system. Every session
// runs on new threads, and the allocator keeps the full-screen buffers they
// freed in per-thread pools, so without this the resident size grows with
// every session started. Does nothing once PROCESS_ENDING is set (the trim
// holds the allocator's locks while it walks every pool, which would only
// delay the exit).
void return_freed_memory();

// Empties LATEST_FRAME / PCM_BUFFER.
void clear_latest_frame();
void clear_pcm_buffer();

}  // namespace chorvia::capture
