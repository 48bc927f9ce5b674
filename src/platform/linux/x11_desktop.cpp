// The X11 desktop platform: listing views (one connection and its SHM
// segment kept between listings) and captures on their own threads
// (x11_capture.cpp).
#include <xcb/composite.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "capture/desktop_platform.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_reply.h"
#include "platform/linux/x11_window_list.h"

namespace chorvia::platform::x11 {
namespace {

// B, G, R, X rows to R, G, B, 255.
capture::RgbaImage to_rgba(const std::uint8_t* bgrx, std::uint32_t w, std::uint32_t h) {
  capture::RgbaImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t(w) * h * 4);
  // Whole pixels as little-endian words (B | G << 8 | R << 16 | X << 24 in,
  // R | G << 8 | B << 16 | 255 << 24 out), which the compiler vectorises.
  const std::size_t n = std::size_t(w) * h;
  std::uint8_t* o = img.pixels.data();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t p;
    std::memcpy(&p, bgrx + i * 4, 4);
    p = (p & 0x0000FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16) | 0xFF000000u;
    std::memcpy(o + i * 4, &p, 4);
  }
  return img;
}

// A connection with its SHM segment, kept between listings: a fresh segment
// costs the server a page fault per page on its first grab.
struct ViewState {
  Connection conn;
  ShmSegment shm;
};

class ViewPool {
 public:
  std::unique_ptr<ViewState> take() {
    {
      std::lock_guard lock(mutex_);
      if (idle_) return std::move(idle_);
    }
    return std::make_unique<ViewState>();
  }
  void give_back(std::unique_ptr<ViewState> state) {
    if (!state || !state->conn.ok()) return;
    // Drop errors of unchecked requests and any stray events.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(state->conn.raw())) std::free(ev);
    std::lock_guard lock(mutex_);
    if (!idle_) idle_ = std::move(state);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<ViewState> idle_;
};

bool overlaps(const Rect& a, const Rect& b) {
  return std::int64_t(a.x) < std::int64_t(b.x) + b.width && std::int64_t(b.x) < std::int64_t(a.x) + a.width &&
         std::int64_t(a.y) < std::int64_t(b.y) + b.height && std::int64_t(b.y) < std::int64_t(a.y) + a.height;
}

class X11DesktopView final : public capture::DesktopView {
 public:
  explicit X11DesktopView(std::shared_ptr<ViewPool> pool)
      : pool_(std::move(pool)), state_(pool_->take()), conn_(state_->conn), shm_(state_->shm) {}
  ~X11DesktopView() override { pool_->give_back(std::move(state_)); }
  bool ok() const { return conn_.ok(); }

  std::optional<capture::ScreenSize> primary_screen_size() override {
    auto r = primary();
    if (!r) return std::nullopt;
    return capture::ScreenSize{r->width, r->height};
  }

  std::optional<capture::RgbaImage> screen_snapshot() override {
    auto r = primary();
    if (!r || !Connection::grabbable_size(r->width, r->height)) return std::nullopt;
    std::uint8_t* px = conn_.grab(conn_.root(), static_cast<std::int16_t>(r->x), static_cast<std::int16_t>(r->y),
                                        static_cast<std::uint16_t>(r->width), static_cast<std::uint16_t>(r->height),
                                        &shm_, fallback_);
    if (!px) return std::nullopt;
    return finish(px, r->width, r->height, r->x, r->y);
  }

  std::vector<capture::WindowInfo> top_level_windows() override {
    // Without Composite a window's own pixels cannot be read (only the
    // screen's, which show whatever covers it), so no window is offered.
    if (!conn_.has_composite()) return {};
    if (!windows_) windows_ = list_top_level_windows(conn_, &pids_);
    return *windows_;
  }

  std::optional<std::string> window_capture_problem() override {
    if (conn_.has_composite()) return std::nullopt;
    return std::string(kNoCompositeError);
  }

  std::optional<std::string> executable_path(std::uint64_t handle) override {
    if (!is_x11_window_id(handle)) return std::nullopt;
    const auto win = static_cast<xcb_window_t>(handle);
    std::optional<std::uint32_t> pid;
    if (auto it = pids_.find(win); it != pids_.end()) pid = it->second;
    if (!pid) pid = window_pid(conn_, win);
    if (!pid) return std::nullopt;
    auto cached = exes_.find(*pid);
    if (cached == exes_.end()) cached = exes_.emplace(*pid, process_executable(*pid)).first;
    return cached->second;
  }

  std::optional<capture::RgbaImage> window_snapshot(std::uint64_t handle) override {
    if (!is_x11_window_id(handle) || !conn_.ok()) return std::nullopt;
    xcb_connection_t* c = conn_.raw();
    const auto win = static_cast<xcb_window_t>(handle);
    // Size, place on the root and parent in one round trip.
    auto geom_c = xcb_get_geometry(c, win);
    auto pos_c = xcb_translate_coordinates(c, win, conn_.root(), 0, 0);
    auto tree_c = xcb_query_tree(c, win);
    auto geom = take(xcb_get_geometry_reply(c, geom_c, nullptr), nullptr);
    auto pos = take(xcb_translate_coordinates_reply(c, pos_c, nullptr), nullptr);
    auto tree = take(xcb_query_tree_reply(c, tree_c, nullptr), nullptr);
    std::optional<Rect> rect;
    xcb_window_t parent = XCB_NONE;
    if (geom && pos) rect = Rect{pos->dst_x, pos->dst_y, geom->width, geom->height};
    if (tree) parent = tree->parent;
    if (!rect || !Connection::grabbable_size(rect->width, rect->height)) return std::nullopt;
    const auto w = static_cast<std::uint16_t>(rect->width), h = static_cast<std::uint16_t>(rect->height);

    std::uint8_t* px = nullptr;
    if (!covered_or_off_screen(win, parent, *rect)) {
      // Fully shown: the screen holds exactly the window's content.
      px = conn_.grab(win, 0, 0, w, h, &shm_, fallback_);
    }
    if (!px && conn_.has_composite()) {
      // The window's own pixmap holds its content even where it is covered.
      // Redirecting is counted per client by the server, and undone below.
      auto redirect_c = xcb_composite_redirect_window_checked(c, win, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      xcb_pixmap_t pixmap = xcb_generate_id(c);
      auto name_c = xcb_composite_name_window_pixmap_checked(c, win, pixmap);
      const bool redirected = !request_failed(c, redirect_c);
      if (!request_failed(c, name_c)) {
        px = conn_.grab(pixmap, 0, 0, w, h, &shm_, fallback_);
        xcb_free_pixmap(c, pixmap);
      }
      if (redirected) xcb_composite_unredirect_window(c, win, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    }
    // Never the screen's pixels of a covered window: they belong to
    // whatever covers it.
    if (!px) return std::nullopt;
    return finish(px, w, h, rect->x, rect->y);
  }

 private:
  // Whether anything shown above `win` overlaps `rect` (its place on the
  // root), or the rectangle leaves the screen.
  bool covered_or_off_screen(xcb_window_t win, xcb_window_t parent, const Rect& rect) {
    xcb_connection_t* c = conn_.raw();
    if (!stacking_) {
      // The root's children bottom to top, with where they are when shown.
      stacking_.emplace();
      auto tree = take(xcb_query_tree_reply(c, xcb_query_tree(c, conn_.root()), nullptr), nullptr);
      if (tree) {
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        const int n = xcb_query_tree_children_length(tree.get());
        std::vector<xcb_get_window_attributes_cookie_t> ac(n);
        std::vector<xcb_get_geometry_cookie_t> gc(n);
        for (int i = 0; i < n; ++i) {
          ac[i] = xcb_get_window_attributes(c, kids[i]);
          gc[i] = xcb_get_geometry(c, kids[i]);
        }
        for (int i = 0; i < n; ++i) {
          auto a = take(xcb_get_window_attributes_reply(c, ac[i], nullptr), nullptr);
          auto g = take(xcb_get_geometry_reply(c, gc[i], nullptr), nullptr);
          TopWindow t{kids[i], false, {}};
          if (a && g) {
            t.shown = a->map_state == XCB_MAP_STATE_VIEWABLE;
            const std::int32_t bw = g->border_width;
            t.rect = Rect{g->x, g->y, std::uint32_t(g->width + 2 * bw), std::uint32_t(g->height + 2 * bw)};
          }
          stacking_->push_back(t);
        }
      }
    }
    auto screen = root_rect();
    if (!screen || rect.x < 0 || rect.y < 0 || std::int64_t(rect.x) + rect.width > screen->width ||
        std::int64_t(rect.y) + rect.height > screen->height) {
      return true;
    }
    // The root child that holds the window (itself, or its frame).
    xcb_window_t top = win;
    for (int depth = 0; depth < 8 && parent != conn_.root(); ++depth) {
      if (parent == XCB_NONE) return true;
      top = parent;
      auto t = take(xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr), nullptr);
      if (!t) return true;
      parent = t->parent;
    }
    if (parent != conn_.root()) return true;
    bool above = false;
    for (const TopWindow& t : *stacking_) {
      if (t.window == top) {
        above = true;
        continue;
      }
      if (above && t.shown && overlaps(t.rect, rect)) return true;
    }
    return !above;  // not found: play safe
  }

  // The whole root window.
  std::optional<Rect> root_rect() {
    if (!root_size_) {
      auto g = take(xcb_get_geometry_reply(conn_.raw(), xcb_get_geometry(conn_.raw(), conn_.root()), nullptr), nullptr);
      root_size_ = g ? std::optional<Rect>(Rect{0, 0, g->width, g->height}) : std::nullopt;
    }
    return *root_size_;
  }

  std::optional<Rect> primary() {
    if (!primary_) primary_ = conn_.primary_rect();
    return *primary_;
  }

  // Draws the cursor with its image's corner at the pointer and converts.
  capture::RgbaImage finish(std::uint8_t* px, std::uint32_t w, std::uint32_t h, std::int32_t ox, std::int32_t oy) {
    // One cursor reading serves the whole listing.
    if (!cursor_) cursor_ = conn_.cursor_image();
    if (*cursor_) draw_cursor(px, w, h, ox, oy, **cursor_, false);
    return to_rgba(px, w, h);
  }

  struct TopWindow {
    xcb_window_t window;
    bool shown;
    Rect rect;
  };

  std::shared_ptr<ViewPool> pool_;
  std::unique_ptr<ViewState> state_;
  Connection& conn_;
  ShmSegment& shm_;
  std::vector<std::uint8_t> fallback_;
  std::optional<std::vector<TopWindow>> stacking_;
  std::optional<std::optional<Rect>> root_size_;
  std::optional<std::optional<CursorImage>> cursor_;
  std::optional<std::optional<Rect>> primary_;
  std::optional<std::vector<capture::WindowInfo>> windows_;
  std::unordered_map<xcb_window_t, std::uint32_t> pids_;
  std::unordered_map<std::uint32_t, std::optional<std::string>> exes_;
};

class X11DesktopPlatform final : public capture::DesktopPlatform {
 public:
  std::unique_ptr<capture::DesktopView> open_view() override {
    auto view = std::make_unique<X11DesktopView>(pool_);
    if (!view->ok()) return nullptr;
    return view;
  }

  capture::CaptureStart start_capture(const capture::CaptureTarget& target, const capture::CaptureSettings& settings,
                                      capture::HandlerFactory make_handler) override {
    return start_x11_capture(target, settings, std::move(make_handler));
  }

 private:
  std::shared_ptr<ViewPool> pool_ = std::make_shared<ViewPool>();
};

}  // namespace
}  // namespace chorvia::platform::x11

namespace chorvia::capture {
std::shared_ptr<DesktopPlatform> make_native_desktop_platform() {
  return std::make_shared<platform::x11::X11DesktopPlatform>();
}
}  // namespace chorvia::capture
