// The H.264 ingest stream thread.
#include "ingest/h264_stream.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"

namespace chorvia::ingest {
namespace {

using namespace std::chrono_literals;

// Runs one capture session's H.264 sending on its own thread. run() repeats cycle(), which handles
// the socket's waiting messages and then passes a fresh frame from the slot to on_frame(), or goes
// to on_idle() when none came in time. Both share the key frame request, the key frame count and
// the last output time, which together decide when the next key frame is due. An Exit other than
// None ends the loop. finish() then releases the socket and slot, so cycle() must not run after
// it.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("chorvia::h264_stream");
  return l;
}

constexpr auto kFrameWait = 4ms;
// Measured from the stream's start, not from the first key frame.
constexpr auto kSecondKeyFrameAfter = 300ms;
constexpr auto kIdleResendAfter = 260ms;
// Counts key frames from on_frame() as well as idle ones; an explicit request ignores the limit.
constexpr std::uint32_t kIdleKeyFrameLimit = 3;
constexpr auto kReportEvery = 5s;

class SteadyClock final : public StreamClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

// One shared instance, because on_frame() compares addresses with it to tell whether the stream
// runs on the real clock.
StreamClock& steady_stream_clock() {
  static SteadyClock clock;
  return clock;
}

bool send_encoded_chunks(IngestSocket& socket, std::vector<std::string>&& packets) {
  // Taking ownership first leaves the caller's vector empty even when a send fails partway.
  std::vector<std::string> owned = std::move(packets);
  for (const auto& packet : owned)
    if (!socket.send_binary(packet)) return false;
  return true;
}

// An fps of 0 becomes 30. The frame duration is in 100 ns units, rounded down: 30 fps gives
// 333,333. It is computed from fps_, which must therefore stay declared before frame_duration_.
H264Stream::H264Stream(std::unique_ptr<IngestSocket> socket, std::shared_ptr<capture::H264FrameSlot> slot,
                       std::uint64_t session, std::uint32_t fps, EncoderFactory create_encoder,
                       StreamClock& clock)
    : socket_(std::move(socket)),
      slot_(std::move(slot)),
      session_(session),
      fps_(fps == 0 ? 30 : fps),
      create_encoder_(std::move(create_encoder)),
      clock_(clock),
      frame_duration_(10'000'000 / static_cast<std::int64_t>(fps_)) {
  stream_start_ = clock_.now();
  last_output_time_ = clock_.now();
  period_.start = stream_start_;
}

// With debug logging on, what the last period cost: frames taken from the
// capture (and those the capture replaced before they were taken), the time
// spent encoding and sending, and what went out.
void H264Stream::report_period(StreamClock::time_point now) {
  // Only on_frame() calls this, after a successful send, so idle re-sends are not counted and a
  // period with no new frames runs on until the next one.
  if (now - period_.start < kReportEvery) return;
  if (logger()->should_log(spdlog::level::debug)) {
    std::uint64_t delivered = 0, replaced = 0;
    if (slot_) {
      // The counters are shared with the capture side; copying them under the lock keeps the
      // logging outside it.
      std::lock_guard lock(slot_->mutex);
      delivered = slot_->delivered;
      replaced = slot_->replaced;
    }
    const double seconds = std::chrono::duration<double>(now - period_.start).count();
    const auto avg_ms = [&](std::chrono::nanoseconds t) {
      return period_.frames ? std::chrono::duration<double, std::milli>(t).count() / period_.frames : 0.0;
    };
    logger()->debug(
        "stream: {:.1f} frames/s taken (capture total {} delivered, {} replaced untaken), {:.1f} units/s, "
        "{:.0f} kbit/s, largest {} bytes; per frame convert {:.1f} ms, queued {:.1f} ms, encode {:.1f} ms, "
        "send {:.1f} ms, slowest {:.1f} ms",
        period_.frames / seconds, delivered, replaced, period_.units / seconds, period_.bytes * 8 / seconds / 1000,
        period_.largest, avg_ms(period_.convert), avg_ms(period_.queued), avg_ms(period_.encode), avg_ms(period_.send),
        std::chrono::duration<double, std::milli>(period_.slowest).count());
  }
  // The counts start afresh even with debug logging off, so turning it on later reports one period
  // and not the whole past.
  period_ = Period{};
  period_.start = now;
}

// Time since the stream's start in 100 ns units, the same unit as frame_duration_: one second
// gives 10,000,000.
std::int64_t H264Stream::sample_time(StreamClock::time_point t) const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - stream_start_).count() / 100;
}

// The count stops at its maximum, since wrapping to 0 would bring back the extra key frames of a
// stream's start. Callers come here only once the encoder has put out packets, so until then a
// request stays pending.
void H264Stream::count_key_frame() {
  if (key_frame_count_ < std::numeric_limits<std::uint32_t>::max()) ++key_frame_count_;
  force_key_frame_ = false;
}

// Ends the capture session this stream belongs to. A newer session that has
// already replaced it is left alone.
void H264Stream::retire_session() { capture::close_session(session_); }

H264Stream::Exit H264Stream::cycle() {
  if (!capture::session_is_current(session_)) return Exit::OwnSide;

  // Empties the socket before encoding, so several waiting key frame requests collapse into one
  // flag and the next encode already honours it.
  for (;;) {
    WsMessage message;
    ReadStatus status = socket_->read(message);
    if (status == ReadStatus::Message) {
      if (message.text && message.data.find("keyframe") != std::string::npos) force_key_frame_ = true;
      continue;
    }
    if (status == ReadStatus::Closed) {
      retire_session();
      return Exit::ServerSide;
    }
    break;  // nothing waiting, or a broken connection the next send will notice
  }

  std::optional<capture::Nv12Frame> frame;
  {
    std::unique_lock lock(slot_->mutex);
    // A single wait without a loop: waking early without a frame only means an idle cycle, and the
    // next cycle waits again.
    if (!slot_->frame) slot_->cv.wait_for(lock, kFrameWait);
    frame = std::move(slot_->frame);
    // A moved-from optional still counts as holding a value, so without the reset the slot would
    // look full.
    slot_->frame.reset();
    // Set under the same lock that empties the slot, so the capture side cannot see it empty and
    // not yet encoding.
    slot_->encoding = frame.has_value();
  }
  if (!frame) return on_idle();
  const Exit exit = on_frame(*frame);
  // Reached for every outcome of on_frame(), failures included, so the encoding mark does not
  // outlive the frame.
  slot_->finish_encoding();
  return exit;
}

H264Stream::Exit H264Stream::on_frame(capture::Nv12Frame& frame) {
  if (frame.key_frame) force_key_frame_ = true;
  // Only a size change replaces the encoder; a new bit rate alone keeps the current one.
  if (!encoder_ || encoder_->width() != frame.width || encoder_->height() != frame.height) {
    auto created = create_encoder_(frame.width, frame.height, fps_, frame.bit_rate);
    if (!created.encoder) {
      logger()->error("Failed to initialize MfH264Encoder");
      logger()->debug("encoder creation: {}", created.error);
      retire_session();
      return Exit::OwnSide;
    }
    encoder_ = std::move(created.encoder);  // the previous encoder closes here, after the new one exists
    force_key_frame_ = true;
    logger()->info("H.264 MFT initialized {}x{}@{}fps {}bps (hardware={})", frame.width, frame.height, fps_,
                   frame.bit_rate, encoder_->hardware());
  }
  // Read after any encoder creation, so that cost shows up as queued time and not as encode time.
  const auto taken = clock_.now();
  // The new frame becomes the one kept for idle re-sends; the buffer of the
  // one before goes back to the capture side unless the encoder still holds
  // a share of it.
  auto previous = std::exchange(nv12_, std::make_shared<std::vector<std::uint8_t>>(std::move(frame.bytes)));
  if (previous && previous.use_count() == 1) slot_->recycle(std::move(*previous));

  // For example, with one key frame out at the start, a frame taken at 310 ms is forced to be the
  // second. Once two are out, only a request forces one here.
  const bool key = force_key_frame_ || (key_frame_count_ < 2 && taken - stream_start_ >= kSecondKeyFrameAfter);
  auto result = encoder_->encode_shared(nv12_, sample_time(taken), frame_duration_, key);
  const auto encoded = clock_.now();
  // A failed encode costs this frame only. The key frame request stays set, and the frame is
  // already kept for on_idle().
  if (!result.ok) {
    logger()->warn("H.264 encode error: {}", result.error);
    return Exit::None;
  }
  // An encoder may take a frame without returning output yet; then neither the output time nor the
  // key frame request changes.
  if (!result.packets.empty()) {
    last_output_time_ = encoded;
    if (key) count_key_frame();
  }
  period_.frames += 1;
  for (const auto& p : result.packets) {
    period_.units += 1;
    period_.bytes += p.size();
    period_.largest = std::max<std::uint64_t>(period_.largest, p.size());
  }
  if (!send_encoded_chunks(*socket_, std::move(result.packets))) {
    retire_session();
    return Exit::OwnSide;
  }
  const auto sent = clock_.now();
  // Stamps from the capture side are on the steady clock; a test's clock is not.
  if (&clock_ == &steady_stream_clock() && frame.handed_over.time_since_epoch().count() != 0) {
    period_.convert += frame.handed_over - frame.converting;
    period_.queued += std::max<std::chrono::nanoseconds>(taken - frame.handed_over, std::chrono::nanoseconds{0});
  }
  period_.encode += encoded - taken;
  period_.send += sent - encoded;
  period_.slowest = std::max<std::chrono::nanoseconds>(period_.slowest, sent - taken);
  report_period(sent);
  return Exit::None;
}

H264Stream::Exit H264Stream::on_idle() {
  if (!nv12_) return Exit::None;
  // With two key frames out and no request, a re-send is due 260 ms after the last output; with
  // three out, only a request brings one.
  if (!force_key_frame_ &&
      (key_frame_count_ >= kIdleKeyFrameLimit || clock_.now() - last_output_time_ < kIdleResendAfter))
    return Exit::None;
  if (!encoder_) return Exit::None;
  // The picture is old but its timestamp is current, so sample times keep moving forward.
  auto result = encoder_->encode_shared(nv12_, sample_time(clock_.now()), frame_duration_, true);
  // Nothing has been updated at this point, so the next idle cycle tries again.
  if (!result.ok || result.packets.empty()) return Exit::None;
  const auto sent_at = clock_.now();
  if (!send_encoded_chunks(*socket_, std::move(result.packets))) {
    retire_session();
    return Exit::OwnSide;
  }
  last_output_time_ = sent_at;
  count_key_frame();
  return Exit::None;
}

void H264Stream::finish(Exit exit) {
  // The empty socket pointer marks a stream already finished, which makes a second call do
  // nothing.
  if (!socket_) return;
  if (exit == Exit::OwnSide) socket_->close();
  encoder_.reset();
  nv12_.reset();
  slot_.reset();
  socket_.reset();
}

void H264Stream::run() {
  for (;;) {
    Exit exit = cycle();
    if (exit != Exit::None) {
      finish(exit);
      return;
    }
  }
}

void start_h264_stream_thread(std::unique_ptr<IngestSocket> socket, std::shared_ptr<capture::H264FrameSlot> slot,
                              std::uint64_t session, std::uint32_t fps) {
  auto stream = std::make_unique<H264Stream>(std::move(socket), std::move(slot), session, fps,
                                             &media::MfH264Encoder::create, steady_stream_clock());
  try {
    std::thread([stream = std::move(stream)] {
      // The encoder's own worker threads inherit the name.
      pthread_setname_np(pthread_self(), "h264-stream");
      stream->run();  // ends with the encoder, frame slot and socket released
      // Comes after run() because finish() has dropped the encoder and the last frame by then.
      capture::return_freed_memory();
    }).detach();
  } catch (const std::system_error&) {
    std::abort();  // a session thread that cannot start ends the process
  }
}

}  // namespace chorvia::ingest
