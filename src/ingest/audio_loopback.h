#pragma once
// System-audio loopback: the narrow interface the audio threads need of the
// platform. A backend opens a client on the system's audio output, hands out
// captured packets in the client's format, and reports silent stretches as
// silent packets (frame count only, no bytes). The Linux backend records each
// playback stream of the default PulseAudio sink except this program's own
// (src/platform/linux/pulse_stream_loopback.*), or else the sink's whole
// monitor (src/platform/linux/pulse_loopback.*).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace chorvia::ingest {

// An error text naming the failed step; nullopt means success.
using AudioError = std::optional<std::string>;

// Stream format of a loopback client.
struct LoopbackFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  bool is_float = false;  // IEEE float samples; integer otherwise
};

// Outcome of one packet read.
struct LoopbackRead {
  enum class Status { packet, none, failed };
  Status status = Status::none;
  std::uint32_t frames = 0;  // frames in the packet (status packet)
  bool silent = false;       // a silent stretch: no bytes were copied
  std::string error;         // status failed
};

// Reads captured packets. For a packet that is not silent its bytes
// (frames x bytes per frame) are copied into the front of `buffer`. A packet
// larger than `buffer` is reported as failed; a backend may instead hand it
// over in buffer-sized pieces.
class LoopbackCaptureClient {
 public:
  virtual ~LoopbackCaptureClient() = default;
  virtual LoopbackRead read_packet(std::span<std::byte> buffer) = 0;
};

// An opened loopback client: set up for capture, not yet started.
class LoopbackAudioClient {
 public:
  virtual ~LoopbackAudioClient() = default;
  // The packet reader of this client; valid while the client lives. At most
  // one per client.
  virtual std::variant<LoopbackCaptureClient*, std::string> capture_client() = 0;
  virtual AudioError start() = 0;
  virtual AudioError stop() = 0;
};

// What open_loopback_client gives.
struct LoopbackClient {
  std::unique_ptr<LoopbackAudioClient> audio_client;
  LoopbackFormat format;
  unsigned bytes_per_frame = 0;
  // True when the capture leaves out this program's own sounds (false for a
  // recording of the whole output).
  bool process_excluded = false;
};

using LoopbackOpenResult = std::variant<LoopbackClient, std::string>;

// Opens a loopback client on the system's default audio output
// (platform backend).
LoopbackOpenResult open_loopback_client();

// Marks this process and every process it starts from now on as this
// program's, so that the loopback can leave their sounds out (platform
// backend; it changes the environment, so call it at start-up, before any
// other thread runs). Later calls keep the first mark.
void mark_own_process_tree();

// How the audio threads open their client; tests hand in fakes.
using LoopbackOpener = std::function<LoopbackOpenResult()>;

}  // namespace chorvia::ingest
