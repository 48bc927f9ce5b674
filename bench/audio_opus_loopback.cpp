// CPU cost of streaming system audio as Opus: our loopback + Opus sender
// (PulseAudio monitor -> 48 kHz stereo float -> libopus, 128 kbit/s, 20 ms
// packets -> WebSocket) beside `parec | opusenc` and ffmpeg's pulse input with
// libopus at the same settings, measured in the same run on the same sound.
//
// Needs a PulseAudio server with a default sink; run it through
//   tests/with-env build-x/bench/audio_opus_loopback
// CHORVIA_BENCH_SECONDS sets the length of each measurement (default 10).
// Prints CPU milliseconds per second of audio for each and the ratios
// ours / peer (lower is better; the target is at most 1.0).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_state.h"
#include "ingest/audio_ingest.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

double g_seconds = 10;
double g_ours = 0, g_parec_opusenc = 0, g_ffmpeg = 0;  // CPU ms per audio second

double timeval_ms(const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; }

// Starts a process with the given arguments; stdin/stdout as given (-1 keeps
// ours, stderr goes to /dev/null).
pid_t spawn(const std::vector<std::string>& args, int in_fd, int out_fd) {
  pid_t pid = fork();
  if (pid == 0) {
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (int fd = 3; fd < 256; ++fd) close(fd);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for `pid` and answers its user + system CPU time in ms.
double reap_cpu_ms(pid_t pid) {
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  return timeval_ms(ru.ru_utime) + timeval_ms(ru.ru_stime);
}

std::string default_monitor() {
  std::FILE* p = popen("pactl get-default-sink 2>/dev/null", "r");
  char buf[512] = {0};
  if (!p || !fgets(buf, sizeof buf, p)) {
    if (p) pclose(p);
    return "";
  }
  pclose(p);
  std::string sink(buf);
  while (!sink.empty() && (sink.back() == '\n' || sink.back() == ' ')) sink.pop_back();
  return sink.empty() ? "" : sink + ".monitor";
}

// Sound that keeps the encoder busy the way real content does: pink noise
// under two tones, played into the default sink for the whole run.
struct SoundSource {
  pid_t sox = -1, pacat = -1, keeper = -1;
  SoundSource() {
    int p[2];
    if (pipe(p) != 0) return;
    sox = spawn({"sox", "-n", "-r", "48000", "-c", "2", "-t", "raw", "-e", "float", "-b", "32", "-", "synth", "3600",
                 "pinknoise", "sine", "440", "vol", "0.3"},
                -1, p[1]);
    // Through setsid -f: a child of this process would count as the
    // program's own sound and be left out of the recording. It ends when sox
    // does (end of its input).
    pacat = spawn({"setsid", "-f", "pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                   "--latency-msec=40", "--client-name=chorvia-bench-sound"},
                  p[0], -1);
    close(p[0]);
    close(p[1]);
    // A low-latency reader of the monitor for the whole run, so the sink
    // renders in short blocks and every measured recorder gets data at once.
    int devnull = open("/dev/null", O_WRONLY);
    keeper = spawn({"parec", "--raw", "--latency-msec=20", "--client-name=chorvia-bench-keeper"}, -1, devnull);
    close(devnull);
    std::this_thread::sleep_for(2500ms);
  }
  ~SoundSource() {
    for (pid_t pid : {sox, pacat, keeper}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  }
};

// A WebSocket server that accepts one connection and reads until it ends.
struct Sink {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<long> packets{0};
  std::thread thread;
  Sink() {
    thread = std::thread([this] {
      try {
        tcp::socket s(io);
        acceptor.accept(s);
        beast::websocket::stream<tcp::socket> ws(std::move(s));
        ws.accept();
        for (;;) {
          beast::flat_buffer b;
          ws.read(b);
          ++packets;
        }
      } catch (...) {
      }
    });
  }
  ~Sink() { thread.join(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/a"; }
};

double thread_cpu_ms(pthread_t t) {
  clockid_t id;
  if (pthread_getcpuclockid(t, &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void BM_OursLoopbackOpus(benchmark::State& state) {
  using namespace chorvia;
  for (auto _ : state) {
    Sink sink;
    auto connected = ingest::websocket_connect(sink.url(), 5s);
    if (!connected.socket) {
      state.SkipWithError(("connect: " + connected.error).c_str());
      return;
    }
    const std::uint64_t session = capture::CAPTURE_SESSION.fetch_add(1) + 1;
    capture::CAPTURE_ACTIVE = true;
    capture::AUDIO_ACTIVE = true;
    std::thread sender(
        [socket = std::move(connected.socket), session]() mutable { ingest::opus_loopback_thread(std::move(socket), session); });
    // Let it open and reach steady state, then measure.
    std::this_thread::sleep_for(1s);
    const long p0 = sink.packets;
    const double c0 = thread_cpu_ms(sender.native_handle());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
    const double c1 = thread_cpu_ms(sender.native_handle());
    const long p1 = sink.packets;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    capture::CAPTURE_SESSION.fetch_add(1);
    capture::AUDIO_ACTIVE = false;
    sender.join();
    const double audio_seconds = (p1 - p0) * 0.02;
    if (audio_seconds <= 0) {
      state.SkipWithError("no Opus packets arrived");
      return;
    }
    g_ours = (c1 - c0) / audio_seconds;
    state.SetIterationTime(wall);
    state.counters["cpu_ms_per_audio_s"] = g_ours;
    state.counters["packets_per_s"] = (p1 - p0) / wall;
  }
}

// Runs a recorder/encoder pipeline for the measured time and answers its CPU
// milliseconds per second of audio (wall time of the run).
double run_peer(const std::vector<std::vector<std::string>>& stages, benchmark::State& state) {
  std::vector<pid_t> pids;
  int in = -1;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < stages.size(); ++i) {
    int p[2] = {-1, -1};
    int out;
    if (i + 1 < stages.size()) {
      if (pipe(p) != 0) return 0;
      out = p[1];
    } else {
      out = open("/dev/null", O_WRONLY);
    }
    pids.push_back(spawn(stages[i], in, out));
    if (in >= 0) close(in);
    close(out);
    in = p[0];
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
  kill(pids.front(), SIGINT);  // the recorder; the encoder ends at end of input
  double cpu = 0;
  for (pid_t pid : pids) cpu += reap_cpu_ms(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.SetIterationTime(wall);
  return cpu / g_seconds;
}

void BM_PeerParecOpusenc(benchmark::State& state) {
  const std::string monitor = default_monitor();
  for (auto _ : state) {
    g_parec_opusenc = run_peer({{"parec", "-d", monitor, "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                                 "--latency-msec=20"},
                                {"opusenc", "--quiet", "--raw", "--raw-bits", "16", "--raw-rate", "48000", "--raw-chan",
                                 "2", "--bitrate", "128", "--vbr", "--framesize", "20", "-", "/dev/null"}},
                               state);
    state.counters["cpu_ms_per_audio_s"] = g_parec_opusenc;
  }
}

void BM_PeerFfmpegLibopus(benchmark::State& state) {
  const std::string monitor = default_monitor();
  for (auto _ : state) {
    g_ffmpeg = run_peer({{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "pulse", "-sample_rate",
                          "48000", "-channels", "2", "-fragment_size", "3840", "-i", monitor, "-c:a", "libopus", "-b:a",
                          "128k", "-vbr", "on", "-frame_duration", "20", "-application", "audio", "-f", "null", "-"}},
                        state);
    state.counters["cpu_ms_per_audio_s"] = g_ffmpeg;
  }
}

}  // namespace

BENCHMARK(BM_OursLoopbackOpus)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PeerParecOpusenc)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PeerFfmpegLibopus)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  if (const char* s = std::getenv("CHORVIA_BENCH_SECONDS")) g_seconds = std::max(1.0, std::atof(s));
  if (default_monitor().empty()) {
    std::fprintf(stderr, "no PulseAudio server with a default sink; run through tests/with-env\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  SoundSource sound;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nCPU ms per second of audio: ours %.2f, parec|opusenc %.2f, ffmpeg libopus %.2f\n", g_ours,
              g_parec_opusenc, g_ffmpeg);
  if (g_parec_opusenc > 0) std::printf("ratio ours / parec|opusenc: %.2f\n", g_ours / g_parec_opusenc);
  if (g_ffmpeg > 0) std::printf("ratio ours / ffmpeg libopus:  %.2f\n", g_ours / g_ffmpeg);
  return 0;
}
