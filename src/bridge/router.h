#pragma once
// The router between the page's command bridge and the native command bodies.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge/command_args.h"
#include "bridge/command_table.h"
#include "bridge/outcome.h"

namespace chorvia {

// Answers the page's promise. The router calls exactly one of these, once,
// from whichever thread finished the command.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void resolve(const nlohmann::json& value) = 0;
  // Resolves with an already serialised JSON text, kept byte for byte.
  virtual void resolve_serialized(const std::string& json_text) { resolve(nlohmann::json::parse(json_text)); }
  virtual void resolve_bytes(std::string bytes) = 0;
  virtual void reject(const std::string& text) = 0;
};

// One call of the page. The bridge delivers calls of the main page's main
// frame only (the web channel carries nothing else), so the origin is the
// whole of what the router checks about the caller.
struct Invocation {
  std::string name;
  nlohmann::json args;
  std::string origin;         // origin of the calling document, e.g. "chorvia://app"
  std::unique_ptr<Resolver> resolver;
  std::string args_refusal;   // set when the argument text was refused unread
};

// The command bodies. Sync bodies run on the main thread; async ones on a
// worker of the async runtime.
class CommandBodies {
 public:
  virtual ~CommandBodies() = default;
  virtual Outcome get_desktop_sources() = 0;
  virtual Outcome start_desktop_capture(const CaptureStartArgs&) = 0;
  virtual Outcome start_desktop_h264_capture(const H264CaptureStartArgs&) = 0;
  virtual Outcome get_latest_desktop_frame() = 0;
  virtual Outcome get_desktop_audio_chunk() = 0;
  virtual Outcome stop_desktop_capture() = 0;
  virtual Outcome get_native_shell_version() = 0;
  virtual Outcome install_native_desktop_update(const std::string& installer_url) = 0;
  virtual Outcome open_spotify_login() = 0;
  virtual Outcome check_spotify_cookie() = 0;
  virtual Outcome cobrowse_open(const std::string& url, const CoBrowseRect&) = 0;
  virtual Outcome cobrowse_navigate(const std::string& url) = 0;
  virtual Outcome cobrowse_set_bounds(const CoBrowseRect&) = 0;
  virtual Outcome cobrowse_set_visible(bool visible) = 0;
  virtual Outcome cobrowse_eval(const std::string& js) = 0;
  virtual Outcome cobrowse_close() = 0;
};

// Where async commands run. The shell uses a Boost.Asio thread pool created on
// first use; tests may run tasks inline.
class AsyncRuntime {
 public:
  virtual ~AsyncRuntime() = default;
  virtual void post(std::function<void()> task) = 0;
  // Runs tasks one at a time, in the order they were posted.
  virtual void post_ordered(std::function<void()> task) { post(std::move(task)); }
};

std::unique_ptr<AsyncRuntime> make_thread_pool_runtime(unsigned threads);

// Text of the rejection for a name that is not a command (or a caller that
// may not use commands).
std::string command_not_found_text(const std::string& name);

// Matches the invocation's name and, when it is a command the caller may use,
// consumes the invocation: reads its arguments, runs the body inline or on
// `runtime`, and answers through its resolver. Returns false, leaving the
// invocation untouched and unanswered, for names outside the table and for
// callers of any other origin than `own_origin`. A command that reads
// arguments rejects a refused argument text before its body runs; one that
// reads none ignores it.
bool dispatch_command(Invocation& inv, CommandBodies& bodies, AsyncRuntime& runtime,
                      const std::string& own_origin);

// Runs a matched command with its arguments and answers through `resolver`.
// Used by dispatch_command; exposed for tests of argument reading.
void run_command(CommandId id, const nlohmann::json& args, CommandBodies& bodies, Resolver& resolver);

}  // namespace chorvia
