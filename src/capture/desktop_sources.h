#pragma once
// The desktop source listing: the primary screen first, then every top-level
// window a user would pick for sharing, each with a JPEG thumbnail.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/desktop_platform.h"

namespace chorvia::capture {

struct DesktopSource {
  std::string id;        // "monitor:0" or "window:<handle>"
  std::string name;      // "Main Display (WxH)" or the trimmed window title
  std::string app_name;  // "Screen 1", the executable's file stem, or "Application"
  bool is_window = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> thumbnail;  // JPEG data URL
};

// Keys in the record's order: id, name, app_name, is_window, width, height, thumbnail.
nlohmann::ordered_json to_ordered_json(const std::vector<DesktopSource>& sources);

// Hands a task to other threads (the shell's worker pool).
using TaskPoster = std::function<void(std::function<void()>)>;

// Lists the sources of `view`; a null view gives only the screen entry, 0 x 0
// without a thumbnail. The snapshots are taken one after the other on the
// calling thread; with `post`, their thumbnails are made on the pool's
// threads meanwhile, the calling thread making those no worker has started,
// so the listing never waits on a busy pool.
std::vector<DesktopSource> list_desktop_sources(DesktopView* view, const TaskPoster& post = {});

// A window title as listed: the raw bytes decoded as UTF-8 (invalid
// sequences become U+FFFD), cut after 511 UTF-16 units, trimmed of Unicode
// white space at both ends.
std::string listed_title(std::string_view raw);

// Whether a window passes the listing's tests before its title (shown, not
// minimised, not on another desktop, not an unmanaged pop-up or auxiliary
// window, at least 160 x 120). The title tests are separate.
bool window_qualifies(const WindowInfo& w);

// Titles that are never listed (compared after trimming, case-sensitive).
bool is_excluded_title(std::string_view trimmed);

// The file stem of an executable path ("/usr/bin/foo.bin" -> "foo");
// "Application" when there is none.
std::string app_name_from_path(const std::optional<std::string>& path);

}  // namespace chorvia::capture
