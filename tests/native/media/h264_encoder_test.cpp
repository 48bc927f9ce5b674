// The libavcodec H.264 encoder: size and rate rules, the stream it produces
// (decoded back with libavcodec), key frames, rate control, candidate order.
#include "media/h264_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "h264_test_util.h"
#include "media/nv12.h"

namespace {

using chorvia::media::MfH264Encoder;

// A moving gradient with a small moving square: changes a little every frame
// so the encoder sees motion without scene cuts.
std::vector<std::uint8_t> test_frame(std::uint32_t w, std::uint32_t h, int n) {
  std::string bgra(static_cast<std::size_t>(w) * h * 4, '\0');
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      char* p = &bgra[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<char>(x + n);
      p[1] = static_cast<char>(y * 2);
      p[2] = static_cast<char>((x / 8 + y / 8 + n) % 2 ? 200 : 40);
    }
  std::vector<std::uint8_t> nv12;
  chorvia::media::bgra_to_nv12(bgra, w, h, w, h, nv12);
  return nv12;
}

TEST(H264Encoder, SizeAndRateRules) {
  using namespace chorvia::media;
  struct Dim {
    std::uint32_t in, out;
  };
  for (auto [in, out] : {Dim{0, 2}, Dim{1, 2}, Dim{2, 2}, Dim{3, 2}, Dim{4, 4}, Dim{1365, 1364}, Dim{1920, 1920}})
    EXPECT_EQ(encoder_dimension(in), out) << in;
  for (auto [in, out] : {Dim{0, 10}, Dim{5, 10}, Dim{10, 10}, Dim{11, 11}, Dim{60, 60}, Dim{61, 60}, Dim{120, 60}})
    EXPECT_EQ(encoder_rate(in), out) << in;

  auto tiny = MfH264Encoder::create(1, 1, 5, 2'500'000);
  ASSERT_TRUE(tiny.encoder) << tiny.error;
  EXPECT_EQ(tiny.encoder->width(), 2u);
  EXPECT_EQ(tiny.encoder->height(), 2u);
  EXPECT_EQ(tiny.encoder->fps(), 10u);
  auto big = MfH264Encoder::create(1921, 1081, 120, 4'000'000);
  ASSERT_TRUE(big.encoder) << big.error;
  EXPECT_EQ(big.encoder->width(), 1920u);
  EXPECT_EQ(big.encoder->height(), 1080u);
  EXPECT_EQ(big.encoder->fps(), 60u);
}

TEST(H264Encoder, StreamDecodesWithKeyFramesOnlyOnRequestAndHeadersBeforeEveryIdr) {
  const std::uint32_t w = 320, h = 240;
  auto created = MfH264Encoder::create(w, h, 30, 1'000'000);
  ASSERT_TRUE(created.encoder) << created.error;
  auto& enc = *created.encoder;
  EXPECT_FALSE(enc.hardware()) << "this machine has no hardware encoder";

  h264test::Decoder decoder;
  std::vector<h264test::Picture> pictures;
  const int frames = 45;
  for (int n = 0; n < frames; ++n) {
    const bool key = n == 0 || n == 10;
    auto r = enc.encode(test_frame(w, h, n), n * 333'333LL, 333'333, key);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_FALSE(r.packets.empty()) << "no encoder delay: frame " << n << " comes out of its own call";
    std::string all;
    for (const auto& p : r.packets) {
      all += p;
      ASSERT_TRUE(decoder.decode(p, pictures)) << "frame " << n;
    }
    const bool idr = h264test::has_nal(all, 5);
    EXPECT_EQ(idr, key) << "frame " << n << ": an IDR exactly when one was asked for";
    if (idr) {
      // SPS and PPS precede the IDR slice in the same packet.
      auto types = h264test::nal_types(all);
      auto pos = [&](int t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
      EXPECT_LT(pos(7), pos(8)) << "frame " << n;
      EXPECT_LT(pos(8), pos(5)) << "frame " << n;
      for (const auto& nal : h264test::split_nals(all))
        if (nal.type == 7) {
          EXPECT_EQ(static_cast<unsigned char>(nal.bytes[1]), 66) << "baseline profile_idc";
          EXPECT_TRUE(static_cast<unsigned char>(nal.bytes[2]) & 0x40) << "constraint_set1: constrained baseline";
        }
    }
  }
  ASSERT_EQ(pictures.size(), static_cast<std::size_t>(frames)) << "every frame decodes, in order, without delay";
  EXPECT_EQ(pictures[0].width, 320);
  EXPECT_EQ(pictures[0].height, 240);
}

TEST(H264Encoder, RejectsWrongLengthAndSurvivesRepeatedTimes) {
  auto created = MfH264Encoder::create(64, 48, 30, 500'000);
  ASSERT_TRUE(created.encoder) << created.error;
  auto& enc = *created.encoder;
  std::vector<std::uint8_t> wrong(64 * 48 * 3 / 2 - 1, 0x80);
  auto bad = enc.encode(wrong, 0, 333'333, true);
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("expected 4608"), std::string::npos) << bad.error;

  // The same sample time twice and a step back still give a valid stream.
  h264test::Decoder decoder;
  std::vector<h264test::Picture> pictures;
  for (std::int64_t t : {0LL, 0LL, 5LL, 3LL, 1'000'000LL}) {
    auto r = enc.encode(test_frame(64, 48, static_cast<int>(t)), t, 333'333, t == 0);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_FALSE(r.packets.empty());
    for (const auto& p : r.packets) ASSERT_TRUE(decoder.decode(p, pictures));
  }
  EXPECT_EQ(pictures.size(), 5u);
}

// A shared frame is read in place: what decodes from it is the frame that
// was given (each plane within a small average error, so luma and the
// interleaved chroma land where they belong), the encoder holds no share of
// the buffer once the call returns, and one buffer rewritten in place for
// every frame encodes each frame's own content.
TEST(H264Encoder, SharedFramesAreReadInPlaceAndReleased) {
  const std::uint32_t w = 320, h = 240;
  auto created = MfH264Encoder::create_from({"libx264"}, w, h, 30, 2'000'000);
  ASSERT_TRUE(created.encoder) << created.error;
  auto& enc = *created.encoder;
  h264test::Decoder decoder;
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(w * h * 3 / 2);
  const std::uint8_t* const storage = buffer->data();
  for (int n = 0; n < 12; ++n) {
    const auto frame = test_frame(w, h, n * 5);
    std::copy(frame.begin(), frame.end(), buffer->begin());
    auto r = enc.encode_shared(buffer, n * 333'333LL, 333'333, n == 0);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(buffer.use_count(), 1) << "frame " << n << ": the buffer is the caller's again";
    std::vector<h264test::Picture> pictures;
    for (const auto& p : r.packets) ASSERT_TRUE(decoder.decode(p, pictures));
    ASSERT_EQ(pictures.size(), 1u) << "frame " << n;
    const auto& pic = pictures[0];
    double dy = 0, du = 0, dv = 0;
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
      dy += std::abs(int(static_cast<std::uint8_t>(pic.y[i])) - int(frame[i]));
    const std::uint8_t* uv = frame.data() + std::size_t{w} * h;
    for (std::size_t i = 0; i < std::size_t{w} * h / 4; ++i) {
      du += std::abs(int(static_cast<std::uint8_t>(pic.u[i])) - int(uv[2 * i]));
      dv += std::abs(int(static_cast<std::uint8_t>(pic.v[i])) - int(uv[2 * i + 1]));
    }
    EXPECT_LT(dy / (w * h), 4.0) << "frame " << n << " luma";
    EXPECT_LT(du / (w * h / 4), 4.0) << "frame " << n << " U";
    EXPECT_LT(dv / (w * h / 4), 4.0) << "frame " << n << " V";
  }
  EXPECT_EQ(buffer->data(), storage) << "the same storage served every frame";
  auto wrong = std::make_shared<std::vector<std::uint8_t>>(w * h * 3 / 2 + 1);
  auto bad = enc.encode_shared(wrong, 12 * 333'333LL, 333'333, false);
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("expected 115200"), std::string::npos) << bad.error;
}

// libx264 takes the tuning it is given (an option it does not know would be
// dropped without a word): its settings, written into the first key frame,
// show the zero-latency tune, four slice threads with a single lookahead
// thread, and no key frames of the encoder's own.
TEST(H264Encoder, Libx264TakesItsTuning) {
  // (Tall enough that libx264 does not cut the slice count for want of rows.)
  auto created = MfH264Encoder::create_from({"libx264"}, 1280, 720, 30, 1'000'000);
  ASSERT_TRUE(created.encoder) << created.error;
  auto r = created.encoder->encode(test_frame(1280, 720, 0), 0, 333'333, true);
  ASSERT_TRUE(r.ok) << r.error;
  std::string all;
  for (const auto& p : r.packets) all += p;
  const auto options = all.find("options:");
  ASSERT_NE(options, std::string::npos);
  const std::string settings = all.substr(options, all.find('\0', options) - options);
  for (const char* want :
       {" threads=4 ", " lookahead_threads=1 ", " sliced_threads=1 ", " bframes=0 ", " rc_lookahead=0 ", " rc=cbr ",
        " keyint=infinite "})
    EXPECT_NE(settings.find(want), std::string::npos) << want << " in " << settings;
}

TEST(H264Encoder, HoldsTheBitRate) {
  // Noise is the worst case for the rate: 3 s at 30 fps and 600 kbit/s must
  // come out near 1.8 Mbit, not at the size an unconstrained encoder picks.
  const std::uint32_t w = 320, h = 240, rate = 600'000;
  auto created = MfH264Encoder::create(w, h, 30, rate);
  ASSERT_TRUE(created.encoder) << created.error;
  std::mt19937 rng(7);
  std::size_t bytes = 0;
  for (int n = 0; n < 90; ++n) {
    std::vector<std::uint8_t> frame(w * h * 3 / 2);
    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    auto r = created.encoder->encode(frame, n * 333'333LL, 333'333, n == 0);
    ASSERT_TRUE(r.ok) << r.error;
    for (const auto& p : r.packets) bytes += p.size();
  }
  const double bits = static_cast<double>(bytes) * 8;
  EXPECT_LT(bits, 1.5 * 3 * rate);
  EXPECT_GT(bits, 0.3 * 3 * rate);
}

TEST(H264Encoder, NoFrameOutgrowsTheRateBuffer) {
  // Noise, key frames included: once the stream's start is over, each frame
  // fits in a few frames' worth of bits (the rate buffer), not in the
  // second's worth a burst would need; the start's frames (its key frames)
  // fit in the start's second's worth.
  using namespace chorvia::media;
  const std::uint32_t w = 320, h = 240, fps = 30, rate = 600'000;
  EXPECT_EQ(encoder_vbv_bits(rate, fps), rate / fps * kVbvFrames);
  EXPECT_EQ(encoder_start_vbv_bits(rate, fps), rate);
  auto created = MfH264Encoder::create(w, h, fps, rate);
  ASSERT_TRUE(created.encoder) << created.error;
  std::mt19937 rng(11);
  std::size_t largest_at_start = 0, largest = 0;
  for (int n = 0; n < 60; ++n) {
    std::vector<std::uint8_t> frame(w * h * 3 / 2);
    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    const std::int64_t time = n * 333'333LL;
    auto r = created.encoder->encode(frame, time, 333'333, n % 30 == 0);
    ASSERT_TRUE(r.ok) << r.error;
    std::size_t bytes = 0;
    for (const auto& p : r.packets) bytes += p.size();
    auto& kept = time < kStartAllowanceTime ? largest_at_start : largest;
    kept = std::max(kept, bytes);
  }
  EXPECT_LE(static_cast<double>(largest) * 8, 1.25 * encoder_vbv_bits(rate, fps)) << largest << " bytes";
  EXPECT_LE(static_cast<double>(largest_at_start) * 8, 1.25 * encoder_start_vbv_bits(rate, fps))
      << largest_at_start << " bytes";
}

// A shared page of text as the share sees it: black 5 x 7 glyphs on white
// in lines 18 px apart, with a strip at the top that a clock redraws on
// every frame (as the bench's window does).
constexpr std::uint32_t kStripRows = 64;
std::string text_page(std::uint32_t w, std::uint32_t h) {
  std::string bgra(static_cast<std::size_t>(w) * h * 4, '\xff');
  std::mt19937 rng(1);
  std::uint8_t glyphs[26][7];
  for (auto& glyph : glyphs)
    for (auto& row : glyph) {
      row = 0;
      for (int c = 0; c < 5; ++c)
        if (rng() % 100 < 38) row |= 1 << c;
    }
  const std::uint32_t left = w / 6, right = w * 3 / 4;
  for (std::uint32_t line = kStripRows + 36; line + 12 < h - 40; line += 18) {
    if (rng() % 7 == 0) continue;  // a paragraph break
    const std::uint32_t end = right - rng() % (w / 10);
    for (std::uint32_t x = left; x + 60 < end; x += 6) {
      for (std::uint32_t letters = 2 + rng() % 8; letters > 0; --letters, x += 6) {
        const auto& glyph = glyphs[rng() % 26];
        for (std::uint32_t r = 0; r < 7; ++r)
          for (std::uint32_t c = 0; c < 5; ++c)
            if (glyph[r] >> c & 1) std::memset(&bgra[((line + 3 + r) * std::size_t{w} + x + c) * 4], 0, 3);
      }
    }
  }
  return bgra;
}

void draw_clock(std::string& bgra, std::uint32_t w, std::uint32_t ms) {
  for (std::uint32_t k = 0; k < 26 && (k + 1) * 64 <= w; ++k) {
    const bool on = k == 0 || (k > 1 && (ms >> (25 - k) & 1));
    for (std::uint32_t r = 0; r < kStripRows; ++r)
      std::memset(&bgra[(r * std::size_t{w} + k * 64) * 4], on ? 0xff : 0, 64 * 4);
  }
}

// PSNR of the luma below the clock strip against the source's.
double psnr_below_strip(const std::string& decoded, const std::vector<std::uint8_t>& source, std::uint32_t w,
                        std::uint32_t h) {
  double sum = 0;
  for (std::size_t i = std::size_t{w} * kStripRows; i < std::size_t{w} * h; ++i) {
    const int d = int(static_cast<std::uint8_t>(decoded[i])) - int(source[i]);
    sum += d * d;
  }
  const double mse = sum / (double(w) * (h - kStripRows));
  return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
}

// A page of text shared at 1080p, 30 FPS, 4 Mbit/s, with the key frames the
// stream asks for (at its start and 300 ms later): once the first second is
// over the text is sharp and only sharpens further, and no frame falls back
// to the grey mush of a key frame that the four-frame rate buffer squeezed (a
// periodic key frame once a second made every thirtieth frame of text
// unreadable; start's key frames without the start's larger buffer left the
// text blurred well into the second second). A viewer who joins later gets
// a key frame that is readable too.
TEST(H264Encoder, SharedTextStaysSharpAfterTheFirstSecond) {
  const std::uint32_t w = 1920, h = 1080, fps = 30;
  auto created = MfH264Encoder::create_from({"libx264"}, w, h, fps, 4'000'000);
  ASSERT_TRUE(created.encoder) << created.error;
  h264test::Decoder decoder;
  std::string bgra = text_page(w, h);
  std::vector<std::uint8_t> nv12;
  std::vector<double> psnr;
  const int joined = 95;  // a viewer joins 3.2 s in: the relay asks for a key frame
  for (int n = 0; n <= joined + 5; ++n) {
    draw_clock(bgra, w, static_cast<std::uint32_t>(n * 33));
    chorvia::media::bgra_to_nv12(bgra, w, h, w, h, nv12);
    const bool key = n == 0 || n == 9 || n == joined;
    auto r = created.encoder->encode(nv12, n * 333'333LL, 333'333, key);
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<h264test::Picture> pictures;
    for (const auto& p : r.packets) ASSERT_TRUE(decoder.decode(p, pictures));
    ASSERT_EQ(pictures.size(), 1u) << "frame " << n;
    psnr.push_back(psnr_below_strip(pictures[0].y, nv12, w, h));
  }
  for (std::size_t n = fps + 1; n < psnr.size(); ++n)
    if (n != joined)
      EXPECT_GE(psnr[n], psnr[n - 1] - 3) << "frame " << n << " blurs the text again (PSNR-Y " << psnr[n - 1] << " -> "
                                          << psnr[n] << " dB)";
  EXPECT_GE(*std::min_element(psnr.begin() + fps, psnr.end()), 35)
      << "text sharp from the first second on: the start's key frames, and the joiner's, had room";

}

TEST(H264Encoder, CandidateOrderAndMissingKinds) {
  // No hardware device here: the hardware kind fails and software answers.
  auto sw = MfH264Encoder::create_from({"h264_vaapi", "h264_nvenc", "h264_qsv", "libopenh264", "libx264"}, 64, 48, 30,
                                       500'000);
  ASSERT_TRUE(sw.encoder) << sw.error;
  EXPECT_FALSE(sw.encoder->hardware());
  EXPECT_TRUE(sw.encoder->backend() == "libopenh264" || sw.encoder->backend() == "libx264") << sw.encoder->backend();
  if (avcodec_find_encoder_by_name("libopenh264")) {
    EXPECT_EQ(sw.encoder->backend(), "libopenh264") << "candidates are tried in the given order";
  }

  auto hw_only = MfH264Encoder::create_from({"h264_vaapi", "h264_nvenc", "h264_qsv"}, 64, 48, 30, 500'000);
  EXPECT_FALSE(hw_only.encoder);
  EXPECT_EQ(hw_only.error, "No software H.264 MFT found") << "the software text is the result";

  auto none = MfH264Encoder::create_from({"no_such_encoder"}, 64, 48, 30, 500'000);
  EXPECT_EQ(none.error, "No software H.264 MFT found");
}

}  // namespace
