// The PulseAudio loopback client against the test's sound server: the
// default sink's monitor as 48 kHz stereo float, and its failures.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <climits>
#include <cstdlib>
#include <unistd.h>
#include <optional>

#include "audio_test_util.h"
#include "ingest/audio_convert.h"
#include "platform/linux/pulse_loopback.h"
#include "platform/linux/pulse_own_streams.h"
#include "platform/linux/pulse_stream_loopback.h"

namespace {

using namespace chorvia::ingest;
using namespace std::chrono_literals;
using chorvia::platform::pulse::open_monitor_loopback;
using chorvia::platform::pulse::open_stream_loopback;
namespace pulse = chorvia::platform::pulse;

// This test program marks its process tree as the shell does at start-up,
// before any thread runs.
const bool kMarked = (mark_own_process_tree(), true);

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
  EXPECT_TRUE(client.process_excluded);  // each stream on its own, this program's left out

  auto cc = client.audio_client->capture_client();
  ASSERT_TRUE(std::holds_alternative<LoopbackCaptureClient*>(cc));
  LoopbackCaptureClient* capture = std::get<LoopbackCaptureClient*>(cc);
  ASSERT_EQ(client.audio_client->start(), std::nullopt);

  // Read the way the threads do until a second of audio has come through
  // and its last half second carries the tone. (Packets come on the clock,
  // silent at first: a freshly opened null sink hands its monitor nothing for
  // up to two seconds while its first long render block runs out.)
  std::vector<std::byte> buffer(65536);
  std::vector<float> stereo;
  std::uint64_t frames = 0, packets = 0;
  auto tone_heard = [&] {
    if (frames < 48000 || packets % 5 != 0) return false;
    std::vector<float> tail(stereo.end() - 24000 * 2, stereo.end()), left, right;
    audio_test::deinterleave(tail, left, right);
    return audio_test::goertzel(left, 440) > 0.01;
  };
  auto until = audio_test::Clock::now() + 8s;
  while (!tone_heard() && audio_test::Clock::now() < until) {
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

// Reads a started client the way the threads do for `span` of audio.
std::vector<float> record_for(LoopbackCaptureClient& capture, std::chrono::milliseconds span) {
  std::vector<std::byte> buffer(65536);
  std::vector<float> stereo;
  const std::size_t want = static_cast<std::size_t>(span.count()) * 48 * 2;
  auto until = audio_test::Clock::now() + span * 4 + 4s;
  while (stereo.size() < want && audio_test::Clock::now() < until) {
    LoopbackRead r = capture.read_packet(buffer);
    if (r.status == LoopbackRead::Status::failed) {
      ADD_FAILURE() << r.error;
      break;
    }
    if (r.status == LoopbackRead::Status::none) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (r.silent) stereo.insert(stereo.end(), r.frames * 2u, 0.0f);
    else convert_to_stereo_48k({reinterpret_cast<const std::uint8_t*>(buffer.data()), r.frames * 8u}, 2, 32, true, 48000, stereo);
  }
  return stereo;
}

double left_power(const std::vector<float>& stereo, double hz) {
  std::vector<float> left, right;
  audio_test::deinterleave(stereo, left, right);
  return audio_test::goertzel(left, hz);
}

// Another program's tone is in the recording and the tone of this process's
// own child is not; a stream that starts while the recording runs joins it.
TEST(PulseLoopback, RecordsOtherProgramsButNotItsOwnProcessTree) {
  using audio_test::Player;
  audio_test::TonePlayer own(1320, 1320, 0.5f, Player::own_child);
  ASSERT_TRUE(own.ok());
  LoopbackOpenResult opened = open_loopback_client();
  ASSERT_TRUE(std::holds_alternative<LoopbackClient>(opened)) << std::get<std::string>(opened);
  LoopbackClient& client = std::get<LoopbackClient>(opened);
  ASSERT_TRUE(client.process_excluded);
  LoopbackCaptureClient* capture = std::get<LoopbackCaptureClient*>(client.audio_client->capture_client());
  ASSERT_EQ(client.audio_client->start(), std::nullopt);

  // Only the own tone plays: packets keep coming, carrying silence.
  std::vector<float> quiet = record_for(*capture, 500ms);
  ASSERT_EQ(quiet.size(), 500u * 48 * 2) << "20 ms packets on the clock while nothing else plays";
  EXPECT_LT(left_power(quiet, 1320), 1e-6) << "the own child's tone was recorded";

  // Another program starts playing after the recording began.
  audio_test::TonePlayer other(440, 440);
  ASSERT_TRUE(other.ok());
  // Half a second in which the other tone came through whole (a loaded
  // machine may stall the reader now and then).
  std::vector<float> heard;
  bool found = audio_test::eventually(30s, [&] {
    heard = record_for(*capture, 500ms);
    return left_power(heard, 440) > 0.01;
  });
  ASSERT_TRUE(found) << "the other program's tone never arrived";
  const double p440 = left_power(heard, 440), p1320 = left_power(heard, 1320);
  EXPECT_GT(p440, 1000 * p1320) << "440 Hz " << p440 << ", the own 1320 Hz " << p1320;
  EXPECT_EQ(client.audio_client->stop(), std::nullopt);
}

// Own streams are told by the mark, not by the process id a client reports
// for itself: another program claiming this process's id is recorded, and a
// stream carrying this program's mark is left out wherever it comes from.
TEST(PulseLoopback, TellsItsOwnStreamsByTheirMarkNotTheirProcessId) {
  using audio_test::Player;
  const std::string self = std::to_string(::getpid());
  const std::string own_mark = "PULSE_PROP=" + std::string(pulse::kTreeMarkProperty) + "=" + pulse::own_tree_mark();
  const std::string other_mark = "PULSE_PROP=" + std::string(pulse::kTreeMarkProperty) + "=0123456789abcdef";
  // A sandboxed program whose own id happens to be this process's.
  audio_test::TonePlayer colliding(440, 440, 0.3f, Player::other_program, "PULSE_PROP_application.process.id=" + self);
  // Another running copy of the program, with its own mark.
  audio_test::TonePlayer other_copy(660, 660, 0.3f, Player::other_program, other_mark + " PULSE_PROP_application.process.id=" + self);
  // A process of this program that left its tree (the mark came along).
  audio_test::TonePlayer own_elsewhere(1320, 1320, 0.3f, Player::other_program, own_mark);
  ASSERT_TRUE(colliding.ok() && other_copy.ok() && own_elsewhere.ok());

  LoopbackOpenResult opened = open_loopback_client();
  ASSERT_TRUE(std::holds_alternative<LoopbackClient>(opened)) << std::get<std::string>(opened);
  LoopbackClient& client = std::get<LoopbackClient>(opened);
  ASSERT_TRUE(client.process_excluded);
  LoopbackCaptureClient* capture = std::get<LoopbackCaptureClient*>(client.audio_client->capture_client());
  ASSERT_EQ(client.audio_client->start(), std::nullopt);
  std::vector<float> heard;
  bool found = audio_test::eventually(30s, [&] {
    heard = record_for(*capture, 500ms);
    return left_power(heard, 440) > 0.005 && left_power(heard, 660) > 0.005;
  });
  EXPECT_TRUE(found) << "440 Hz " << left_power(heard, 440) << ", 660 Hz " << left_power(heard, 660);
  const double p440 = left_power(heard, 440), p1320 = left_power(heard, 1320);
  EXPECT_GT(p440, 1000 * p1320) << "the marked stream was recorded: 440 Hz " << p440 << ", 1320 Hz " << p1320;
  EXPECT_EQ(client.audio_client->stop(), std::nullopt);
}

TEST(PulseOwnStreams, MarkFirstProcessTreeOnlyWithoutOne) {
  const pid_t self = ::getpid();
  // The process tree as a fake: this process (1 in its namespace) and its
  // child 7 running "QtWebEngineProcess".
  auto tree = [](pid_t pid, std::string_view binary) {
    return (pid == 1 && binary == "chorvia") || (pid == 7 && (binary.empty() || binary == "QtWebEngineProcess"));
  };
  struct Case {
    const char* what;
    pulse::StreamClaim claim;
    bool own;
  } cases[] = {
      {"own mark", {"tok", 4242, "firefox"}, true},
      {"own mark, process 1", {"tok", 1, "chorvia"}, true},
      {"another copy's mark with an own process id", {"other", 7, "QtWebEngineProcess"}, false},
      {"no mark, own process 1", {std::nullopt, 1, "chorvia"}, true},
      {"no mark, own child", {std::nullopt, 7, "QtWebEngineProcess"}, true},
      {"no mark, own child's id but another program", {std::nullopt, 7, "firefox"}, false},
      {"no mark, no binary named", {std::nullopt, 7, ""}, true},
      {"no mark, a stranger", {std::nullopt, 99, "mpv"}, false},
      {"nothing reported", {std::nullopt, 0, ""}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(pulse::is_own_stream(c.claim, "tok", tree), c.own) << c.what;
  // Unmarked, a mark says nothing of us.
  EXPECT_FALSE(pulse::is_own_stream({"tok", 1, "chorvia"}, "", tree));

  // The tree itself: this process by its executable's name, not another's.
  std::string exe(PATH_MAX, '\0');
  exe.resize(static_cast<std::size_t>(::readlink("/proc/self/exe", exe.data(), exe.size())));
  const std::string name = exe.substr(exe.rfind('/') + 1);
  EXPECT_TRUE(pulse::in_own_process_tree(self, name));
  EXPECT_TRUE(pulse::in_own_process_tree(self, ""));
  EXPECT_FALSE(pulse::in_own_process_tree(self, "firefox"));
  EXPECT_FALSE(pulse::in_own_process_tree(::getppid(), ""));

  // The mark joins properties the user set already.
  EXPECT_EQ(pulse::pulse_prop_with_mark("", "ab"), "application.chorvia.tree=ab");
  EXPECT_EQ(pulse::pulse_prop_with_mark("media.role=music", "ab"), "media.role=music application.chorvia.tree=ab");
  EXPECT_EQ(pulse::own_tree_mark().size(), 32u);
  EXPECT_NE(std::getenv("PULSE_PROP"), nullptr);
}

// The whole-output fallback carries every stream, this program's own too.
TEST(PulseLoopback, MonitorFallbackIncludesItsOwnProcessTree) {
  audio_test::TonePlayer own(1320, 1320, 0.5f, audio_test::Player::own_child);
  ASSERT_TRUE(own.ok());
  LoopbackOpenResult opened = open_monitor_loopback(5000ms);
  ASSERT_TRUE(std::holds_alternative<LoopbackClient>(opened)) << std::get<std::string>(opened);
  LoopbackClient& client = std::get<LoopbackClient>(opened);
  EXPECT_FALSE(client.process_excluded);
  LoopbackCaptureClient* capture = std::get<LoopbackCaptureClient*>(client.audio_client->capture_client());
  ASSERT_EQ(client.audio_client->start(), std::nullopt);
  std::vector<float> heard;
  bool found = audio_test::eventually(10s, [&] {
    heard = record_for(*capture, 200ms);
    return left_power(heard, 1320) > 0.01;
  });
  EXPECT_TRUE(found) << "the own tone is in the whole output's recording";
}

TEST(PulseLoopback, NoSoundServerIsAClearError) {
  ScopedEnv env("PULSE_SERVER", "unix:/nonexistent/chorvia-test/native");
  for (auto open : {open_monitor_loopback, open_stream_loopback}) {
    LoopbackOpenResult opened = open(2000ms);
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_TRUE(std::get<std::string>(opened).starts_with("Connect to sound server: ")) << std::get<std::string>(opened);
  }
}

// A server that accepts the connection and then never answers must not hold
// the audio thread: the open gives up after its bound.
TEST(PulseLoopback, SilentServerTimesOut) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string server = "tcp:127.0.0.1:" + std::to_string(mute.local_endpoint().port());
  ScopedEnv env("PULSE_SERVER", server.c_str());
  for (auto open : {open_monitor_loopback, open_stream_loopback}) {
    auto started = audio_test::Clock::now();
    LoopbackOpenResult opened = open(300ms);
    auto took = audio_test::Clock::now() - started;
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_EQ(std::get<std::string>(opened), "Connect to sound server: timed out");
    EXPECT_LT(took, 3s);
  }
}

}  // namespace
