/*
 * Takes one call of the page from its name to its single answer. dispatch_command matches the
 * name, checks the origin and deals with a refused argument text, then runs the command inline or
 * posts it to the runtime. Both ways lead to run_command, where call_body reads the arguments and
 * calls the body, and the resulting Outcome selects the resolver method. The runtime creates its
 * threads on the first post and runs ordered tasks through one strand.
 */
#include "bridge/router.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>

#include "bridge/args.h"
#include "common/log.h"

namespace chorvia {
namespace {

auto logger() {
  static auto l = log::get("chorvia::router");
  return l;
}

class ThreadPoolRuntime final : public AsyncRuntime {
 public:
  explicit ThreadPoolRuntime(unsigned threads) : threads_(threads) {}
  // Joining waits for the tasks already posted, so whatever they refer to must still exist at this
  // point. Without a post there is no pool to join.
  ~ThreadPoolRuntime() override {
    if (pool_) pool_->join();
  }
  void post(std::function<void()> task) override {
    start();
    boost::asio::post(*pool_, std::move(task));
  }
  void post_ordered(std::function<void()> task) override {
    start();
    // The strand shares the pool's threads but never runs two of its tasks at once, and it starts
    // them in posting order. Successive tasks may still land on different threads.
    boost::asio::post(*strand_, std::move(task));
  }

 private:
  using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;
  void start() {
    // Posts may come from several threads; call_once lets one of them build the pool and strand
    // while the others wait.
    std::call_once(once_, [this] {
      pool_ = std::make_unique<boost::asio::thread_pool>(threads_);
      strand_ = std::make_unique<Strand>(boost::asio::make_strand(pool_->get_executor()));
    });
  }
  unsigned threads_;
  std::once_flag once_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  // Declared after pool_ and therefore destroyed before the pool whose executor it holds.
  std::unique_ptr<Strand> strand_;
};

// Arguments are read before the body is entered, so an ArgumentError from the reader means that
// the body did not run.
Outcome call_body(CommandId id, const ArgReader& r, CommandBodies& b) {
  switch (id) {
    case CommandId::get_desktop_sources: return b.get_desktop_sources();
    case CommandId::start_desktop_capture: return b.start_desktop_capture(r.capture_start());
    case CommandId::start_desktop_h264_capture: return b.start_desktop_h264_capture(r.h264_capture_start());
    case CommandId::get_latest_desktop_frame: return b.get_latest_desktop_frame();
    case CommandId::get_desktop_audio_chunk: return b.get_desktop_audio_chunk();
    case CommandId::stop_desktop_capture: return b.stop_desktop_capture();
    case CommandId::get_native_shell_version: return b.get_native_shell_version();
    case CommandId::install_native_desktop_update: return b.install_native_desktop_update(r.text("installerUrl"));
    case CommandId::open_spotify_login: return b.open_spotify_login();
    case CommandId::check_spotify_cookie: return b.check_spotify_cookie();
    case CommandId::cobrowse_open: {
      // Read in its own statement because C++ does not fix the order in which call arguments are
      // evaluated. With both the URL and the rectangle missing, the rejection names the URL.
      auto url = r.text("url");
      return b.cobrowse_open(url, r.rect());
    }
    case CommandId::cobrowse_navigate: return b.cobrowse_navigate(r.text("url"));
    case CommandId::cobrowse_set_bounds: return b.cobrowse_set_bounds(r.rect());
    case CommandId::cobrowse_set_visible: return b.cobrowse_set_visible(r.boolean("visible"));
    case CommandId::cobrowse_eval: return b.cobrowse_eval(r.text("js"));
    case CommandId::cobrowse_close: return b.cobrowse_close();
  }
  // The switch has no default and each case returns, so this is reached only by a value outside
  // the enumeration.
  return CommandError{"unreachable command"};
}

}  // namespace

std::unique_ptr<AsyncRuntime> make_thread_pool_runtime(unsigned threads) {
  return std::make_unique<ThreadPoolRuntime>(threads);
}

std::string command_not_found_text(const std::string& name) {
  return "command `" + name + "` not found";
}

void run_command(CommandId id, const nlohmann::json& args, CommandBodies& bodies, Resolver& resolver) {
  Outcome outcome;
  try {
    ArgReader reader(command_name(id), args);
    // Only reading and running sit inside the try block. The outcome is answered after it, so an
    // exception thrown while resolving cannot lead to a second answer from the handlers below.
    outcome = call_body(id, reader, bodies);
  } catch (const ArgumentError& e) {
    resolver.reject(e.text);
    return;
  } catch (const std::exception& e) {
    // A body must answer with a CommandError; an escaped exception is a bug,
    // but the page still gets exactly one answer.
    logger()->error("command {} threw: {}", command_name(id), e.what());
    resolver.reject(std::string(command_name(id)) + " failed: " + e.what());
    return;
  }
  if (auto* v = std::get_if<nlohmann::json>(&outcome)) {
    resolver.resolve(*v);
  } else if (auto* o = std::get_if<nlohmann::ordered_json>(&outcome)) {
    // Serialised here because resolve() takes a plain nlohmann::json, which sorts object keys and
    // would lose the insertion order.
    resolver.resolve_serialized(o->dump());
  } else if (auto* b = std::get_if<RawBytes>(&outcome)) {
    resolver.resolve_bytes(std::move(b->data));
  } else {
    resolver.reject(std::get<CommandError>(outcome).text);
  }
}

bool dispatch_command(Invocation& inv, CommandBodies& bodies, AsyncRuntime& runtime,
                      const std::string& own_origin) {
  auto id = match_command(inv.name);
  if (!id) return false;
  // Tested after the name, so the warning appears only for real commands and logs the table's name
  // instead of the caller's text.
  if (inv.origin != own_origin) {
    logger()->warn("command {} refused for a caller outside the own page", command_name(*id));
    return false;
  }
  if (!inv.args_refusal.empty()) {
    if (command_takes_arguments(*id)) {
      inv.resolver->reject(ArgumentError::unreadable(command_name(*id), inv.args_refusal).text);
      return true;
    }
    // This command reads no arguments, so the refusal does not matter and it runs with null.
    inv.args = nullptr;
  }
  if (command_kind(*id) == CommandKind::sync) {
    run_command(*id, inv.args, bodies, *inv.resolver);
    return true;
  }
  // From here the task owns the arguments and the resolver. They are held by shared_ptr because
  // std::function needs a copyable callable, which a captured unique_ptr would prevent.
  auto args = std::make_shared<nlohmann::json>(std::move(inv.args));
  std::shared_ptr<Resolver> resolver(std::move(inv.resolver));
  // `bodies` is captured by reference and must outlive every posted task.
  auto task = [id = *id, args, resolver, &bodies] { run_command(id, *args, bodies, *resolver); };
  // The co-browse commands act on one view: they reach it in the page's order.
  if (command_runs_in_order(*id)) runtime.post_ordered(std::move(task));
  else runtime.post(std::move(task));
  return true;
}

}  // namespace chorvia
