#pragma once
// Mixes the separately recorded playback streams of a loopback into one
// 48 kHz stereo float signal, a fixed number of frames at a time. Each stream
// has its own queue: it joins the mix once it holds a short reserve (so the
// uneven arrival of its fragments does not tear the output), leaves it again
// when it runs dry, and a queue that grows past its bound (the consumer fell
// behind, or the stream's clock runs fast) drops its oldest audio back to the
// reserve. The sum is clamped to -1 … 1. Safe to call from any thread.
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
  };

  LoopbackMixer() : LoopbackMixer(Limits{}) {}
  explicit LoopbackMixer(Limits limits) : limits_(limits) {}

  // Interleaved stereo samples of stream `id`; a stream not seen before is added.
  void push(std::uint32_t id, std::span<const float> stereo);
  void remove(std::uint32_t id);
  // Drops every stream's queued audio (the streams stay).
  void clear();
  std::size_t streams() const;

  // Writes packet_frames stereo frames into `out` (at least 2 x packet_frames
  // floats). Answers whether any stream contributed; without one `out` is
  // silence.
  bool mix(std::span<float> out);

 private:
  struct Queue {
    std::vector<float> samples;
    std::size_t head = 0;  // first unread sample
    bool playing = false;
    std::size_t frames() const { return (samples.size() - head) / 2; }
  };

  Limits limits_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Queue> queues_;
};

}  // namespace chorvia::ingest
