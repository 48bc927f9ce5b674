#include "platform/linux/x11_capture.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "capture/frame_handlers.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_reply.h"
#include "platform/linux/x11_window_list.h"

namespace chorvia::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kMinCursorPoll = std::chrono::milliseconds(10);
constexpr auto kRetryUnread = std::chrono::milliseconds(2);
constexpr std::int32_t kCursorMargin = 64;  // cursor images are at most this far from the pointer

class StopControl final : public capture::CaptureControl {
 public:
  void request_stop() override { requested = true; }
  bool requested = false;
};

class X11Capture;

// One arrived frame: pixels are grabbed only when the handler reads it back.
class X11Frame final : public capture::CaptureFrame {
 public:
  X11Frame(X11Capture& cap, std::uint32_t w, std::uint32_t h, bool resumed)
      : cap_(cap), w_(w), h_(h), resumed_(resumed) {}
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  bool resumed() const override { return resumed_; }
  const std::uint8_t* read_back() override;
  bool was_read() const { return read_; }

 private:
  X11Capture& cap_;
  std::uint32_t w_, h_;
  bool resumed_;
  bool read_ = false;
  const std::uint8_t* px_ = nullptr;

 public:
  bool grabbed() const { return px_ != nullptr; }
};

class X11Capture final : public capture::RunningCapture {
 public:
  X11Capture(const capture::CaptureTarget& target, const capture::CaptureSettings& settings,
             capture::HandlerFactory make_handler)
      : target_(target), settings_(settings), make_handler_(std::move(make_handler)) {}

  ~X11Capture() override {
    stop();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  // Starts the capture thread and waits until it captures or has failed.
  std::string start() {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return "eventfd failed";
    auto started = started_.get_future();
    try {
      thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "chorvia-capture");
        run();
      });
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
      std::abort();
    }
    std::string error = started.get();
    if (!error.empty()) stop();
    return error;
  }

  bool ended() const override { return ended_.load(); }

  void stop() override {
    halted_ = true;
    wake();
    std::lock_guard lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
  }

  // Grabs the current content for a frame of w x h; null on failure.
  const std::uint8_t* grab(std::uint32_t w, std::uint32_t h);

 private:
  void wake() {
    if (wake_fd_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
    }
  }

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
  int wake_fd_ = -1;

  // Capture thread only.
  std::unique_ptr<Connection> conn_;
  xcb_window_t window_ = XCB_NONE;
  bool redirected_ = false;
  xcb_damage_damage_t damage_ = XCB_NONE;
  Rect screen_;                    // the monitor's area (monitor captures)
  std::int32_t win_x_ = 0, win_y_ = 0;  // the window's position on the root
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

const std::uint8_t* X11Frame::read_back() {
  read_ = true;
  if (!px_) px_ = cap_.grab(w_, h_);
  return px_;
}

Rect X11Capture::area() const {
  if (target_.is_window()) return Rect{win_x_, win_y_, pool_w_, pool_h_};
  return screen_;
}

bool X11Capture::cursor_near_area(std::int32_t x, std::int32_t y) const {
  Rect a = area();
  return std::int64_t(x) + kCursorMargin >= a.x && std::int64_t(y) + kCursorMargin >= a.y &&
         std::int64_t(x) - kCursorMargin < std::int64_t(a.x) + a.width &&
         std::int64_t(y) - kCursorMargin < std::int64_t(a.y) + a.height;
}

std::string X11Capture::setup() {
  conn_ = std::make_unique<Connection>();
  if (!conn_->ok()) return "cannot connect to the X display";
  xcb_connection_t* c = conn_->raw();

  if (target_.is_window()) {
    if (!is_x11_window_id(target_.window)) return "no such window";
    window_ = static_cast<xcb_window_t>(target_.window);
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    if (request_failed(c, xcb_change_window_attributes_checked(c, window_, XCB_CW_EVENT_MASK, &mask)))
      return "no such window";
    if (conn_->has_composite()) {
      redirected_ =
          !request_failed(c, xcb_composite_redirect_window_checked(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
    }
    auto size = content_size();
    if (!size) return "no such window";
    pool_w_ = size->first;
    pool_h_ = size->second;
    if (auto pos = conn_->root_position(window_)) std::tie(win_x_, win_y_) = *pos;
    hidden_ = !window_viewable();
  } else {
    auto r = conn_->primary_rect();
    if (!r) return "no primary screen";
    screen_ = *r;
    pool_w_ = r->width;
    pool_h_ = r->height;
    if (conn_->has_randr()) xcb_randr_select_input(c, conn_->root(), XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
  }
  if (conn_->has_damage()) {
    damage_ = xcb_generate_id(c);
    if (request_failed(c, xcb_damage_create_checked(c, damage_, target_.is_window() ? window_ : conn_->root(),
                                                  XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
      damage_ = XCB_NONE;
    }
  }
  if (settings_.cursor && conn_->has_xfixes())
    xcb_xfixes_select_cursor_input(c, conn_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);

  // Settle what setting up caused (the redirect repaints the window), so the
  // first frame is the only one a still target delivers.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
    handle_event(ev);
    std::free(ev);
  }
  if (closed_) return "no such window";
  pending_ = true;

  handler_ = make_handler_();
  if (!handler_) return "no frame handler";
  return {};
}

void X11Capture::teardown() {
  handler_.reset();
  if (conn_ && conn_->ok()) {
    xcb_connection_t* c = conn_->raw();
    if (damage_ != XCB_NONE) xcb_damage_destroy(c, damage_);
    if (redirected_ && !closed_) xcb_composite_unredirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(c);
  }
  shm_.release();
  conn_.reset();
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> X11Capture::content_size() {
  if (!target_.is_window()) return std::make_pair(screen_.width, screen_.height);
  xcb_connection_t* c = conn_->raw();
  xcb_generic_error_t* err = nullptr;
  auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), &err);
  if (err) {
    // The window is gone (BadDrawable / BadWindow).
    std::free(err);
    std::free(g);
    closed_ = true;
    return std::nullopt;
  }
  if (!g) return std::nullopt;
  auto size = std::make_pair(std::uint32_t(g->width), std::uint32_t(g->height));
  std::free(g);
  return size;
}

bool X11Capture::window_viewable() {
  xcb_connection_t* c = conn_->raw();
  auto attrs = take(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window_), nullptr), nullptr);
  return attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
}

const std::uint8_t* X11Capture::grab(std::uint32_t w, std::uint32_t h) {
  if (!Connection::grabbable_size(w, h)) return nullptr;
  xcb_connection_t* c = conn_->raw();
  std::uint8_t* px = nullptr;
  std::int32_t ox = screen_.x, oy = screen_.y;
  if (target_.is_window()) {
    if (auto pos = conn_->root_position(window_)) std::tie(win_x_, win_y_) = *pos;
    ox = win_x_;
    oy = win_y_;
    if (redirected_) {
      xcb_pixmap_t pixmap = xcb_generate_id(c);
      if (!request_failed(c, xcb_composite_name_window_pixmap_checked(c, window_, pixmap))) {
        px = conn_->grab(pixmap, 0, 0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), &shm_, fallback_);
        xcb_free_pixmap(c, pixmap);
      }
    }
    if (!px)
      px = conn_->grab(window_, 0, 0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), &shm_, fallback_);
  } else {
    px = conn_->grab(conn_->root(), static_cast<std::int16_t>(screen_.x), static_cast<std::int16_t>(screen_.y),
                     static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), &shm_, fallback_);
  }
  if (!px) return nullptr;
  if (settings_.cursor) {
    if (auto cursor = conn_->cursor_image()) {
      draw_cursor(px, w, h, ox, oy, *cursor, true);
      last_px_ = cursor->x;
      last_py_ = cursor->y;
    }
  }
  return px;
}

void X11Capture::handle_event(xcb_generic_event_t* ev) {
  const std::uint8_t type = ev->response_type & 0x7F;
  if (type == 0) return;  // an error of an unchecked request: nothing to do
  if (conn_->has_damage() && type == conn_->damage_event_base() + XCB_DAMAGE_NOTIFY) {
    auto* d = reinterpret_cast<xcb_damage_notify_event_t*>(ev);
    if (d->damage == damage_) {
      xcb_damage_subtract(conn_->raw(), damage_, XCB_NONE, XCB_NONE);
      pending_ = true;
    }
    return;
  }
  if (conn_->has_xfixes() && type == conn_->xfixes_event_base() + XCB_XFIXES_CURSOR_NOTIFY) {
    if (cursor_near_area(last_px_, last_py_)) pending_ = true;
    return;
  }
  if (conn_->has_randr() && type == conn_->randr_event_base() + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
    if (!target_.is_window()) {
      if (auto r = conn_->primary_rect()) screen_ = *r;
      pending_ = true;
    }
    return;
  }
  switch (type) {
    case XCB_DESTROY_NOTIFY:
      if (reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == window_) closed_ = true;
      break;
    case XCB_UNMAP_NOTIFY:
      if (target_.is_window() && reinterpret_cast<xcb_unmap_notify_event_t*>(ev)->window == window_) hidden_ = true;
      break;
    case XCB_MAP_NOTIFY:
      if (target_.is_window() && reinterpret_cast<xcb_map_notify_event_t*>(ev)->window == window_ && hidden_) {
        hidden_ = false;
        resumed_ = true;
      }
      pending_ = true;
      break;
    case XCB_CONFIGURE_NOTIFY:
      pending_ = true;
      break;
    default:
      break;
  }
}

void X11Capture::poll_cursor() {
  xcb_connection_t* c = conn_->raw();
  auto r = take(xcb_query_pointer_reply(c, xcb_query_pointer(c, conn_->root()), nullptr), nullptr);
  if (!r) return;
  const std::int32_t x = r->root_x, y = r->root_y;
  if (x == last_px_ && y == last_py_) return;
  if (cursor_near_area(x, y) || cursor_near_area(last_px_, last_py_)) pending_ = true;
  last_px_ = x;
  last_py_ = y;
}

void X11Capture::run() {
  std::string error = setup();
  if (!error.empty()) {
    teardown();
    ended_ = true;
    started_.set_value(error);
    return;
  }
  started_.set_value({});

  xcb_connection_t* c = conn_->raw();
  const auto interval = settings_.min_update_interval;
  const auto cursor_poll = std::max<Clock::duration>(interval, kMinCursorPoll);
  // Deliveries follow the same deadline schedule as the handlers' pacing, so
  // a late wake-up does not push every later frame back.
  capture::FramePacer pacer(interval, Clock::now());
  Clock::time_point retry_at = Clock::now();
  Clock::time_point next_cursor_poll = Clock::now() + cursor_poll;
  StopControl control;

  while (!halted_.load()) {
    const auto now = Clock::now();
    const auto next_due = std::max(pacer.next_due(), retry_at);
    if (pending_ && !hidden_ && now >= next_due) {
      auto size = content_size();
      if (closed_) break;
      if (size && (size->first != pool_w_ || size->second != pool_h_)) {
        // The content changed size: start over at the new size with this
        // frame dropped; the next round delivers.
        pool_w_ = size->first;
        pool_h_ = size->second;
        shm_.release();
        pending_ = true;
      } else if (size) {
        X11Frame frame(*this, size->first, size->second, resumed_);
        const auto call_start = Clock::now();
        capture::FrameResult result = handler_->on_frame(frame, control);
        // A frame the handler did not read (its own pacing dropped it) is not
        // consumed: offer the content again shortly.
        if (frame.was_read()) {
          pending_ = false;
          pacer.mark(call_start);
          if (frame.grabbed()) resumed_ = false;
        } else {
          retry_at = Clock::now() + kRetryUnread;
        }
        if (!result.ok && target_.is_window() && !frame.grabbed() && !window_viewable()) {
          // Unmapped before its event arrived: wait for it to be shown again.
          hidden_ = true;
          pending_ = true;
          result = capture::FrameResult::success();
        }
        if (!result.ok || control.requested) halted_ = true;
        continue;
      }
    }

    int timeout_ms = -1;
    const auto after = Clock::now();
    if (pending_ && !hidden_) {
      const auto next_due = std::max(pacer.next_due(), retry_at);
      auto wait = next_due > after ? next_due - after : Clock::duration::zero();
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    }
    if (settings_.cursor) {
      auto wait = next_cursor_poll > after ? next_cursor_poll - after : Clock::duration::zero();
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    }
    xcb_flush(c);
    pollfd fds[2] = {{conn_->fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    poll(fds, 2, timeout_ms);
    if (fds[1].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] auto n = read(wake_fd_, &v, sizeof v);
    }
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      handle_event(ev);
      std::free(ev);
    }
    if (xcb_connection_has_error(c)) closed_ = true;
    if (closed_) break;
    if (settings_.cursor && Clock::now() >= next_cursor_poll) {
      poll_cursor();
      next_cursor_poll = Clock::now() + cursor_poll;
    }
  }

  if (closed_ && !halted_.exchange(true)) handler_->on_closed();
  teardown();
  ended_ = true;
}

}  // namespace

capture::CaptureStart start_x11_capture(const capture::CaptureTarget& target, const capture::CaptureSettings& settings,
                                        capture::HandlerFactory make_handler) {
  auto cap = std::make_unique<X11Capture>(target, settings, std::move(make_handler));
  std::string error = cap->start();
  if (!error.empty()) return {nullptr, error};
  return {std::move(cap), {}};
}

}  // namespace chorvia::platform::x11
