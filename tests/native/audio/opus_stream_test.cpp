// The audio starter with the real PulseAudio loopback: Opus over a loopback
// WebSocket server, the PCM fallback, and a connect that ends late.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include "audio_test_util.h"
#include "capture/capture_commands.h"
#include "capture/capture_state.h"
#include "ingest/audio_ingest.h"
#include "ws_test_server.h"

namespace {

using namespace std::chrono_literals;
using namespace audio_test;
using chorvia::capture::AUDIO_ACTIVE;
using chorvia::capture::CAPTURE_SESSION;
using chorvia::ingest::connect_opus_ingest;
using chorvia::ingest::start_h264_audio_starter;

constexpr const char* kAudioTarget = "/ws/h264-ingest?token=t&kind=audio";

using OpusStreamTest = AudioSessionTest;

// 440 Hz left and 880 Hz right played into the default sink arrive as Opus:
// every message one 20 ms stereo packet of at most 1500 bytes, about 50 a
// second, both tones on their own channel.
TEST_F(OpusStreamTest, SystemSoundArrivesAsOpusPackets) {
  TonePlayer tone(440, 880);
  ASSERT_TRUE(tone.ok());
  WsTestServer server;
  const std::uint64_t session = begin_session();
  start_h264_audio_starter(server.url("/ws/h264-ingest?token=t&kind=audio"), session);

  // The null sink may hold its monitor back for up to two seconds at first.
  ASSERT_TRUE(server.wait_for(10s, [](auto& c) { return !c.empty() && c[0].binaries.size() >= 200; }))
      << "fewer than 200 packets within 10 s";
  EXPECT_TRUE(AUDIO_ACTIVE.load());
  CAPTURE_SESSION.fetch_add(1);
  ASSERT_TRUE(server.wait_for(3s, [](auto& c) { return c[0].ended; }));
  WsConnection conn = server.connections()[0];
  EXPECT_EQ(conn.target, "/ws/h264-ingest?token=t&kind=audio");
  EXPECT_TRUE(conn.client_closed);
  EXPECT_FALSE(conn.client_close_has_code);

  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<float> stereo;
  std::vector<float> pcm(5760 * 2);
  for (const std::string& packet : conn.binaries) {
    ASSERT_GE(packet.size(), 1u);
    ASSERT_LE(packet.size(), 1500u);
    int frames = opus_decode_float(dec, reinterpret_cast<const unsigned char*>(packet.data()),
                                   static_cast<opus_int32>(packet.size()), pcm.data(), 5760, 0);
    ASSERT_EQ(frames, 960);
    stereo.insert(stereo.end(), pcm.begin(), pcm.begin() + 1920);
  }
  opus_decoder_destroy(dec);
  expect_tones({stereo.end() - 48000, stereo.end()});  // the last half second

  // Packets leave as the audio is captured: the rate over the second half of
  // the stream, well clear of the start, is about 50 a second.
  const std::size_t from = conn.arrivals.size() / 2, to = conn.arrivals.size() - 1;
  const double seconds = std::chrono::duration<double>(conn.arrivals[to] - conn.arrivals[from]).count();
  const double rate = static_cast<double>(to - from) / seconds;
  EXPECT_GT(rate, 40.0);
  EXPECT_LT(rate, 60.0);
}

// connect_opus_ingest's error texts; each leads the starter to PCM collection.
TEST_F(OpusStreamTest, ConnectFailureFallsBackToPcm) {
  struct Case {
    std::string url;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1/ws/h264-ingest?kind=audio", "Invalid Opus ingest URL"},
      {"WS://127.0.0.1/ws/h264-ingest?kind=audio", "Invalid Opus ingest URL"},
      {"", "Invalid Opus ingest URL"},
      {refused_url(kAudioTarget), "Failed to connect Opus ingest WebSocket: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::uint64_t session = begin_session();
    auto error = connect_opus_ingest(c.url, session);
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->starts_with(c.error_prefix)) << *error;
    EXPECT_EQ(error->find("token="), std::string::npos) << "the URL must not show in the error";
    EXPECT_FALSE(AUDIO_ACTIVE.load());
  }

  TonePlayer tone(440, 880);
  const std::uint64_t session = begin_session();
  start_h264_audio_starter(refused_url(kAudioTarget), session);
  ASSERT_TRUE(eventually(10s, [] { return pcm_bytes() > 0; })) << "no PCM collected within 10 s";
  EXPECT_TRUE(AUDIO_ACTIVE.load());
}

// A connect that completes after the session was stopped neither raises
// AUDIO_ACTIVE nor starts anything: the socket is closed unused.
TEST_F(OpusStreamTest, LateConnectAfterStopStartsNothing) {
  WsTestServer::Options options;
  options.handshake_delay = 400ms;
  WsTestServer server(options);
  const std::uint64_t session = begin_session();
  start_h264_audio_starter(server.url("/ws/h264-ingest?token=t&kind=audio"), session);
  std::this_thread::sleep_for(100ms);
  retire_session();  // the stop
  ASSERT_TRUE(server.wait_for(5s, [](auto& c) { return !c.empty() && c[0].ended; }));
  WsConnection conn = server.connections()[0];
  EXPECT_TRUE(conn.binaries.empty());
  EXPECT_TRUE(conn.client_closed);
  EXPECT_FALSE(conn.client_close_has_code);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(AUDIO_ACTIVE.load());
  EXPECT_EQ(pcm_bytes(), 0u);
}

}  // namespace
