// Damaged rectangles to the frame rows the capture re-reads and the
// converter redoes: clipping, even bounds, merging.
#include <gtest/gtest.h>

#include "capture/damage_rows.h"

using namespace chorvia::capture;

// Spans are half-open and bounds widen outward to even rows: y 7 with height 4 covers 7 to 11 and
// becomes {6, 12}. In the unsorted case 15 to 25 widens to 14 to 26 and merges with 10 to 20 into
// {10, 26}. A gap of 10 rows joins under a join_gap of 16; a gap of 40 does not.
TEST(DamageRows, RectanglesBecomeClippedEvenMergedRowSpans) {
  struct Case {
    const char* what;
    std::vector<DamageRect> rects;
    std::uint32_t join_gap;
    std::vector<RowSpan> rows;
  };
  const Case cases[] = {
      {"nothing", {}, 16, {}},
      {"empty rectangles count for nothing", {{10, 10, 0, 5}, {10, 10, 5, 0}}, 16, {}},
      {"one strip at the top", {{0, 0, 1664, 64}}, 16, {{0, 64}}},
      {"odd bounds widen to whole pairs", {{5, 7, 10, 4}}, 16, {{6, 12}}},
      {"clipped to the frame", {{-20, -10, 50, 30}, {100, 90, 10, 50}}, 0, {{0, 20}, {90, 100}}},
      {"outside the frame", {{0, 100, 10, 10}, {200, 0, 10, 10}, {-10, 0, 10, 10}, {0, -10, 10, 10}}, 16, {}},
      {"overlapping and unsorted", {{0, 40, 5, 10}, {0, 10, 5, 10}, {0, 15, 5, 10}}, 0, {{10, 26}, {40, 50}}},
      {"close spans join", {{0, 10, 5, 10}, {0, 30, 5, 4}}, 16, {{10, 34}}},
      {"far spans stay apart", {{0, 10, 5, 10}, {0, 60, 5, 4}}, 16, {{10, 20}, {60, 64}}},
      {"the last odd row of an odd-height frame", {{0, 98, 5, 5}}, 16, {{98, 99}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's own text picks the frame height, so renaming the odd-height row would give it 100
    // rows and break its expected end of 99.
    const std::uint32_t height = std::string(c.what).find("odd-height") != std::string::npos ? 99 : 100;
    EXPECT_EQ(damaged_rows(c.rects, 200, height, c.join_gap), c.rows);
  }
}

TEST(DamageRows, RowCountAddsTheSpans) {
  const std::vector<RowSpan> spans = {{0, 10}, {20, 22}};
  // Ends are exclusive: 10 rows plus 2 rows.
  EXPECT_EQ(row_count(spans), 12u);
  EXPECT_EQ(row_count(std::vector<RowSpan>{}), 0u);
}
