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

bool LoopbackMixer::mix(std::span<float> out) {
  const std::size_t floats = limits_.packet_frames * 2;
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(floats), 0.0f);
  bool any = false;
  std::lock_guard lock(mutex_);
  for (auto& [id, q] : queues_) {
    if (!q.playing && q.frames() >= limits_.reserve_frames) q.playing = true;
    if (!q.playing) continue;
    const std::size_t take = std::min(q.frames(), limits_.packet_frames) * 2;
    const float* src = q.samples.data() + q.head;
    for (std::size_t i = 0; i < take; ++i) out[i] += src[i];
    q.head += take;
    any = any || take > 0;
    if (take < floats) q.playing = false;  // ran dry: wait for a reserve again
  }
  if (any) {
    for (std::size_t i = 0; i < floats; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
  }
  return any;
}

}  // namespace chorvia::ingest
