#pragma once
// The X11 capture's running state, shared by its parts: the capture thread's
// setup and loop (x11_capture.cpp), tracking of the captured window and of X
// events (x11_capture_window.cpp) and reads of its pixels
// (x11_capture_read.cpp). Internal to the X11 layer: callers use
// start_x11_capture.
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "capture/desktop_platform.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_cursor_reach.h"

namespace chorvia::platform::x11::detail {

// The capture thread's wake-up: an eventfd shared with every waker handed
// out, so a waker called after the capture ended writes to a live
// descriptor nobody reads.
class WakeFd {
 public:
  WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeFd() {
    if (fd_ >= 0) close(fd_);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }
  void wake() const {
    if (fd_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
  }
  // Clears pending wakes.
  void drain() const {
    std::uint64_t v;
    [[maybe_unused]] auto n = read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

class X11Capture final : public capture::RunningCapture {
 public:
  X11Capture(const capture::CaptureTarget& target, const capture::CaptureSettings& settings,
             capture::HandlerFactory make_handler)
      : target_(target), settings_(settings), make_handler_(std::move(make_handler)) {}

  ~X11Capture() override { stop(); }

  // Starts the capture thread and waits until it captures or has failed.
  std::string start() {
    wake_ = std::make_shared<WakeFd>();
    if (wake_->fd() < 0) return "eventfd failed";
    auto started = started_.get_future();
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
      std::abort();
    }
    std::string error = started.get();
    if (!error.empty()) stop();
    return error;
  }

  bool ended() const override { return ended_.load(); }
  bool item_closed() const override { return item_closed_.load(); }

  void stop() override {
    halted_ = true;
    wake();
    std::lock_guard lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
  }

  // Grabs the current content for a frame of w x h; null on failure.
  const std::uint8_t* grab(std::uint32_t w, std::uint32_t h);
  // The rows the last grab changed.
  const std::vector<capture::RowSpan>& changed() const { return changed_; }

 private:
  void wake() {
    if (wake_) wake_->wake();
  }
  // Reads `rows` of the content into the kept image; null on failure.
  std::uint8_t* read_rows(std::uint32_t w, std::uint32_t h, const std::vector<capture::RowSpan>& rows, bool* fresh);
  // The damage since the last call, in frame rows (and cleared on the
  // server); none when damage is not tracked or cannot be read.
  std::optional<std::vector<capture::RowSpan>> take_damage(std::uint32_t w, std::uint32_t h);
  // The window's pixmap, named once and again after it changed, with its
  // size (pixmap_w_ x pixmap_h_, the window's border included).
  xcb_pixmap_t window_pixmap();
  void forget_pixmap();
  // Selects structure events on the window's ancestors (a window manager's
  // frames), whose unmapping hides the window and whose mapping gives it a
  // new pixmap; again after the window or an ancestor was reparented.
  void watch_ancestors();
  bool is_ancestor(xcb_window_t w) const;
  // The window or one of its ancestors was mapped: its content is in a new
  // pixmap, and it is shown again when it is viewable now.
  void on_shown();
  // Refreshes the window's position on the root (after it moved).
  void refresh_position();

  void run();
  std::string setup();
  void teardown();
  // Current content size; none when the window is gone.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> content_size();
  // Whether the captured window is shown (mapped and viewable).
  bool window_viewable();
  void handle_event(xcb_generic_event_t* ev);
  void poll_cursor();
  bool cursor_near_area(std::int32_t x, std::int32_t y) const;
  Rect area() const;

  capture::CaptureTarget target_;
  capture::CaptureSettings settings_;
  capture::HandlerFactory make_handler_;
  std::unique_ptr<capture::CaptureHandler> handler_;

  std::promise<std::string> started_;
  std::thread thread_;
  std::mutex join_mutex_;
  std::atomic<bool> halted_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> item_closed_{false};
  std::shared_ptr<WakeFd> wake_;

  // Capture thread only.
  std::unique_ptr<Connection> conn_;
  xcb_window_t window_ = XCB_NONE;
  bool redirected_ = false;
  xcb_damage_damage_t damage_ = XCB_NONE;
  xcb_xfixes_region_t damage_parts_ = XCB_NONE;  // receives the damage taken at each grab
  xcb_pixmap_t pixmap_ = XCB_NONE;               // the window's named pixmap while it lasts
  std::uint32_t pixmap_w_ = 0, pixmap_h_ = 0;    // its size: fixed for its life, a resize names a new one
  std::uint32_t border_ = 0;                     // the window's border width (the pixmap holds the border)
  std::vector<xcb_window_t> ancestors_;          // the window's parents below the root, watched
  int failed_reads_ = 0;                         // reads failed in a row at the window's current size
  // The kept image (in the SHM segment or fallback_) holds the whole content
  // of the last grab at kept_w_ x kept_h_; later grabs re-read only the
  // damaged rows and those the drawn cursor covered.
  bool kept_ = false;
  std::uint32_t kept_w_ = 0, kept_h_ = 0;
  const std::uint8_t* kept_at_ = nullptr;
  std::optional<capture::RowSpan> cursor_rows_;  // rows the cursor was drawn over in the kept image
  std::vector<capture::RowSpan> changed_;
  std::optional<CursorImage> cursor_;  // the cursor's image, fetched again when its shape changes
  bool cursor_stale_ = true;
  CursorReach cursor_reach_;  // of the cursor's current image and of the one last drawn into a frame
  Rect screen_;                    // the monitor's area (monitor captures)
  std::int32_t win_x_ = 0, win_y_ = 0;  // the window's position on the root
  std::uint32_t win_w_ = 0, win_h_ = 0;  // the window's size (from its configure events)
  bool size_known_ = false;
  std::uint32_t pool_w_ = 0, pool_h_ = 0;
  bool pending_ = true;  // content (or cursor) changed since the last consumed frame
  bool closed_ = false;
  // The window is minimised (or otherwise unmapped): nothing is delivered
  // until it is shown again, and the first frame after that is marked as
  // resumed.
  bool hidden_ = false;
  bool resumed_ = false;
  std::int32_t last_px_ = INT32_MIN, last_py_ = INT32_MIN;
  ShmSegment shm_;
  std::vector<std::uint8_t> fallback_;
};

}  // namespace chorvia::platform::x11::detail
