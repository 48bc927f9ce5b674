// convert_to_stereo_48k: sample types, channel layouts, framing, clamping and
// the per-packet linear resampler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ingest/audio_convert.h"

namespace {

using chorvia::ingest::convert_to_stereo_48k;

// Writes each float's bit pattern low byte first, using shifts so the result doesn't depend on the
// host's byte order. 0.5f is 0x3F000000 and becomes 00 00 00 3F. NaN and infinity go through the
// same way, since only bits are copied.
std::vector<std::uint8_t> f32(std::initializer_list<float> samples) {
  std::vector<std::uint8_t> out;
  for (float s : samples) {
    std::uint32_t v;
    std::memcpy(&v, &s, 4);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  }
  return out;
}

// Values must fit 16 bits. The double cast turns a negative into its two's complement pattern
// before it is split: -32768 becomes 0x8000, stored as 00 80.
std::vector<std::uint8_t> s16(std::initializer_list<int> samples) {
  std::vector<std::uint8_t> out;
  for (int s : samples) {
    auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

// Adds filler bytes that don't complete a frame. A stereo float frame takes 8 bytes, so 5 extra
// bytes after one frame leave a partial second one, and 7 bytes on their own hold no frame at all.
std::vector<std::uint8_t> with_tail(std::vector<std::uint8_t> bytes, std::size_t extra) {
  bytes.resize(bytes.size() + extra, 0x7F);
  return bytes;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One packet with its format and the samples it must yield. The expected list is stereo whatever
// the input's channel count, and an empty list means that the packet adds nothing.
struct Case {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::uint16_t channels;
  std::uint16_t bits;
  bool is_float;
  std::uint32_t rate;
  std::vector<float> expected;  // interleaved left, right
};

// In the resampling rows, n input frames give m output frames, and output frame i is read at
// position i x (n - 1) / m between its two neighbours. For the 16 kHz row, 12288 / 32768 = 0.375,
// so steps of 1/6 rise by 0.0625 and end at 0.3125, short of the last input frame.
std::vector<Case> cases() {
  return {
      {"float stereo passes, clamped", f32({0.5f, -0.25f, 1.5f, -2.0f}), 2, 32, true, 48000, {0.5f, -0.25f, 1, -1}},
      {"float NaN becomes 0, infinities clamp", f32({kNaN, kInf, -kInf, -kNaN}), 2, 32, true, 48000, {0, 1, -1, 0}},
      {"16-bit scaled, not clamped", s16({-32768, 16384, 32767, -1}), 2, 16, false, 48000,
       {-1.0f, 0.5f, 32767 / 32768.0f, -1 / 32768.0f}},
      {"16-bit even when flagged float", s16({16384, -16384}), 2, 16, true, 48000, {0.5f, -0.5f}},
      {"mono 16-bit duplicated", s16({16384, -8192}), 1, 16, false, 48000, {0.5f, 0.5f, -0.25f, -0.25f}},
      {"mono float duplicated", f32({0.125f}), 1, 32, true, 48000, {0.125f, 0.125f}},
      {"six channels: first two used", f32({0.1f, 0.2f, 0.9f, 0.9f, 0.9f, 0.9f, 0.3f, 0.4f, 0.9f, 0.9f, 0.9f, 0.9f}), 6,
       32, true, 48000, {0.1f, 0.2f, 0.3f, 0.4f}},
      {"24-bit integer dropped", std::vector<std::uint8_t>(12, 1), 2, 24, false, 48000, {}},
      {"32-bit integer dropped", std::vector<std::uint8_t>(16, 1), 2, 32, false, 48000, {}},
      {"64-bit float dropped", std::vector<std::uint8_t>(32, 0), 2, 64, true, 48000, {}},
      {"frame size 0 (no channels)", f32({0.5f, 0.5f}), 0, 32, true, 48000, {}},
      {"frame size 0 (bits below 8)", s16({1, 2}), 2, 4, false, 48000, {}},
      {"frame larger than the packet", with_tail({}, 7), 2, 32, true, 48000, {}},
      {"empty packet", {}, 2, 32, true, 48000, {}},
      {"trailing partial frame ignored", with_tail(f32({0.5f, 0.25f}), 5), 2, 32, true, 48000, {0.5f, 0.25f}},
      {"rate 0 passes unchanged", f32({0.5f, 0.25f, 0.75f, 1.0f}), 2, 32, true, 0, {0.5f, 0.25f, 0.75f, 1.0f}},
      {"one frame never resampled", f32({0.5f, 0.25f}), 2, 32, true, 44100, {0.5f, 0.25f}},
      // n = 4 at 96 kHz: m = 2, step = 3/2.
      {"96 kHz halves", f32({0.0f, 0.0f, 0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f}), 2, 32, true, 96000,
       {0.0f, 0.0f, 0.15f, -0.15f}},
      // n = 3 at 57.6 kHz: 3 x 48000 / 57600 = 2.5 rounds away from zero to 3;
      // step = 2/3; the last input frame is never reached.
      {"half rounds up", f32({0.0f, 0.0f, 0.3f, 0.6f, 0.6f, 0.0f}), 2, 32, true, 57600,
       {0.0f, 0.0f, 0.2f, 0.4f, 0.4f, 0.4f}},
      // n = 2 at 4 MHz: round(0.024) = 0, at least one frame is kept.
      {"at least one frame", f32({0.5f, -0.5f, 0.7f, 0.1f}), 2, 32, true, 4000000, {0.5f, -0.5f}},
      // n = 2 at 16 kHz (16-bit mono): m = 6, step = 1/6.
      {"upsampling 16-bit mono", s16({0, 12288}), 1, 16, false, 16000,
       {0.0f, 0.0f, 0.0625f, 0.0625f, 0.125f, 0.125f, 0.1875f, 0.1875f, 0.25f, 0.25f, 0.3125f, 0.3125f}},
  };
}

TEST(ConvertToStereo48k, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, because the converter appends to what it is given.
    std::vector<float> out;
    convert_to_stereo_48k(c.bytes, c.channels, c.bits, c.is_float, c.rate, out);
    // The size has to match before the loop indexes both lists. A mismatch leaves the whole test,
    // so later rows don't run.
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The tolerance absorbs float rounding in scaling and interpolation. A NaN in the output
      // still fails, as its difference is never within the bound.
      EXPECT_NEAR(out[i], c.expected[i], 1e-6f) << "sample " << i;
    }
  }
}

TEST(ConvertToStereo48k, AppendsBehindExistingSamples) {
  // 9.0 lies outside the range the converter clamps to, so clamping or overwriting the earlier
  // samples would show.
  std::vector<float> out{9.0f, 9.0f};
  convert_to_stereo_48k(f32({0.5f, 0.25f}), 2, 32, true, 48000, out);
  EXPECT_EQ(out, (std::vector<float>{9.0f, 9.0f, 0.5f, 0.25f}));
}

// 441 frames at 44.1 kHz become round(441 x 48000 / 44100) = 480 frames,
// interpolated along the packet; each packet starts over at its own first
// frame.
TEST(ConvertToStereo48k, Resamples44100PerPacket) {
  // On a straight ramp, linear interpolation at position p gives p / 1000, so the wanted value
  // follows from the position alone. The right channel is the negated left, which exposes swapped
  // or mixed channels, and the peak of 0.44 stays clear of clamping.
  std::vector<float> ramp;
  for (int i = 0; i < 441; ++i) {
    ramp.push_back(static_cast<float>(i) / 1000.0f);
    ramp.push_back(-static_cast<float>(i) / 1000.0f);
  }
  std::vector<std::uint8_t> bytes(ramp.size() * 4);
  std::memcpy(bytes.data(), ramp.data(), bytes.size());

  std::vector<float> out;
  convert_to_stereo_48k(bytes, 2, 32, true, 44100, out);
  // The same packet again, into the same vector: any position or sample carried over from the
  // first call would shift the second half.
  convert_to_stereo_48k(bytes, 2, 32, true, 44100, out);
  ASSERT_EQ(out.size(), 2u * 480u * 2u);
  // Spreads 480 outputs over the 440 gaps between 441 frames. The last one lands at 479 x 440 /
  // 480, about 439.08, just before the final input frame.
  const double step = 440.0 / 480.0;
  for (int packet = 0; packet < 2; ++packet) {
    for (int i = 0; i < 480; ++i) {
      const float want = static_cast<float>(i * step / 1000.0);
      // Index of the left sample, two per frame: packet 1, frame 0 is at 960.
      const std::size_t at = static_cast<std::size_t>((packet * 480 + i) * 2);
      ASSERT_NEAR(out[at], want, 2e-6f) << "packet " << packet << " frame " << i;
      ASSERT_NEAR(out[at + 1], -want, 2e-6f);
    }
  }
  EXPECT_FLOAT_EQ(out[2 * 480], 0.0f);  // second packet starts again at its first frame
}

}  // namespace
