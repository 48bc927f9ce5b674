#pragma once
// The H.264 encoder of the screen-share stream: takes NV12 frames, answers
// the encoded packets of each call.
//
// MfH264Encoder is the interface the stream thread uses (so its tests can
// use fakes); MfH264Encoder::create() builds the platform encoder, here on
// FFmpeg's libavcodec: hardware encoders first (h264_vaapi, h264_nvenc,
// h264_qsv), then software (libx264, libopenh264), each only when this
// libavcodec has it and it opens. Settings: constant bit rate at the given
// rate, low latency with no encoder delay (every frame's packet comes out of
// the same call), no B-frames, no periodic key frames (an IDR only on
// request: the stream asks for one at its start, for a new size, after a
// pause and whenever the relay asks for one for a viewer that joins or lost
// packets), constrained baseline (else baseline), SPS and PPS in band before
// every IDR, strictly increasing timestamps.
//
// Failure texts name the failed step followed by the library's message and
// code, e.g. "SetOutputType(H264) failed: Invalid argument (-22)".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chorvia::media {

struct EncodeResult {
  bool ok = true;
  std::vector<std::string> packets;  // each the H.264 bytes of one encoder output buffer
  std::string error;                 // when !ok
};

class MfH264Encoder;

inline constexpr std::string_view kEncoderLibraryMissing = "The H.264 encoder library could not be loaded";

// Loads the encoder libraries (once; they stay loaded) and answers
// kEncoderLibraryMissing when they cannot be, so that a share can be refused
// before anything starts instead of failing at its first frame.
std::optional<std::string> check_h264_encoder_library();

struct EncoderCreateResult {
  std::unique_ptr<MfH264Encoder> encoder;  // null on failure
  std::string error;
};

class MfH264Encoder {
 public:
  // Closes the encoder without draining it.
  virtual ~MfH264Encoder() = default;

  // Coded size after the size rule (even, at least 2) and frame rate after
  // the rate rule (10 to 60).
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual std::uint32_t fps() const = 0;
  virtual bool hardware() const = 0;
  // Name of the libavcodec encoder in use (diagnostics and tests).
  virtual std::string backend() const = 0;

  // Encodes one NV12 frame of exactly width*height*3/2 bytes (anything else
  // is rejected). `time` and `duration` are in 100 ns units; `key` asks for
  // an IDR. An error loses this frame only; the encoder stays usable.
  virtual EncodeResult encode(const std::vector<std::uint8_t>& nv12, std::int64_t time, std::int64_t duration,
                              bool key) = 0;

  // The same for a frame the caller shares: an encoder that can read NV12
  // in place hands the buffer to the library without copying it and keeps a
  // share of it for as long as the library holds it, so the caller may reuse
  // the bytes once it is the only owner again. Others copy, as encode() does.
  virtual EncodeResult encode_shared(const std::shared_ptr<const std::vector<std::uint8_t>>& nv12, std::int64_t time,
                                     std::int64_t duration, bool key) {
    return encode(*nv12, time, duration, key);
  }

  // The platform encoder for width x height at fps and bit_rate (bit/s).
  static EncoderCreateResult create(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                    std::uint32_t bit_rate);

  // The same with an explicit candidate list, in order (libavcodec encoder
  // names); hardware candidates are those named above.
  static EncoderCreateResult create_from(const std::vector<std::string>& candidates, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t fps, std::uint32_t bit_rate);
};

// Output size and bit rate for a w x h frame at the page's resolution class
// `res`: wider sources are scaled down to 1280 (res up to 720), 1920 (up to
// 1080) or 2560 (up to 1440) keeping the aspect; 2.5, 4 or 6 Mbit/s by the
// output width.
struct OutputTier {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bit_rate = 0;
};
OutputTier choose_output(std::uint32_t w, std::uint32_t h, std::uint32_t res);

// Size rule: clear the lowest bit, 2 when below 3. Rate rule: below 11 -> 10,
// above 60 -> 60.
std::uint32_t encoder_dimension(std::uint32_t v);
std::uint32_t encoder_rate(std::uint32_t fps);
// The encoders' GOP length: long enough that none of them ever starts a GOP
// on its own (libx264 reads this value as "never"). A key frame has only the
// rate buffer's few frames of bits, so on a page of text it comes out as
// grey mush that the following frames take a second to sharpen again: a
// periodic one would blur the whole picture every time.
inline constexpr int kNoPeriodicKeyFrames = 1 << 30;
// The rate control's buffer (VBV) in bits: a few frames' worth at the
// stream's bit rate, so no frame (a key frame included) is much larger than
// the link carries in that time and none leaves as a burst that the
// receiver waits for.
inline constexpr std::uint32_t kVbvFrames = 4;
std::uint32_t encoder_vbv_bits(std::uint32_t bit_rate, std::uint32_t rate);
// Except at a stream's start, where encoders that can change the buffer's
// size between frames (libx264) begin with a second's worth: the start's key
// frames (the first, and the one 300 ms later) then bring the picture in
// sharp instead of as mush that takes seconds to sharpen, for the one burst
// of a share's first moment. From kStartAllowanceTime (100 ns units) after
// the first frame on, the buffer holds kVbvFrames.
constexpr std::uint32_t kStartRateBufferFrames(std::uint32_t rate) { return rate == 0 ? 30 : rate; }
inline constexpr std::int64_t kStartAllowanceTime = 5'000'000;
// A key frame asked for at least this long (100 ns units) after the last
// start starts the stream afresh with the same allowance; sooner ones (a
// burst of requests) are made in the running stream.
inline constexpr std::int64_t kKeyFrameRestartSpacing = 30'000'000;
std::uint32_t encoder_start_vbv_bits(std::uint32_t bit_rate, std::uint32_t rate);

}  // namespace chorvia::media
