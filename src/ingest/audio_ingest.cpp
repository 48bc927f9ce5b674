#include "ingest/audio_ingest.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/capture_state.h"
#include "capture/stream_end.h"
#include "common/log.h"
#include "ingest/audio_convert.h"
#include "media/opus_encoder.h"

namespace chorvia::ingest {
namespace {

using capture::AUDIO_ACTIVE;
using capture::CAPTURE_SESSION;

constexpr std::size_t kPacketBufferBytes = 65536;
constexpr std::size_t kOpusFrameFloats = media::kOpusFrameSize * 2;  // 960 stereo frames
constexpr std::size_t kOpusMaxPacket = 1500;
constexpr std::int32_t kOpusBitrate = 128000;

// A session thread that cannot be created leaves the capture state in a shape
// nothing can recover from; end the process.
template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    std::abort();
  }
}

bool has_websocket_scheme(std::string_view url) { return url.starts_with("ws://") || url.starts_with("wss://"); }

void append_little_endian(std::string& bytes, const std::vector<float>& samples) {
  const std::size_t at = bytes.size();
  bytes.resize(at + samples.size() * sizeof(float));
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(bytes.data() + at, samples.data(), samples.size() * sizeof(float));
  } else {
    char* p = bytes.data() + at;
    for (float s : samples) {
      auto v = std::bit_cast<std::uint32_t>(s);
      for (int b = 0; b < 4; ++b) *p++ = static_cast<char>((v >> (8 * b)) & 0xFF);
    }
  }
}

// Converts one packet the capture read into `out` (silent: zeros).
void append_packet(const LoopbackFormat& fmt, const std::vector<std::byte>& packet, const LoopbackRead& r,
                   std::vector<float>& out) {
  if (r.silent) {
    out.insert(out.end(), static_cast<std::size_t>(r.frames) * 2, 0.0f);
    return;
  }
  const std::size_t bytes_per_frame = static_cast<std::size_t>(fmt.channels) * (fmt.bits_per_sample / 8);
  const std::size_t bytes = std::min(static_cast<std::size_t>(r.frames) * bytes_per_frame, kPacketBufferBytes);
  convert_to_stereo_48k({reinterpret_cast<const std::uint8_t*>(packet.data()), bytes}, fmt.channels,
                        fmt.bits_per_sample, fmt.is_float, fmt.sample_rate, out);
}

// A started loopback capture that outlives a restart of the sound server: a
// read that fails drops the client and opens a new one, every
// kSoundServerRetry, for up to kSoundServerGrace. Meanwhile reads give
// nothing; after that a read fails with the reason, for the user.
class LoopbackCapture {
 public:
  struct SetUpFailure {
    std::string text;   // the failed step and its error
    std::string cause;  // the error alone
  };

  explicit LoopbackCapture(LoopbackOpener open) : open_(std::move(open)) {}
  LoopbackCapture(const LoopbackCapture&) = delete;
  LoopbackCapture& operator=(const LoopbackCapture&) = delete;
  ~LoopbackCapture() { stop(); }

  // Opens and starts the first client.
  std::optional<SetUpFailure> begin() {
    LoopbackOpenResult opened = open_();
    if (auto* err = std::get_if<std::string>(&opened)) return SetUpFailure{"loopback setup failed: " + *err, *err};
    client_ = std::move(std::get<LoopbackClient>(opened));
    auto capture_or_error = client_.audio_client->capture_client();
    if (auto* err = std::get_if<std::string>(&capture_or_error)) {
      client_ = {};
      return SetUpFailure{"AudioCaptureClient failed: " + *err, *err};
    }
    if (auto err = client_.audio_client->start()) {
      client_ = {};
      return SetUpFailure{"start_stream failed: " + *err, *err};
    }
    reader_ = std::get<LoopbackCaptureClient*>(capture_or_error);
    return std::nullopt;
  }

  LoopbackRead read(std::span<std::byte> buffer) {
    reopened_ = false;
    if (!reader_ && !reopen()) {
      LoopbackRead r;
      if (Clock::now() - lost_at_ >= kSoundServerGrace) {
        r.status = LoopbackRead::Status::failed;
        r.error = "the sound server went away and did not come back (" + lost_error_ + ").";
      }
      return r;
    }
    LoopbackRead r = reader_->read_packet(buffer);
    if (r.status != LoopbackRead::Status::failed) return r;
    // The connection is gone (a packet too large for the buffer is reported
    // as failed by some backends too: then the new client simply goes on).
    lost_error_ = r.error;
    lost_at_ = Clock::now();
    next_try_ = lost_at_;
    stop();
    client_ = {};
    reader_ = nullptr;
    return LoopbackRead{};
  }

  // Whether the packet just read is the first of a client opened anew.
  bool reopened() const { return reopened_; }
  const LoopbackFormat& format() const { return client_.format; }
  bool process_excluded() const { return client_.process_excluded; }

  void stop() {
    if (client_.audio_client && !stopped_) client_.audio_client->stop();
    stopped_ = true;
  }

 private:
  using Clock = std::chrono::steady_clock;

  bool reopen() {
    const auto now = Clock::now();
    if (now < next_try_) return false;
    next_try_ = now + kSoundServerRetry;
    if (auto failed = begin()) {
      lost_error_ = failed->cause;
      return false;
    }
    stopped_ = false;
    reopened_ = true;
    static const auto log = log::get("chorvia::opus_audio");
    log->info("system audio captured again after the sound server came back");
    return true;
  }

  LoopbackOpener open_;
  LoopbackClient client_;
  LoopbackCaptureClient* reader_ = nullptr;
  bool stopped_ = false;
  bool reopened_ = false;
  Clock::time_point lost_at_{};
  Clock::time_point next_try_{};
  std::string lost_error_;
};

}  // namespace

std::optional<std::string> connect_opus_ingest(const std::string& audio_url, std::uint64_t session,
                                               LoopbackOpener open) {
  if (!has_websocket_scheme(audio_url)) return std::string("Invalid Opus ingest URL");
  ConnectResult connected = websocket_connect(audio_url, kAudioConnectTimeout);
  if (!connected.socket) return "Failed to connect Opus ingest WebSocket: " + connected.error;
  // The connect may have taken long; a session retired meanwhile must not
  // have its AUDIO_ACTIVE raised again by a late stream.
  if (CAPTURE_SESSION.load() != session) {
    connected.socket->close();
    return std::string("Capture session ended during the Opus ingest connect");
  }
  AUDIO_ACTIVE.exchange(true);
  spawn_detached([socket = std::move(connected.socket), session, open = std::move(open)]() mutable {
    opus_loopback_thread(std::move(socket), session, std::move(open));
  });
  return std::nullopt;
}

void h264_audio_starter_thread(std::string audio_url, std::uint64_t session, LoopbackOpener open) {
  if (!connect_opus_ingest(audio_url, session, open)) return;
  // The error text is only for diagnostics; it never reaches the page.
  if (CAPTURE_SESSION.load() != session) return;
  start_pcm_loopback(session, std::move(open));
}

void start_h264_audio_starter(std::string audio_url, std::uint64_t session, LoopbackOpener open) {
  spawn_detached([url = std::move(audio_url), session, open = std::move(open)]() mutable {
    h264_audio_starter_thread(std::move(url), session, std::move(open));
  });
}

void start_pcm_loopback(std::uint64_t session, LoopbackOpener open) {
  AUDIO_ACTIVE.exchange(true);
  spawn_detached([session, open = std::move(open)]() mutable { pcm_loopback_thread(session, std::move(open)); });
}

LoopbackOpener hand_over(LoopbackOpenResult opened) {
  auto held = std::make_shared<std::optional<LoopbackOpenResult>>(std::move(opened));
  return [held]() -> LoopbackOpenResult {
    if (!*held) return open_loopback_client();
    LoopbackOpenResult r = std::move(**held);
    held->reset();
    return r;
  };
}

void opus_loopback_thread(std::unique_ptr<IngestSocket> socket, std::uint64_t session, LoopbackOpener open) {
  static const auto log = log::get("chorvia::opus_audio");
  // Own-side end: a Close without status code (the socket sends nothing when
  // the server has already closed it).
  auto close_socket = [&] { socket->close(); };
  auto tell_page = [&](std::string reason) { capture::report_stream_end({session, "audio", std::move(reason)}); };

  LoopbackCapture capture(std::move(open));
  if (auto failed = capture.begin()) {
    log->warn("Direct Opus {}", failed->text);
    close_socket();
    tell_page("the system audio could not be captured (" + failed->cause + ").");
    return;
  }
  auto created = media::OpusAudioEncoder::create();
  if (auto* err = std::get_if<std::string>(&created)) {
    log->warn("OpusEncoder init failed: {}", *err);
    capture.stop();
    close_socket();
    tell_page("the system audio could not be encoded (" + *err + ").");
    return;
  }
  media::OpusAudioEncoder encoder = std::move(std::get<media::OpusAudioEncoder>(created));
  encoder.set_bitrate(kOpusBitrate);

  log->info("Direct Opus loopback active (process_excluded={}, channels={}, rate={})", capture.process_excluded(),
            capture.format().channels, capture.format().sample_rate);
  std::vector<std::byte> packet(kPacketBufferBytes);
  std::vector<float> pending;
  pending.reserve(15360);
  std::array<std::uint8_t, kOpusMaxPacket> out{};

  bool active = AUDIO_ACTIVE.load();
  while (active && CAPTURE_SESSION.load() == session) {
    WsMessage message;
    for (;;) {
      ReadStatus status = socket->read(message);
      if (status == ReadStatus::Message) continue;  // nothing the server sends here matters
      if (status == ReadStatus::Closed) {
        capture.stop();
        log->info("Direct Opus loopback ended: the server closed the stream");
        return;
      }
      break;
    }

    bool first_read_gave_packet = false;
    for (bool first = true;; first = false) {
      LoopbackRead r = capture.read(packet);
      if (first) first_read_gave_packet = r.status == LoopbackRead::Status::packet;
      if (r.status == LoopbackRead::Status::failed) {
        // The sound server stayed away: the stream ends, and the page hears why.
        log->warn("Direct Opus loopback ended: {}", r.error);
        close_socket();
        tell_page(r.error);
        return;
      }
      if (r.status != LoopbackRead::Status::packet) break;
      if (capture.reopened()) pending.clear();  // what was pending belongs to the lost capture
      append_packet(capture.format(), packet, r, pending);
    }

    std::size_t used = 0;
    while (pending.size() - used >= kOpusFrameFloats) {
      int len = encoder.encode(pending.data() + used, out);
      used += kOpusFrameFloats;
      if (len < 1) continue;  // an encode error loses these 20 ms only
      if (!socket->send_binary({reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(len)})) {
        capture.stop();
        log->warn("Direct Opus send failed: {}", socket->last_error());
        return;
      }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));

    if (!first_read_gave_packet) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    active = AUDIO_ACTIVE.load();
  }

  capture.stop();
  close_socket();
  log->info("Direct Opus loopback stopped");
}

void pcm_loopback_thread(std::uint64_t session, LoopbackOpener open) {
  static const auto log = log::get("chorvia::commands");
  LoopbackCapture capture(std::move(open));
  if (auto failed = capture.begin()) {
    log->warn("PulseAudio: {}", failed->text);
    return;
  }
  log->info("PulseAudio loopback audio stream active (process_excluded={}, channels={}, rate={})",
            capture.process_excluded(), capture.format().channels, capture.format().sample_rate);
  std::vector<std::byte> packet(kPacketBufferBytes);

  while (AUDIO_ACTIVE.load() && CAPTURE_SESSION.load() == session) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!AUDIO_ACTIVE.load() || CAPTURE_SESSION.load() != session) break;

    std::vector<float> samples;
    bool gone = false;
    for (;;) {
      LoopbackRead r = capture.read(packet);
      if (r.status == LoopbackRead::Status::failed) {
        log->warn("PulseAudio loopback ended: {}", r.error);
        capture::report_stream_end({session, "audio", r.error});
        gone = true;
        break;
      }
      if (r.status != LoopbackRead::Status::packet) break;
      if (r.silent) continue;
      append_packet(capture.format(), packet, r, samples);
    }
    if (!samples.empty()) {
      std::lock_guard lock(capture::PCM_BUFFER.mutex);
      // Checked under the lock: a start or stop moves the session on before
      // it empties the buffer, so audio of a retired session never lands in
      // the next session's buffer.
      if (CAPTURE_SESSION.load() != session) break;
      if (capture::PCM_BUFFER.bytes.size() <= kPcmBufferCap) append_little_endian(capture::PCM_BUFFER.bytes, samples);
    }
    if (gone) return;
  }

  capture.stop();
  log->info("PulseAudio loopback audio stream stopped");
}

}  // namespace chorvia::ingest
