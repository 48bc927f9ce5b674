// The loopback mixer: streams join once they hold a reserve, sum and clamp,
// run dry into silence, a queue past its bound drops its oldest audio, and a
// stream that strays from its reserve (a late delivery, a source clock fast
// or slow) is steered back without skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ingest/loopback_mixer.h"

namespace {

using chorvia::ingest::LoopbackMixer;

// Packets of 2 frames, a reserve of 4 frames, a bound of 8 frames.
constexpr LoopbackMixer::Limits kLimits{2, 4, 8};

std::vector<float> frames(std::size_t n, float value) { return std::vector<float>(n * 2, value); }

struct Step {
  const char* what;
  std::vector<std::pair<std::uint32_t, std::vector<float>>> pushes;
  bool contributed;
  std::vector<float> out;  // 2 frames, interleaved
};

TEST(LoopbackMixer, MixesStreamsOnTheirReserve) {
  const Step steps[] = {
      {"nothing plays: silence", {}, false, {0, 0, 0, 0}},
      {"a stream below its reserve waits", {{1, frames(3, 0.25f)}}, false, {0, 0, 0, 0}},
      {"at its reserve it joins", {{1, frames(1, 0.25f)}}, true, {0.25f, 0.25f, 0.25f, 0.25f}},
      {"two streams add up and clip", {{2, frames(4, 0.9f)}}, true, {1, 1, 1, 1}},
      {"the first ran dry: the second alone", {{1, frames(0, 0)}}, true, {0.9f, 0.9f, 0.9f, 0.9f}},
      {"a dry stream waits for a new reserve", {{1, frames(2, 0.5f)}}, false, {0, 0, 0, 0}},
  };
  LoopbackMixer mixer(kLimits);
  for (const Step& s : steps) {
    for (const auto& [id, samples] : s.pushes) mixer.push(id, samples);
    std::vector<float> out(4, 7.0f);
    EXPECT_EQ(mixer.mix(out), s.contributed) << s.what;
    EXPECT_EQ(out, s.out) << s.what;
  }
}

TEST(LoopbackMixer, AQueuePastItsBoundKeepsItsNewestReserve) {
  LoopbackMixer mixer(kLimits);
  std::vector<float> old = frames(8, 0.1f), fresh = frames(4, 0.2f);
  mixer.push(1, old);
  mixer.push(1, fresh);  // 12 frames > 8: back to the newest 4
  std::vector<float> out(4);
  ASSERT_TRUE(mixer.mix(out));
  EXPECT_EQ(out, frames(2, 0.2f));
  ASSERT_TRUE(mixer.mix(out));
  EXPECT_EQ(out, frames(2, 0.2f));
  EXPECT_FALSE(mixer.mix(out)) << "nothing older is left";
  mixer.remove(1);
  EXPECT_EQ(mixer.streams(), 0u);
}

}  // namespace

namespace drift {

using chorvia::ingest::LoopbackMixer;

constexpr std::size_t kPacket = 960;  // 20 ms at 48 kHz
constexpr double kPi = 3.14159265358979323846;

// One playback stream as the sound server delivers it: a 1 Hz sine in
// fragments of `fragment` frames, its clock running `ppm` fast against the
// reader's.
struct Source {
  double ppm = 0;
  double owed = 0;  // frames due but not yet delivered
  // The sine's phasor, turned one frame at a time.
  double re = 1, im = 0;
  const double turn_re = std::cos(2 * kPi / 48000.0), turn_im = std::sin(2 * kPi / 48000.0);

  // The fragment of one 20 ms tick of the reader's clock (frames owed are
  // delivered whole).
  std::vector<float> tick() {
    owed += kPacket * (1.0 + ppm * 1e-6);
    const auto n = static_cast<std::size_t>(owed);
    owed -= static_cast<double>(n);
    std::vector<float> out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
      const float v = 0.5f * static_cast<float>(im);
      const double r = re * turn_re - im * turn_im;
      im = re * turn_im + im * turn_re;
      re = r;
      out.push_back(v);
      out.push_back(v);
    }
    return out;
  }
};

// The largest step between two neighbouring output samples: a sine of 1 Hz
// moves at most 6.6e-5 per frame, a skip of audio jumps.
struct Steps {
  float last = 0;
  bool have = false;
  float largest = 0;
  void add(const std::vector<float>& packet) {
    for (std::size_t i = 0; i < packet.size(); i += 2) {
      if (have) largest = std::max(largest, std::abs(packet[i] - last));
      last = packet[i];
      have = true;
    }
  }
};

TEST(LoopbackMixerDrift, AFastSourceClockIsFollowedWithoutSkips) {
  // An hour of a stream whose clock runs 100 ppm fast: 4.8 frames a second
  // more than the reader takes.
  LoopbackMixer mixer;
  Source source{.ppm = 100};
  Steps steps;
  std::vector<float> out(kPacket * 2);
  std::size_t deepest = 0;
  for (int tick = 0; tick < 50 * 3600; ++tick) {
    mixer.push(1, source.tick());
    if (!mixer.mix(out)) continue;
    steps.add(out);
    if (tick > 50) deepest = std::max(deepest, mixer.queued_frames(1));
  }
  EXPECT_LT(steps.largest, 2e-4f) << "audio was skipped";
  // The queue stays near its reserve: the drift does not pile up as latency.
  const LoopbackMixer::Limits limits;
  EXPECT_LE(deepest, limits.reserve_frames + limits.tolerance_frames) << "frames queued at most";
}

TEST(LoopbackMixerDrift, ALateDeliveryDoesNotDelayTheStreamForGood) {
  LoopbackMixer mixer;
  Source source;
  std::vector<float> out(kPacket * 2);
  auto run = [&](int ticks) {
    for (int i = 0; i < ticks; ++i) {
      mixer.push(1, source.tick());
      mixer.mix(out);
    }
  };
  run(100);
  const std::size_t settled = mixer.queued_frames(1);
  // Deliveries stall for 40 ms: two fragments come late, together with the
  // next one; the stream runs dry and waits for its reserve again.
  std::vector<float> held = source.tick();
  mixer.mix(out);
  std::vector<float> more = source.tick();
  held.insert(held.end(), more.begin(), more.end());
  mixer.mix(out);
  more = source.tick();
  held.insert(held.end(), more.begin(), more.end());
  mixer.push(1, held);
  mixer.mix(out);
  EXPECT_GT(mixer.queued_frames(1), settled + kPacket / 2) << "the late fragments queued up";
  // Within half a minute the stream is back at its depth, within the
  // tolerance.
  run(50 * 30);
  const std::size_t tolerance = LoopbackMixer::Limits{}.tolerance_frames;
  EXPECT_LE(mixer.queued_frames(1), settled + tolerance);
  EXPECT_GE(mixer.queued_frames(1) + tolerance, settled);
}

TEST(LoopbackMixerDrift, ASlowSourceClockDoesNotRunDry) {
  LoopbackMixer mixer;
  Source source{.ppm = -100};
  Steps steps;
  std::vector<float> out(kPacket * 2);
  int silent = 0;
  for (int tick = 0; tick < 50 * 3600; ++tick) {
    mixer.push(1, source.tick());
    if (!mixer.mix(out)) {
      if (tick > 50) ++silent;
      continue;
    }
    steps.add(out);
  }
  EXPECT_EQ(silent, 0) << "packets the stream ran dry for";
  EXPECT_LT(steps.largest, 2e-4f);
}

}  // namespace drift
