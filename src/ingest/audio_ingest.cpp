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

  LoopbackOpenResult opened = open();
  if (auto* err = std::get_if<std::string>(&opened)) {
    log->warn("Direct Opus loopback setup failed: {}", *err);
    close_socket();
    return;
  }
  LoopbackClient client = std::move(std::get<LoopbackClient>(opened));
  LoopbackAudioClient& audio = *client.audio_client;
  auto capture_or_error = audio.capture_client();
  if (auto* err = std::get_if<std::string>(&capture_or_error)) {
    log->warn("Direct Opus AudioCaptureClient failed: {}", *err);
    close_socket();
    return;
  }
  LoopbackCaptureClient& capture = *std::get<LoopbackCaptureClient*>(capture_or_error);
  if (auto err = audio.start()) {
    log->warn("Direct Opus start_stream failed: {}", *err);
    close_socket();
    return;
  }
  auto created = media::OpusAudioEncoder::create();
  if (auto* err = std::get_if<std::string>(&created)) {
    log->warn("OpusEncoder init failed: {}", *err);
    audio.stop();
    close_socket();
    return;
  }
  media::OpusAudioEncoder encoder = std::move(std::get<media::OpusAudioEncoder>(created));
  encoder.set_bitrate(kOpusBitrate);

  const LoopbackFormat fmt = client.format;
  log->info("Direct Opus loopback active (process_excluded={}, channels={}, rate={})", client.process_excluded,
            fmt.channels, fmt.sample_rate);
  std::vector<std::byte> packet(kPacketBufferBytes);
  std::vector<float> pending;
  pending.reserve(15360);
  std::array<std::uint8_t, kOpusMaxPacket> out{};
  const std::size_t bytes_per_frame = static_cast<std::size_t>(fmt.channels) * (fmt.bits_per_sample / 8);

  bool active = AUDIO_ACTIVE.load();
  while (active && CAPTURE_SESSION.load() == session) {
    WsMessage message;
    for (;;) {
      ReadStatus status = socket->read(message);
      if (status == ReadStatus::Message) continue;  // nothing the server sends here matters
      if (status == ReadStatus::Closed) {
        audio.stop();
        log->info("Direct Opus loopback ended: the server closed the stream");
        return;
      }
      break;
    }

    bool first_read_gave_packet = false;
    for (bool first = true;; first = false) {
      LoopbackRead r = capture.read_packet(packet);
      if (first) first_read_gave_packet = r.status == LoopbackRead::Status::packet;
      if (r.status != LoopbackRead::Status::packet) break;
      if (r.silent) {
        pending.insert(pending.end(), static_cast<std::size_t>(r.frames) * 2, 0.0f);
      } else {
        std::size_t bytes = std::min(static_cast<std::size_t>(r.frames) * bytes_per_frame, kPacketBufferBytes);
        convert_to_stereo_48k({reinterpret_cast<const std::uint8_t*>(packet.data()), bytes}, fmt.channels,
                              fmt.bits_per_sample, fmt.is_float, fmt.sample_rate, pending);
      }
    }

    std::size_t used = 0;
    while (pending.size() - used >= kOpusFrameFloats) {
      int len = encoder.encode(pending.data() + used, out);
      used += kOpusFrameFloats;
      if (len < 1) continue;  // an encode error loses these 20 ms only
      if (!socket->send_binary({reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(len)})) {
        audio.stop();
        log->warn("Direct Opus send failed: {}", socket->last_error());
        return;
      }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));

    if (!first_read_gave_packet) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    active = AUDIO_ACTIVE.load();
  }

  audio.stop();
  close_socket();
  log->info("Direct Opus loopback stopped");
}

void pcm_loopback_thread(std::uint64_t session, LoopbackOpener open) {
  static const auto log = log::get("chorvia::commands");
  LoopbackOpenResult opened = open();
  if (auto* err = std::get_if<std::string>(&opened)) {
    log->warn("PulseAudio: Failed to open loopback client: {}", *err);
    return;
  }
  LoopbackClient client = std::move(std::get<LoopbackClient>(opened));
  LoopbackAudioClient& audio = *client.audio_client;
  auto capture_or_error = audio.capture_client();
  if (auto* err = std::get_if<std::string>(&capture_or_error)) {
    log->warn("PulseAudio: Failed to get AudioCaptureClient: {}", *err);
    return;
  }
  LoopbackCaptureClient& capture = *std::get<LoopbackCaptureClient*>(capture_or_error);
  if (auto err = audio.start()) {
    log->warn("PulseAudio: Failed to start audio stream: {}", *err);
    return;
  }
  const LoopbackFormat fmt = client.format;
  log->info("PulseAudio loopback audio stream active (process_excluded={}, channels={}, rate={})",
            client.process_excluded, fmt.channels, fmt.sample_rate);
  std::vector<std::byte> packet(kPacketBufferBytes);
  const std::size_t bytes_per_frame = static_cast<std::size_t>(fmt.channels) * (fmt.bits_per_sample / 8);

  while (AUDIO_ACTIVE.load() && CAPTURE_SESSION.load() == session) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!AUDIO_ACTIVE.load() || CAPTURE_SESSION.load() != session) break;

    std::vector<float> samples;
    for (;;) {
      LoopbackRead r = capture.read_packet(packet);
      if (r.status != LoopbackRead::Status::packet) break;
      if (r.silent) continue;
      std::size_t bytes = std::min(static_cast<std::size_t>(r.frames) * bytes_per_frame, kPacketBufferBytes);
      convert_to_stereo_48k({reinterpret_cast<const std::uint8_t*>(packet.data()), bytes}, fmt.channels,
                            fmt.bits_per_sample, fmt.is_float, fmt.sample_rate, samples);
    }
    if (samples.empty()) continue;

    std::lock_guard lock(capture::PCM_BUFFER.mutex);
    // Checked under the lock: a start or stop moves the session on before it
    // empties the buffer, so audio of a retired session never lands in the
    // next session's buffer.
    if (CAPTURE_SESSION.load() != session) break;
    if (capture::PCM_BUFFER.bytes.size() <= kPcmBufferCap) append_little_endian(capture::PCM_BUFFER.bytes, samples);
  }

  audio.stop();
  log->info("PulseAudio loopback audio stream stopped");
}

}  // namespace chorvia::ingest
