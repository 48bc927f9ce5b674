#pragma once
// A small owner of a libopus encoder for the system-audio stream.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

struct OpusEncoder;

namespace chorvia::media {

class OpusAudioEncoder {
 public:
  // Creates an encoder for 48 kHz stereo with OPUS_APPLICATION_AUDIO; the
  // error text is libopus's own.
  static std::variant<OpusAudioEncoder, std::string> create();

  OpusAudioEncoder(OpusAudioEncoder&&) noexcept = default;
  OpusAudioEncoder& operator=(OpusAudioEncoder&&) noexcept = default;
  ~OpusAudioEncoder();

  // Sets the target bit rate in bit/s; false when libopus refuses it.
  bool set_bitrate(std::int32_t bits_per_second);

  // Encodes 960 interleaved stereo frames (1920 floats) into `out`. Answers
  // the packet length, or a negative libopus error code.
  int encode(const float* pcm, std::span<std::uint8_t> out);

 private:
  struct Deleter {
    void operator()(OpusEncoder* e) const;
  };
  explicit OpusAudioEncoder(OpusEncoder* e) : enc_(e) {}
  std::unique_ptr<OpusEncoder, Deleter> enc_;
};

inline constexpr int kOpusFrameSize = 960;  // 20 ms at 48 kHz, per channel

}  // namespace chorvia::media
