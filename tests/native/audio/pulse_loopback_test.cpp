// The PulseAudio loopback client against the test's sound server: the
// default sink's monitor as 48 kHz stereo float, and its failures.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <optional>

#include "audio_test_util.h"
#include "ingest/audio_convert.h"
#include "platform/linux/pulse_loopback.h"

namespace {

using namespace chorvia::ingest;
using namespace std::chrono_literals;
using chorvia::platform::pulse::open_monitor_loopback;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PulseLoopback, RecordsTheDefaultSinkAsStereoFloat) {
  audio_test::TonePlayer tone(440, 880);
  ASSERT_TRUE(tone.ok());
  LoopbackOpenResult opened = open_loopback_client();
  ASSERT_TRUE(std::holds_alternative<LoopbackClient>(opened)) << std::get<std::string>(opened);
  LoopbackClient& client = std::get<LoopbackClient>(opened);
  EXPECT_EQ(client.format.channels, 2);
  EXPECT_EQ(client.format.sample_rate, 48000u);
  EXPECT_EQ(client.format.bits_per_sample, 32);
  EXPECT_TRUE(client.format.is_float);
  EXPECT_EQ(client.bytes_per_frame, 8u);
  EXPECT_FALSE(client.process_excluded);  // a sink monitor carries every stream

  auto cc = client.audio_client->capture_client();
  ASSERT_TRUE(std::holds_alternative<LoopbackCaptureClient*>(cc));
  LoopbackCaptureClient* capture = std::get<LoopbackCaptureClient*>(cc);
  ASSERT_EQ(client.audio_client->start(), std::nullopt);

  // Read the way the threads do until a second of audio has come through.
  // (A freshly opened null sink hands its monitor nothing for up to two
  // seconds while its first long render block runs out.)
  std::vector<std::byte> buffer(65536);
  std::vector<float> stereo;
  std::uint64_t frames = 0, packets = 0;
  auto until = audio_test::Clock::now() + 8s;
  while (frames < 48000 && audio_test::Clock::now() < until) {
    LoopbackRead r = capture->read_packet(buffer);
    if (r.status == LoopbackRead::Status::failed) FAIL() << r.error;
    if (r.status == LoopbackRead::Status::none) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    ++packets;
    frames += r.frames;
    if (r.silent) {
      stereo.insert(stereo.end(), r.frames * 2u, 0.0f);
    } else {
      ASSERT_LE(r.frames * 8u, buffer.size());
      convert_to_stereo_48k({reinterpret_cast<const std::uint8_t*>(buffer.data()), r.frames * 8u}, 2, 32, true, 48000,
                            stereo);
    }
  }
  ASSERT_GE(frames, 48000u) << "no second of audio within 8 s";
  EXPECT_GT(packets, 10u);  // 20 ms fragments, not one big block
  ASSERT_EQ(stereo.size(), frames * 2);
  audio_test::expect_tones({stereo.end() - 24000 * 2, stereo.end()});
  EXPECT_EQ(client.audio_client->stop(), std::nullopt);
}

TEST(PulseLoopback, NoSoundServerIsAClearError) {
  ScopedEnv env("PULSE_SERVER", "unix:/nonexistent/chorvia-test/native");
  LoopbackOpenResult opened = open_monitor_loopback(2000ms);
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_TRUE(std::get<std::string>(opened).starts_with("Connect to sound server: ")) << std::get<std::string>(opened);
}

// A server that accepts the connection and then never answers must not hold
// the audio thread: the open gives up after its bound.
TEST(PulseLoopback, SilentServerTimesOut) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string server = "tcp:127.0.0.1:" + std::to_string(mute.local_endpoint().port());
  ScopedEnv env("PULSE_SERVER", server.c_str());
  auto started = audio_test::Clock::now();
  LoopbackOpenResult opened = open_monitor_loopback(300ms);
  auto took = audio_test::Clock::now() - started;
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened), "Connect to sound server: timed out");
  EXPECT_LT(took, 3s);
}

}  // namespace
