// Bodies of the capture commands. They run on the main thread and return at
// once, except for the starts, which wait until their capture runs (a few X
// round trips), and the ingest connect of the H.264 start, which is bounded.
#include "capture/capture_commands.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "capture/capture_session.h"
#include "capture/capture_state.h"
#include "capture/desktop_sources.h"
#include "capture/image_codec.h"
#include "capture/source_id.h"
#include "ingest/audio_ingest.h"
#include "ingest/h264_stream.h"
#include "ingest/ws_client.h"
#include "media/h264_encoder.h"

namespace chorvia::capture {
namespace {

constexpr auto kIngestConnectTimeout = std::chrono::seconds(10);

bool has_websocket_scheme(const std::string& url) { return url.starts_with("ws://") || url.starts_with("wss://"); }

std::mutex g_platform_mutex;
std::shared_ptr<DesktopPlatform> g_platform;

// Retires `session` after its start failed, unless a newer start took over.
void retire_failed_start(std::uint64_t session) {
  std::uint64_t current = session;
  if (CAPTURE_SESSION.compare_exchange_strong(current, session + 1)) {
    CAPTURE_ACTIVE = false;
    AUDIO_ACTIVE = false;
    clear_pcm_buffer();
  }
}

}  // namespace

std::shared_ptr<DesktopPlatform> desktop_platform() {
  std::lock_guard lock(g_platform_mutex);
  if (!g_platform) g_platform = make_native_desktop_platform();
  return g_platform;
}

void set_desktop_platform(std::shared_ptr<DesktopPlatform> platform) {
  std::lock_guard lock(g_platform_mutex);
  g_platform = std::move(platform);
}

Outcome get_desktop_sources(const TaskPoster& post) {
  auto platform = desktop_platform();
  auto view = platform ? platform->open_view() : nullptr;
  return to_ordered_json(list_desktop_sources(view.get(), post));
}

Outcome start_desktop_capture(const CaptureStartArgs& args) {
  const std::uint64_t session = move_session_on(true);
  clear_latest_frame();
  clear_pcm_buffer();
  if (args.capture_audio) ingest::start_pcm_loopback(session);

  PreviewSessionArgs s;
  s.session = session;
  s.target = parse_source_id(args.source_id);
  s.fps = normalize_fps(args.fps);
  s.res = args.res;
  s.started = std::make_shared<std::promise<std::string>>();
  auto started = s.started->get_future();
  start_preview_supervisor(desktop_platform(), s);
  // Answered once the capture runs, so a start that cannot deliver frames
  // is an error rather than a silent success.
  if (std::string problem = started.get(); !problem.empty()) {
    retire_failed_start(session);
    return CommandError{"Desktop capture could not start: " + problem};
  }
  return nlohmann::json(8766);
}

Outcome start_desktop_h264_capture(const H264CaptureStartArgs& args) {
  if (!has_websocket_scheme(args.ingest_url)) return CommandError{"Invalid ingest WebSocket URL"};
  // Refused before any session starts: the page then takes its JPEG road.
  if (auto missing = media::check_h264_encoder_library()) return CommandError{*missing};

  const std::uint64_t session = move_session_on(true);
  clear_latest_frame();
  clear_pcm_buffer();

  const std::uint32_t fps = normalize_fps(args.base.fps);
  auto slot = std::make_shared<H264FrameSlot>();
  H264SessionArgs s;
  s.session = session;
  s.fps = fps;
  s.res = args.base.res;
  s.slot = slot;
  s.target = parse_source_id(args.base.source_id);
  s.started = std::make_shared<std::promise<std::string>>();
  auto started = s.started->get_future();
  start_h264_supervisor(desktop_platform(), std::move(s));
  // As with the preview: no audio and no ingest stream for a capture that
  // cannot deliver frames.
  if (std::string problem = started.get(); !problem.empty()) {
    retire_failed_start(session);
    slot->cv.notify_all();
    return CommandError{"Desktop capture could not start: " + problem};
  }

  bool opus_started = false;
  bool process_excluded = false;
  if (args.base.capture_audio) {
    if (args.audio_ingest_url && has_websocket_scheme(*args.audio_ingest_url)) {
      // Opened here rather than in the thread so the answer can tell the page
      // whether the stream leaves this program's own sounds out.
      ingest::LoopbackOpenResult opened = ingest::open_loopback_client();
      if (auto* client = std::get_if<ingest::LoopbackClient>(&opened)) process_excluded = client->process_excluded;
      ingest::start_h264_audio_starter(*args.audio_ingest_url, session, ingest::hand_over(std::move(opened)));
      opus_started = true;
    } else {
      ingest::start_pcm_loopback(session);
    }
  }

  ingest::ConnectResult connected = ingest::websocket_connect(args.ingest_url, kIngestConnectTimeout);
  if (!connected.socket) {
    // Retire the session this start began, so that its supervisor, capture
    // and audio path end instead of running on without a consumer. A newer
    // session (none can start meanwhile on this thread) is left alone.
    retire_failed_start(session);
    slot->cv.notify_all();
    return CommandError{"Failed to connect H.264 ingest WebSocket: " + connected.error};
  }
  // The client sets TCP_NODELAY on connect and bounds every wait itself, so
  // the socket needs no further options here.
  ingest::start_h264_stream_thread(std::move(connected.socket), slot, session, fps);
  if (!opus_started) return nlohmann::json("h264-sfu");
  return nlohmann::json{{"road", "h264-opus-sfu"}, {"process_excluded", process_excluded}};
}

Outcome get_latest_desktop_frame() {
  std::optional<std::string> jpeg;
  {
    std::lock_guard lock(LATEST_FRAME.mutex);
    jpeg.swap(LATEST_FRAME.jpeg);
  }
  if (jpeg) return RawBytes{std::move(*jpeg)};
  // A capture that ended by itself says why, until the page stops the share.
  if (auto reason = session_end_reason()) return CommandError{"Screen capture ended: " + *reason};
  return RawBytes{std::string()};
}

Outcome get_desktop_audio_chunk() {
  std::lock_guard lock(PCM_BUFFER.mutex);
  if (PCM_BUFFER.bytes.empty()) return nlohmann::json(nullptr);
  std::string pending;
  pending.swap(PCM_BUFFER.bytes);
  return nlohmann::json(base64_encode(pending));
}

Outcome stop_desktop_capture() {
  move_session_on(false);
  clear_latest_frame();
  clear_pcm_buffer();
  return nlohmann::json(nullptr);
}

}  // namespace chorvia::capture
