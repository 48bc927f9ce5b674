/*
 * Turns damage rectangles into sorted bands of rows: each rectangle is clipped and widened to even
 * rows, then the bands are sorted by top and joined in one pass.
 */
#include "capture/damage_rows.h"

#include <algorithm>

namespace chorvia::capture {

std::vector<RowSpan> damaged_rows(std::span<const DamageRect> rects, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t join_gap) {
  std::vector<RowSpan> spans;
  for (const DamageRect& r : rects) {
    if (r.width == 0 || r.height == 0) continue;
    // Edges are summed in 64 bits, since x + width can pass the 32-bit range.
    const std::int64_t left = r.x, right = std::int64_t(r.x) + r.width;
    const std::int64_t top = r.y, bottom = std::int64_t(r.y) + r.height;
    if (right <= 0 || left >= std::int64_t(width) || bottom <= 0 || top >= std::int64_t(height)) continue;
    auto t = static_cast<std::uint32_t>(std::max<std::int64_t>(top, 0));
    auto b = static_cast<std::uint32_t>(std::min<std::int64_t>(bottom, height));
    t &= ~1u;
    // In a frame 9 rows high, rows 5 to 7 become [4, 8), while a bottom of 9 rounds to 10 and is
    // cut back to 9.
    b = std::min<std::uint32_t>((b + 1) & ~1u, height);
    spans.push_back({t, b});
  }
  std::sort(spans.begin(), spans.end(), [](const RowSpan& a, const RowSpan& b) { return a.top < b.top; });
  std::vector<RowSpan> merged;
  for (const RowSpan& s : spans) {
    // With a gap of 16, [0, 10) and [26, 30) join into [0, 30); a top of 27 starts a new band.
    if (!merged.empty() && std::uint64_t(s.top) <= std::uint64_t(merged.back().bottom) + join_gap) {
      merged.back().bottom = std::max(merged.back().bottom, s.bottom);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

std::uint64_t row_count(std::span<const RowSpan> spans) {
  std::uint64_t n = 0;
  for (const RowSpan& s : spans) n += s.bottom - s.top;
  return n;
}

}  // namespace chorvia::capture
