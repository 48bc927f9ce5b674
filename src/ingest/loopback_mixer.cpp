#include "ingest/loopback_mixer.h"

#include <algorithm>

namespace chorvia::ingest {

void LoopbackMixer::push(std::uint32_t id, std::span<const float> stereo) {
  std::lock_guard lock(mutex_);
  Queue& q = queues_[id];
  // Reclaim the consumed front before it outgrows what is still queued.
  if (q.head > 0 && q.head >= q.samples.size() / 2) {
    q.samples.erase(q.samples.begin(), q.samples.begin() + static_cast<std::ptrdiff_t>(q.head));
    q.head = 0;
  }
  q.samples.insert(q.samples.end(), stereo.begin(), stereo.begin() + static_cast<std::ptrdiff_t>(stereo.size() / 2 * 2));
  if (q.frames() > limits_.max_frames) q.head = q.samples.size() - limits_.reserve_frames * 2;
}

void LoopbackMixer::remove(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  queues_.erase(id);
}

void LoopbackMixer::clear() {
  std::lock_guard lock(mutex_);
  for (auto& [id, q] : queues_) q = Queue{};
}

std::size_t LoopbackMixer::streams() const {
  std::lock_guard lock(mutex_);
  return queues_.size();
}

std::size_t LoopbackMixer::queued_frames(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(id);
  return it == queues_.end() ? 0 : it->second.frames();
}

void LoopbackMixer::judge(Queue& q) const {
  const std::size_t depth = q.frames();
  q.window_min = q.window_seen == 0 ? depth : std::min(q.window_min, depth);
  if (++q.window_seen < limits_.window_packets) return;
  q.window_seen = 0;
  // The shallowest depth before a mix tells how close the stream came to
  // running dry (a mix needs a whole packet). Above the reserve by more than
  // the tolerance: excess delay, played faster until back at the reserve.
  // Within half a packet of running dry: played slower until back within
  // the tolerance of the reserve. In between the stream is left alone (the
  // rhythm of its fragments alone moves the shallowest depth around).
  const std::size_t low = q.window_min, reserve = limits_.reserve_frames, tolerance = limits_.tolerance_frames;
  const auto step = static_cast<std::ptrdiff_t>(limits_.steer_frames);
  if (q.steer > 0 && low <= reserve) q.steer = 0;
  else if (q.steer < 0 && low + tolerance >= reserve) q.steer = 0;
  else if (q.steer == 0 && low > reserve + tolerance) q.steer = step;
  else if (q.steer == 0 && low < limits_.packet_frames + limits_.packet_frames / 2) q.steer = -step;
}

std::size_t LoopbackMixer::take(Queue& q, std::span<float> out) const {
  const std::size_t packet = limits_.packet_frames;
  const std::size_t depth = q.frames();
  const float* src = q.samples.data() + q.head;
  const std::size_t wanted = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(packet) + q.steer);
  // Steering reads one frame past what it consumes (the interpolation's
  // right neighbour); without that much queued the packet goes as it is.
  if (q.steer != 0 && depth > wanted && packet > 1) {
    const double step = static_cast<double>(wanted) / static_cast<double>(packet);
    for (std::size_t i = 0; i < packet; ++i) {
      const double pos = static_cast<double>(i) * step;
      const auto k = static_cast<std::size_t>(pos);
      const auto t = static_cast<float>(pos - static_cast<double>(k));
      for (std::size_t c = 0; c < 2; ++c) {
        const float a = src[2 * k + c], b = src[2 * (k + 1) + c];
        out[2 * i + c] += a + (b - a) * t;
      }
    }
    q.head += wanted * 2;
    return packet;
  }
  const std::size_t frames = std::min(depth, packet);
  for (std::size_t i = 0; i < frames * 2; ++i) out[i] += src[i];
  q.head += frames * 2;
  return frames;
}

bool LoopbackMixer::mix(std::span<float> out) {
  const std::size_t floats = limits_.packet_frames * 2;
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(floats), 0.0f);
  bool any = false;
  std::lock_guard lock(mutex_);
  for (auto& [id, q] : queues_) {
    if (!q.playing && q.frames() >= limits_.reserve_frames) {
      q.playing = true;
      q.window_seen = 0;
      q.steer = 0;
    }
    if (!q.playing) continue;
    judge(q);
    const std::size_t given = take(q, out);
    any = any || given > 0;
    if (given < limits_.packet_frames) q.playing = false;  // ran dry: wait for a reserve again
  }
  if (any) {
    for (std::size_t i = 0; i < floats; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
  }
  return any;
}

}  // namespace chorvia::ingest
