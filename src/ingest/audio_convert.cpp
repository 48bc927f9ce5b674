/*
 * Turns one packet of interleaved little-endian samples into stereo floats appended to the
 * caller's vector. The sample type picks a reader once, and both paths then decode through it.
 * Packets already at the target rate go straight to the output, while others are first split into
 * left and right lists that the interpolation can index.
 */
#include "ingest/audio_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace chorvia::ingest {
namespace {

float read_s16(const std::uint8_t* p) {
  // Assembled byte by byte, so neither host byte order nor alignment matters. Bytes 00 80 give
  // -32768, hence -1.0; the largest result is 32767/32768.
  auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0]) | (static_cast<std::uint16_t>(p[1]) << 8));
  return static_cast<float>(v) / 32768.0f;
}

float read_f32(const std::uint8_t* p) {
  std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                       (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  // Must come before the clamp, whose comparisons are all false for NaN and would let it through.
  if (std::isnan(v)) return 0.0f;  // the encoder and the page must never see NaN
  return std::clamp(v, -1.0f, 1.0f);
}

}  // namespace

void convert_to_stereo_48k(std::span<const std::uint8_t> bytes, std::uint16_t channels, std::uint16_t bits_per_sample,
                           bool is_float, std::uint32_t sample_rate, std::vector<float>& out) {
  const std::size_t sample_size = bits_per_sample / 8;
  const std::size_t frame_size = static_cast<std::size_t>(channels) * sample_size;
  if (frame_size == 0 || frame_size > bytes.size()) return;
  const std::size_t n = bytes.size() / frame_size;

  float (*read)(const std::uint8_t*);
  if (bits_per_sample == 16) {
    read = read_s16;
  } else if (is_float && bits_per_sample == 32) {
    read = read_f32;
  } else {
    return;
  }

  // Interpolation needs a pair of frames, and n - 2 below would wrap for n = 1; a lone frame is
  // passed on unchanged.
  const bool resample = sample_rate != 0 && sample_rate != 48000 && n >= 2;
  if (!resample) {
    // Decode straight into the output: same result as going through a
    // temporary list, without the copy.
    out.reserve(out.size() + n * 2);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* frame = bytes.data() + i * frame_size;
      float left = read(frame);
      float right = channels >= 2 ? read(frame + sample_size) : left;
      out.push_back(left);
      out.push_back(right);
    }
    return;
  }

  std::vector<float> left(n), right(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* frame = bytes.data() + i * frame_size;
    left[i] = read(frame);
    right[i] = channels >= 2 ? read(frame + sample_size) : left[i];
  }

  const double target = std::round(static_cast<double>(n) * 48000.0 / static_cast<double>(sample_rate));
  // Two frames at 200000 Hz round to 0 output frames; the minimum of 1 also keeps the division
  // below valid.
  const std::size_t m = std::max<std::size_t>(1, static_cast<std::size_t>(target));
  // 441 frames at 44100 Hz give m = 480 and step 440/480, about 0.917. The last position is about
  // 439.08, just short of the final input frame.
  const double step = static_cast<double>(n - 1) / static_cast<double>(m);
  out.reserve(out.size() + m * 2);
  for (std::size_t i = 0; i < m; ++i) {
    const double p = static_cast<double>(i) * step;
    // Keeps k + 1 inside the lists even if rounding pushes p up to n - 1.
    const std::size_t k = std::min(static_cast<std::size_t>(std::floor(p)), n - 2);
    const float t = static_cast<float>(p - static_cast<double>(k));
    out.push_back(left[k] + (left[k + 1] - left[k]) * t);
    out.push_back(right[k] + (right[k + 1] - right[k]) * t);
  }
}

}  // namespace chorvia::ingest
