#pragma once
// What a capture source id names, and the frame-rate rule of capture starts.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace chorvia::capture {

// The primary monitor, or one top-level window by its handle.
struct CaptureTarget {
  enum class Kind { primary_monitor, window };
  Kind kind = Kind::primary_monitor;
  std::uint64_t window = 0;  // the window handle when kind == window

  static CaptureTarget primary() { return {}; }
  static CaptureTarget of_window(std::uint64_t handle) { return {Kind::window, handle}; }
  bool is_window() const { return kind == Kind::window; }
  bool operator==(const CaptureTarget&) const = default;
};

// "monitor:…", "screen:…", "primary" and any id without ':' name the primary
// monitor. Otherwise the text between the first ':' and the next one (or the
// end) is read as an unsigned 64-bit decimal handle (one optional '+', digits
// only, no overflow); anything else gives handle 0.
CaptureTarget parse_source_id(std::string_view id);

// Frame rates 1..60 are kept; anything else becomes 30.
std::uint32_t normalize_fps(std::uint32_t fps);

// The shortest time between two delivered frames: 1,000,000 / fps
// microseconds (fps 0 counts as 1).
std::chrono::microseconds min_update_interval(std::uint32_t fps);

}  // namespace chorvia::capture
