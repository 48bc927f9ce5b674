#include "capture/image_codec.h"

#include <openssl/evp.h>
#include <turbojpeg.h>

#include <algorithm>
#include <vector>

// The resize loops are plain multiply-adds over bytes; let the compiler
// vectorise them fully.
#pragma GCC optimize("O3")

namespace chorvia::capture {

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length; encode in whole 3-byte groups.
  constexpr std::size_t kChunk = 3u * 1024 * 1024;
  std::size_t in = 0, at = 0;
  while (in < bytes.size()) {
    std::size_t n = std::min(kChunk, bytes.size() - in);
    at += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                                   reinterpret_cast<const unsigned char*>(bytes.data() + in),
                                                   static_cast<int>(n)));
    in += n;
  }
  out.resize(at);
  return out;
}

// ---------------------------------------------------------------------------
// JPEG

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (buffer_) tjFree(buffer_);
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

bool JpegEncoder::encode(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::size_t pitch,
                         Pixels format, int quality, std::string& out) {
  out.clear();
  if (!handle_ || !pixels || width == 0 || height == 0 || width > 65500 || height > 65500) return false;
  int pf = format == Pixels::rgb ? TJPF_RGB : format == Pixels::rgba ? TJPF_RGBX : TJPF_BGRX;
  // The output buffer is sized for the worst case and reused across calls.
  unsigned long need = tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_444);
  if (need == static_cast<unsigned long>(-1) || need > 0x7fffffffUL) return false;
  if (buffer_size_ < need) {
    if (buffer_) tjFree(buffer_);
    buffer_ = tjAlloc(static_cast<int>(need));
    buffer_size_ = buffer_ ? need : 0;
    if (!buffer_) return false;
  }
  unsigned long size = buffer_size_;
  int rc = tjCompress2(static_cast<tjhandle>(handle_), pixels, static_cast<int>(width), static_cast<int>(pitch),
                       static_cast<int>(height), pf, &buffer_, &size, TJSAMP_444, quality, TJFLAG_NOREALLOC);
  if (rc != 0) return false;
  out.assign(reinterpret_cast<const char*>(buffer_), size);
  return !out.empty();
}

// ---------------------------------------------------------------------------
// Area-average resize

namespace {

// Weights are fixed point with 15 fraction bits, so one weight fits 16 bits
// and a weighted byte fits 32 bits with room for the sum.
constexpr std::uint32_t kWeightOne = 1u << 15;

// For each output index, the source indices it covers and their weights in
// 1/kWeightOne of the output pixel (weights of one output sum to kWeightOne).
struct AxisWeights {
  std::vector<std::uint32_t> first;   // first source index per output
  std::vector<std::uint32_t> offset;  // into weights, per output (+1 sentinel)
  std::vector<std::uint16_t> weights;
};

AxisWeights axis_weights(std::uint32_t src, std::uint32_t dst) {
  AxisWeights a;
  a.first.resize(dst);
  a.offset.resize(dst + 1);
  // Output pixel i covers source interval [i*src/dst, (i+1)*src/dst). Work in
  // units of 1/dst source pixels so every boundary is an integer.
  for (std::uint32_t i = 0; i < dst; ++i) {
    std::uint64_t lo = std::uint64_t(i) * src, hi = std::uint64_t(i + 1) * src;  // in 1/dst units
    std::uint32_t s0 = static_cast<std::uint32_t>(lo / dst);
    std::uint32_t s1 = static_cast<std::uint32_t>((hi + dst - 1) / dst);  // exclusive
    a.first[i] = s0;
    a.offset[i] = static_cast<std::uint32_t>(a.weights.size());
    std::uint64_t total = hi - lo;  // == src
    std::uint32_t assigned = 0;
    for (std::uint32_t s = s0; s < s1; ++s) {
      std::uint64_t c0 = std::max<std::uint64_t>(lo, std::uint64_t(s) * dst);
      std::uint64_t c1 = std::min<std::uint64_t>(hi, std::uint64_t(s + 1) * dst);
      std::uint32_t w = static_cast<std::uint32_t>((c1 - c0) * kWeightOne / total);
      a.weights.push_back(static_cast<std::uint16_t>(w));
      assigned += w;
    }
    // Give the rounding remainder to the largest weight so the sum is exact.
    if (assigned != kWeightOne && s1 > s0) {
      std::size_t best = a.offset[i];
      for (std::size_t k = a.offset[i]; k < a.weights.size(); ++k)
        if (a.weights[k] > a.weights[best]) best = k;
      a.weights[best] = static_cast<std::uint16_t>(a.weights[best] + (kWeightOne - assigned));
    }
  }
  a.offset[dst] = static_cast<std::uint32_t>(a.weights.size());
  return a;
}

// acc[i] += row[i] * w over one row: the resize's hot loop, with a clone
// for CPUs that have AVX2.
__attribute__((target_clones("avx2", "default"))) void accumulate_row(std::uint32_t* __restrict acc,
                                                                      const std::uint8_t* __restrict row,
                                                                      std::size_t n, std::uint16_t w) {
  for (std::size_t i = 0; i < n; ++i) acc[i] += std::uint32_t(row[i]) * w;
}

}  // namespace

RgbaImage area_resize(const RgbaImage& src, std::uint32_t out_w, std::uint32_t out_h) {
  RgbaImage out;
  if (src.width == 0 || src.height == 0 || out_w == 0 || out_h == 0) return out;
  if (src.pixels.size() < std::size_t(src.width) * src.height * 4) return out;
  const AxisWeights ax = axis_weights(src.width, out_w);
  const AxisWeights ay = axis_weights(src.height, out_h);
  out.width = out_w;
  out.height = out_h;
  out.pixels.resize(std::size_t(out_w) * out_h * 4);

  // Vertical pass first, over whole source rows (a plain multiply-add the
  // compiler vectorises): each output row's source rows weighted into one
  // row of 32-bit sums (at most 255 * kWeightOne). Then the horizontal pass over
  // that single row, in 64-bit.
  const std::size_t row_len = std::size_t(src.width) * 4;
  std::vector<std::uint32_t> acc(row_len);
  constexpr std::uint64_t kOne = std::uint64_t(kWeightOne) * kWeightOne;
  for (std::uint32_t y = 0; y < out_h; ++y) {
    std::fill(acc.begin(), acc.end(), 0u);
    std::uint32_t sy = ay.first[y];
    for (std::uint32_t k = ay.offset[y]; k < ay.offset[y + 1]; ++k, ++sy) {
      accumulate_row(acc.data(), src.pixels.data() + std::size_t(sy) * row_len, row_len, ay.weights[k]);
    }
    std::uint8_t* o = out.pixels.data() + std::size_t(y) * out_w * 4;
    for (std::uint32_t x = 0; x < out_w; ++x) {
      std::uint64_t r = 0, g = 0, b = 0;
      const std::uint32_t* p = acc.data() + std::size_t(ax.first[x]) * 4;
      for (std::uint32_t k = ax.offset[x]; k < ax.offset[x + 1]; ++k, p += 4) {
        const std::uint64_t w = ax.weights[k];
        r += p[0] * w;
        g += p[1] * w;
        b += p[2] * w;
      }
      o[x * 4 + 0] = static_cast<std::uint8_t>(std::min<std::uint64_t>(255, (r + kOne / 2) / kOne));
      o[x * 4 + 1] = static_cast<std::uint8_t>(std::min<std::uint64_t>(255, (g + kOne / 2) / kOne));
      o[x * 4 + 2] = static_cast<std::uint8_t>(std::min<std::uint64_t>(255, (b + kOne / 2) / kOne));
      o[x * 4 + 3] = 255;
    }
  }
  return out;
}

RgbaImage thumbnail_image(const RgbaImage& snapshot) {
  if (snapshot.width <= kThumbnailWidth && snapshot.height <= kThumbnailHeight) return snapshot;
  return area_resize(snapshot, kThumbnailWidth, kThumbnailHeight);
}

std::optional<std::string> make_thumbnail_data_url(const RgbaImage& snapshot) {
  if (snapshot.width == 0 || snapshot.height == 0) return std::nullopt;
  if (std::uint64_t(snapshot.width) * snapshot.height > kMaxSnapshotPixels) return std::nullopt;
  if (snapshot.pixels.size() < std::size_t(snapshot.width) * snapshot.height * 4) return std::nullopt;
  const bool small = snapshot.width <= kThumbnailWidth && snapshot.height <= kThumbnailHeight;
  RgbaImage resized;
  const RgbaImage& img = small ? snapshot : (resized = area_resize(snapshot, kThumbnailWidth, kThumbnailHeight));
  JpegEncoder encoder;
  std::string jpeg;
  if (!encoder.encode(img.pixels.data(), img.width, img.height, std::size_t(img.width) * 4, JpegEncoder::Pixels::rgba,
                      kThumbnailQuality, jpeg)) {
    return std::nullopt;
  }
  return "data:image/jpeg;base64," + base64_encode(jpeg);
}

}  // namespace chorvia::capture
