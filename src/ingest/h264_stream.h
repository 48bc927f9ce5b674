#pragma once
// The H.264 encode-and-send thread of a streaming capture session.
//
// Each cycle: end when the session is retired; drain the socket (a text
// containing "keyframe" asks for a key frame, a Close from the server ends
// the stream); take the newest frame from the slot, waiting at most 4 ms
// (the slot is marked as encoding from taking a frame until it is sent, and
// the capture grabs nothing meanwhile);
// encode it (a key frame when the capture marked it as the first after a
// pause, a new encoder when the output size changes, created before the
// old one is closed) and send every packet as one binary message; with no
// new frame, re-send the last frame as a key frame when asked, or 260 ms
// after the last output while fewer than 3 key frames have gone out.
//
// The stream clears CAPTURE_ACTIVE itself when the server closes the socket,
// when a send fails and when no encoder can be created, which ends the whole
// capture session. Leaving on its own side it sends a Close without status
// code; after the server's Close it sends none.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "ingest/ws_client.h"
#include "media/h264_encoder.h"

namespace chorvia::ingest {

// Starts the detached stream thread: it takes frames from `slot`, encodes
// them and sends each encoder output buffer as one binary message on
// `socket`, until `session` is retired.
void start_h264_stream_thread(std::unique_ptr<IngestSocket> socket, std::shared_ptr<capture::H264FrameSlot> slot,
                              std::uint64_t session, std::uint32_t fps);

// The output tier rule lives with the encoder (the capture side converts
// frames to it); named here too for the stream's users.
using media::choose_output;
using media::OutputTier;

// Sends each packet, in order, as one binary message. True when all went
// out; false at the first failure (the rest are dropped). Consumes `packets`.
bool send_encoded_chunks(IngestSocket& socket, std::vector<std::string>&& packets);

// The monotonic clock of a stream (a fake in tests).
class StreamClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~StreamClock() = default;
  virtual time_point now() = 0;
};
StreamClock& steady_stream_clock();

using EncoderFactory = std::function<media::EncoderCreateResult(std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t fps, std::uint32_t bit_rate)>;

// The stream thread's body, one cycle at a time (tests drive cycle()).
class H264Stream {
 public:
  enum class Exit { None, OwnSide, ServerSide };

  H264Stream(std::unique_ptr<IngestSocket> socket, std::shared_ptr<capture::H264FrameSlot> slot,
             std::uint64_t session, std::uint32_t fps, EncoderFactory create_encoder,
             StreamClock& clock);

  // One cycle; None to go on, otherwise how the stream ends.
  Exit cycle();
  // Takes the exit: a Close of our own on the own side, then releases the
  // encoder, the frame slot and the socket.
  void finish(Exit exit);
  // Cycles until the stream ends and takes its exit.
  void run();

  std::uint32_t key_frame_count() const { return key_frame_count_; }
  bool force_key_frame() const { return force_key_frame_; }
  std::int64_t frame_duration() const { return frame_duration_; }

 private:
  Exit on_frame(capture::Nv12Frame& frame);
  Exit on_idle();
  std::int64_t sample_time(StreamClock::time_point t) const;
  void count_key_frame();
  void retire_session();

  // Counts of one reporting period, written to the debug log.
  struct Period {
    StreamClock::time_point start;
    std::uint32_t frames = 0;
    std::uint32_t units = 0;
    std::uint64_t bytes = 0;
    std::uint64_t largest = 0;
    std::chrono::nanoseconds encode{0}, send{0}, slowest{0};
    // Capture side: converting the grabbed pixels, and waiting in the slot
    // until this thread took the frame.
    std::chrono::nanoseconds convert{0}, queued{0};
  };
  void report_period(StreamClock::time_point now);

  std::unique_ptr<IngestSocket> socket_;
  std::shared_ptr<capture::H264FrameSlot> slot_;
  Period period_;
  std::uint64_t session_;
  std::uint32_t fps_;
  EncoderFactory create_encoder_;
  StreamClock& clock_;

  std::unique_ptr<media::MfH264Encoder> encoder_;
  // The last frame, kept for idle re-sends; shared with the encoder, which
  // may hand it to its library without a copy.
  std::shared_ptr<std::vector<std::uint8_t>> nv12_;
  StreamClock::time_point stream_start_;
  StreamClock::time_point last_output_time_;
  bool force_key_frame_ = true;
  std::uint32_t key_frame_count_ = 0;
  std::int64_t frame_duration_;
};

}  // namespace chorvia::ingest
