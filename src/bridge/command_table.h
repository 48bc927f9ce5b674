#pragma once
// The sixteen native commands the page may invoke, matched by exact name.
#include <optional>
#include <string_view>

namespace chorvia {

enum class CommandId {
  get_desktop_sources,
  start_desktop_capture,
  start_desktop_h264_capture,
  get_latest_desktop_frame,
  get_desktop_audio_chunk,
  stop_desktop_capture,
  get_native_shell_version,
  install_native_desktop_update,
  open_spotify_login,
  check_spotify_cookie,
  cobrowse_open,
  cobrowse_navigate,
  cobrowse_set_bounds,
  cobrowse_set_visible,
  cobrowse_eval,
  cobrowse_close,
};

inline constexpr int kCommandCount = 16;

enum class CommandKind { sync, async };

// Exact, case-sensitive match; names shorter than 13 or longer than 29 bytes
// are rejected before any comparison. Allocates nothing.
std::optional<CommandId> match_command(std::string_view name) noexcept;

std::string_view command_name(CommandId id) noexcept;
CommandKind command_kind(CommandId id) noexcept;
// False for the commands that read no arguments (and ignore what they get).
bool command_takes_arguments(CommandId id) noexcept;
// Commands that run one at a time, in the order the page called them.
bool command_runs_in_order(CommandId id) noexcept;

}  // namespace chorvia
