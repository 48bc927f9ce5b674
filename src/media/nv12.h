#pragma once
// BGRA -> NV12 conversion and nearest-neighbour scaling for the H.264 path.
//
// Colour: BT.601 limited range in its 8-bit integer form (">> 8" is an
// arithmetic shift):
//   Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16
//   U = ((-38 R - 74 G + 112 B + 128) >> 8) + 128
//   V = ((112 R - 94 G - 18 B + 128) >> 8) + 128
// Same size: chroma of each 2x2 block from the truncating average
// (a + b + c + d) >> 2 of each of B, G, R. Scaled: 16.16 fixed-point nearest
// neighbour in 64-bit arithmetic; chroma of a 2x2 output block from the one
// source pixel its top-left output pixel maps to.
//
// NV12 layout for W x H: W*H luma bytes, then H/2 rows of W bytes holding
// U, V for each 2x2 block; no padding.
#include <cstdint>
#include <string_view>
#include <vector>

namespace chorvia::media {

// Clears the lowest bit; answers 2 when the result is below 3.
inline std::uint32_t even_dimension(std::uint32_t v) {
  v &= ~1u;
  return v < 3 ? 2 : v;
}

// The conversion kernels, narrowest first. Every kernel gives the same bytes;
// the scaled path has no kernel wider than AVX2.
enum class Nv12Kernel { scalar, avx2, avx512bw };

// The widest kernel this CPU runs (the one bgra_to_nv12 uses).
Nv12Kernel nv12_kernel();
const char* nv12_kernel_name(Nv12Kernel kernel);

// Converts `bgra` (sw x sh, rows of exactly sw*4 bytes) into `out`, which is
// resized to exactly W*H*3/2 bytes for W = even_dimension(dw), H =
// even_dimension(dh) (new bytes are zero). A source shorter than
// max(sw,1)*max(sh,1)*4 bytes leaves the content of `out` untouched (only its
// size follows the target). Uses the widest kernel the CPU has; the result
// is identical to bgra_to_nv12_scalar.
void bgra_to_nv12(std::string_view bgra, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh,
                  std::vector<std::uint8_t>& out);

// The plain per-pixel reference of the same conversion.
void bgra_to_nv12_scalar(std::string_view bgra, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
                         std::uint32_t dh, std::vector<std::uint8_t>& out);

// The same conversion on `kernel`, or on the CPU's widest if that is
// narrower (to compare kernels in tests and benchmarks).
void bgra_to_nv12_on(Nv12Kernel kernel, std::string_view bgra, std::uint32_t sw, std::uint32_t sh,
                     std::uint32_t dw, std::uint32_t dh, std::vector<std::uint8_t>& out);

// Converts only rows [top, bottom) of a same-size frame (w and h even) into
// `out`, which already holds the w x h NV12 image of an earlier frame
// (exactly w*h*3/2 bytes); the rows are widened to whole 2x2 blocks. The
// bytes written equal those a full bgra_to_nv12 of the frame writes there.
// False (nothing written) when the sizes do not fit.
bool bgra_to_nv12_rows(std::string_view bgra, std::uint32_t w, std::uint32_t h, std::uint32_t top,
                       std::uint32_t bottom, std::vector<std::uint8_t>& out);

// True when bgra_to_nv12 runs a vectorised path on this CPU.
bool nv12_vectorised();

}  // namespace chorvia::media
