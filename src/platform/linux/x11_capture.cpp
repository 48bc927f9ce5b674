#include "platform/linux/x11_capture.h"

#include <poll.h>
#include <pthread.h>
#include <xcb/composite.h>
#include <xcb/randr.h>

#include <algorithm>
#include <chrono>
#include <tuple>

#include "capture/frame_handlers.h"
#include "platform/linux/x11_capture_impl.h"
#include "platform/linux/x11_reply.h"
#include "platform/linux/x11_window_list.h"

namespace chorvia::platform::x11 {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kMinCursorPoll = std::chrono::milliseconds(10);
constexpr auto kRetryUnread = std::chrono::milliseconds(2);
// A handler that deferred a frame until woken is offered the content again
// after this long all the same (a wake that never comes costs no stall).
constexpr auto kDeferredLimit = std::chrono::milliseconds(250);
// Reads of a window that fail at its current size (not for a stale size, a
// hidden or a closed window) are tried this many times in a row before the
// capture ends.
constexpr int kReadRetries = 3;

class LoopControl final : public capture::CaptureControl {
 public:
  explicit LoopControl(std::shared_ptr<WakeFd> wake) : wake_(std::move(wake)) {}
  void request_stop() override { requested = true; }
  std::function<void()> waker() override {
    return [w = wake_] { w->wake(); };
  }
  void defer_until_woken() override { deferred = true; }
  bool requested = false;
  bool deferred = false;

 private:
  std::shared_ptr<WakeFd> wake_;
};

// One arrived frame: pixels are grabbed only when the handler reads it back.
class X11Frame final : public capture::CaptureFrame {
 public:
  X11Frame(X11Capture& cap, std::uint32_t w, std::uint32_t h, bool resumed)
      : cap_(cap), w_(w), h_(h), resumed_(resumed) {}
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  bool resumed() const override { return resumed_; }
  const std::uint8_t* read_back() override;
  std::vector<capture::RowSpan> changed_rows() const override;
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

}  // namespace

const std::uint8_t* X11Frame::read_back() {
  read_ = true;
  if (!px_) px_ = cap_.grab(w_, h_);
  return px_;
}

std::vector<capture::RowSpan> X11Frame::changed_rows() const {
  if (!px_) return {{0, h_}};
  return cap_.changed();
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
    watch_ancestors();
    // Only the window's own pixmap holds its own pixels; the screen shows
    // whatever covers it.
    if (!conn_->has_composite()) return kNoCompositeError;
    redirected_ =
        !request_failed(c, xcb_composite_redirect_window_checked(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
    if (!redirected_) return "the window's own pixels cannot be read (the X server refused to redirect it)";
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
    } else if (conn_->has_xfixes()) {
      damage_parts_ = xcb_generate_id(c);
      if (request_failed(c, xcb_xfixes_create_region_checked(c, damage_parts_, 0, nullptr))) damage_parts_ = XCB_NONE;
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

  // A capture that cannot read its content would never deliver a frame.
  if (!hidden_ && Connection::grabbable_size(pool_w_, pool_h_)) {
    bool fresh = false;
    if (!read_rows(pool_w_, pool_h_, {{0, 1}}, &fresh)) {
      return target_.is_window() ? "the window's own pixels cannot be read" : "the screen cannot be read";
    }
  }

  handler_ = make_handler_();
  if (!handler_) return "no frame handler";
  return {};
}

void X11Capture::teardown() {
  handler_.reset();
  if (conn_ && conn_->ok()) {
    xcb_connection_t* c = conn_->raw();
    if (damage_ != XCB_NONE) xcb_damage_destroy(c, damage_);
    if (damage_parts_ != XCB_NONE) xcb_xfixes_destroy_region(c, damage_parts_);
    forget_pixmap();
    if (redirected_ && !closed_) xcb_composite_unredirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(c);
  }
  shm_.release();
  conn_.reset();
}

void X11Capture::run() {
  pthread_setname_np(pthread_self(), "x11-capture");  // as top -H and perf show it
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
  LoopControl control(wake_);
  // The handler left a frame unread until the waker is called (its encoder
  // was busy); offered again at the wake, or after kDeferredLimit.
  std::optional<Clock::time_point> deferred_until;

  while (!halted_.load()) {
    const auto now = Clock::now();
    const auto next_due = std::max(pacer.next_due(), retry_at);
    if (deferred_until && now >= *deferred_until) deferred_until.reset();
    if (pending_ && !hidden_ && !deferred_until && now >= next_due) {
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
        control.deferred = false;
        capture::FrameResult result = handler_->on_frame(frame, control);
        // A frame the handler did not read (its own pacing dropped it) is not
        // consumed: offer the content again shortly.
        if (frame.was_read()) {
          pending_ = false;
          pacer.mark(call_start);
          if (frame.grabbed()) {
            resumed_ = false;
            failed_reads_ = 0;
          }
        } else if (control.deferred) {
          deferred_until = Clock::now() + kDeferredLimit;
        } else {
          retry_at = Clock::now() + kRetryUnread;
        }
        if (!result.ok && target_.is_window() && !frame.grabbed()) {
          // Asked anew: the window may be gone, hidden or resized before its
          // event arrived.
          forget_pixmap();
          size_known_ = false;
          const auto current = content_size();
          if (closed_) break;
          if (!window_viewable()) {
            // Unmapped: wait for it to be shown again.
            hidden_ = true;
            pending_ = true;
            result = capture::FrameResult::success();
          } else if ((current && (current->first != frame.width() || current->second != frame.height())) ||
                     ++failed_reads_ <= kReadRetries) {
            // Read at a stale size (or failing once): again at the current one.
            pending_ = true;
            result = capture::FrameResult::success();
          }
        }
        if (!result.ok || control.requested) halted_ = true;
        continue;
      }
    }

    // Events that came in while a reply was awaited sit in xcb's queue, where
    // the socket no longer shows them: handled before sleeping.
    bool queued = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c)) {
      handle_event(ev);
      std::free(ev);
      queued = true;
    }
    if (closed_) break;
    if (queued) continue;

    // Sleep until the next due frame (to the microsecond, not rounded up to
    // a millisecond), the next cursor poll, an X event or a wake.
    std::optional<Clock::time_point> until;
    if (pending_ && !hidden_) until = deferred_until ? *deferred_until : std::max(pacer.next_due(), retry_at);
    if (settings_.cursor) until = until ? std::min(*until, next_cursor_poll) : next_cursor_poll;
    timespec ts{};
    if (until) {
      const auto wait = std::max<Clock::duration>(*until - Clock::now(), Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    xcb_flush(c);
    pollfd fds[2] = {{conn_->fd(), POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
    ppoll(fds, 2, until ? &ts : nullptr, nullptr);
    if (fds[1].revents & POLLIN) {
      wake_->drain();
      deferred_until.reset();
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
  item_closed_ = closed_;
  teardown();
  ended_ = true;
}

}  // namespace detail

capture::CaptureStart start_x11_capture(const capture::CaptureTarget& target, const capture::CaptureSettings& settings,
                                        capture::HandlerFactory make_handler) {
  auto cap = std::make_unique<detail::X11Capture>(target, settings, std::move(make_handler));
  std::string error = cap->start();
  if (!error.empty()) return {nullptr, error};
  return {std::move(cap), {}};
}

}  // namespace chorvia::platform::x11
