#pragma once
// How the per-stream loopback tells this program's own playback streams from
// everyone else's. Every process of the program's tree carries a mark on its
// sound-server client: a property with a token drawn afresh at each start,
// which the client library takes from the environment (PULSE_PROP) and the
// server copies onto every stream the client plays. A process id, which the
// client reports for itself, can collide (the program as process 1 of a
// container, a sandboxed program whose namespace-local id equals one of
// ours), so it only decides for a stream without any mark.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace chorvia::platform::pulse {

// The client property that carries the mark.
inline constexpr std::string_view kTreeMarkProperty = "application.chorvia.tree";

// What a playback stream says of the client that plays it.
struct StreamClaim {
  std::optional<std::string> mark;  // kTreeMarkProperty, when present
  pid_t pid = 0;                    // application.process.id (0: none)
  std::string binary;               // application.process.binary (may be empty)
};

// Whether process `pid`, running `binary` by its own account, is one of this
// program's processes.
using TreeCheck = std::function<bool(pid_t pid, std::string_view binary)>;

// Whether the stream is this program's own: by its mark when it has one
// (equal to `own_mark`; another token is another program's, whatever process
// id it reports), otherwise by the process tree.
bool is_own_stream(const StreamClaim& claim, std::string_view own_mark, const TreeCheck& in_own_tree);

// The process tree as /proc tells it: `pid` is this process or one of its
// descendants, and (when `binary` is given) runs an executable of that name.
bool in_own_process_tree(pid_t pid, std::string_view binary);

// PULSE_PROP with `mark` added to `current` (the value it had, if any).
std::string pulse_prop_with_mark(std::string_view current, std::string_view mark);

// The token this process marked its tree with; empty when it did not.
const std::string& own_tree_mark();

}  // namespace chorvia::platform::pulse
