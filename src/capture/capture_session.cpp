#include "capture/capture_session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "capture/frame_handlers.h"
#include "common/log.h"

namespace chorvia::capture {
namespace {

auto logger() {
  static auto l = log::get("chorvia::capture");
  return l;
}

constexpr auto kWatchInterval = std::chrono::milliseconds(40);

}  // namespace

std::string capture_end_reason(const CaptureTarget& target, bool item_closed) {
  if (target.is_window()) return item_closed ? "the shared window was closed" : "the shared window could not be read";
  return item_closed ? "the screen is no longer available" : "the screen could not be read";
}

namespace {

// Runs one capture of `target` with handlers from `make_handler` until the
// session is retired or the capture ends. Returns whether a capture ran.
bool run_capture(const std::shared_ptr<DesktopPlatform>& platform, std::uint64_t session, const CaptureTarget& target,
                 std::uint32_t fps, HandlerFactory make_handler, const char* kind, const StartReport& report = {}) {
  auto tell = [&](std::string outcome) {
    if (report) report->set_value(std::move(outcome));
    return false;
  };
  // A session retired before its supervisor got going need not touch the
  // window system at all.
  if (!session_is_current(session)) return tell({});
  if (!platform) return tell("no desktop to capture");
  {
    auto view = platform->open_view();
    if (!view) return tell("the window system cannot be reached");
    if (target.is_window()) {
      if (auto problem = view->window_capture_problem()) return tell(*problem);
    }
    if (!resolve_target(*view, target)) return tell(target.is_window() ? "no such window" : "no primary screen");
  }
  CaptureSettings settings;
  settings.cursor = true;
  settings.min_update_interval = min_update_interval(fps);
  CaptureStart started = platform->start_capture(target, settings, std::move(make_handler));
  if (!started.capture) {
    logger()->warn("{} capture could not start: {}", kind, started.error);
    return tell(started.error.empty() ? "the capture could not start" : started.error);
  }
  tell({});
  logger()->info("{} {} capture started (session {})", kind, target.is_window() ? "window" : "monitor", session);

  if (CAPTURE_ACTIVE.load()) {
    for (;;) {
      if (CAPTURE_SESSION.load() != session) break;
      if (started.capture->ended()) break;
      std::this_thread::sleep_for(kWatchInterval);
      if (!CAPTURE_ACTIVE.load()) break;
    }
  }
  const bool ended_by_itself = started.capture->ended();
  started.capture->stop();
  // A capture that ended by itself ends its whole session where the page
  // can see it: the stream threads close their sockets, the frame poll says why.
  if (ended_by_itself && end_session(session, capture_end_reason(target, started.capture->item_closed())))
    logger()->info("{} capture ended by itself (session {})", kind, session);
  return true;
}

}  // namespace

bool resolve_target(DesktopView& view, const CaptureTarget& target) {
  if (!target.is_window()) return view.primary_screen_size().has_value();
  if (target.window == 0) return false;
  for (const WindowInfo& w : view.top_level_windows()) {
    if (w.handle != target.window) continue;
    return (w.mapped || w.iconic) && !w.override_redirect && !w.auxiliary_type;
  }
  return false;
}

void spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

void preview_supervisor_thread(const std::shared_ptr<DesktopPlatform>& platform, const PreviewSessionArgs& args) {
  if (run_capture(
          platform, args.session, args.target, args.fps,
          [a = args] { return std::make_unique<PreviewCaptureHandler>(a.session, a.res, a.fps); }, "preview",
          args.started))
    return_freed_memory();  // the capture thread and its handler's buffers are gone
}

void h264_supervisor_thread(const std::shared_ptr<DesktopPlatform>& platform, const H264SessionArgs& args) {
  run_capture(
      platform, args.session, args.target, args.fps,
      [a = args] { return std::make_unique<H264CaptureHandler>(a.slot, a.session, a.res, a.fps); }, "H.264",
      args.started);
  // Release a stream thread waiting on the slot, on every path.
  if (args.slot) args.slot->cv.notify_all();
}

void start_preview_supervisor(std::shared_ptr<DesktopPlatform> platform, PreviewSessionArgs args) {
  spawn_detached([platform = std::move(platform), args = std::move(args)] { preview_supervisor_thread(platform, args); });
}

void start_h264_supervisor(std::shared_ptr<DesktopPlatform> platform, H264SessionArgs args) {
  spawn_detached([platform = std::move(platform), args = std::move(args)]() mutable {
    h264_supervisor_thread(platform, args);
    // The supervisor's share of the slot goes here; the stream thread
    // returns what it freed itself when it ends.
    args.slot.reset();
    return_freed_memory();
  });
}

}  // namespace chorvia::capture
