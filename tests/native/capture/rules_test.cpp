// Platform-free rules of the capture path: source ids, frame rates, pacing,
// preview sizes, nearest-neighbour sampling, thumbnails and their JPEGs.
#include <gtest/gtest.h>
#include <functional>
#include <optional>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "capture/frame_handlers.h"
#include "capture/image_codec.h"
#include "capture/source_id.h"
#include "x11_fixture.h"

using namespace chorvia::capture;
using namespace std::chrono_literals;

// In these cases a known screen prefix, or text without a colon, gives a screen. Any other prefix,
// even an empty one, gives a window whose number ends at the next colon, so "window:12:34" is 12.
// A number that is missing, negative, malformed or too large for 64 bits gives window 0, not a
// screen.
TEST(SourceId, ParsesTheDocumentedForms) {
  struct Case {
    const char* id;
    bool window;
    std::uint64_t handle;
  };
  const Case cases[] = {
      {"primary", false, 0},
      {"screen:1", false, 0},
      {"monitor:7", false, 0},
      {"monitor:", false, 0},
      {"monitor:0", false, 0},
      {"abc", false, 0},
      {"", false, 0},
      {"window:123", true, 123},
      {"window:+123", true, 123},
      {"window:-5", true, 0},
      {"window:", true, 0},
      {"window:+", true, 0},
      {"window:x1", true, 0},
      {"window:1x", true, 0},
      {"window:18446744073709551615", true, 18446744073709551615ull},
      {"window:18446744073709551616", true, 0},  // 2^64
      {"window:99999999999999999999", true, 0},
      {"window:12:34", true, 12},
      {"app:99", true, 99},
      {":77", true, 77},
      {"window:4294967301", true, 4294967301ull},  // 2^32 + 5 stays 64-bit
      {"Monitor:1", true, 1},                      // prefixes compare case-sensitively
  };
  for (const auto& c : cases) {
    CaptureTarget t = parse_source_id(c.id);
    EXPECT_EQ(t.is_window(), c.window) << c.id;
    // The handle has a meaning only for windows, so screen rows leave it unchecked.
    if (c.window) {
      EXPECT_EQ(t.window, c.handle) << c.id;
    }
  }
}

// Rates from 1 to 60 are kept and others become 30. The interval is a whole number of
// microseconds, rounded down: 1000000 / 60 gives 16666.
TEST(FrameRate, OutOfRangeBecomesThirtyAndSetsTheUpdateInterval) {
  struct Case {
    std::uint32_t in, fps;
    std::int64_t interval_us;
  };
  const Case cases[] = {{0, 30, 33333},  {61, 30, 33333}, {60, 60, 16666},
                        {1, 1, 1000000}, {30, 30, 33333}, {4294967295u, 30, 33333}};
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_fps(c.in), c.fps) << c.in;
    EXPECT_EQ(min_update_interval(normalize_fps(c.in)).count(), c.interval_us) << c.in;
  }
}

TEST(Pacing, IntervalPerFrameRate) {
  EXPECT_EQ(pacing_interval(30).count(), 33333);
  EXPECT_EQ(pacing_interval(60).count(), 16666);
  EXPECT_EQ(pacing_interval(1).count(), 1000000);
  // A rate of zero is paced like one frame a second, so it never becomes a division by zero.
  EXPECT_EQ(pacing_interval(0).count(), 1000000);
}

// Frames offered at the given times (microseconds after the pacer was made)
// and which of them the pacer keeps.
TEST(Pacing, DeadlineSchedule) {
  struct Case {
    const char* what;
    std::uint32_t fps;
    std::vector<std::int64_t> at_us;
    std::vector<bool> kept;
  };
  // At 60 fps the due times are 0, 16666, 33332 and so on, counted from the schedule and not from
  // the last kept frame. Counted from the frame at 17500, the next would be due at 34166 and the
  // one at 33400 would be lost. After the stall, the frame at 100000 restarts the schedule there:
  // 100001 takes the catch-up slot, 110000 is too early and 116666 is due.
  const Case cases[] = {
      {"late frames keep the schedule: none is lost to jitter", 60,
       {0, 17500, 33400, 50500, 66700}, {true, true, true, true, true}},
      {"frames before their due time are refused", 60,
       {0, 5000, 10000, 16666, 20000, 33331, 33332}, {true, false, false, true, false, false, true}},
      {"after a stall the late frame restarts the schedule with one catch-up slot", 60,
       {0, 100000, 100001, 110000, 116666}, {true, true, true, false, true}},
      {"the first frame always passes; a clock reading behind the schedule is refused", 30,
       {0, -5000000, 33332, 33333}, {true, false, false, true}},
      {"one frame a second", 1, {0, 999999, 1000000, 1500000, 2000000}, {true, false, true, false, true}},
  };
  for (const auto& c : cases) {
    // All times are computed from this one reading, so the test never sleeps and its result does
    // not depend on the machine's speed.
    const auto t0 = Clock::now();
    FramePacer p(c.fps, t0);
    ASSERT_EQ(c.at_us.size(), c.kept.size()) << c.what;
    for (std::size_t i = 0; i < c.at_us.size(); ++i) {
      const auto now = t0 + std::chrono::microseconds(c.at_us[i]);
      const bool kept = p.due(now);
      // Only a kept frame is marked; a refused one must leave the schedule where it was.
      if (kept) p.mark(now);
      EXPECT_EQ(kept, c.kept[i]) << c.what << ", frame " << i << " at " << c.at_us[i] << " us";
    }
  }
}

// Offered a frame every millisecond for one second, the pacer keeps exactly
// one a frame interval: the cap holds although no offer lands on a due time.
TEST(Pacing, RateCapHoldsForFrequentOffers) {
  for (std::uint32_t fps : {1u, 30u, 60u}) {
    const auto t0 = Clock::now();
    FramePacer p(fps, t0);
    int kept = 0;
    // The last offer comes at 999 ms. At 60 fps the sixtieth slot is due at 59 * 16666 = 983294 us
    // and taken at 984 ms, while the next, at 999960 us, is out of reach. That makes exactly 60.
    for (int ms = 0; ms < 1000; ++ms) {
      const auto now = t0 + std::chrono::milliseconds(ms);
      if (p.due(now)) {
        p.mark(now);
        ++kept;
      }
    }
    EXPECT_EQ(kept, static_cast<int>(fps)) << fps;
  }
}

// The width alone decides whether a frame is scaled: 1280x1024 stays whole in the 720 tier. A
// wider frame shrinks to the tier's width, and its height is rounded down to an even number but
// never below 2. For 1281x1000 the height is 1000 * 1280 / 1281 = 999.2, which gives 998. A tier
// of 0 acts as 720. Outputs at least 1920 wide use quality 65, the narrower ones 72.
TEST(PreviewSize, TiersAndQuality) {
  struct Case {
    std::uint32_t w, h, res;
    PreviewSize out;
  };
  const Case cases[] = {
      {2560, 1440, 720, {1280, 720, 72}},
      {1280, 1024, 720, {1280, 1024, 72}},
      {1281, 1000, 720, {1280, 998, 72}},
      {2560, 1440, 1080, {1920, 1080, 65}},
      {1920, 1080, 1080, {1920, 1080, 65}},
      {1600, 900, 1080, {1600, 900, 72}},
      {3840, 2160, 1440, {3840, 2160, 65}},
      {3840, 2160, 0, {1280, 720, 72}},
      {3000, 4, 720, {1280, 2}},
      {3000, 1, 720, {1280, 2}},
      {2000, 1001, 1080, {1920, 960, 65}},  // 960.96 -> 960
      {1921, 1081, 1080, {1920, 1080, 65}},  // 1080.4 -> 1080
      {1921, 1083, 1080, {1920, 1082, 65}},  // 1082.4 -> 1082
      {1900, 2000, 1080, {1900, 2000, 72}},
  };
  for (const auto& c : cases) {
    PreviewSize got = preview_output_size(c.w, c.h, c.res);
    PreviewSize want = c.out;
    // Rows that leave the quality at zero expect 72.
    if (want.quality == 0) want.quality = 72;
    EXPECT_EQ(got.width, want.width) << c.w << "x" << c.h << "@" << c.res;
    EXPECT_EQ(got.height, want.height) << c.w << "x" << c.h << "@" << c.res;
    EXPECT_EQ(got.quality, want.quality) << c.w << "x" << c.h << "@" << c.res;
  }
}

// Every pixel of the source is distinct, so each output pixel names the exact
// source pixel it took.
TEST(NearestNeighbour, PicksSourcePixelsIn16Dot16) {
  // Both sides exceed 256, so a coordinate does not fit one byte and its high bits have to go into
  // red.
  const std::uint32_t w = 517, h = 301;
  std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &bgra[(std::size_t(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x & 0xFF);         // B
      p[1] = static_cast<std::uint8_t>(y & 0xFF);         // G
      // The low four bits hold the high part of x, the upper four that of y. Pixel 516,300 is
      // stored as blue 4, green 44 and red 2 + 16 = 18.
      p[2] = static_cast<std::uint8_t>((x >> 8) | ((y >> 8) << 4));  // R: high bits
      // A constant that encodes no position: if alpha slipped into the output, the decoded
      // coordinates would be wrong.
      p[3] = 0x5A;
    }
  // Undoes the packing above. The output is in RGB order, so the red byte with the high bits now
  // comes first and blue last.
  auto source_of = [&](const std::uint8_t* rgb) {
    std::uint32_t x = rgb[2] | ((rgb[0] & 0x0F) << 8);
    std::uint32_t y = rgb[1] | ((rgb[0] >> 4) << 8);
    return std::make_pair(x, y);
  };
  struct Case {
    std::uint32_t W, H;
  };
  // The sizes cover an unscaled copy, uneven steps, a strong squeeze along one axis and a single
  // pixel.
  for (const auto& c : std::vector<Case>{{w, h}, {256, 150}, {100, 2}, {3, 299}, {516, 300}, {1, 1}}) {
    std::vector<std::uint8_t> rgb(std::size_t(c.W) * c.H * 3);
    bgra_to_rgb_scaled(bgra.data(), w, h, rgb.data(), c.W, c.H);
    // The expected step, in 16.16 fixed point. From 517 to 256 columns it is 132352, so output
    // column 255 takes source column (132352 * 255) >> 16 = 514. The fraction is dropped, not
    // rounded.
    const std::uint64_t sx = (std::uint64_t(w) << 16) / c.W, sy = (std::uint64_t(h) << 16) / c.H;
    for (std::uint32_t y = 0; y < c.H; ++y)
      for (std::uint32_t x = 0; x < c.W; ++x) {
        auto [gx, gy] = source_of(&rgb[(std::size_t(y) * c.W + x) * 3]);
        ASSERT_EQ(gx, (sx * x) >> 16) << c.W << "x" << c.H << " at " << x << "," << y;
        ASSERT_EQ(gy, (sy * y) >> 16) << c.W << "x" << c.H << " at " << x << "," << y;
      }
  }
}

TEST(NearestNeighbour, WideFramesDoNotOverflow) {
  // A width beyond 16 bits: width << 16 no longer fits 32 bits.
  const std::uint32_t w = 70000, h = 2, W = 1280, H = 2;
  // The shifted width is 4587520000, above the 32-bit limit of 4294967295. The true step is
  // 3584000; a wrapped one would land on another column.
  const std::uint32_t last = 69945;  // ((70000 << 16) / 1280 * 1279) >> 16
  std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4, 0);
  // Lights the red byte of one source pixel, so only the output pixel that samples exactly this
  // column can read 200.
  bgra[std::size_t(last) * 4 + 2] = 200;
  std::vector<std::uint8_t> rgb(std::size_t(W) * H * 3);
  bgra_to_rgb_scaled(bgra.data(), w, h, rgb.data(), W, H);
  EXPECT_EQ(rgb[(W - 1) * 3 + 0], 200);
  // The neighbour samples column 69890 and stays black.
  EXPECT_EQ(rgb[(W - 2) * 3 + 0], 0);
}

// ---------------------------------------------------------------------------
// JPEG headers

namespace {

// Holds what the headers say; a field whose segment does not occur keeps its default.
struct JpegInfo {
  bool jfif = false, baseline = false, progressive = false;
  int components = 0;
  std::vector<int> sampling;  // per component, 0x11 for 1x1
  std::vector<std::vector<int>> qtables;  // natural order not needed: compared as written
  int width = 0, height = 0;
};

// Walks the header segments one by one, starting after the two-byte start marker. Each has 0xFF, a
// marker byte and a big-endian length that counts its own two bytes but not the marker, hence the
// step of 2 + len.
JpegInfo parse_jpeg(const std::string& j) {
  JpegInfo info;
  std::size_t i = 2;
  auto u8 = [&](std::size_t k) { return static_cast<unsigned char>(j[k]); };
  while (i + 4 <= j.size() && u8(i) == 0xFF) {
    int marker = u8(i + 1);
    int len = (u8(i + 2) << 8) | u8(i + 3);
    std::size_t body = i + 4;
    // The explicit length of 5 keeps the zero byte that ends the identifier; a plain literal would
    // stop before it.
    if (marker == 0xE0 && j.compare(body, 5, std::string("JFIF\0", 5)) == 0) info.jfif = true;
    if (marker == 0xDB) {
      std::size_t k = body;
      // One segment may hold several tables. Each begins with a byte whose upper half gives the
      // precision: zero means 64 one-byte entries, otherwise there are 64 two-byte entries, 128
      // bytes in all.
      while (k < i + 2 + len) {
        int pq = u8(k) >> 4;
        std::vector<int> t;
        for (int n = 0; n < 64; ++n) t.push_back(pq ? (u8(k + 1 + 2 * n) << 8) | u8(k + 2 + 2 * n) : u8(k + 1 + n));
        info.qtables.push_back(t);
        k += 1 + (pq ? 128 : 64);
      }
    }
    if (marker == 0xC0 || marker == 0xC2) {
      info.baseline = marker == 0xC0;
      info.progressive = marker == 0xC2;
      // The first body byte is the sample precision, and the height is stored before the width.
      info.height = (u8(body + 1) << 8) | u8(body + 2);
      info.width = (u8(body + 3) << 8) | u8(body + 4);
      info.components = u8(body + 5);
      // Each component takes three bytes: its id, its sampling factors and its table number. The
      // middle one is kept.
      for (int c = 0; c < info.components; ++c) info.sampling.push_back(u8(body + 6 + c * 3 + 1));
    }
    // Compressed data follows the scan header and is not made of segments, so the walk has to end
    // here.
    if (marker == 0xDA) break;
    i += 2 + len;
  }
  return info;
}

// The standard luminance table (zig-zag order, as written in DQT) scaled for
// `quality` the way libjpeg does.
std::vector<int> expected_luma_table(int quality) {
  static const int kStd[64] = {16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40,
                               26, 24, 22, 22, 24, 49, 35, 37, 29, 40, 58, 51, 61, 60, 57, 51,
                               56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56, 80, 109, 81, 87,
                               95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
  // Quality 75 gives a scale of 50, so the first entry becomes (16 * 50 + 50) / 100 = 8. Quality
  // 65 gives 70 and an entry of 11.
  int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  std::vector<int> t;
  // An entry is a divisor and must not be zero, and baseline tables store it in one byte, hence
  // the range 1 to 255.
  for (int v : kStd) t.push_back(std::clamp((v * scale + 50) / 100, 1, 255));
  return t;
}

// Makes an opaque image of one colour, four bytes a pixel in the order red, green, blue, alpha.
RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
    img.pixels[i * 4 + 0] = r;
    img.pixels[i * 4 + 1] = g;
    img.pixels[i * 4 + 2] = b;
    img.pixels[i * 4 + 3] = 255;
  }
  return img;
}

// Decodes with code of its own, so that an error in the tested base64 encoder cannot cancel itself
// out here.
std::string jpeg_of_data_url(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(url.rfind(prefix, 0), 0u);
  std::string b64 = url.substr(prefix.size());
  std::string out;
  // Starting at -8 makes the count reach zero or more once a whole byte is there. For "Zg==", Z
  // (25) brings it to -2 and g (32) to 4. The value 1632 shifted right by 4 is 102, the letter f,
  // and the padding ends the loop.
  int val = 0, bits = -8;
  for (char c : b64) {
    if (c == '=') break;
    const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* p = std::strchr(tbl, c);
    // A character outside the alphabet makes the result empty, which the size checks then catch.
    if (!p) return {};
    val = (val << 6) | int(p - tbl);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

TEST(Thumbnail, SizesAndJpegHeaders) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  // An image within 320x180 keeps its size. One beyond it in either direction becomes exactly
  // 320x180 whatever its shape, as 321x100 and 200x181 show.
  const Case cases[] = {{200, 100, 200, 100}, {320, 180, 320, 180}, {321, 100, 320, 180},
                        {200, 181, 320, 180}, {1920, 1080, 320, 180}, {1, 1, 1, 1}};
  for (const auto& c : cases) {
    auto url = make_thumbnail_data_url(solid(c.w, c.h, 10, 200, 30));
    ASSERT_TRUE(url) << c.w << "x" << c.h;
    std::string jpeg = jpeg_of_data_url(*url);
    JpegInfo info = parse_jpeg(jpeg);
    EXPECT_EQ(info.width, int(c.out_w)) << c.w << "x" << c.h;
    EXPECT_EQ(info.height, int(c.out_h)) << c.w << "x" << c.h;
    EXPECT_TRUE(info.jfif);
    EXPECT_TRUE(info.baseline);
    EXPECT_FALSE(info.progressive);
    ASSERT_EQ(info.components, 3);
    EXPECT_EQ(info.sampling, (std::vector<int>{0x11, 0x11, 0x11})) << "4:4:4";
    ASSERT_FALSE(info.qtables.empty());
    // The first table is the luminance one; comparing it whole pins the thumbnail quality to 75.
    EXPECT_EQ(info.qtables[0], expected_luma_table(75));
    auto d = fixture::decode_jpeg(jpeg);
    ASSERT_TRUE(d);
    // The header walk never looks at the pixels, so the image is decoded as well. 0x0AC81E is the
    // source colour 10, 200, 30, with some room for JPEG loss.
    EXPECT_TRUE(fixture::near(d->at(d->width / 2, d->height / 2), 0x0AC81E, 6));
  }
  // An image without pixels gives no URL rather than an empty picture.
  EXPECT_FALSE(make_thumbnail_data_url(RgbaImage{}));
  RgbaImage too_big;
  too_big.width = 9000;
  too_big.height = 9000;  // beyond the cap; no pixels behind it either
  EXPECT_FALSE(make_thumbnail_data_url(too_big));
}

TEST(Thumbnail, AreaAverageWeighsPartlyCoveredPixels) {
  // 3 columns into 2: the middle column is split between both outputs.
  RgbaImage src = solid(3, 1, 0, 0, 0);
  // Only red is set, in the first byte of each four-byte pixel. Each output column covers 1.5
  // source columns, so the middle one counts half on both sides.
  src.pixels[0] = 0;
  src.pixels[4] = 90;
  src.pixels[8] = 180;
  RgbaImage out = area_resize(src, 2, 1);
  ASSERT_EQ(out.pixels.size(), 8u);
  EXPECT_EQ(out.pixels[0], 30);   // (0*1 + 90*0.5) / 1.5
  EXPECT_EQ(out.pixels[4], 150);  // (90*0.5 + 180*1) / 1.5
  EXPECT_EQ(out.pixels[3], 255);

  // A checkerboard averages to grey.
  RgbaImage board = solid(640, 360, 0, 0, 0);
  for (std::uint32_t y = 0; y < 360; ++y)
    for (std::uint32_t x = 0; x < 640; ++x)
      if ((x + y) % 2) std::memset(&board.pixels[(std::size_t(y) * 640 + x) * 4], 255, 3);
  RgbaImage t = thumbnail_image(board);
  ASSERT_EQ(t.width, 320u);
  ASSERT_EQ(t.height, 180u);
  // Each output pixel covers a block of two black and two white pixels, so the mean is 127.5; the
  // tolerance admits rounding either way.
  for (std::size_t i = 0; i < t.pixels.size(); i += 4) ASSERT_NEAR(t.pixels[i], 128, 1);
}

TEST(PreviewJpeg, QualityAndSubsamplingPerTier) {
  struct Case {
    std::uint32_t w, h, res;
    int quality;
  };
  const Case cases[] = {{1600, 900, 1080, 72}, {1920, 1080, 1080, 65}, {640, 480, 720, 72}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> rgb(std::size_t(c.w) * c.h * 3, 77);
    // All of these sizes are at or below their tier's width, so the output size equals the input
    // and the buffer fits without scaling.
    PreviewSize s = preview_output_size(c.w, c.h, c.res);
    JpegEncoder enc;
    std::string jpeg;
    ASSERT_TRUE(enc.encode(rgb.data(), s.width, s.height, std::size_t(s.width) * 3, JpegEncoder::Pixels::rgb,
                           s.quality, jpeg));
    JpegInfo info = parse_jpeg(jpeg);
    EXPECT_TRUE(info.baseline && info.jfif);
    EXPECT_EQ(info.sampling, (std::vector<int>{0x11, 0x11, 0x11}));
    // The table is compared with the quality written in the case, not the one handed to the
    // encoder, so a wrong tier choice shows up here.
    EXPECT_EQ(info.qtables.at(0), expected_luma_table(c.quality));
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in, out;
  };
  // The inputs end with one, two or no bytes left over, which gives two, one or no padding signs.
  // The last one reaches the final two letters of the alphabet: its 6-bit groups are 62, 63, 60
  // and 0. Its length is given because it contains a zero byte.
  const Case cases[] = {{"", ""},       {"f", "Zg=="},     {"fo", "Zm8="},
                        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xfb\xff\x00", 3), "+/8A"}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out);
  std::string big(3 * 1024 * 1024 + 7, 'x');
  // Every group of three bytes, including an incomplete last one, becomes four characters: 3145735
  // bytes make 1048579 groups and 4194316 characters.
  EXPECT_EQ(base64_encode(big).size(), 4 * ((big.size() + 2) / 3));
}

namespace {

// Counts how often its pixels are read, which shows whether a handler really left a frame alone.
class StillFrame final : public CaptureFrame {
 public:
  StillFrame(std::uint32_t w, std::uint32_t h) : w_(w), h_(h), px_(std::size_t{w} * h * 4, 0x80) {}
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  const std::uint8_t* read_back() override {
    ++reads;
    return px_.data();
  }
  int reads = 0;

 private:
  std::uint32_t w_, h_;
  std::vector<std::uint8_t> px_;
};

class NoStop final : public CaptureControl {
 public:
  void request_stop() override {}
};

}  // namespace

// A due frame is left unread (not grabbed) while the stream is busy with the
// previous one, and taken as soon as it is free; the pacer's slot is kept.
TEST(H264Handler, GrabsOnlyWhileTheStreamIsFree) {
  // fetch_add returns the old number, so one is added to get the number the counter now holds. The
  // handler is thus built for the current session.
  const auto session = CAPTURE_SESSION.fetch_add(1) + 1;
  CAPTURE_ACTIVE = true;
  auto slot = std::make_shared<H264FrameSlot>();
  // Plays the part of a stream still working on the previous frame.
  slot->encoding = true;
  H264CaptureHandler handler(slot, session, 1080, 60);
  StillFrame frame(4, 2);
  NoStop control;
  // Skipping a frame because the stream is busy is not an error, so the answer stays ok.
  EXPECT_TRUE(handler.on_frame(frame, control).ok);
  EXPECT_EQ(frame.reads, 0);
  EXPECT_FALSE(slot->frame.has_value());
  slot->encoding = false;
  // This offer follows at once, well within the 16666 us interval. It is taken only because the
  // skipped frame did not use up the pacer's slot.
  EXPECT_TRUE(handler.on_frame(frame, control).ok);
  EXPECT_EQ(frame.reads, 1);
  ASSERT_TRUE(slot->frame.has_value());
  // Eight luma bytes plus four for the colour pairs at half resolution make 12.
  EXPECT_EQ(slot->frame->bytes.size(), 4u * 2u * 3u / 2u);  // NV12 of the 4 x 2 target
  EXPECT_EQ(slot->delivered, 1u);
  // The flag is shared by the whole process, so it is put back for the tests that follow.
  CAPTURE_ACTIVE = false;
}


namespace {

// A frame whose pixels and changed rows a test sets.
class ScriptedFrame final : public CaptureFrame {
 public:
  // The pixel buffer is declared before the private sizes and so is initialised first; its length
  // has to come from the parameters, not from the members.
  ScriptedFrame(std::uint32_t w, std::uint32_t h) : w_(w), h_(h), px(std::size_t{w} * h * 4, 0x80) {}
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  const std::uint8_t* read_back() override { return px.data(); }
  // Spans are half open: {2, 4} means rows 2 and 3.
  std::vector<RowSpan> changed_rows() const override { return changed; }
  std::vector<std::uint8_t> px;
  std::vector<RowSpan> changed;

 private:
  std::uint32_t w_, h_;
};

// Counts wakes and deferrals as the capture source would see them.
class WakeCounter final : public CaptureControl {
 public:
  void request_stop() override {}
  std::function<void()> waker() override {
    // The callable keeps a bare pointer to this counter, so it may run only while the counter
    // lives.
    return [this] { ++wakes; };
  }
  void defer_until_woken() override { ++deferrals; }
  int wakes = 0;
  int deferrals = 0;
};

// Swapping under the lock takes the frame and leaves the slot empty in one step. The result is
// empty if nothing was waiting.
std::optional<Nv12Frame> take_slot(H264FrameSlot& slot) {
  std::lock_guard lock(slot.mutex);
  std::optional<Nv12Frame> f;
  f.swap(slot.frame);
  return f;
}

}  // namespace

// A busy stream: the handler leaves the frame unread and asks to be woken;
// the stream's finish wakes the capture once, and the next offer is taken.
TEST(H264Handler, BusyStreamDefersTheFrameUntilItsFinishWakesTheCapture) {
  const auto session = CAPTURE_SESSION.fetch_add(1) + 1;
  CAPTURE_ACTIVE = true;
  auto slot = std::make_shared<H264FrameSlot>();
  slot->encoding = true;
  H264CaptureHandler handler(slot, session, 1080, 60);
  ScriptedFrame frame(4, 2);
  frame.changed = {{0, 2}};
  WakeCounter control;
  EXPECT_TRUE(handler.on_frame(frame, control).ok);
  EXPECT_EQ(control.deferrals, 1);
  // Deferring alone must not wake anything; that would make the source offer the frame again while
  // the stream is still busy.
  EXPECT_EQ(control.wakes, 0);
  EXPECT_FALSE(slot->frame.has_value());
  // Ends the busy state and calls the waker that the deferred offer left behind.
  slot->finish_encoding();
  EXPECT_EQ(control.wakes, 1);
  EXPECT_FALSE(slot->encoding);
  EXPECT_TRUE(handler.on_frame(frame, control).ok);
  // Still one: the second offer found the stream free and was not deferred.
  EXPECT_EQ(control.deferrals, 1);
  EXPECT_TRUE(slot->frame.has_value());
  CAPTURE_ACTIVE = false;
}

// Unscaled frames redo only their changed rows: rows reported unchanged keep
// the previous frame's NV12 even where the pixels (untruthfully) differ, and
// a frame at a new size is converted whole.
TEST(H264Handler, ConvertsOnlyTheChangedRowsOfAnUnscaledFrame) {
  const auto session = CAPTURE_SESSION.fetch_add(1) + 1;
  CAPTURE_ACTIVE = true;
  auto slot = std::make_shared<H264FrameSlot>();
  // At 1000 fps the interval is one millisecond, so the repeated offers below soon come due.
  H264CaptureHandler handler(slot, session, 1080, 1000);
  WakeCounter control;
  const std::uint32_t w = 8, h = 6;
  ScriptedFrame frame(w, h);
  // The first frame reports every row, and its converted bytes serve as the reference for the rows
  // left unchanged later.
  frame.changed = {{0, h}};
  ASSERT_TRUE(handler.on_frame(frame, control).ok);
  auto first = take_slot(*slot);
  ASSERT_TRUE(first);
  // Everything turns white; only rows 2-3 are reported.
  std::fill(frame.px.begin(), frame.px.end(), 0xFF);
  frame.changed = {{2, 4}};
  // An offer may come before the pacer's next due time and be refused, so it is repeated until the
  // slot fills.
  ASSERT_TRUE(fixture::eventually([&] {
    handler.on_frame(frame, control);
    return slot->frame.has_value();
  }));
  auto second = take_slot(*slot);
  ASSERT_TRUE(second);
  for (std::uint32_t y = 0; y < h; ++y) {
    const bool changed = y == 2 || y == 3;
    // Reads the first luma byte of each row; white is 235 in video range. Rows 0, 1, 4 and 5 must
    // still hold the grey of the first frame although their pixels are now white.
    EXPECT_EQ(second->bytes[std::size_t{w} * y], changed ? 235 : first->bytes[std::size_t{w} * y]) << "row " << y;
  }
  // A new size: converted whole, whatever the rows say.
  ScriptedFrame bigger(10, 6);
  std::fill(bigger.px.begin(), bigger.px.end(), 0xFF);
  bigger.changed = {};
  ASSERT_TRUE(fixture::eventually([&] {
    handler.on_frame(bigger, control);
    return slot->frame.has_value();
  }));
  auto third = take_slot(*slot);
  ASSERT_TRUE(third);
  // No row was reported as changed, so white in row 0 can only come from converting the whole
  // frame.
  EXPECT_EQ(third->bytes[0], 235);
  CAPTURE_ACTIVE = false;
}

namespace {

// Takes the JPEG and leaves the place empty, which is what tells the handler that the last preview
// was taken.
std::optional<std::string> take_latest_frame() {
  std::lock_guard lock(LATEST_FRAME.mutex);
  std::optional<std::string> jpeg;
  jpeg.swap(LATEST_FRAME.jpeg);
  return jpeg;
}

}  // namespace

// An H.264 session offers the sharer's own preview as a small JPEG through
// LATEST_FRAME, and makes the next one only once the page has taken the last.
TEST(H264Handler, OffersSmallPreviewJpegsOnlyOnceTheLastWasTaken) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  // Frames wider than 640 shrink to that width, with the height rounded down to an even number:
  // 768 * 640 / 1366 = 359.8 gives 358, and 3 * 640 / 641 = 2.995 gives 2. Smaller frames keep
  // their size.
  const Case cases[] = {{4, 2, 4, 2}, {1280, 720, 640, 360}, {1366, 768, 640, 358}, {641, 3, 640, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(self_preview_size(c.w, c.h), (PreviewSize{c.out_w, c.out_h, 72}));
    const auto session = CAPTURE_SESSION.fetch_add(1) + 1;
    CAPTURE_ACTIVE = true;
    // A JPEG left by an earlier test would count as untaken and keep this handler from making its
    // first one.
    clear_latest_frame();
    auto slot = std::make_shared<H264FrameSlot>();
    H264CaptureHandler handler(slot, session, 1080, 60);
    ScriptedFrame frame(c.w, c.h);
    frame.changed = {{0, c.h}};
    WakeCounter control;
    ASSERT_TRUE(handler.on_frame(frame, control).ok);
    auto first = take_latest_frame();
    ASSERT_TRUE(first.has_value());
    const JpegInfo info = parse_jpeg(*first);
    EXPECT_EQ(info.width, int(c.out_w));
    EXPECT_EQ(info.height, int(c.out_h));

    // Untaken: frames well past the preview's interval make no new one.
    {
      std::lock_guard lock(LATEST_FRAME.mutex);
      // A marker no encoder would produce, so any new preview that replaced it would be noticed.
      LATEST_FRAME.jpeg = "untaken";
    }
    // Two preview intervals, so that pacing alone cannot explain why no new JPEG appears.
    const auto until = Clock::now() + 2 * pacing_interval(kSelfPreviewFps);
    while (Clock::now() < until) {
      handler.on_frame(frame, control);
      // Emptied each round so that a waiting H.264 frame cannot be what holds the preview back.
      take_slot(*slot);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The check also removes the marker, which frees the place for the next preview.
    EXPECT_EQ(take_latest_frame(), std::optional<std::string>("untaken"));

    // Taken: the next one follows.
    ASSERT_TRUE(fixture::eventually([&] {
      handler.on_frame(frame, control);
      take_slot(*slot);
      std::lock_guard lock(LATEST_FRAME.mutex);
      return LATEST_FRAME.jpeg.has_value();
    }));
    EXPECT_EQ(parse_jpeg(*take_latest_frame()).width, int(c.out_w));
    CAPTURE_ACTIVE = false;
  }
}
