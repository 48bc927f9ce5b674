// The Opus sender against a scripted loopback client and a real WebSocket
// server on loopback: what it sends, and how it ends.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <future>
#include <mutex>

#include "audio_test_util.h"
#include "capture/capture_state.h"
#include "capture/stream_end.h"
#include "fake_loopback.h"
#include "ingest/audio_ingest.h"
#include "ws_test_server.h"

namespace {

using namespace std::chrono_literals;
using namespace audio_test;
using chorvia::capture::AUDIO_ACTIVE;
using chorvia::capture::CAPTURE_SESSION;
using chorvia::ingest::opus_loopback_thread;
using chorvia::ingest::websocket_connect;

// Decodes one packet of the stream; every packet must be 20 ms of stereo.
std::vector<float> decode(OpusDecoder* dec, const std::string& packet) {
  std::vector<float> pcm(5760 * 2);
  int frames = opus_decode_float(dec, reinterpret_cast<const unsigned char*>(packet.data()),
                                 static_cast<opus_int32>(packet.size()), pcm.data(), 5760, 0);
  EXPECT_EQ(frames, 960) << "packet of " << packet.size() << " bytes";
  pcm.resize(frames > 0 ? static_cast<std::size_t>(frames) * 2 : 0);
  return pcm;
}

struct Decoder {
  Decoder() {
    int err = 0;
    dec = opus_decoder_create(48000, 2, &err);
  }
  ~Decoder() { opus_decoder_destroy(dec); }
  OpusDecoder* dec = nullptr;
};

class OpusThreadTest : public AudioSessionTest {
 protected:
  // Runs the Opus sender on its own thread against `server`.
  std::future<void> run(WsTestServer& server, std::uint64_t session, FakeLoopbackScript script) {
    auto connected = websocket_connect(server.url("/ws/h264-ingest?kind=audio"), 5s);
    EXPECT_TRUE(connected.socket) << connected.error;
    return std::async(std::launch::async, [socket = std::move(connected.socket), session, script]() mutable {
      if (socket) opus_loopback_thread(std::move(socket), session, fake_opener(script));
    });
  }
};

// Silent stretches are sent as zero samples, and NaN samples from the
// capture never reach the encoder.
TEST_F(OpusThreadTest, SilentAndNaNPacketsBecomeSilentOpusPackets) {
  WsTestServer server;
  const std::uint64_t session = begin_session();
  AUDIO_ACTIVE = true;
  FakeLoopbackScript script;
  auto calls = std::make_shared<int>(0);
  script.read = [calls](std::span<std::byte> buffer) {
    int n = (*calls)++;
    if (n >= 40 || n % 2 == 1) return LoopbackRead{};  // 20 packets of 480 frames
    return n % 4 == 0 ? silent_packet(480) : float_packet(buffer, 480, std::nanf(""));
  };
  auto done = run(server, session, script);
  ASSERT_TRUE(server.wait_for(3s, [](auto& c) { return !c.empty() && c[0].binaries.size() >= 10; }));
  std::this_thread::sleep_for(100ms);  // nothing more may come
  CAPTURE_SESSION.fetch_add(1);
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);

  ASSERT_TRUE(server.wait_for(3s, [](auto& c) { return c[0].ended; }));
  WsConnection conn = server.connections()[0];
  ASSERT_EQ(conn.binaries.size(), 10u);  // 9600 frames = 10 x 960
  Decoder d;
  for (const std::string& packet : conn.binaries) {
    EXPECT_LE(packet.size(), 1500u);
    for (float v : decode(d.dec, packet)) {
      ASSERT_TRUE(std::isfinite(v));
      ASSERT_LT(std::fabs(v), 1e-3f);
    }
  }
  EXPECT_TRUE(conn.client_closed);
  EXPECT_FALSE(conn.client_close_has_code);
  EXPECT_EQ(*script.stops, 1);
}

// Each way the set-up can fail ends the thread with a Close without status
// code and nothing sent.
TEST_F(OpusThreadTest, SetUpFailureClosesWithoutStatusCode) {
  using FailAt = FakeLoopbackScript::FailAt;
  for (FailAt at : {FailAt::open, FailAt::capture_client, FailAt::start}) {
    SCOPED_TRACE(static_cast<int>(at));
    WsTestServer server;
    const std::uint64_t session = begin_session();
    AUDIO_ACTIVE = true;
    FakeLoopbackScript script;
    script.fail_at = at;
    auto done = run(server, session, script);
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
    ASSERT_TRUE(server.wait_for(3s, [](auto& c) { return !c.empty() && c[0].ended; }));
    WsConnection conn = server.connections()[0];
    EXPECT_TRUE(conn.binaries.empty());
    EXPECT_TRUE(conn.client_closed);
    EXPECT_FALSE(conn.client_close_has_code);
    EXPECT_EQ(*script.starts, 0);
  }
}

// The sender ends when its session is retired or AUDIO_ACTIVE is cleared,
// stopping the capture and closing without status code.
TEST_F(OpusThreadTest, EndsWhenTheSessionOrAudioEnds) {
  const std::vector<std::pair<const char*, std::function<void()>>> enders = {
      {"session moved on", [] { CAPTURE_SESSION.fetch_add(1); }},
      {"audio cleared", [] { AUDIO_ACTIVE = false; }},
  };
  for (const auto& [name, end] : enders) {
    SCOPED_TRACE(name);
    WsTestServer server;
    const std::uint64_t session = begin_session();
    AUDIO_ACTIVE = true;
    FakeLoopbackScript script;
    auto done = run(server, session, script);
    ASSERT_TRUE(eventually(3s, [&] { return *script.starts == 1; }));
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);  // runs while wanted
    end();
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
    ASSERT_TRUE(server.wait_for(3s, [](auto& c) { return !c.empty() && c[0].ended; }));
    WsConnection conn = server.connections()[0];
    EXPECT_TRUE(conn.client_closed);
    EXPECT_FALSE(conn.client_close_has_code);
    EXPECT_EQ(*script.stops, 1);
  }
}

// The server closing the stream ends the sender at once; it stops capturing
// and sends nothing more.
TEST_F(OpusThreadTest, ServerCloseEndsTheSender) {
  WsTestServer::Options options;
  options.close_after = [](const std::string&) { return 5; };
  WsTestServer server(options);
  const std::uint64_t session = begin_session();
  AUDIO_ACTIVE = true;
  FakeLoopbackScript script;
  auto calls = std::make_shared<int>(0);
  script.read = [calls](std::span<std::byte> buffer) {
    // One 20 ms packet per cycle, as a live capture would give.
    return (*calls)++ % 2 == 0 ? float_packet(buffer, 960, 0.25f) : LoopbackRead{};
  };
  auto done = run(server, session, script);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(CAPTURE_SESSION.load(), session);  // nothing else ended it
  ASSERT_TRUE(server.wait_for(3s, [](auto& c) { return !c.empty() && c[0].ended; }));
  WsConnection conn = server.connections()[0];
  EXPECT_TRUE(conn.server_closed);
  EXPECT_EQ(conn.binaries.size(), 5u);
  EXPECT_EQ(*script.stops, 1);
}

}  // namespace

namespace {

// The sound server crashes during a stream: brought back within the grace,
// the stream goes on; gone for good, the stream ends (a Close without status
// code) and the page is told why.
TEST_F(OpusThreadTest, ALostSoundServerIsReopenedOrEndsTheStreamWithAWord) {
  audio_test::PrivateSoundServer sound;
  ASSERT_TRUE(sound.start());
  std::mutex ends_mutex;
  std::vector<chorvia::capture::StreamEnd> ends;
  chorvia::capture::set_stream_end_listener([&](const chorvia::capture::StreamEnd& end) {
    std::lock_guard lock(ends_mutex);
    ends.push_back(end);
  });
  WsTestServer server;
  const std::uint64_t session = begin_session();
  AUDIO_ACTIVE = true;
  auto connected = websocket_connect(server.url("/ws/h264-ingest?kind=audio"), 5s);
  ASSERT_TRUE(connected.socket) << connected.error;
  auto done = std::async(std::launch::async, [socket = std::move(connected.socket), session]() mutable {
    opus_loopback_thread(std::move(socket), session, chorvia::ingest::open_loopback_client);
  });
  auto packets = [&] {
    auto c = server.connections();
    return c.empty() ? std::size_t{0} : c[0].binaries.size();
  };
  ASSERT_TRUE(eventually(10s, [&] { return packets() >= 10; })) << "no audio before the crash";

  sound.kill();
  ASSERT_TRUE(sound.start());
  const std::size_t after_restart = packets();
  EXPECT_TRUE(eventually(10s, [&] { return packets() >= after_restart + 25; })) << "no audio after the server came back";
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

  sound.kill();
  ASSERT_EQ(done.wait_for(chorvia::ingest::kSoundServerGrace + 10s), std::future_status::ready) << "the stream went on";
  ASSERT_TRUE(server.wait_for(3s, [](auto& c) { return c[0].ended; }));
  WsConnection conn = server.connections()[0];
  EXPECT_TRUE(conn.client_closed);
  EXPECT_FALSE(conn.client_close_has_code);
  chorvia::capture::set_stream_end_listener({});
  std::lock_guard lock(ends_mutex);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].session, session);
  EXPECT_EQ(ends[0].stream, "audio");
  EXPECT_TRUE(ends[0].reason.starts_with("the sound server went away and did not come back")) << ends[0].reason;
}

TEST(StreamEnd, ScriptCarriesTheEventSafely) {
  chorvia::capture::StreamEnd end{1, "audio", "gone </script> \u2028 \"quoted\""};
  const std::string script = chorvia::capture::stream_end_script(end);
  EXPECT_EQ(script,
            "if (typeof window.__onNativeCaptureEvent === 'function') window.__onNativeCaptureEvent("
            "{\"reason\":\"gone <\\/script> \\u2028 \\\"quoted\\\"\",\"stream\":\"audio\",\"type\":\"stream-ended\"});");
}

}  // namespace
