#pragma once
// Conversion of captured loopback packets to the stereo float stream both
// audio paths use: interleaved 32-bit floats, left then right, 48 kHz.
#include <cstdint>
#include <span>
#include <vector>

namespace chorvia::ingest {

// Appends the frames of one packet to `out` as 48 kHz stereo float.
// - Frame size is channels x (bits / 8); when it is 0 or larger than the
//   packet nothing is appended; a trailing partial frame is ignored.
// - The first two channels are used (mono goes to both sides).
// - 16-bit samples (whatever `is_float` says) are divided by 32768, unclamped;
//   32-bit float samples are clamped to -1..1 and NaN becomes 0; any other
//   sample type drops the packet.
// - A rate other than 0 or 48000 with at least two frames is resampled
//   linearly, each packet on its own (nothing carries over between packets).
void convert_to_stereo_48k(std::span<const std::uint8_t> bytes, std::uint16_t channels, std::uint16_t bits_per_sample,
                           bool is_float, std::uint32_t sample_rate, std::vector<float>& out);

}  // namespace chorvia::ingest
