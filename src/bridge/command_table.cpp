/*
 * Turns a command name from the page into an id and answers fixed questions about that id: its
 * name, whether it runs inline or on a worker, whether it reads arguments, and whether it is
 * queued in order. The router calls match_command first and asks the rest only about an id that
 * matched. Nothing here holds mutable state, so calls from several threads do not affect each
 * other. A new command needs an enumerator, a higher kCommandCount, an entry under its exact byte
 * length and a slot in the name array; the three switches at the end give it their default answer
 * unless it is listed.
 */
#include "bridge/command_table.h"

#include <array>

namespace chorvia {
namespace {

struct Entry {
  std::string_view name;
  CommandId id;
};

// Names grouped by byte length: a length switch, then whole-name comparisons.
constexpr std::optional<CommandId> pick(std::string_view name, std::initializer_list<Entry> entries) {
  // A linear scan is enough, as a length group holds three names at most.
  for (const auto& e : entries)
    if (e.name == name) return e.id;
  return std::nullopt;
}

}  // namespace

std::optional<CommandId> match_command(std::string_view n) noexcept {
  using C = CommandId;
  // The case label must equal the byte length of the names under it. An entry filed under another
  // length could never match: "cobrowse_close" has 14 bytes, so under case 13 it would be compared
  // only with 13-byte names.
  switch (n.size()) {
    case 13: return pick(n, {{"cobrowse_open", C::cobrowse_open}, {"cobrowse_eval", C::cobrowse_eval}});
    case 14: return pick(n, {{"cobrowse_close", C::cobrowse_close}});
    case 17: return pick(n, {{"cobrowse_navigate", C::cobrowse_navigate}});
    case 18: return pick(n, {{"open_spotify_login", C::open_spotify_login}});
    case 19: return pick(n, {{"get_desktop_sources", C::get_desktop_sources},
                             {"cobrowse_set_bounds", C::cobrowse_set_bounds}});
    case 20: return pick(n, {{"stop_desktop_capture", C::stop_desktop_capture},
                             {"check_spotify_cookie", C::check_spotify_cookie},
                             {"cobrowse_set_visible", C::cobrowse_set_visible}});
    case 21: return pick(n, {{"start_desktop_capture", C::start_desktop_capture}});
    case 23: return pick(n, {{"get_desktop_audio_chunk", C::get_desktop_audio_chunk}});
    case 24: return pick(n, {{"get_latest_desktop_frame", C::get_latest_desktop_frame},
                             {"get_native_shell_version", C::get_native_shell_version}});
    case 26: return pick(n, {{"start_desktop_h264_capture", C::start_desktop_h264_capture}});
    case 29: return pick(n, {{"install_native_desktop_update", C::install_native_desktop_update}});
    default: return std::nullopt;
  }
}

std::string_view command_name(CommandId id) noexcept {
  // Indexed by the enumerator's value, so the order must follow CommandId: cobrowse_open has value
  // 10 and its name sits at index 10. A missing entry would still compile and leave an empty name
  // at the end.
  static constexpr std::array<std::string_view, kCommandCount> names = {
      "get_desktop_sources",      "start_desktop_capture",   "start_desktop_h264_capture",
      "get_latest_desktop_frame", "get_desktop_audio_chunk", "stop_desktop_capture",
      "get_native_shell_version", "install_native_desktop_update", "open_spotify_login",
      "check_spotify_cookie",     "cobrowse_open",           "cobrowse_navigate",
      "cobrowse_set_bounds",      "cobrowse_set_visible",    "cobrowse_eval",
      "cobrowse_close"};
  return names[static_cast<int>(id)];
}

// Sync commands run inside dispatch_command on the caller's thread; the default sends an unlisted
// id to the async runtime.
CommandKind command_kind(CommandId id) noexcept {
  switch (id) {
    case CommandId::get_desktop_sources:
    case CommandId::start_desktop_capture:
    case CommandId::start_desktop_h264_capture:
    case CommandId::get_latest_desktop_frame:
    case CommandId::get_desktop_audio_chunk:
    case CommandId::stop_desktop_capture:
    case CommandId::get_native_shell_version:
      return CommandKind::sync;
    default:
      return CommandKind::async;
  }
}

// Must agree with the cases of call_body that use the reader. If one of those were left out here,
// a refused argument text would be replaced by null and the page would not learn the reason for
// the refusal.
bool command_takes_arguments(CommandId id) noexcept {
  switch (id) {
    case CommandId::start_desktop_capture:
    case CommandId::start_desktop_h264_capture:
    case CommandId::install_native_desktop_update:
    case CommandId::cobrowse_open:
    case CommandId::cobrowse_navigate:
    case CommandId::cobrowse_set_bounds:
    case CommandId::cobrowse_set_visible:
    case CommandId::cobrowse_eval:
      return true;
    default:
      return false;
  }
}

// Consulted only for async commands, since dispatch_command has already run the sync ones by then.
bool command_runs_in_order(CommandId id) noexcept {
  switch (id) {
    case CommandId::cobrowse_open:
    case CommandId::cobrowse_navigate:
    case CommandId::cobrowse_set_bounds:
    case CommandId::cobrowse_set_visible:
    case CommandId::cobrowse_eval:
    case CommandId::cobrowse_close:
      return true;
    default:
      return false;
  }
}

}  // namespace chorvia
