#pragma once
// The narrow interface between the capture logic and the desktop's window
// system: a view for listing (screen size, window list, snapshots) and a
// capture source that delivers frames to a handler on its own thread. The
// Linux backend is X11 (src/platform/linux/x11_*); tests install fakes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/source_id.h"

namespace chorvia::capture {

// A snapshot: R, G, B, A bytes per pixel, rows top to bottom without
// padding, alpha always 255.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Snapshots larger than this many pixels are not taken (a window can claim a
// size no allocation should follow).
inline constexpr std::uint64_t kMaxSnapshotPixels = 8192ull * 8192ull;

struct ScreenSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One top-level window as the window system describes it; cheap to gather.
struct WindowInfo {
  std::uint64_t handle = 0;
  bool mapped = false;             // shown on screen (mapped and viewable)
  bool iconic = false;             // minimised
  bool on_other_desktop = false;   // placed on a virtual desktop other than the current one
  bool override_redirect = false;  // unmanaged pop-up (menus, tooltips)
  bool auxiliary_type = false;     // tool, utility, dock, menu, desktop and similar window types
  std::optional<std::string> title;  // raw title bytes (meant as UTF-8, maybe invalid); none when unset
  std::int32_t x = 0, y = 0;         // position of the outer rectangle on the screen
  std::uint32_t width = 0, height = 0;
};

// A view of the desktop, used by one listing (or one target lookup) on one
// thread. Errors of vanished windows answer "nothing", never abort.
class DesktopView {
 public:
  virtual ~DesktopView() = default;
  // Size of the primary screen; none when it cannot be read.
  virtual std::optional<ScreenSize> primary_screen_size() = 0;
  // The primary screen with the cursor drawn in.
  virtual std::optional<RgbaImage> screen_snapshot() = 0;
  // Top-level windows, topmost first.
  virtual std::vector<WindowInfo> top_level_windows() = 0;
  // Why no window's own content can be read here (so none is listed or
  // captured); none when windows can be captured.
  virtual std::optional<std::string> window_capture_problem() { return std::nullopt; }
  // Path of the executable of the process that owns the window.
  virtual std::optional<std::string> executable_path(std::uint64_t handle) = 0;
  // The window's own content (also where covered), cursor drawn in; none
  // when only what covers it could be read.
  virtual std::optional<RgbaImage> window_snapshot(std::uint64_t handle) = 0;
};

// ---------------------------------------------------------------------------
// Capture

// Rows [top, bottom) of a frame.
struct RowSpan {
  std::uint32_t top = 0;
  std::uint32_t bottom = 0;
  bool operator==(const RowSpan&) const = default;
};

// One arrived frame. read_back() copies it to CPU memory on request: B, G, R,
// A bytes, rows of exactly width*4 bytes, top row first; null on failure. The
// memory stays valid until on_frame returns. A frame that was not read back
// counts as not consumed, so the source offers the content again later.
class CaptureFrame {
 public:
  virtual ~CaptureFrame() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual const std::uint8_t* read_back() = 0;
  // The first frame since the captured window was shown again after being
  // minimised (during which nothing was delivered).
  virtual bool resumed() const { return false; }
  // After read_back(): the rows that may differ from the frame this capture
  // read back before (sorted, not overlapping); every row when that is not
  // known (the first frame, a new size, a source without damage tracking).
  virtual std::vector<RowSpan> changed_rows() const { return {{0, height()}}; }
};

// Lets a handler ask its capture to stop from inside on_frame; the capture
// delivers nothing more once on_frame has returned.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  virtual void request_stop() = 0;
  // A callable that wakes the capture thread from any thread; it stays safe
  // to call after the capture has ended. Empty when the source has none.
  virtual std::function<void()> waker() { return {}; }
  // The handler leaves this frame unread because it cannot take one now: the
  // source offers the content again when the waker is called (instead of
  // after a short retry).
  virtual void defer_until_woken() {}
};

struct FrameResult {
  bool ok = true;
  std::string error;
  static FrameResult success() { return {}; }
  static FrameResult failure(std::string text) { return {false, std::move(text)}; }
};

// Receives the frames of one capture, on its capture thread, one call at a
// time. An error answered by on_frame ends the capture.
class CaptureHandler {
 public:
  virtual ~CaptureHandler() = default;
  virtual FrameResult on_frame(CaptureFrame& frame, CaptureControl& control) = 0;
  // The captured item closed (its window was destroyed).
  virtual void on_closed() = 0;
};

// Builds the handler on the capture thread.
using HandlerFactory = std::function<std::unique_ptr<CaptureHandler>()>;

struct CaptureSettings {
  bool cursor = true;                               // draw the cursor into frames
  // Deliveries are paced to this interval on a deadline schedule (see
  // FramePacer): one interval after the previous due time, never before the
  // previous delivery.
  std::chrono::microseconds min_update_interval{0};
};

// A running capture: its capture thread delivers the first frame at once and
// afterwards only when the content or the cursor changed. A minimised window
// keeps its capture: nothing is delivered until it is shown again.
class RunningCapture {
 public:
  virtual ~RunningCapture() = default;
  // The capture thread has ended (stop, a handler's request or error, the
  // item closing).
  virtual bool ended() const = 0;
  // It ended because the captured item closed (its window was destroyed, the
  // display went away) rather than by a stop or an error.
  virtual bool item_closed() const { return false; }
  // Halts the capture, wakes its thread and joins it. Idempotent.
  virtual void stop() = 0;
};

struct CaptureStart {
  std::unique_ptr<RunningCapture> capture;  // null when the capture could not start
  std::string error;
};

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;
  // Opens a view of the desktop; null when the window system cannot be reached.
  virtual std::unique_ptr<DesktopView> open_view() = 0;
  // Starts capturing `target` on a new capture thread, which builds the
  // handler with `make_handler`. Returns once the capture runs, or with the
  // error that ended the capture thread (the thread has then been joined).
  virtual CaptureStart start_capture(const CaptureTarget& target, const CaptureSettings& settings,
                                     HandlerFactory make_handler) = 0;
};

// The platform the capture commands use: the X11 backend unless a test
// installed another one.
std::shared_ptr<DesktopPlatform> desktop_platform();
void set_desktop_platform(std::shared_ptr<DesktopPlatform> platform);

// The window-system backend of this build (defined by the platform layer).
std::shared_ptr<DesktopPlatform> make_native_desktop_platform();

}  // namespace chorvia::capture
