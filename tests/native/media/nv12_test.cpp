// bgra_to_nv12: colour vectors, block averaging, scaling, sizes, and the
// vectorised path against the scalar reference.
#include "media/nv12.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using chorvia::media::bgra_to_nv12;
using chorvia::media::bgra_to_nv12_scalar;

std::string solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::string s;
  for (std::uint32_t i = 0; i < w * h; ++i) s += {static_cast<char>(b), static_cast<char>(g), static_cast<char>(r), '\xff'};
  return s;
}

using Convert = void (*)(std::string_view, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                         std::vector<std::uint8_t>&);
const Convert kBoth[] = {&bgra_to_nv12, &bgra_to_nv12_scalar};

TEST(Nv12, ColourVectorsSameSizeAndScaled) {
  struct Case {
    const char* name;
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  const Case cases[] = {
      {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
      {"red", 0, 0, 255, 82, 90, 240},         {"green", 0, 255, 0, 144, 54, 34},
      {"blue", 255, 0, 0, 41, 240, 110},
  };
  for (Convert convert : kBoth) {
    for (const auto& c : cases) {
      // 32x4 same size runs the vector kernel; 48x6 -> 32x4 the scaled path.
      for (auto [sw, sh] : {std::pair{32u, 4u}, std::pair{48u, 6u}}) {
        std::vector<std::uint8_t> out;
        convert(solid(sw, sh, c.b, c.g, c.r), sw, sh, 32, 4, out);
        ASSERT_EQ(out.size(), 32u * 4 * 3 / 2);
        for (std::size_t i = 0; i < 32 * 4; ++i) ASSERT_EQ(out[i], c.y) << c.name << " Y at " << i;
        for (std::size_t i = 32 * 4; i < out.size(); i += 2) {
          ASSERT_EQ(out[i], c.u) << c.name << " U (first of each pair) at " << i;
          ASSERT_EQ(out[i + 1], c.v) << c.name << " V at " << i + 1;
        }
      }
    }
  }
}

TEST(Nv12, SameSizeChromaIsTheTruncatingBlockAverage) {
  // One 2x2 block with blue 255, 255, 255, 254: the sum 1019 averages to 254
  // when truncated (U 239), to 255 when rounded (U 240). Red/green vary too.
  for (Convert convert : kBoth) {
    std::string img(2 * 2 * 4, '\0');
    const std::uint8_t bgr[4][3] = {{255, 10, 3}, {255, 11, 0}, {255, 10, 0}, {254, 10, 0}};
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 3; ++k) img[i * 4 + k] = static_cast<char>(bgr[i][k]);
    std::vector<std::uint8_t> out;
    convert(img, 2, 2, 2, 2, out);
    ASSERT_EQ(out.size(), 6u);
    // B 254, G 10, R 0 after truncation.
    EXPECT_EQ(out[4], ((-38 * 0 - 74 * 10 + 112 * 254 + 128) >> 8) + 128);
    EXPECT_EQ(out[4], 236);
    EXPECT_EQ(out[5], ((112 * 0 - 94 * 10 - 18 * 254 + 128) >> 8) + 128);
    EXPECT_EQ(out[0], ((66 * 3 + 129 * 10 + 25 * 255 + 128) >> 8) + 16) << "luma is per pixel";
  }
}

TEST(Nv12, ScaledPathSamplesTheNearestSourcePixel) {
  // Source 1366x768, every pixel encodes its own column and row, target 1280x720.
  const std::uint32_t sw = 1366, sh = 768;
  std::string img(static_cast<std::size_t>(sw) * sh * 4, '\0');
  for (std::uint32_t y = 0; y < sh; ++y)
    for (std::uint32_t x = 0; x < sw; ++x) {
      char* p = &img[(static_cast<std::size_t>(y) * sw + x) * 4];
      p[0] = static_cast<char>(x & 0xff);
      p[1] = static_cast<char>(y & 0xff);
      p[2] = static_cast<char>((x >> 8) * 64 + (y >> 8) * 16);
    }
  const std::uint64_t xstep = (1366ull << 16) / 1280, ystep = (768ull << 16) / 720;
  for (Convert convert : kBoth) {
    std::vector<std::uint8_t> out;
    convert(img, sw, sh, 1280, 720, out);
    ASSERT_EQ(out.size(), 1280u * 720 * 3 / 2);
    for (std::uint32_t y : {0u, 1u, 2u, 359u, 718u, 719u})
      for (std::uint32_t x : {0u, 1u, 2u, 15u, 16u, 17u, 639u, 1278u, 1279u}) {
        const std::uint32_t sx = static_cast<std::uint32_t>((x * xstep) >> 16);
        const std::uint32_t sy = static_cast<std::uint32_t>((y * ystep) >> 16);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&img[(static_cast<std::size_t>(sy) * sw + sx) * 4]);
        ASSERT_EQ(out[static_cast<std::size_t>(y) * 1280 + x], ((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16)
            << x << "," << y;
        if (x % 2 == 0 && y % 2 == 0) {
          const std::size_t uv = 1280u * 720 + static_cast<std::size_t>(y / 2) * 1280 + x;
          ASSERT_EQ(out[uv], ((-38 * p[2] - 74 * p[1] + 112 * p[0] + 128) >> 8) + 128) << "U of the top-left pixel";
          ASSERT_EQ(out[uv + 1], ((112 * p[2] - 94 * p[1] - 18 * p[0] + 128) >> 8) + 128);
        }
      }
  }
}

TEST(Nv12, StepsUse64BitArithmetic) {
  // 70000 source columns: 70000 * 65536 overflows 32 bits. Output x = 1
  // must take column 35000, the only white pixel.
  std::string img = solid(70000, 1, 0, 0, 0);
  for (int k = 0; k < 3; ++k) img[35000 * 4 + k] = '\xff';
  for (Convert convert : kBoth) {
    std::vector<std::uint8_t> out;
    convert(img, 70000, 1, 2, 2, out);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], 16);
    EXPECT_EQ(out[1], 235);
    EXPECT_EQ(out[3], 235);
  }
}

TEST(Nv12, OutputSizeFollowsTheEvenTarget) {
  struct Case {
    std::uint32_t dw, dh, W, H;
  };
  const Case cases[] = {{1365, 767, 1364, 766}, {1920, 1080, 1920, 1080}, {0, 0, 2, 2}, {1, 3, 2, 2}, {3, 4, 2, 4}, {5, 1, 4, 2}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    bgra_to_nv12(solid(64, 64, 0, 0, 255), 64, 64, c.dw, c.dh, out);
    EXPECT_EQ(out.size(), static_cast<std::size_t>(c.W) * c.H * 3 / 2) << c.dw << "x" << c.dh;
    EXPECT_EQ(out[0], 82);
    EXPECT_EQ(out.back(), 240) << "the last byte is the V of the last block";
  }
}

TEST(Nv12, ShortSourceLeavesContentAndOnlyResizes) {
  for (Convert convert : kBoth) {
    std::vector<std::uint8_t> out(4 * 4 * 3 / 2, 0xab);
    std::string img = solid(4, 4, 1, 2, 3);
    img.pop_back();
    convert(img, 4, 4, 4, 4, out);
    EXPECT_EQ(out, std::vector<std::uint8_t>(24, 0xab));
    convert(img, 4, 4, 8, 4, out);  // grows: new bytes are zero
    ASSERT_EQ(out.size(), 48u);
    EXPECT_EQ(out[23], 0xab);
    EXPECT_EQ(out[24], 0);
    convert(img, 4, 4, 2, 2, out);  // shrinks: truncated
    EXPECT_EQ(out, std::vector<std::uint8_t>(6, 0xab));
    // A zero-sized source counts as 1x1 and needs 4 bytes.
    convert("", 0, 0, 2, 2, out);
    EXPECT_EQ(out, std::vector<std::uint8_t>(6, 0xab));
    convert(std::string("\x00\x00\xff\xff", 4), 0, 0, 2, 2, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{82, 82, 82, 82, 90, 240}));
  }
}

// Every vector kernel the CPU runs (the wider ones hand their leftover
// columns to the narrower) against the scalar reference.
TEST(Nv12, VectorKernelsMatchScalarOnRandomImages) {
  using chorvia::media::Nv12Kernel;
  if (!chorvia::media::nv12_vectorised()) GTEST_SKIP() << "no vectorised path on this CPU";
  std::mt19937 rng(12345);
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  const Case cases[] = {
      {1920, 1080, 1920, 1080}, {1364, 766, 1364, 766}, {34, 2, 34, 2},       {2, 2, 2, 2},
      {16, 2, 16, 2},           {1366, 768, 1280, 720}, {2560, 1440, 1920, 1080}, {3000, 4, 1280, 2},
      {7, 5, 16, 12},           {1365, 767, 1365, 767}, {0, 0, 2, 2},         {33, 17, 18, 10},
      // Same size with every mix of 64-, 32- and 16-pixel and scalar columns.
      {30, 4, 30, 4},           {48, 6, 48, 6},         {62, 2, 62, 2},       {1366, 10, 1366, 10},
      {1280, 720, 1280, 720},   {100, 4, 100, 4},       {112, 2, 112, 2},     {64, 2, 64, 2},
      // Odd sizes: the target is one smaller, so these take the scaled path.
      {3, 3, 3, 3},             {1919, 1079, 1919, 1079}, {65, 7, 65, 7},
  };
  for (Nv12Kernel kernel : {Nv12Kernel::avx2, Nv12Kernel::avx512bw}) {
    if (kernel > chorvia::media::nv12_kernel()) continue;
    SCOPED_TRACE(chorvia::media::nv12_kernel_name(kernel));
    for (const auto& c : cases) {
      for (int round = 0; round < 3; ++round) {
        std::string img(static_cast<std::size_t>(std::max(c.sw, 1u)) * std::max(c.sh, 1u) * 4, '\0');
        for (auto& ch : img) ch = static_cast<char>(rng());
        if (round == 1)  // extremes: only 0 and 255
          for (auto& ch : img) ch = (ch & 1) ? '\xff' : '\0';
        std::vector<std::uint8_t> fast, ref;
        chorvia::media::bgra_to_nv12_on(kernel, img, c.sw, c.sh, c.dw, c.dh, fast);
        bgra_to_nv12_scalar(img, c.sw, c.sh, c.dw, c.dh, ref);
        ASSERT_EQ(fast.size(), ref.size());
        std::size_t first = 0;
        while (first < ref.size() && fast[first] == ref[first]) ++first;
        ASSERT_EQ(first, ref.size()) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " differs at byte "
                                     << first;
      }
    }
  }
}


// A frame that changed only in some rows: converting just those rows into the
// previous frame's NV12 gives the bytes of a full conversion of the new frame.
TEST(Nv12, ChangedRowsConvertLikeTheWholeFrame) {
  std::mt19937 rng(777);
  struct Case {
    std::uint32_t w, h, top, bottom;
  };
  const Case cases[] = {
      {1920, 1080, 0, 64},   {1920, 1080, 7, 13},  {1920, 1080, 1070, 1080}, {1920, 1080, 0, 1080},
      {34, 10, 3, 4},        {34, 10, 9, 10},      {2, 2, 0, 2},             {40, 12, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " rows " + std::to_string(c.top) + "-" +
                 std::to_string(c.bottom));
    std::string before(std::size_t{c.w} * c.h * 4, '\0');
    for (auto& ch : before) ch = static_cast<char>(rng());
    std::string after = before;
    // The changed rows as the damage reports them (whole pairs are redone).
    for (std::uint32_t y = c.top; y < c.bottom; ++y)
      for (std::size_t i = std::size_t{c.w} * y * 4; i < std::size_t{c.w} * (y + 1) * 4; ++i) after[i] = static_cast<char>(rng());
    std::vector<std::uint8_t> kept, full;
    bgra_to_nv12(before, c.w, c.h, c.w, c.h, kept);
    ASSERT_TRUE(chorvia::media::bgra_to_nv12_rows(after, c.w, c.h, c.top, c.bottom, kept));
    bgra_to_nv12(after, c.w, c.h, c.w, c.h, full);
    EXPECT_TRUE(kept == full);
  }
  // Sizes that do not fit leave the image alone.
  std::vector<std::uint8_t> small(6, 7);
  EXPECT_FALSE(chorvia::media::bgra_to_nv12_rows(solid(4, 2, 1, 2, 3), 4, 2, 0, 2, small));
  EXPECT_EQ(small, std::vector<std::uint8_t>(6, 7));
  std::vector<std::uint8_t> odd(5 * 2 * 3 / 2, 7);
  EXPECT_FALSE(chorvia::media::bgra_to_nv12_rows(solid(5, 2, 1, 2, 3), 5, 2, 0, 2, odd));
}

}  // namespace
