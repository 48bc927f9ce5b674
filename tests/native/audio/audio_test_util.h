#pragma once
// Helpers of the audio tests: a tone played into the default sink through
// pacat, a Goertzel detector, base64 decoding, a URL nothing answers, and a
// fixture that retires any capture session before and after each test.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <optional>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_state.h"

namespace audio_test {

using Clock = std::chrono::steady_clock;

// Who plays a tone: a process outside this one's tree (as another program
// would), or a child of this process (as the program's own sounds).
enum class Player { other_program, own_child };

// Plays `left_hz` on the left and `right_hz` on the right channel of the
// default sink until destroyed. Another program gets an environment without
// this process's own sound-server properties (PULSE_PROP), plus `env`
// (assignments such as "PULSE_PROP_application.process.id=1").
class TonePlayer {
 public:
  TonePlayer(double left_hz, double right_hz, float amplitude = 0.5f, Player who = Player::other_program,
             const std::string& env = "") {
    // setsid -f leaves the player's parent at once, so it is nobody's child here.
    const std::string command =
        std::string("exec ") + (who == Player::other_program ? "env -u PULSE_PROP " + env + " setsid -f " : "") +
        "pacat --playback --raw --format=float32le --rate=48000 --channels=2 "
        "--latency-msec=60 --client-name=chorvia-test-tone";
    pipe_ = ::popen(command.c_str(), "w");
    if (!pipe_) return;
    thread_ = std::thread([=, this] {
      std::vector<float> chunk(960 * 2);
      std::uint64_t frame = 0;
      while (!stop_) {
        for (std::size_t i = 0; i < 960; ++i, ++frame) {
          double t = static_cast<double>(frame) / 48000.0;
          chunk[2 * i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * left_hz * t));
          chunk[2 * i + 1] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * right_hz * t));
        }
        if (std::fwrite(chunk.data(), sizeof(float), chunk.size(), pipe_) != chunk.size()) break;
        std::fflush(pipe_);
      }
    });
  }
  ~TonePlayer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (pipe_) ::pclose(pipe_);
  }
  bool ok() const { return pipe_ != nullptr; }

 private:
  std::FILE* pipe_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Relative power of `hz` in `x` (sampled at 48 kHz).
inline double goertzel(const std::vector<float>& x, double hz) {
  const double w = 2 * std::numbers::pi * hz / 48000.0;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (static_cast<double>(x.size()) * x.size());
}

// Splits interleaved stereo into its channels.
inline void deinterleave(const std::vector<float>& stereo, std::vector<float>& left, std::vector<float>& right) {
  left.clear();
  right.clear();
  for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) {
    left.push_back(stereo[i]);
    right.push_back(stereo[i + 1]);
  }
}

// Expects a clear 440 Hz tone on the left and 880 Hz on the right.
inline void expect_tones(const std::vector<float>& stereo) {
  std::vector<float> left, right;
  deinterleave(stereo, left, right);
  ASSERT_GE(left.size(), 4800u) << "less than 100 ms of audio";
  const double l440 = goertzel(left, 440), l880 = goertzel(left, 880);
  const double r440 = goertzel(right, 440), r880 = goertzel(right, 880);
  EXPECT_GT(l440, 100 * l880) << "left: 440 Hz " << l440 << ", 880 Hz " << l880;
  EXPECT_GT(r880, 100 * r440) << "right: 880 Hz " << r880 << ", 440 Hz " << r440;
  EXPECT_GT(l440, 0.01) << "440 Hz too weak on the left";
  EXPECT_GT(r880, 0.01) << "880 Hz too weak on the right";
}

inline std::string base64_decode(const std::string& text) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::decoded_size(text.size()), '\0');
  auto [written, read] = b64::decode(out.data(), text.data(), text.size());
  // The decoder stops at the padding, so "==" or "=" after the data is not counted as read.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  EXPECT_EQ(text.size() % 4, 0u) << "not valid base64";
  EXPECT_EQ(read, text.size() - padding) << "not valid base64";
  out.resize(written);
  return out;
}

inline std::vector<float> floats_from_le(const std::string& bytes) {
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Number of recording streams the sound server has open right now.
inline int source_outputs() {
  std::FILE* p = ::popen("pactl list short source-outputs 2>/dev/null | wc -l", "r");
  if (!p) return -1;
  int n = -1;
  if (std::fscanf(p, "%d", &n) != 1) n = -1;
  ::pclose(p);
  return n;
}

// Polls `pred` every 10 ms until it holds or `timeout` passes.
template <class Pred>
bool eventually(std::chrono::milliseconds timeout, Pred pred) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Bytes PCM_BUFFER holds right now.
inline std::size_t pcm_bytes() {
  std::lock_guard lock(chorvia::capture::PCM_BUFFER.mutex);
  return chorvia::capture::PCM_BUFFER.bytes.size();
}

// A ws:// URL with `target` on a loopback port where nothing listens.
inline std::string refused_url(const std::string& target) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  a.close();
  return "ws://127.0.0.1:" + std::to_string(port) + target;
}

// A sound server of the test's own, on a socket of its own, that the test can
// kill and start again (the way a desktop's sound server crashes and is
// brought back). Clients of this process reach it through PULSE_SERVER while
// it is in scope.
class PrivateSoundServer {
 public:
  PrivateSoundServer() {
    char dir[] = "/tmp/chorvia-pulse.XXXXXX";
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    socket_ = dir_ + "/native";
    if (const char* old = std::getenv("PULSE_SERVER")) old_server_ = old;
    ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
  }
  ~PrivateSoundServer() {
    kill();
    if (old_server_) ::setenv("PULSE_SERVER", old_server_->c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Starts the server and waits until it answers.
  bool start() {
    // Everything the child needs is made before the fork.
    const std::string sink = "--load=module-null-sink sink_name=chorvia_private rate=48000 channels=2";
    const std::string proto = "--load=module-native-protocol-unix socket=" + socket_;
    const std::string runtime = "XDG_RUNTIME_DIR=" + dir_, home = "HOME=" + dir_;
    std::vector<char*> env;
    // No display and no session bus: the server must not meet the desktop's
    // (or the test run's) own sound server there.
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      bool kept = true;
      for (std::string_view drop : {"XDG_RUNTIME_DIR=", "HOME=", "DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="}) {
        kept = kept && !entry.starts_with(drop);
      }
      if (kept) env.push_back(*e);
    }
    env.push_back(const_cast<char*>(runtime.c_str()));
    env.push_back(const_cast<char*>(home.c_str()));
    env.push_back(nullptr);
    const char* argv[] = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--system=false",
                          "--use-pid-file=false", "-n", sink.c_str(), proto.c_str(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvpe("pulseaudio", const_cast<char* const*>(argv), env.data());
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    return eventually(std::chrono::milliseconds(10000), [&] {
      return std::system(("pactl --server=unix:" + socket_ + " info >/dev/null 2>&1").c_str()) == 0;
    });
  }

  // Ends the server at once, as a crash would.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::unlink(socket_.c_str());
  }

 private:
  std::string dir_, socket_;
  std::optional<std::string> old_server_;
  pid_t pid_ = -1;
};

// Retires whatever session an earlier test left, the way a stop does.
inline void retire_session() {
  using namespace chorvia::capture;
  CAPTURE_SESSION.fetch_add(1);
  CAPTURE_ACTIVE = false;
  AUDIO_ACTIVE = false;
  std::lock_guard lock(PCM_BUFFER.mutex);
  PCM_BUFFER.bytes.clear();
}

// Starts a fresh session number as a start command would, without audio.
inline std::uint64_t begin_session() {
  using namespace chorvia::capture;
  std::uint64_t session = CAPTURE_SESSION.fetch_add(1) + 1;
  CAPTURE_ACTIVE = true;
  AUDIO_ACTIVE = false;
  std::lock_guard lock(PCM_BUFFER.mutex);
  PCM_BUFFER.bytes.clear();
  return session;
}

class AudioSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { retire_session(); }
  void TearDown() override {
    retire_session();
    // Let the retired session's threads notice (one 20 ms tick and a little).
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
};

}  // namespace audio_test
