#pragma once
// The top-level windows of an X11 desktop as the source listing sees them:
// client windows (those a window manager manages, or the root's children
// when none runs), topmost first, with the properties the listing tests.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/desktop_platform.h"
#include "platform/linux/x11_connection.h"

namespace chorvia::platform::x11 {

// Topmost first. Windows that vanish while being read are left out. With
// `pids`, also notes the process owning each listed window, where known.
std::vector<capture::WindowInfo> list_top_level_windows(Connection& conn,
                                                        std::unordered_map<xcb_window_t, std::uint32_t>* pids = nullptr);

// The process that owns `window`: the X server's record of the client
// (XRes), else the window's _NET_WM_PID.
std::optional<std::uint32_t> window_pid(Connection& conn, xcb_window_t window);

// The executable of process `pid` (/proc/<pid>/exe).
std::optional<std::string> process_executable(std::uint32_t pid);

// Window handles are X11 window ids; larger values name no window.
inline bool is_x11_window_id(std::uint64_t handle) { return handle != 0 && handle <= 0xFFFFFFFFu; }

}  // namespace chorvia::platform::x11
