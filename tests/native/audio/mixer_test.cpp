// The loopback mixer: streams join once they hold a reserve, sum and clamp,
// run dry into silence, and a queue past its bound drops its oldest audio.
#include <gtest/gtest.h>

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
