// The X11 capture's pixel reads: only the rows damaged since the last grab
// (and those the drawn cursor covered) are read again into the kept image.
#include <span>
#include <utility>
#include <vector>

#include "capture/damage_rows.h"
#include "platform/linux/x11_capture_impl.h"
#include "platform/linux/x11_reply.h"

namespace chorvia::platform::x11::detail {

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

}  // namespace chorvia::platform::x11::detail
