#include "platform/linux/x11_capture.h"

#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "capture/damage_rows.h"
#include "capture/frame_handlers.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_cursor_reach.h"
#include "platform/linux/x11_reply.h"
#include "platform/linux/x11_window_list.h"

namespace chorvia::platform::x11 {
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

const std::uint8_t* X11Frame::read_back() {
  read_ = true;
  if (!px_) px_ = cap_.grab(w_, h_);
  return px_;
}

std::vector<capture::RowSpan> X11Frame::changed_rows() const {
  if (!px_) return {{0, h_}};
  return cap_.changed();
}

Rect X11Capture::area() const {
  if (target_.is_window()) return Rect{win_x_, win_y_, pool_w_, pool_h_};
  return screen_;
}

bool X11Capture::cursor_near_area(std::int32_t x, std::int32_t y) const { return cursor_reach_.touches(area(), x, y); }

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

std::optional<std::pair<std::uint32_t, std::uint32_t>> X11Capture::content_size() {
  if (!target_.is_window()) return std::make_pair(screen_.width, screen_.height);
  // Known until the window's configure events say it changed.
  if (size_known_) return std::make_pair(win_w_, win_h_);
  // The size of the window's own pixmap: it cannot change under a read (a
  // resize gives the window a new pixmap), so a read at this size fits even
  // while the window is being resized.
  if (window_pixmap() != XCB_NONE) {
    win_w_ = pixmap_w_ > 2 * border_ ? pixmap_w_ - 2 * border_ : 0;
    win_h_ = pixmap_h_ > 2 * border_ ? pixmap_h_ - 2 * border_ : 0;
    size_known_ = true;
    return std::make_pair(win_w_, win_h_);
  }
  if (closed_) return std::nullopt;
  // No pixmap (the window is not shown): its geometry, which also tells
  // whether it still exists.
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
  border_ = g->border_width;
  std::free(g);
  win_w_ = size.first;
  win_h_ = size.second;
  size_known_ = true;
  return size;
}

bool X11Capture::window_viewable() {
  xcb_connection_t* c = conn_->raw();
  auto attrs = take(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window_), nullptr), nullptr);
  return attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
}

xcb_pixmap_t X11Capture::window_pixmap() {
  if (pixmap_ != XCB_NONE || !redirected_) return pixmap_;
  xcb_connection_t* c = conn_->raw();
  xcb_pixmap_t pixmap = xcb_generate_id(c);
  // One round trip: the naming (which fails while the window is not
  // viewable), the pixmap's size and the window's border.
  const auto named = xcb_composite_name_window_pixmap_checked(c, window_, pixmap);
  const auto pixmap_geometry = xcb_get_geometry(c, pixmap);
  const auto window_geometry = xcb_get_geometry(c, window_);
  const bool failed = request_failed(c, named);
  auto pg = take(xcb_get_geometry_reply(c, pixmap_geometry, nullptr), nullptr);
  xcb_generic_error_t* err = nullptr;
  auto wg = take(xcb_get_geometry_reply(c, window_geometry, &err), nullptr);
  if (err) {
    // The window is gone (BadDrawable / BadWindow).
    std::free(err);
    closed_ = true;
  }
  if (wg) border_ = wg->border_width;
  if (failed) return XCB_NONE;
  if (!pg || closed_) {
    xcb_free_pixmap(c, pixmap);
    return XCB_NONE;
  }
  pixmap_ = pixmap;
  pixmap_w_ = pg->width;
  pixmap_h_ = pg->height;
  return pixmap_;
}

void X11Capture::watch_ancestors() {
  xcb_connection_t* c = conn_->raw();
  std::vector<xcb_window_t> chain;
  xcb_window_t w = window_;
  for (int depth = 0; depth < 64; ++depth) {
    auto tree = take(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr), nullptr);
    if (!tree || tree->parent == XCB_NONE || tree->parent == tree->root) break;
    chain.push_back(tree->parent);
    w = tree->parent;
  }
  // Selections are per client: this changes only this connection's. Errors
  // of windows gone meanwhile arrive as events and are passed over.
  const std::uint32_t none = 0, mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  for (xcb_window_t old : ancestors_)
    if (std::find(chain.begin(), chain.end(), old) == chain.end())
      xcb_change_window_attributes(c, old, XCB_CW_EVENT_MASK, &none);
  for (xcb_window_t a : chain)
    if (!is_ancestor(a)) xcb_change_window_attributes(c, a, XCB_CW_EVENT_MASK, &mask);
  ancestors_ = std::move(chain);
}

bool X11Capture::is_ancestor(xcb_window_t w) const {
  return std::find(ancestors_.begin(), ancestors_.end(), w) != ancestors_.end();
}

void X11Capture::on_shown() {
  forget_pixmap();
  size_known_ = false;
  if (hidden_ && window_viewable()) {
    hidden_ = false;
    resumed_ = true;
  }
  pending_ = true;
}

void X11Capture::forget_pixmap() {
  if (pixmap_ != XCB_NONE && conn_ && conn_->ok()) xcb_free_pixmap(conn_->raw(), pixmap_);
  pixmap_ = XCB_NONE;
  pixmap_w_ = pixmap_h_ = 0;
  kept_ = false;
}

void X11Capture::refresh_position() {
  if (auto pos = conn_->root_position(window_)) std::tie(win_x_, win_y_) = *pos;
}

std::optional<std::vector<capture::RowSpan>> X11Capture::take_damage(std::uint32_t w, std::uint32_t h) {
  if (damage_ == XCB_NONE || damage_parts_ == XCB_NONE) return std::nullopt;
  xcb_connection_t* c = conn_->raw();
  // The damage moves into the region in one step: whatever is drawn after it
  // is reported anew and read by a later grab.
  xcb_damage_subtract(c, damage_, XCB_NONE, damage_parts_);
  auto r = take(xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, damage_parts_), nullptr), nullptr);
  if (!r) return std::nullopt;
  const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(r.get());
  const int n = xcb_xfixes_fetch_region_rectangles_length(r.get());
  std::vector<capture::DamageRect> damage;
  damage.reserve(n > 0 ? std::size_t(n) : 0);
  // Root damage is in root coordinates; the frame starts at the monitor's corner.
  const std::int32_t dx = target_.is_window() ? 0 : screen_.x, dy = target_.is_window() ? 0 : screen_.y;
  for (int i = 0; i < n; ++i) damage.push_back({rects[i].x - dx, rects[i].y - dy, rects[i].width, rects[i].height});
  return capture::damaged_rows(damage, w, h);
}

std::uint8_t* X11Capture::read_rows(std::uint32_t w, std::uint32_t h, const std::vector<capture::RowSpan>& rows,
                                    bool* fresh) {
  xcb_drawable_t drawable = conn_->root();
  std::int32_t ox = screen_.x, oy = screen_.y;
  if (target_.is_window()) {
    // The window's own pixels, only ever from its named pixmap (inside its
    // border): the window itself would read what covers it.
    const xcb_pixmap_t pixmap = window_pixmap();
    if (pixmap == XCB_NONE) return nullptr;
    // A pixmap named anew during this frame may be of another size: the
    // frame's size is stale then, and the next frame takes the new one.
    if (pixmap_w_ != std::uint64_t(w) + 2 * border_ || pixmap_h_ != std::uint64_t(h) + 2 * border_) return nullptr;
    ox = oy = static_cast<std::int32_t>(border_);
    drawable = pixmap;
  }
  std::uint8_t* base = nullptr;
  for (const capture::RowSpan& span : rows) {
    bool reallocated = false;
    base = conn_->grab_rows(drawable, static_cast<std::int16_t>(ox), static_cast<std::int16_t>(oy),
                            static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                            static_cast<std::uint16_t>(span.top), static_cast<std::uint16_t>(span.bottom - span.top),
                            &shm_, fallback_, &reallocated);
    if (!base) {
      // A named pixmap goes stale when the window is resized or shown again:
      // name it anew once.
      if (pixmap_ != XCB_NONE) forget_pixmap();
      return nullptr;
    }
    if (reallocated) *fresh = true;
  }
  return base;
}

const std::uint8_t* X11Capture::grab(std::uint32_t w, std::uint32_t h) {
  if (!Connection::grabbable_size(w, h)) return nullptr;
  const bool same = kept_ && kept_w_ == w && kept_h_ == h;
  std::optional<std::vector<capture::RowSpan>> damage = take_damage(w, h);
  std::vector<capture::RowSpan> rows;
  if (same && damage) {
    rows = std::move(*damage);
    // The rows the cursor was drawn over come back clean.
    if (cursor_rows_) {
      std::vector<capture::DamageRect> all;
      for (const auto& r : rows) all.push_back({0, std::int32_t(r.top), w, r.bottom - r.top});
      all.push_back({0, std::int32_t(cursor_rows_->top), w, cursor_rows_->bottom - cursor_rows_->top});
      rows = capture::damaged_rows(all, w, h);
    }
  } else {
    rows = {{0, h}};
  }
  bool fresh = false;
  std::uint8_t* px = rows.empty() ? (same ? const_cast<std::uint8_t*>(kept_at_) : nullptr) : read_rows(w, h, rows, &fresh);
  if (px && (fresh || (same && px != kept_at_)) && !(rows.size() == 1 && rows[0] == capture::RowSpan{0, h})) {
    // The image memory is new: read it whole.
    rows = {{0, h}};
    px = read_rows(w, h, rows, &fresh);
  }
  if (!px && pixmap_ == XCB_NONE && redirected_ && target_.is_window()) {
    rows = {{0, h}};
    px = read_rows(w, h, rows, &fresh);
  }
  if (!px) {
    kept_ = false;
    return nullptr;
  }
  kept_ = true;
  kept_w_ = w;
  kept_h_ = h;
  kept_at_ = px;
  cursor_rows_.reset();
  if (settings_.cursor) {
    if (cursor_stale_ || !cursor_) {
      cursor_ = conn_->cursor_image();
      cursor_stale_ = false;
      if (cursor_) {
        last_px_ = cursor_->x;
        last_py_ = cursor_->y;
      }
    }
    if (cursor_) {
      cursor_reach_ = CursorReach::of(*cursor_);
      // Drawn where the pointer was last seen (the pointer is polled at the
      // frame rate or faster).
      cursor_->x = last_px_;
      cursor_->y = last_py_;
      const std::int32_t ox = target_.is_window() ? win_x_ : screen_.x;
      const std::int32_t oy = target_.is_window() ? win_y_ : screen_.y;
      draw_cursor(px, w, h, ox, oy, *cursor_, true);
      const capture::DamageRect area{std::int32_t(cursor_->x - ox - std::int32_t(cursor_->xhot)),
                                     std::int32_t(cursor_->y - oy - std::int32_t(cursor_->yhot)), cursor_->width,
                                     cursor_->height};
      auto drawn = capture::damaged_rows(std::span(&area, 1), w, h);
      if (!drawn.empty()) {
        cursor_rows_ = drawn.front();
        std::vector<capture::DamageRect> all;
        for (const auto& r : rows) all.push_back({0, std::int32_t(r.top), w, r.bottom - r.top});
        all.push_back({0, std::int32_t(drawn.front().top), w, drawn.front().bottom - drawn.front().top});
        rows = capture::damaged_rows(all, w, h);
      }
    }
  }
  changed_ = std::move(rows);
  return px;
}

void X11Capture::handle_event(xcb_generic_event_t* ev) {
  const std::uint8_t type = ev->response_type & 0x7F;
  if (type == 0) return;  // an error of an unchecked request: nothing to do
  if (conn_->has_damage() && type == conn_->damage_event_base() + XCB_DAMAGE_NOTIFY) {
    auto* d = reinterpret_cast<xcb_damage_notify_event_t*>(ev);
    if (d->damage == damage_) {
      // Without a region to take the damage into, it is cleared here; with
      // one, the next grab takes it (and only then is it reported again).
      if (damage_parts_ == XCB_NONE) xcb_damage_subtract(conn_->raw(), damage_, XCB_NONE, XCB_NONE);
      pending_ = true;
    }
    return;
  }
  if (conn_->has_xfixes() && type == conn_->xfixes_event_base() + XCB_XFIXES_CURSOR_NOTIFY) {
    // The new image is fetched now: its size decides whether it reaches the
    // area (where the old one, last drawn, may still show).
    const bool old_near = cursor_near_area(last_px_, last_py_);
    if (auto image = conn_->cursor_image()) {
      cursor_reach_ = cursor_reach_.widest(CursorReach::of(*image));
      cursor_ = std::move(image);
      cursor_stale_ = false;
    } else {
      cursor_stale_ = true;
    }
    if (old_near || cursor_near_area(last_px_, last_py_)) pending_ = true;
    return;
  }
  if (conn_->has_randr() && type == conn_->randr_event_base() + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
    if (!target_.is_window()) {
      if (auto r = conn_->primary_rect()) screen_ = *r;
      kept_ = false;
      pending_ = true;
    }
    return;
  }
  switch (type) {
    case XCB_DESTROY_NOTIFY:
      if (reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == window_) closed_ = true;
      break;
    case XCB_UNMAP_NOTIFY: {
      // The window, or a frame it sits in (a window manager hiding it on
      // another workspace), was unmapped: it is no longer viewable.
      const xcb_window_t w = reinterpret_cast<xcb_unmap_notify_event_t*>(ev)->window;
      if (target_.is_window() && (w == window_ || is_ancestor(w))) hidden_ = true;
      break;
    }
    case XCB_MAP_NOTIFY: {
      const xcb_window_t w = reinterpret_cast<xcb_map_notify_event_t*>(ev)->window;
      if (target_.is_window() && (w == window_ || is_ancestor(w))) on_shown();
      pending_ = true;
      break;
    }
    case XCB_REPARENT_NOTIFY: {
      // Framed, unframed or moved to another frame: other ancestors to watch.
      const xcb_window_t w = reinterpret_cast<xcb_reparent_notify_event_t*>(ev)->window;
      if (target_.is_window() && (w == window_ || is_ancestor(w))) {
        watch_ancestors();
        refresh_position();
        pending_ = true;
      }
      break;
    }
    case XCB_CONFIGURE_NOTIFY: {
      auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
      if (target_.is_window() && e->window == window_) {
        if (e->width != win_w_ || e->height != win_h_ || e->border_width != border_) {
          // The size of the next frame comes from the pixmap named for it.
          win_w_ = e->width;
          win_h_ = e->height;
          border_ = e->border_width;
          forget_pixmap();
          size_known_ = false;
        }
        refresh_position();
      } else if (target_.is_window() && is_ancestor(e->window)) {
        refresh_position();  // its frame moved
      }
      pending_ = true;
      break;
    }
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

}  // namespace

capture::CaptureStart start_x11_capture(const capture::CaptureTarget& target, const capture::CaptureSettings& settings,
                                        capture::HandlerFactory make_handler) {
  auto cap = std::make_unique<X11Capture>(target, settings, std::move(make_handler));
  std::string error = cap->start();
  if (!error.empty()) return {nullptr, error};
  return {std::move(cap), {}};
}

}  // namespace chorvia::platform::x11
