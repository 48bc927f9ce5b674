#pragma once
// Mixes the separately recorded playback streams of a loopback into one
// 48 kHz stereo float signal, a fixed number of frames at a time. Each stream
// has its own queue: it joins the mix once it holds a short reserve (so the
// uneven arrival of its fragments does not tear the output) and leaves it
// again when it runs dry. While it plays, its queue is steered back to the
// reserve: when the shallowest depth seen over a short window lies well
// above the reserve (a late delivery left it deeper, a source clock runs
// fast) or comes close to running dry (a source clock runs slow), the stream
// is played slightly faster or slower (a tenth of a percent, linear
// interpolation) until it is back. Only a queue that outgrows its bound (the consumer stalled) drops
// its oldest audio back to the reserve. The sum is clamped to -1 … 1. Safe to
// call from any thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

namespace chorvia::ingest {

class LoopbackMixer {
 public:
  struct Limits {
    std::size_t packet_frames = 960;  // frames per mix() (20 ms)
    std::size_t reserve_frames = 1920;  // held before a stream joins the mix
    std::size_t max_frames = 9600;      // queue bound (200 ms)
    // Depth error tolerated before the stream is steered (10 ms: fragments
    // arrive in their own rhythm, 15 ms apart on a PulseAudio monitor).
    std::size_t tolerance_frames = 480;
    // Frames taken more (or fewer) per packet while steering: 1 in 960 is a
    // pitch shift of under 2 cents, far below hearing, and still ten times
    // a clock that is 100 ppm off; 20 ms of excess go in 20 s.
    std::size_t steer_frames = 1;
    std::size_t window_packets = 25;  // depth is judged over 500 ms
  };

  LoopbackMixer() : LoopbackMixer(Limits{}) {}
  explicit LoopbackMixer(Limits limits) : limits_(limits) {}

  // Interleaved stereo samples of stream `id`; a stream not seen before is added.
  void push(std::uint32_t id, std::span<const float> stereo);
  void remove(std::uint32_t id);
  // Drops every stream's queued audio (the streams stay).
  void clear();
  std::size_t streams() const;
  // Frames queued for stream `id` (0 for a stream not known).
  std::size_t queued_frames(std::uint32_t id) const;

  // Writes packet_frames stereo frames into `out` (at least 2 x packet_frames
  // floats). Answers whether any stream contributed; without one `out` is
  // silence.
  bool mix(std::span<float> out);

 private:
  struct Queue {
    std::vector<float> samples;
    std::size_t head = 0;  // first unread sample
    bool playing = false;
    // Shallowest depth before a mix in the current window, and how many
    // mixes the window has seen.
    std::size_t window_min = 0;
    std::size_t window_seen = 0;
    // Frames taken per packet beyond (or short of) packet_frames.
    std::ptrdiff_t steer = 0;
    std::size_t frames() const { return (samples.size() - head) / 2; }
  };

  // Judges the queue's depth at the end of each window and sets its steer.
  void judge(Queue& q) const;
  // Adds the queue's next packet to `out`; answers the frames it gave.
  std::size_t take(Queue& q, std::span<float> out) const;

  Limits limits_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Queue> queues_;
};

}  // namespace chorvia::ingest
