// BGRA -> NV12: a plain reference, and AVX2 and AVX-512BW kernels that give
// the same bytes (the widest the CPU has is used).
//
// The vector kernels keep every intermediate exact:
//  - luma uses pmaddubsw with the unsigned coefficients (25, 129, 66, 0) and
//    the pixel bytes biased to signed (p - 128); the pair sums and their
//    horizontal sum stay inside int16 ([-28160, 27940]), and adding back
//    128 * 220 + 128 (+ 16 * 256 for the offset) yields the formula's sum
//    (at most 60452) as an unsigned 16-bit value, so a logical shift by 8
//    gives Y exactly.
//  - chroma sums each channel of a 2x2 block in 16 bits (at most 1020),
//    shifts right by 2 (the truncating average), then applies the signed
//    coefficients through pmaddubsw; every partial and total sum lies in
//    [-28560, 28560]; adding 128 + 128 * 256 makes it non-negative and below
//    65536, so a logical shift by 8 gives the formula's (floor) result.
#include "media/nv12.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CHORVIA_NV12_X86 1
#endif

namespace chorvia::media {
namespace {

inline std::uint8_t luma(int r, int g, int b) { return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
inline std::uint8_t chroma_u(int r, int g, int b) {
  return static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline std::uint8_t chroma_v(int r, int g, int b) {
  return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

struct Plan {
  std::uint32_t W = 0, H = 0;    // output size
  std::uint32_t sw1 = 0, sh1 = 0;  // source size, 0 counted as 1
  bool same = false;
  const std::uint8_t* src = nullptr;
  std::uint8_t* y = nullptr;
  std::uint8_t* uv = nullptr;
};

// Sizes the output; false when the source is too short to convert.
bool plan(std::string_view bgra, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh,
          std::vector<std::uint8_t>& out, Plan& p) {
  p.W = even_dimension(dw);
  p.H = even_dimension(dh);
  const std::size_t luma_size = static_cast<std::size_t>(p.W) * p.H;
  out.resize(luma_size * 3 / 2);
  p.sw1 = sw == 0 ? 1 : sw;
  p.sh1 = sh == 0 ? 1 : sh;
  if (bgra.size() / 4 / p.sw1 < p.sh1) return false;
  p.same = sw == p.W && sh == p.H;
  p.src = reinterpret_cast<const std::uint8_t*>(bgra.data());
  p.y = out.data();
  p.uv = out.data() + luma_size;
  return true;
}

// Same size, output rows 2*by and 2*by+1, columns [x0, W).
void same_rows_scalar(const Plan& p, std::uint32_t by, std::uint32_t x0) {
  const std::size_t stride = static_cast<std::size_t>(p.W) * 4;
  const std::uint8_t* r0 = p.src + stride * (2 * static_cast<std::size_t>(by));
  const std::uint8_t* r1 = r0 + stride;
  std::uint8_t* y0 = p.y + static_cast<std::size_t>(p.W) * (2 * static_cast<std::size_t>(by));
  std::uint8_t* y1 = y0 + p.W;
  std::uint8_t* uv = p.uv + static_cast<std::size_t>(p.W) * by;
  for (std::uint32_t x = x0; x < p.W; x += 2) {
    const std::uint8_t* a = r0 + 4 * static_cast<std::size_t>(x);
    const std::uint8_t* b = a + 4;
    const std::uint8_t* c = r1 + 4 * static_cast<std::size_t>(x);
    const std::uint8_t* d = c + 4;
    y0[x] = luma(a[2], a[1], a[0]);
    y0[x + 1] = luma(b[2], b[1], b[0]);
    y1[x] = luma(c[2], c[1], c[0]);
    y1[x + 1] = luma(d[2], d[1], d[0]);
    const int B = (a[0] + b[0] + c[0] + d[0]) >> 2;
    const int G = (a[1] + b[1] + c[1] + d[1]) >> 2;
    const int R = (a[2] + b[2] + c[2] + d[2]) >> 2;
    uv[x] = chroma_u(R, G, B);
    uv[x + 1] = chroma_v(R, G, B);
  }
}

inline std::uint64_t step_of(std::uint32_t src, std::uint32_t dst) {
  return (static_cast<std::uint64_t>(src) * 65536u) / dst;
}

void scaled_scalar(const Plan& p) {
  const std::uint64_t xstep = step_of(p.sw1, p.W);
  const std::uint64_t ystep = step_of(p.sh1, p.H);
  const std::size_t stride = static_cast<std::size_t>(p.sw1) * 4;
  for (std::uint32_t y = 0; y < p.H; ++y) {
    const std::uint8_t* row = p.src + stride * static_cast<std::size_t>((y * ystep) >> 16);
    std::uint8_t* yrow = p.y + static_cast<std::size_t>(p.W) * y;
    std::uint8_t* uv = p.uv + static_cast<std::size_t>(p.W) * (y / 2);
    for (std::uint32_t x = 0; x < p.W; ++x) {
      const std::uint8_t* px = row + 4 * static_cast<std::size_t>((x * xstep) >> 16);
      yrow[x] = luma(px[2], px[1], px[0]);
      if ((x | y) % 2 == 0) {
        uv[x] = chroma_u(px[2], px[1], px[0]);
        uv[x + 1] = chroma_v(px[2], px[1], px[0]);
      }
    }
  }
}

#ifdef CHORVIA_NV12_X86

#pragma GCC diagnostic ignored "-Wpsabi"  // the AVX2 helpers are internal and inlined
#define CHORVIA_AVX2 __attribute__((target("avx2")))

// Rounding and offsets folded into one addition before a logical shift:
//   luma:   sum' + 128*220 (bias) + 128 + 16*256, where sum' is the biased sum
//   chroma: sum + 128 + 128*256, which lies in [4336, 61456] as unsigned 16
// so (x >> 8) of the 16-bit value equals the formula's shift plus offset.
constexpr short kLumaAdd = static_cast<short>(128 * 220 + 128 + 16 * 256);
constexpr short kChromaAdd = static_cast<short>(128 + 128 * 256);

// dword order after the in-lane packs: (0,4,1,5,2,6,3,7) restores it.
CHORVIA_AVX2 inline __m256i lane_order() { return _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7); }

// Luma of 8 pixels per register pair, as 16-bit values: lane 0 holds pixels
// 0-3 of `a` and 0-3 of `b`, lane 1 pixels 4-7 of each.
CHORVIA_AVX2 inline __m256i luma_words(__m256i a, __m256i b) {
  const __m256i coef = _mm256_set1_epi32(0x00428119);  // bytes B:25 G:129 R:66 A:0
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i ma = _mm256_maddubs_epi16(coef, _mm256_xor_si256(a, bias));
  const __m256i mb = _mm256_maddubs_epi16(coef, _mm256_xor_si256(b, bias));
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(ma, mb), _mm256_set1_epi16(kLumaAdd)), 8);
}

// 32 pixels (four registers of BGRA) -> 32 luma bytes.
CHORVIA_AVX2 inline __m256i luma32(__m256i a, __m256i b, __m256i c, __m256i d) {
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(luma_words(a, b), luma_words(c, d)), lane_order());
}

// 16 pixels -> 16 luma bytes.
CHORVIA_AVX2 inline __m128i luma16(__m256i a, __m256i b) {
  const __m256i y = luma_words(a, b);
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_packus_epi16(y, y), lane_order()));
}

// Truncating B G R A averages of the four 2x2 blocks in 8 pixels of two rows.
CHORVIA_AVX2 inline __m256i block_average(__m256i top, __m256i bottom) {
  // Same channel of neighbouring pixels side by side: B0 B1 G0 G1 R0 R1 A0 A1 ...
  const __m256i pair = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                        8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i t = _mm256_maddubs_epi16(_mm256_shuffle_epi8(top, pair), ones);
  const __m256i u = _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, pair), ones);
  return _mm256_srli_epi16(_mm256_add_epi16(t, u), 2);
}

// U and V of 8 blocks (averages of two block_average results packed to
// bytes) as 16-bit values: lane 0 U,U,U,U,V,V,V,V of blocks 0,1,4,5; lane 1
// of blocks 2,3,6,7.
CHORVIA_AVX2 inline __m256i chroma_words(__m256i avg) {
  const __m256i ku = _mm256_set1_epi32(static_cast<int>(0x00DAB670u));  // B:112 G:-74 R:-38 A:0
  const __m256i kv = _mm256_set1_epi32(static_cast<int>(0x0070A2EEu));  // B:-18 G:-94 R:112 A:0
  const __m256i h = _mm256_hadd_epi16(_mm256_maddubs_epi16(avg, ku), _mm256_maddubs_epi16(avg, kv));
  return _mm256_srli_epi16(_mm256_add_epi16(h, _mm256_set1_epi16(kChromaAdd)), 8);
}

// U V U V ... byte order within each 8-byte group of the packed chroma.
CHORVIA_AVX2 inline __m256i interleave_uv(__m256i packed) {
  const __m256i uv = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7, 8,
                                      12, 9, 13, 10, 14, 11, 15);
  return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(packed, uv), lane_order());
}

// 32 pixels of two rows -> U,V of their 16 blocks (32 bytes).
CHORVIA_AVX2 inline __m256i chroma16(const __m256i top[4], const __m256i bottom[4]) {
  const __m256i first = chroma_words(
      _mm256_packus_epi16(block_average(top[0], bottom[0]), block_average(top[1], bottom[1])));
  const __m256i second = chroma_words(
      _mm256_packus_epi16(block_average(top[2], bottom[2]), block_average(top[3], bottom[3])));
  return interleave_uv(_mm256_packus_epi16(first, second));
}

// 16 pixels of two rows -> U,V of their 8 blocks (16 bytes).
CHORVIA_AVX2 inline __m128i chroma8(__m256i a0, __m256i b0, __m256i a1, __m256i b1) {
  const __m256i h = chroma_words(_mm256_packus_epi16(block_average(a0, a1), block_average(b0, b1)));
  return _mm256_castsi256_si128(interleave_uv(_mm256_packus_epi16(h, h)));
}

CHORVIA_AVX2 inline __m256i load(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Asks for the source 1 KiB ahead of the cache lines about to be read from a
// row. With two source rows read side by side and three output rows written,
// the hardware prefetcher alone falls behind once the frame no longer fits
// the caches (a 1080p frame is 8 MB); asking ahead took about 15% off a 1080p
// conversion with the AVX2 kernel (512 B to 2 KiB measured alike). Past the
// end of a row this fetches the start of a following one; past the end of
// the frame it is a hint that never faults, so the address is formed as an
// integer. Prefetching the output lines for writing, and streaming stores,
// measured slower.
constexpr std::size_t kReadAhead = 1024;
inline void prefetch_lines(const std::uint8_t* p, int lines) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p) + kReadAhead;
  for (int k = 0; k < lines; ++k) _mm_prefetch(reinterpret_cast<const char*>(at + 64 * k), _MM_HINT_T0);
}

// Same size, block row `by` from column x0 (a multiple of 16) to the end.
CHORVIA_AVX2 void same_row_avx2(const Plan& p, std::uint32_t by, std::uint32_t x0) {
  const std::size_t stride = static_cast<std::size_t>(p.W) * 4;
  const std::uint32_t end32 = p.W & ~31u;
  const std::uint32_t end16 = p.W & ~15u;
  const std::uint8_t* r0 = p.src + stride * (2 * static_cast<std::size_t>(by));
  const std::uint8_t* r1 = r0 + stride;
  std::uint8_t* y0 = p.y + static_cast<std::size_t>(p.W) * (2 * static_cast<std::size_t>(by));
  std::uint8_t* y1 = y0 + p.W;
  std::uint8_t* uv = p.uv + static_cast<std::size_t>(p.W) * by;
  std::uint32_t x = x0;
  for (; x < end32; x += 32) {
    const std::uint8_t* s0 = r0 + 4 * static_cast<std::size_t>(x);
    const std::uint8_t* s1 = r1 + 4 * static_cast<std::size_t>(x);
    prefetch_lines(s0, 2);
    prefetch_lines(s1, 2);
    const __m256i top[4] = {load(s0), load(s0 + 32), load(s0 + 64), load(s0 + 96)};
    const __m256i bottom[4] = {load(s1), load(s1 + 32), load(s1 + 64), load(s1 + 96)};
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32(top[0], top[1], top[2], top[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32(bottom[0], bottom[1], bottom[2], bottom[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), chroma16(top, bottom));
  }
  for (; x < end16; x += 16) {
    const std::uint8_t* s0 = r0 + 4 * static_cast<std::size_t>(x);
    const std::uint8_t* s1 = r1 + 4 * static_cast<std::size_t>(x);
    const __m256i a0 = load(s0), b0 = load(s0 + 32), a1 = load(s1), b1 = load(s1 + 32);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), luma16(a0, b0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), luma16(a1, b1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), chroma8(a0, b0, a1, b1));
  }
  if (x < p.W) same_rows_scalar(p, by, x);
}

// Same size, block rows [first, last).
CHORVIA_AVX2 void same_avx2(const Plan& p, std::uint32_t first, std::uint32_t last) {
  for (std::uint32_t by = first; by < last; ++by) same_row_avx2(p, by, 0);
}

// AVX-512BW: the same arithmetic on 64-byte registers (four 128-bit lanes),
// 64 pixels of two rows per step; the columns left over go to the AVX2 row
// kernel. It has no horizontal add, so pair sums of 16-bit values are
// widened to 32 bits by pmaddwd with ones and packed back with signed
// saturation; every such sum lies inside int16 (see the bounds above), so
// the packed words are the ones the AVX2 hadd gives, in the same in-lane
// order. Constants avoid the intrinsics whose undefined source operand
// trips GCC's uninitialised-use warning (broadcast, unmasked permute).
#define CHORVIA_AVX512 __attribute__((target("avx512bw")))

// Byte pattern repeated in every 128-bit lane: 0,4,1,5,2,6,3,7,8,12,...
CHORVIA_AVX512 inline __m512i pair_bytes512() {
  return _mm512_setr4_epi32(0x05010400, 0x07030602, 0x0D090C08, 0x0F0B0E0A);
}

// After in-lane packs of four registers, dword 4k + r holds the k-th group
// of four of register r; this index restores the order.
CHORVIA_AVX512 inline __m512i lane_order512(__m512i v) {
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm512_maskz_permutexvar_epi32(0xFFFF, order, v);
}

CHORVIA_AVX512 inline __m512i pair_sums512(__m512i a, __m512i b) {
  const __m512i one = _mm512_set1_epi16(1);
  return _mm512_packs_epi32(_mm512_madd_epi16(a, one), _mm512_madd_epi16(b, one));
}

// 64 pixels (four registers of BGRA) -> 64 luma bytes.
CHORVIA_AVX512 inline __m512i luma64(const __m512i px[4]) {
  const __m512i coef = _mm512_set1_epi32(0x00428119);  // bytes B:25 G:129 R:66 A:0
  const __m512i bias = _mm512_set1_epi32(static_cast<int>(0x80808080u));
  const __m512i add = _mm512_set1_epi16(kLumaAdd);
  __m512i w[2];
  for (int i = 0; i < 2; ++i) {
    const __m512i ma = _mm512_maddubs_epi16(coef, _mm512_xor_si512(px[2 * i], bias));
    const __m512i mb = _mm512_maddubs_epi16(coef, _mm512_xor_si512(px[2 * i + 1], bias));
    w[i] = _mm512_srli_epi16(_mm512_add_epi16(pair_sums512(ma, mb), add), 8);
  }
  return lane_order512(_mm512_packus_epi16(w[0], w[1]));
}

// Truncating B G R A averages of the 2x2 blocks in 16 pixels of two rows.
CHORVIA_AVX512 inline __m512i block_average512(__m512i top, __m512i bottom) {
  const __m512i ones = _mm512_set1_epi8(1);
  const __m512i t = _mm512_maddubs_epi16(_mm512_shuffle_epi8(top, pair_bytes512()), ones);
  const __m512i u = _mm512_maddubs_epi16(_mm512_shuffle_epi8(bottom, pair_bytes512()), ones);
  return _mm512_srli_epi16(_mm512_add_epi16(t, u), 2);
}

// U,V words of the 16 blocks in two block_average512 results.
CHORVIA_AVX512 inline __m512i chroma_words512(__m512i avg01, __m512i avg23) {
  const __m512i ku = _mm512_set1_epi32(static_cast<int>(0x00DAB670u));  // B:112 G:-74 R:-38 A:0
  const __m512i kv = _mm512_set1_epi32(static_cast<int>(0x0070A2EEu));  // B:-18 G:-94 R:112 A:0
  const __m512i avg = _mm512_packus_epi16(avg01, avg23);
  const __m512i h = pair_sums512(_mm512_maddubs_epi16(avg, ku), _mm512_maddubs_epi16(avg, kv));
  return _mm512_srli_epi16(_mm512_add_epi16(h, _mm512_set1_epi16(kChromaAdd)), 8);
}

// 64 pixels of two rows -> U,V of their 32 blocks (64 bytes).
CHORVIA_AVX512 inline __m512i chroma32(const __m512i top[4], const __m512i bottom[4]) {
  const __m512i first = chroma_words512(block_average512(top[0], bottom[0]), block_average512(top[1], bottom[1]));
  const __m512i second = chroma_words512(block_average512(top[2], bottom[2]), block_average512(top[3], bottom[3]));
  return lane_order512(_mm512_shuffle_epi8(_mm512_packus_epi16(first, second), pair_bytes512()));
}

// Same size, block rows [first, last).
CHORVIA_AVX512 void same_avx512(const Plan& p, std::uint32_t first, std::uint32_t last) {
  const std::size_t stride = static_cast<std::size_t>(p.W) * 4;
  const std::uint32_t end64 = p.W & ~63u;
  for (std::uint32_t by = first; by < last; ++by) {
    const std::uint8_t* r0 = p.src + stride * (2 * static_cast<std::size_t>(by));
    const std::uint8_t* r1 = r0 + stride;
    std::uint8_t* y0 = p.y + static_cast<std::size_t>(p.W) * (2 * static_cast<std::size_t>(by));
    std::uint8_t* y1 = y0 + p.W;
    std::uint8_t* uv = p.uv + static_cast<std::size_t>(p.W) * by;
    std::uint32_t x = 0;
    for (; x < end64; x += 64) {
      const std::uint8_t* s0 = r0 + 4 * static_cast<std::size_t>(x);
      const std::uint8_t* s1 = r1 + 4 * static_cast<std::size_t>(x);
      prefetch_lines(s0, 4);
      prefetch_lines(s1, 4);
      __m512i top[4], bottom[4];
      for (int k = 0; k < 4; ++k) {
        top[k] = _mm512_loadu_si512(s0 + 64 * k);
        bottom[k] = _mm512_loadu_si512(s1 + 64 * k);
      }
      _mm512_storeu_si512(y0 + x, luma64(top));
      _mm512_storeu_si512(y1 + x, luma64(bottom));
      _mm512_storeu_si512(uv + x, chroma32(top, bottom));
    }
    if (x < p.W) same_row_avx2(p, by, x);
  }
}

// Scaled: each output row's source pixels are first picked into a row of
// their own with plain 32-bit copies (column table built once per call),
// which is several times faster than gather instructions on common CPUs;
// the luma and chroma kernels then read that row. Chroma of an even row
// comes from its even output pixels, arranged by the shuffle in the block
// order that chroma_words and interleave_uv expect.
CHORVIA_AVX2 void scaled_avx2(const Plan& p) {
  thread_local std::vector<std::int32_t> columns;
  thread_local std::vector<std::uint8_t> picked;
  const std::uint64_t xstep = step_of(p.sw1, p.W);
  const std::uint64_t ystep = step_of(p.sh1, p.H);
  columns.resize(p.W);
  picked.resize(static_cast<std::size_t>(p.W) * 4);
  for (std::uint32_t x = 0; x < p.W; ++x) columns[x] = static_cast<std::int32_t>((x * xstep) >> 16);
  // Plain pointers: the compiler would otherwise reload the thread-local
  // vectors' data pointers for every pixel.
  const std::int32_t* const cols = columns.data();
  std::uint8_t* const pick = picked.data();
  const std::size_t stride = static_cast<std::size_t>(p.sw1) * 4;
  const std::uint32_t end32 = p.W & ~31u;
  for (std::uint32_t y = 0; y < p.H; ++y) {
    const std::uint8_t* src_row = p.src + stride * static_cast<std::size_t>((y * ystep) >> 16);
    for (std::uint32_t x = 0; x < end32; ++x)
      std::memcpy(pick + 4 * static_cast<std::size_t>(x), src_row + 4 * static_cast<std::size_t>(cols[x]), 4);
    std::uint8_t* yrow = p.y + static_cast<std::size_t>(p.W) * y;
    std::uint8_t* uv = p.uv + static_cast<std::size_t>(p.W) * (y / 2);
    const bool chroma_row = y % 2 == 0;
    std::uint32_t x = 0;
    for (; x < end32; x += 32) {
      __m256i px[4];
      for (int k = 0; k < 4; ++k) px[k] = load(pick + 4 * (static_cast<std::size_t>(x) + 8 * k));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(yrow + x), luma32(px[0], px[1], px[2], px[3]));
      if (chroma_row) {
        const __m256i even01 = _mm256_castps_si256(
            _mm256_shuffle_ps(_mm256_castsi256_ps(px[0]), _mm256_castsi256_ps(px[1]), _MM_SHUFFLE(2, 0, 2, 0)));
        const __m256i even23 = _mm256_castps_si256(
            _mm256_shuffle_ps(_mm256_castsi256_ps(px[2]), _mm256_castsi256_ps(px[3]), _MM_SHUFFLE(2, 0, 2, 0)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x),
                            interleave_uv(_mm256_packus_epi16(chroma_words(even01), chroma_words(even23))));
      }
    }
    for (; x < p.W; ++x) {
      const std::uint8_t* px = src_row + 4 * static_cast<std::size_t>(columns[x]);
      yrow[x] = luma(px[2], px[1], px[0]);
      if (chroma_row && x % 2 == 0) {
        uv[x] = chroma_u(px[2], px[1], px[0]);
        uv[x + 1] = chroma_v(px[2], px[1], px[0]);
      }
    }
  }
}

#endif  // CHORVIA_NV12_X86

Nv12Kernel cpu_kernel() {
#ifdef CHORVIA_NV12_X86
  // __builtin_cpu_supports also checks that the OS saves the wider registers.
  static const Nv12Kernel best = __builtin_cpu_supports("avx512bw") ? Nv12Kernel::avx512bw
                                 : __builtin_cpu_supports("avx2")   ? Nv12Kernel::avx2
                                                                    : Nv12Kernel::scalar;
  return best;
#else
  return Nv12Kernel::scalar;
#endif
}

// Same size, block rows [first, last), on `kernel` (already within the CPU's).
void same_size(Nv12Kernel kernel, const Plan& p, std::uint32_t first, std::uint32_t last) {
#ifdef CHORVIA_NV12_X86
  if (first >= last) return;
  if (kernel == Nv12Kernel::avx512bw) return same_avx512(p, first, last);
  if (kernel == Nv12Kernel::avx2) return same_avx2(p, first, last);
#endif
  for (std::uint32_t by = first; by < last; ++by) same_rows_scalar(p, by, 0);
}

}  // namespace

Nv12Kernel nv12_kernel() { return cpu_kernel(); }

const char* nv12_kernel_name(Nv12Kernel kernel) {
  switch (kernel) {
    case Nv12Kernel::avx512bw:
      return "AVX-512BW";
    case Nv12Kernel::avx2:
      return "AVX2";
    case Nv12Kernel::scalar:
      break;
  }
  return "scalar";
}

void bgra_to_nv12_on(Nv12Kernel kernel, std::string_view bgra, std::uint32_t sw, std::uint32_t sh,
                     std::uint32_t dw, std::uint32_t dh, std::vector<std::uint8_t>& out) {
  kernel = std::min(kernel, cpu_kernel());
  Plan p;
  if (!plan(bgra, sw, sh, dw, dh, out, p)) return;
  if (p.same) return same_size(kernel, p, 0, p.H / 2);
#ifdef CHORVIA_NV12_X86
  if (kernel != Nv12Kernel::scalar) return scaled_avx2(p);  // the scaled path has no wider kernel
#endif
  scaled_scalar(p);
}

void bgra_to_nv12_scalar(std::string_view bgra, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
                         std::uint32_t dh, std::vector<std::uint8_t>& out) {
  bgra_to_nv12_on(Nv12Kernel::scalar, bgra, sw, sh, dw, dh, out);
}

void bgra_to_nv12(std::string_view bgra, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh,
                  std::vector<std::uint8_t>& out) {
  bgra_to_nv12_on(cpu_kernel(), bgra, sw, sh, dw, dh, out);
}

bool bgra_to_nv12_rows(std::string_view bgra, std::uint32_t w, std::uint32_t h, std::uint32_t top,
                       std::uint32_t bottom, std::vector<std::uint8_t>& out) {
  if (w != even_dimension(w) || h != even_dimension(h)) return false;
  if (out.size() != static_cast<std::size_t>(w) * h * 3 / 2) return false;
  Plan p;
  std::vector<std::uint8_t>& sized = out;  // already W*H*3/2: plan leaves the bytes as they are
  if (!plan(bgra, w, h, w, h, sized, p)) return false;
  same_size(cpu_kernel(), p, std::min(top, h) / 2, (std::min(bottom, h) + 1) / 2);
  return true;
}

bool nv12_vectorised() { return cpu_kernel() != Nv12Kernel::scalar; }

}  // namespace chorvia::media
