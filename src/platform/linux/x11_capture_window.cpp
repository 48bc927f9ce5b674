// The X11 capture's tracking of its window (size, pixmap, visibility,
// position and the frames around it) and of the X events that change what a
// frame shows.
#include <xcb/composite.h>
#include <xcb/randr.h>

#include <algorithm>
#include <tuple>

#include "platform/linux/x11_capture_impl.h"
#include "platform/linux/x11_reply.h"

namespace chorvia::platform::x11::detail {

Rect X11Capture::area() const {
  if (target_.is_window()) return Rect{win_x_, win_y_, pool_w_, pool_h_};
  return screen_;
}

bool X11Capture::cursor_near_area(std::int32_t x, std::int32_t y) const { return cursor_reach_.touches(area(), x, y); }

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

}  // namespace chorvia::platform::x11::detail
