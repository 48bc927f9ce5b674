#pragma once
// Which rows of a captured frame changed: the window system reports damaged
// rectangles, the capture re-reads whole rows (a full-width band lands in
// place in the kept frame) and the encoder's converter redoes only those
// rows. Rows are kept in pairs (the encoder's chroma covers 2x2 blocks).
#include <cstdint>
#include <span>
#include <vector>

#include "capture/desktop_platform.h"

namespace chorvia::capture {

struct DamageRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// The rows of a width x height frame that `rects` touch, clipped to the
// frame, widened to even bounds, sorted, and merged where they overlap or lie
// at most `join_gap` rows apart (one band costs less than two round trips).
// Rectangles outside the frame or empty count for nothing.
std::vector<RowSpan> damaged_rows(std::span<const DamageRect> rects, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t join_gap = 16);

// Number of rows the spans cover.
std::uint64_t row_count(std::span<const RowSpan> spans);

}  // namespace chorvia::capture
