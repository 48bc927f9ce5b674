// System audio inside a real H.264 capture session (Xvfb screen, loopback
// WebSocket server for video and audio, PulseAudio null sink).
#include <gtest/gtest.h>

#include "audio_test_util.h"
#include "capture/capture_commands.h"
#include "capture/capture_state.h"
#include "ws_test_server.h"

namespace {

using namespace std::chrono_literals;
using namespace audio_test;
using chorvia::capture::CAPTURE_ACTIVE;
using chorvia::capture::CAPTURE_SESSION;
namespace capture = chorvia::capture;

constexpr const char* kVideoTarget = "/ws/h264-ingest?token=t&channelId=c&type=screen&fps=30&res=720";
constexpr const char* kAudioTarget = "/ws/h264-ingest?token=t&channelId=c&type=screen&fps=30&res=720&kind=audio";

chorvia::H264CaptureStartArgs share_args(const std::string& video_url, const std::string& audio_url) {
  chorvia::H264CaptureStartArgs args;
  args.base.source_id = "monitor:0";
  args.base.fps = 30;
  args.base.res = 720;
  args.base.capture_audio = true;
  args.ingest_url = video_url;
  args.audio_ingest_url = audio_url;
  return args;
}

std::string answer_text(const chorvia::Outcome& outcome) {
  if (auto* err = std::get_if<chorvia::CommandError>(&outcome)) return "CommandError: " + err->text;
  const auto& json = std::get<nlohmann::json>(outcome);
  if (json.is_object() && json.contains("road") && json["process_excluded"] == true) return json["road"];
  return json.is_string() ? json.get<std::string>() : json.dump();
}

class CaptureAudioTest : public AudioSessionTest {
 protected:
  void TearDown() override {
    capture::stop_desktop_capture();
    AudioSessionTest::TearDown();
  }
};

// The page is told "h264-opus-sfu" (leaving the program's own sound out) as
// soon as the starter runs; when the
// audio connect then fails, the session collects PCM instead.
TEST_F(CaptureAudioTest, FailedAudioConnectFallsBackToPcm) {
  WsTestServer server;
  auto outcome = capture::start_desktop_h264_capture(share_args(server.url(kVideoTarget), refused_url(kAudioTarget)));
  ASSERT_EQ(answer_text(outcome), "h264-opus-sfu");
  const std::uint64_t session = CAPTURE_SESSION.load();
  bool got_pcm = eventually(10s, [] {
    auto chunk = capture::get_desktop_audio_chunk();
    return !std::get<nlohmann::json>(chunk).is_null();
  });
  EXPECT_TRUE(got_pcm) << "no PCM chunk within 10 s";
  EXPECT_EQ(CAPTURE_SESSION.load(), session);
  EXPECT_TRUE(capture::AUDIO_ACTIVE.load());
}

// The server ending the audio stream ends only the audio: the Opus sender
// stops recording, and the video stream and capture session go on.
TEST_F(CaptureAudioTest, ServerClosingAudioLeavesVideoRunning) {
  TonePlayer tone(440, 880);
  WsTestServer::Options options;
  options.close_after = [](const std::string& target) { return target.ends_with("&kind=audio") ? 10 : -1; };
  WsTestServer server(options);
  const int recorders_before = source_outputs();

  auto outcome =
      capture::start_desktop_h264_capture(share_args(server.url(kVideoTarget), server.url(kAudioTarget)));
  ASSERT_EQ(answer_text(outcome), "h264-opus-sfu");
  const std::uint64_t session = CAPTURE_SESSION.load();

  auto audio_closed = [](const std::vector<WsConnection>& conns) {
    for (const auto& c : conns)
      if (c.target == kAudioTarget && c.ended) return true;
    return false;
  };
  ASSERT_TRUE(server.wait_for(15s, audio_closed)) << "the audio stream never reached 10 packets";
  EXPECT_TRUE(eventually(2s, [&] { return source_outputs() == recorders_before; }))
      << "the Opus sender kept recording after the server closed its stream";

  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(CAPTURE_ACTIVE.load());
  EXPECT_EQ(CAPTURE_SESSION.load(), session);
  for (const WsConnection& c : server.connections()) {
    if (c.target == kAudioTarget) {
      EXPECT_TRUE(c.server_closed);
      EXPECT_EQ(c.binaries.size(), 10u);
    } else {
      EXPECT_EQ(c.target, kVideoTarget);
      EXPECT_FALSE(c.ended) << "the video stream ended with the audio stream";
      EXPECT_FALSE(c.client_closed);
      EXPECT_GT(c.binaries.size(), 0u) << "no video arrived";
    }
  }
}

}  // namespace
