// The stream thread's rules, driven cycle by cycle against fakes of the
// encoder, the socket and the clock.
#include "ingest/h264_stream.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace std::chrono_literals;
using chorvia::capture::BgraFrame;
using chorvia::capture::CAPTURE_ACTIVE;
using chorvia::capture::CAPTURE_SESSION;
using chorvia::capture::H264FrameSlot;
using chorvia::ingest::H264Stream;
using chorvia::ingest::ReadStatus;
using chorvia::ingest::StreamClock;
using chorvia::ingest::WsMessage;
using chorvia::media::EncodeResult;
using chorvia::media::EncoderCreateResult;
using Exit = H264Stream::Exit;

// Time moves only when a test advances it, so intervals such as 259 ms and 260 ms can be told
// apart exactly. It starts at 1000 s, not at zero, so code that used the raw clock value as a
// sample time would be noticed.
class FakeClock final : public StreamClock {
 public:
  time_point now() override { return t; }
  void advance(std::chrono::milliseconds d) { t += d; }
  time_point t{std::chrono::seconds(1000)};
};

// What the fakes saw, shared with the test after the stream owns them.
struct Record {
  // Messages wait here until the stream reads them; an empty queue reads as WouldBlock.
  std::deque<std::pair<ReadStatus, WsMessage>> inbox;
  // One entry for each packet, not for each encode: a successful fake encode gives two packets and
  // so adds two entries.
  std::vector<std::string> sent;
  bool send_fails = false;
  int closes = 0;
  std::vector<std::string> events;  // encoder lifecycle, in order
  // Time and duration are in units of 100 ns, so 17 ms is stored as 170'000.
  struct Encode {
    std::int64_t time, duration;
    bool key;
    std::size_t nv12_size;
  };
  std::vector<Encode> encodes;
  // Read by the encoder factory in make, before any fake encoder exists.
  bool create_fails = false;
  bool encode_error = false;
  bool encode_empty = false;
  // When set, whether the slot was marked busy at each encode.
  H264FrameSlot* slot = nullptr;
  std::vector<bool> busy_at_encode;
};

// Keeps only a reference to the record, which must therefore outlive the stream that owns the
// socket.
class FakeSocket final : public chorvia::ingest::IngestSocket {
 public:
  explicit FakeSocket(Record& r) : r_(r) {}
  ReadStatus read(WsMessage& out) override {
    if (r_.inbox.empty()) return ReadStatus::WouldBlock;
    // Copies the front entry, so the message is still valid after the pop below.
    auto [status, message] = r_.inbox.front();
    // A Closed entry stays at the front, so each later read reports Closed again, as a closed
    // connection would.
    if (status != ReadStatus::Closed) r_.inbox.pop_front();
    out = message;
    return status;
  }
  bool send_binary(std::string_view data, std::chrono::milliseconds) override {
    // A failed send is not recorded, so sent holds only what was accepted.
    if (r_.send_fails) return false;
    r_.sent.emplace_back(data);
    return true;
  }
  void close(std::chrono::milliseconds) override { ++r_.closes; }
  bool server_closed() const override { return false; }
  std::string last_error() const override { return {}; }

 private:
  Record& r_;
};

// Logs its creation and destruction with its size, which lets a test check the order in which the
// stream replaces one encoder by another.
class FakeEncoder final : public chorvia::media::MfH264Encoder {
 public:
  FakeEncoder(Record& r, std::uint32_t w, std::uint32_t h, std::uint32_t fps) : r_(r), w_(w), h_(h), fps_(fps) {
    r_.events.push_back("create " + name());
  }
  ~FakeEncoder() override { r_.events.push_back("close " + name()); }
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  std::uint32_t fps() const override { return fps_; }
  bool hardware() const override { return false; }
  std::string backend() const override { return "fake"; }
  EncodeResult encode(const std::vector<std::uint8_t>& nv12, std::int64_t time, std::int64_t duration,
                      bool key) override {
    // Recorded before the failure switches are looked at, so step also reports the key flag of an
    // encode that fails or gives no output.
    r_.encodes.push_back({time, duration, key, nv12.size()});
    if (r_.slot) {
      // The stream must have released the slot mutex before it encodes, because this takes it
      // again on the same thread.
      std::lock_guard lock(r_.slot->mutex);
      r_.busy_at_encode.push_back(r_.slot->busy);
    }
    if (r_.encode_error) return {false, {}, "boom"};
    if (r_.encode_empty) return {};
    // The first packet tells key from predicted frames, and the second shows whether the stream
    // sends more than the first packet of an encode.
    return {true, {key ? "K" : "P", "+"}, {}};
  }

 private:
  std::string name() const { return std::to_string(w_) + "x" + std::to_string(h_); }
  Record& r_;
  std::uint32_t w_, h_, fps_;
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // fetch_add returns the old number, so adding 1 gives the session that is now current. A
    // stream whose number is no longer current ends itself, as does one that finds CAPTURE_ACTIVE
    // false.
    session = CAPTURE_SESSION.fetch_add(1) + 1;
    CAPTURE_ACTIVE = true;
  }
  void TearDown() override { CAPTURE_ACTIVE = false; }

  // Builds a stream on the fakes; the test keeps rec, slot and clock in hand and steers the stream
  // through them. The factory notes the bit rate before it can fail, so rates has one entry for
  // each attempt to create an encoder.
  std::unique_ptr<H264Stream> make(std::uint32_t fps = 30, std::uint32_t res = 1080) {
    return std::make_unique<H264Stream>(
        std::make_unique<FakeSocket>(rec), slot, session, fps, res,
        [this](std::uint32_t w, std::uint32_t h, std::uint32_t f, std::uint32_t bit_rate) -> EncoderCreateResult {
          rates.push_back(bit_rate);
          if (rec.create_fails) return {nullptr, "no encoder"};
          return {std::make_unique<FakeEncoder>(rec, w, h, f), {}};
        },
        clock);
  }
  void put_frame(std::uint32_t w = 64, std::uint32_t h = 48) {
    std::lock_guard lock(slot->mutex);
    // Replaces any frame still waiting. BGRA takes four bytes a pixel, so 64x48 gives 12288 bytes;
    // the width is widened first so that the product is computed as size_t.
    slot->frame = BgraFrame{std::string(std::size_t{w} * h * 4, '\x40'), w, h};
  }
  // One cycle after `advance`, with or without a new frame; answers the key
  // flags of the encodes it made.
  std::vector<bool> step(H264Stream& s, std::chrono::milliseconds advance, bool frame) {
    // The clock moves before the frame is put in, so the cycle sees both at the new time. An empty
    // result means that nothing was encoded. The cycle must end in Exit::None, so tests of an
    // ending call cycle themselves.
    clock.advance(advance);
    if (frame) put_frame();
    const std::size_t before = rec.encodes.size();
    EXPECT_EQ(s.cycle(), Exit::None);
    std::vector<bool> keys;
    for (std::size_t i = before; i < rec.encodes.size(); ++i) keys.push_back(rec.encodes[i].key);
    return keys;
  }
  void server_text(const std::string& text) { rec.inbox.push_back({ReadStatus::Message, {true, text}}); }

  Record rec;
  FakeClock clock;
  std::shared_ptr<H264FrameSlot> slot = std::make_shared<H264FrameSlot>();
  std::uint64_t session = 0;
  std::vector<std::uint32_t> rates;
};

using V = std::vector<bool>;

// Each row is the tier and the source size, then the expected output size and bit rate. Sizes are
// only scaled down, and both sides come out even: 1365x767 becomes 1364x766. At tier 720, 3000x4
// is scaled by 1280/3000 to a height of about 1.7, which becomes 2. The width sets the scale:
// 2560x1600 passes tier 1440 unchanged. The rate follows the output, so 1280x720 gets 2'500'000 at
// tier 1080 too.
TEST(H264StreamTiers, OutputSizeAndBitRate) {
  struct Case {
    std::uint32_t res, w, h, ow, oh, rate;
  };
  const Case cases[] = {
      {720, 1920, 1080, 1280, 720, 2'500'000},   {1080, 2560, 1440, 1920, 1080, 4'000'000},
      {1440, 3840, 2160, 2560, 1440, 6'000'000}, {1080, 1280, 720, 1280, 720, 2'500'000},
      {2160, 3840, 2160, 3840, 2160, 6'000'000}, {1080, 1365, 767, 1364, 766, 2'500'000},
      {720, 1281, 721, 1280, 720, 2'500'000},    {720, 3000, 4, 1280, 2, 2'500'000},
      {1080, 1920, 1080, 1920, 1080, 4'000'000}, {1440, 2560, 1600, 2560, 1600, 6'000'000},
      {1080, 1, 1, 2, 2, 2'500'000},
  };
  for (const auto& c : cases) {
    // The function takes the size first and the tier last, unlike the rows of the table.
    auto t = chorvia::ingest::choose_output(c.w, c.h, c.res);
    EXPECT_EQ(t.width, c.ow) << c.w << "x" << c.h << "@" << c.res;
    EXPECT_EQ(t.height, c.oh) << c.w << "x" << c.h << "@" << c.res;
    EXPECT_EQ(t.bit_rate, c.rate) << c.w << "x" << c.h << "@" << c.res;
  }
}

// The steps fall at 0, 100, 290, 300 and 350 ms with frames, then at 609 and 610 ms without. Key
// frames come out at 0, 300 and 610 ms.
TEST_F(StreamTest, KeyFrameScheduleWithFramesThenStill) {
  auto s = make();
  EXPECT_EQ(step(*s, 0ms, true), V{true}) << "the first encode asks for a key frame";
  EXPECT_EQ(step(*s, 100ms, true), V{false});
  EXPECT_EQ(step(*s, 190ms, true), V{false}) << "290 ms: too early for the second";
  EXPECT_EQ(step(*s, 10ms, true), V{true}) << "the first frame at 300 ms asks again";
  EXPECT_EQ(step(*s, 50ms, true), V{false}) << "two counted: no more by time";
  EXPECT_EQ(s->key_frame_count(), 2u);
  // Still screen: one idle re-send 260 ms after the last output, then the limit of 3.
  EXPECT_EQ(step(*s, 259ms, false), V{});
  // The last output was at 350 ms, so the re-send is due at 610 ms. Any output restarts the
  // interval, not only a key frame.
  EXPECT_EQ(step(*s, 1ms, false), V{true});
  EXPECT_EQ(s->key_frame_count(), 3u);
  EXPECT_EQ(step(*s, 5000ms, false), V{}) << "three counted key frames: no more idle re-sends";
  EXPECT_EQ(rec.sent.back(), "+") << "every packet of an encode is sent";
  // Six encodes of two packets each.
  EXPECT_EQ(rec.sent.size(), 12u);
}

// With a single frame the re-sends come at 260 and 520 ms, each 260 ms after the output before it,
// and the third key frame ends them.
TEST_F(StreamTest, StillScreenFromTheStart) {
  auto s = make();
  EXPECT_EQ(step(*s, 0ms, true), V{true});
  EXPECT_EQ(step(*s, 259ms, false), V{});
  EXPECT_EQ(step(*s, 1ms, false), V{true}) << "260 ms after the last output";
  EXPECT_EQ(step(*s, 259ms, false), V{});
  EXPECT_EQ(step(*s, 1ms, false), V{true});
  EXPECT_EQ(step(*s, 10000ms, false), V{});
  EXPECT_EQ(s->key_frame_count(), 3u);
  // The re-sends encode the last converted frame with fresh sample times.
  ASSERT_EQ(rec.encodes.size(), 3u);
  // 260 ms in units of 100 ns. A re-send carries the time at which it is encoded, not that of the
  // original frame.
  EXPECT_EQ(rec.encodes[1].time, 2'600'000);
  EXPECT_EQ(rec.encodes[2].time, 5'200'000);
  // NV12 takes one and a half bytes a pixel: 4608 bytes for 64x48, the same as a fresh frame.
  EXPECT_EQ(rec.encodes[2].nv12_size, 64u * 48 * 3 / 2);
}

TEST_F(StreamTest, KeyframeRequestIsACaseSensitiveSubstring) {
  auto s = make();
  step(*s, 0ms, true);
  // Uses up the time-based key frames: two passes re-send, the third finds the limit reached. From
  // here on a still screen encodes only when asked.
  for (int i = 0; i < 3; ++i) step(*s, 300ms, false);
  ASSERT_EQ(s->key_frame_count(), 3u);
  struct Case {
    const char* text;
    bool binary;
    bool asks;
  };
  const Case cases[] = {{"KEYFRAME", false, false},
                        {"please keyframe", false, true},
                        {"Keyframe", false, false},
                        {"keyframe", true, false},  // binary messages are ignored
                        {"{\"type\":\"keyframe\"}", false, true}};
  for (const auto& c : cases) {
    // The first field of the message marks it as text, hence the negation.
    rec.inbox.push_back({ReadStatus::Message, {!c.binary, c.text}});
    // One millisecond is far below the idle interval, so an encode here can only come from the
    // request.
    EXPECT_EQ(step(*s, 1ms, false), c.asks ? V{true} : V{}) << c.text << " on a still screen";
  }
  // With frames flowing, a request makes the next frame a key frame.
  EXPECT_EQ(step(*s, 1ms, true), V{false});
  server_text("please keyframe");
  EXPECT_EQ(step(*s, 1ms, true), V{true});
  // One request buys one key frame; it is used up by the encode that serves it.
  EXPECT_EQ(step(*s, 1ms, true), V{false});
}

TEST_F(StreamTest, ServerCloseEndsWithoutACloseOfOurOwn) {
  auto s = make();
  step(*s, 0ms, true);
  // A request and a new frame are both pending when the Close is read, and the cycle must still
  // report the end by the server.
  server_text("keyframe");
  rec.inbox.push_back({ReadStatus::Closed, {}});
  put_frame();
  EXPECT_EQ(s->cycle(), Exit::ServerSide);
  EXPECT_FALSE(CAPTURE_ACTIVE) << "the server's Close ends the capture session";
  // finish goes by the exit it is given: ServerSide sends no Close, as the server has already sent
  // its own, while OwnSide does.
  s->finish(Exit::ServerSide);
  EXPECT_EQ(rec.closes, 0);
  // The stream object is still alive here, so it is finish, not the destructor, that releases the
  // encoder.
  EXPECT_EQ(rec.events.back(), "close 64x48") << "the encoder is released";
}

TEST_F(StreamTest, FailedSendEndsTheSessionWithAClose) {
  auto s = make();
  step(*s, 0ms, true);
  rec.send_fails = true;
  put_frame();
  // One refused packet is enough: the stream does not try again but ends the session.
  EXPECT_EQ(s->cycle(), Exit::OwnSide);
  EXPECT_FALSE(CAPTURE_ACTIVE);
  s->finish(Exit::OwnSide);
  EXPECT_EQ(rec.closes, 1);
}

TEST_F(StreamTest, FailedIdleResendEndsTheSessionToo) {
  auto s = make();
  step(*s, 0ms, true);
  rec.send_fails = true;
  // No new frame is put in, so the send that fails is the idle re-send due at 260 ms.
  clock.advance(260ms);
  EXPECT_EQ(s->cycle(), Exit::OwnSide);
  EXPECT_FALSE(CAPTURE_ACTIVE);
}

TEST_F(StreamTest, SizeChangeCreatesTheNewEncoderFirstAndAsksForAKeyFrame) {
  // At tier 720 the 1920x1080 frames are encoded at 1280x720, while 1000x500 fits and keeps its
  // size.
  auto s = make(30, 720);
  put_frame(1920, 1080);
  ASSERT_EQ(s->cycle(), Exit::None);
  step(*s, 10ms, false);
  put_frame(1920, 1080);
  ASSERT_EQ(s->cycle(), Exit::None);
  // This brings the time to 410 ms, past the 300 ms mark, so the second timed key frame is spent.
  // The key frame after the size change can then only be due to the new encoder.
  clock.advance(400ms);
  put_frame(1920, 1080);
  ASSERT_EQ(s->cycle(), Exit::None);  // second counted key frame by time
  put_frame(1000, 500);
  ASSERT_EQ(s->cycle(), Exit::None);
  // The old encoder is closed only after the new one exists. The new one has no close entry
  // because the stream still holds it.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"create 1280x720", "create 1000x500", "close 1280x720"}));
  EXPECT_TRUE(rec.encodes.back().key) << "the first frame of a new encoder asks for a key frame";
  EXPECT_EQ(rec.encodes.back().nv12_size, 1000u * 500 * 3 / 2);
  EXPECT_EQ(rates, (std::vector<std::uint32_t>{2'500'000, 2'500'000}));
}

TEST_F(StreamTest, EncoderCreationFailureEndsTheSession) {
  rec.create_fails = true;
  auto s = make();
  put_frame();
  // The encoder is created when the first frame arrives, so this is where the failure shows. It
  // ends the session, unlike a failed encode, which costs only its frame.
  EXPECT_EQ(s->cycle(), Exit::OwnSide);
  EXPECT_FALSE(CAPTURE_ACTIVE);
  s->finish(Exit::OwnSide);
  EXPECT_EQ(rec.closes, 1);
  EXPECT_TRUE(rec.sent.empty());
}

TEST_F(StreamTest, EncodeErrorLosesOneFrameAndKeepsTheRequest) {
  auto s = make();
  rec.encode_error = true;
  EXPECT_EQ(step(*s, 0ms, true), V{true});
  // The request is cleared by a key frame that comes out, not by asking the encoder for one.
  EXPECT_TRUE(s->force_key_frame());
  rec.encode_error = false;
  EXPECT_EQ(step(*s, 1ms, true), V{true}) << "the key frame is still owed";
  EXPECT_EQ(s->key_frame_count(), 1u);
  // An encode with no output counts nothing either.
  rec.encode_empty = true;
  server_text("keyframe");
  EXPECT_EQ(step(*s, 1ms, true), V{true});
  EXPECT_TRUE(s->force_key_frame());
  EXPECT_EQ(s->key_frame_count(), 1u);
  // Only the one good encode reached the socket, with its two packets.
  EXPECT_EQ(rec.sent.size(), 2u);
}

TEST_F(StreamTest, RetiredSessionEndsOnOurSideAndLeavesTheNewSessionAlone) {
  auto s = make();
  step(*s, 0ms, true);
  // Makes the number held by the stream out of date, which is how a stream learns that a newer
  // start has replaced it.
  CAPTURE_SESSION.fetch_add(1);  // a newer start
  CAPTURE_ACTIVE = true;
  EXPECT_EQ(s->cycle(), Exit::OwnSide);
  s->finish(Exit::OwnSide);
  EXPECT_EQ(rec.closes, 1);
  // The flag now belongs to the newer session, so a stream may clear it only while its own number
  // is current.
  EXPECT_TRUE(CAPTURE_ACTIVE) << "the newer session keeps running";

  // No frame ever: cycles send nothing until the session ends.
  Record other;
  session = CAPTURE_SESSION.fetch_add(1) + 1;
  // The null encoder factory is enough, because an encoder is created only once a frame has come.
  auto idle = std::make_unique<H264Stream>(std::make_unique<FakeSocket>(other), std::make_shared<H264FrameSlot>(),
                                           session, 30, 1080, nullptr, clock);
  for (int i = 0; i < 3; ++i) {
    // Far past the idle interval, yet nothing goes out: a re-send needs a converted frame, and
    // there has been none.
    clock.advance(1000ms);
    EXPECT_EQ(idle->cycle(), Exit::None);
  }
  EXPECT_TRUE(other.sent.empty());
  CAPTURE_ACTIVE = false;
  EXPECT_EQ(idle->cycle(), Exit::OwnSide);
}

// The capture grabs nothing while a taken frame is converted, encoded and
// sent; the stream is free again once it waits for the next frame, and when
// it ends.
TEST_F(StreamTest, SlotIsBusyFromTakingAFrameUntilTheStreamWaitsAgain) {
  // Makes the fake encoder note the busy flag, so the flag is also checked in the middle of a
  // cycle, not only between cycles.
  rec.slot = slot.get();
  auto s = make();
  auto busy = [&] {
    std::lock_guard lock(slot->mutex);
    return slot->busy;
  };
  EXPECT_FALSE(busy());
  EXPECT_EQ(step(*s, 0ms, true), V{true});
  EXPECT_EQ(rec.busy_at_encode, std::vector<bool>{true});
  EXPECT_TRUE(busy()) << "sent, but not yet waiting for the next frame";
  // The flag is cleared by the next wait for a frame, whether or not one arrives. A further frame
  // sets it again.
  EXPECT_EQ(step(*s, 1ms, false), V{});
  EXPECT_FALSE(busy()) << "waited for a frame that did not come";
  EXPECT_EQ(step(*s, 1ms, true).size(), 1u);
  EXPECT_TRUE(busy());
  // The flag is set at this point, and finish has to clear it because no later cycle will.
  s->finish(Exit::OwnSide);
  EXPECT_FALSE(busy()) << "an ended stream holds up no capture";
}

TEST_F(StreamTest, SampleTimesAndDurations) {
  auto s = make(30);
  // One second is 10'000'000 units, and the division rounds down: 333'333 for 30 fps and 1'428'571
  // for 7 fps.
  EXPECT_EQ(s->frame_duration(), 333'333);
  EXPECT_EQ(make(7)->frame_duration(), 1'428'571);
  step(*s, 0ms, true);
  step(*s, 17ms, true);
  ASSERT_EQ(rec.encodes.size(), 2u);
  // Sample times count from the first encode, so the first is 0 although the fake clock reads 1000
  // s.
  EXPECT_EQ(rec.encodes[0].time, 0);
  EXPECT_EQ(rec.encodes[1].time, 170'000);
  // The duration comes from the frame rate, not from the 17 ms that actually lay between the
  // frames.
  EXPECT_EQ(rec.encodes[1].duration, 333'333);
}

TEST(SendEncodedChunks, StopsAtTheFirstFailure) {
  Record rec;
  FakeSocket socket(rec);
  // An empty list counts as success, so an encode without packets does not look like a broken
  // connection.
  EXPECT_TRUE(chorvia::ingest::send_encoded_chunks(socket, {}));
  EXPECT_TRUE(chorvia::ingest::send_encoded_chunks(socket, {"a", "b"}));
  EXPECT_EQ(rec.sent, (std::vector<std::string>{"a", "b"}));
  rec.send_fails = true;
  EXPECT_FALSE(chorvia::ingest::send_encoded_chunks(socket, {"c", "d"}));
  EXPECT_EQ(rec.sent.size(), 2u);
}

}  // namespace
