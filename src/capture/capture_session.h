#pragma once
// The supervisor threads of capture sessions. A supervisor resolves its
// target, starts the capture through the desktop platform with its frame
// handler, watches every 40 ms until its session is retired or the capture
// ended, and then stops the capture.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "capture/capture_state.h"
#include "capture/desktop_platform.h"
#include "capture/source_id.h"

namespace chorvia::capture {

// Told once how a session's start went: empty when its capture runs (or a
// newer session took over first), else why no frame can come.
using StartReport = std::shared_ptr<std::promise<std::string>>;

struct PreviewSessionArgs {
  std::uint64_t session = 0;
  CaptureTarget target;
  std::uint32_t fps = 30;  // already normalised
  std::uint32_t res = 0;   // as the page sent it
  StartReport started;     // optional
};

struct H264SessionArgs {
  std::uint64_t session = 0;
  CaptureTarget target;
  std::uint32_t fps = 30;  // already normalised
  std::uint32_t res = 0;   // as the page sent it; picks the output size and bit rate
  std::shared_ptr<H264FrameSlot> slot;
  StartReport started;     // optional
};

// Start the detached supervisor thread of a session.
void start_preview_supervisor(std::shared_ptr<DesktopPlatform> platform, PreviewSessionArgs args);
void start_h264_supervisor(std::shared_ptr<DesktopPlatform> platform, H264SessionArgs args);

// The supervisors' bodies, run on the calling thread (the tests use them).
void preview_supervisor_thread(const std::shared_ptr<DesktopPlatform>& platform, const PreviewSessionArgs& args);
void h264_supervisor_thread(const std::shared_ptr<DesktopPlatform>& platform, const H264SessionArgs& args);

// Whether `target` names something that can be captured now: a primary
// screen, or a shown top-level window that is neither an unmanaged pop-up nor
// an auxiliary (tool, dock, menu) window, compared by its full handle.
bool resolve_target(DesktopView& view, const CaptureTarget& target);

// Why a capture of `target` that ended by itself ended, as the page shows it.
std::string capture_end_reason(const CaptureTarget& target, bool item_closed);

// Starts a detached thread; a thread that cannot be created ends the process.
void spawn_detached(std::function<void()> body);

}  // namespace chorvia::capture
