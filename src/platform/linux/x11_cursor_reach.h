#pragma once
// How far the cursor's image reaches around the pointer, which decides
// whether a pointer position can show the cursor over a captured area (and
// so whether a move must deliver a frame: to draw it, or to take away the
// image drawn before).
#include <algorithm>
#include <cstdint>

#include "platform/linux/x11_connection.h"

namespace chorvia::platform::x11 {

struct CursorReach {
  // Until an image is known: the reach of the usual cursor sizes.
  static constexpr std::int32_t kDefault = 64;
  std::int32_t left = kDefault, top = kDefault, right = kDefault, bottom = kDefault;

  // The image covers [x - xhot, x - xhot + width) x [y - yhot, y - yhot + height).
  static CursorReach of(const CursorImage& image) {
    const auto w = std::int32_t(std::min<std::uint32_t>(image.width, 0x7FFF));
    const auto h = std::int32_t(std::min<std::uint32_t>(image.height, 0x7FFF));
    const auto xh = std::int32_t(std::min<std::uint32_t>(image.xhot, 0x7FFF));
    const auto yh = std::int32_t(std::min<std::uint32_t>(image.yhot, 0x7FFF));
    return {xh, yh, std::max(w - xh, 0), std::max(h - yh, 0)};
  }
  // Reaching as far as either (the image drawn before and the current one).
  CursorReach widest(const CursorReach& o) const {
    return {std::max(left, o.left), std::max(top, o.top), std::max(right, o.right), std::max(bottom, o.bottom)};
  }
  // Whether the image, with the pointer at (x, y), overlaps `area`.
  bool touches(const Rect& area, std::int32_t x, std::int32_t y) const {
    return std::int64_t(x) + right > area.x && std::int64_t(y) + bottom > area.y &&
           std::int64_t(x) - left < std::int64_t(area.x) + area.width &&
           std::int64_t(y) - top < std::int64_t(area.y) + area.height;
  }
};

}  // namespace chorvia::platform::x11
