/*
 * Reads source ids and frame rates without ever reporting an error: input that does not parse
 * falls back to a default, the primary monitor, handle 0 or 30 fps.
 */
#include "capture/source_id.h"

#include <limits>

namespace chorvia::capture {
namespace {

bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently: at v =
    // 1844674407370955161 a next digit of 5 still fits, 6 is refused.
    if (v > (kMax - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

CaptureTarget parse_source_id(std::string_view id) {
  if (id.starts_with("monitor:") || id.starts_with("screen:") || id == "primary" ||
      id.find(':') == std::string_view::npos) {
    return CaptureTarget::primary();
  }
  auto rest = id.substr(id.find(':') + 1);
  // Without a second ':' find returns npos and substr keeps the whole rest, so "window:42" and
  // "window:42:x" both give 42.
  auto digits = rest.substr(0, rest.find(':'));
  std::uint64_t handle = 0;
  if (!parse_u64(digits, handle)) handle = 0;
  return CaptureTarget::of_window(handle);
}

std::uint32_t normalize_fps(std::uint32_t fps) { return fps >= 1 && fps <= 60 ? fps : 30; }

std::chrono::microseconds min_update_interval(std::uint32_t fps) {
  // Integer division rounds down: 60 fps gives 16666 microseconds.
  return std::chrono::microseconds(1'000'000 / (fps == 0 ? 1 : fps));
}

}  // namespace chorvia::capture
