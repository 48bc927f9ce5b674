// The whole screen-share pipeline (X11 capture -> bgra_to_nv12 -> H.264 ->
// WebSocket) against `ffmpeg -f x11grab ... -c:v libx264 -preset ultrafast
// -tune zerolatency` at the same frame rate, bit rate and GOP, both sending
// into a loopback sink, on the same screen whose content is redrawn every
// frame. Prints sustained frames per second and CPU seconds per 1000 frames
// of each, and the ratios ours / ffmpeg.
//
//   tests/with-env build-x/bench/h264_pipeline_bench
//
// CHORVIA_BENCH_SECONDS sets the length of each measurement (default 10;
// 2 s of warm-up come first); CHORVIA_BENCH_ROUNDS how many times the two
// are measured in turn (default 3; the median ratio counts, so a burst of
// load elsewhere on the machine skews one round, not the result);
// CHORVIA_BENCH_REDRAW_HZ the redraw rate (default 60, one redraw per
// frame); CHORVIA_BENCH_FFMPEG_X264_PARAMS extra libx264 settings for
// ffmpeg's side (-x264-params), e.g. "lookahead-threads=1" to give it the
// thread layout our encoder uses instead of libx264's default. The redraw loop and the sink run in child processes so neither
// counts towards either pipeline's CPU. Our CPU is also split by thread name
// (x11-capture: grab and conversion; h264-stream: the encoder with its worker
// threads and the sending). Targets: ours sustains at least 59.5 fps at
// 1920x1080 on 8 cores and 58 fps on 2 (taskset -c X,Y), and spends at most
// 0.8x ffmpeg's CPU per frame.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_commands.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Also the GOP length given to ffmpeg and the default redraw rate, so by default there is one
// redraw per captured frame and one key frame per second.
constexpr int kFps = 60;
// Kept as text because it goes straight into ffmpeg's arguments and the printed header. Our start
// arguments carry no bit rate, so changing this moves ffmpeg's side alone.
constexpr const char* kBitRate = "4000000";  // the 1920-wide tier

// RUSAGE_SELF covers all threads of this process, including ones that have ended, but not the
// running sink and redraw children.
double cpu_seconds_self() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a /proc stat file, in seconds.
double cpu_seconds_in(const std::string& stat_path) {
  std::ifstream f(stat_path);
  std::string line;
  std::getline(f, line);
  // The thread name sits in parentheses and may itself hold spaces or ')', so fields are counted
  // from the last ')'. A file that can't be read leaves the line empty and the answer is 0.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Counting starts at 3 because the text after ") " begins with field 3, the state letter. Fields
  // 14 and 15 are user and system time in clock ticks; with 100 ticks per second, 250 + 50 ticks
  // give 3.0 s.
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The stat file of a process sums its whole thread group, so ffmpeg's encoder threads count here
// just as ours do in cpu_seconds_self.
double cpu_seconds_of(pid_t pid) { return cpu_seconds_in("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds of this process's threads, summed by thread name.
std::map<std::string, double> cpu_by_thread_name() {
  std::map<std::string, double> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(task + "/comm");
    std::string name;
    std::getline(comm, name);
    // Threads sharing a name add up. A thread that has ended no longer appears in the task
    // directory, so a name's total can fall between two calls.
    out[name] += cpu_seconds_in(task + "/stat");
  }
  closedir(dir);
  return out;
}

// --- child: redraws a full-screen window every frame ------------------------
[[noreturn]] void redraw_loop(int hz) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int w = screen->width_in_pixels, h = screen->height_in_pixels;
  xcb_window_t win = xcb_generate_id(c);
  // X takes the values in the order of the mask bits: background pixel 0, then override-redirect
  // 1, which keeps a window manager from framing or moving the window.
  std::uint32_t values[] = {0, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);
  const int cols = 32, rows = 18;
  // Absolute deadlines: the time spent drawing does not add to the period, and after a late frame
  // the next sleep is shorter or returns at once.
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (std::uint32_t frame = 0;; ++frame) {
    // A grid of cells whose colours move, thin lines like text, a moving box.
    for (int j = 0; j < rows; ++j)
      for (int i = 0; i < cols; ++i) {
        std::uint32_t k = frame + static_cast<std::uint32_t>(i * 7 + j * 13);
        // Red, green and blue advance by 5, 3 and 1 per frame and wrap at 256, so every cell
        // changes each frame. At frame 0 the cell i=1, j=0 has k=7 and gets 35, 21, 15, that is
        // 0x23150f.
        std::uint32_t colour = ((k * 5) & 0xff) << 16 | ((k * 3 + j * 40) & 0xff) << 8 | ((i * 8 + k) & 0xff);
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        // On a 1920x1080 screen the cells are 60x60. When the size does not divide evenly, integer
        // division leaves narrow strips uncovered by the grid.
        xcb_rectangle_t r{static_cast<std::int16_t>(i * w / cols), static_cast<std::int16_t>(j * h / rows),
                          static_cast<std::uint16_t>(w / cols), static_cast<std::uint16_t>(h / rows)};
        xcb_poly_fill_rectangle(c, win, gc, 1, &r);
      }
    std::uint32_t ink = 0x202020;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &ink);
    std::vector<xcb_segment_t> lines;
    // One line per 12 rows, 90 of them at height 1080. The left end slides over 50 pixels with the
    // frame number, while the right end depends on y alone.
    for (int y = 8; y < h; y += 12)
      lines.push_back({static_cast<std::int16_t>(40 + (frame % 50)), static_cast<std::int16_t>(y),
                       static_cast<std::int16_t>(w / 2 + (y * 7 % 300)), static_cast<std::int16_t>(y)});
    xcb_poly_segment(c, win, gc, static_cast<std::uint32_t>(lines.size()), lines.data());
    std::uint32_t white = 0xffffff;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &white);
    // The box moves 12 pixels per frame and wraps before leaving the screen: at width 1920 the
    // range is 1720, so frame 143 is at 1716 and frame 144 at 8.
    xcb_rectangle_t box{static_cast<std::int16_t>((frame * 12) % (w - 200)), static_cast<std::int16_t>(h / 3), 200,
                        200};
    xcb_poly_fill_rectangle(c, win, gc, 1, &box);
    // xcb only queues requests, so without the flush a frame's drawing could sit in the buffer
    // through the sleep.
    xcb_flush(c);
    next.tv_nsec += 1'000'000'000 / hz;
    // One carry is enough because hz is at least 1, so a step adds at most one full second.
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

// --- child: the sink. A WebSocket server counting binary messages and a TCP
// server discarding bytes; answers "<messages> <bytes>" on the control pipe.
struct Counters {
  // Running totals over all connections since the sink started, never reset; the measurements take
  // differences. Atomic because the connection threads add while the control loop reads.
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytes{0};
};

[[noreturn]] void sink_loop(int ports_fd, int ctrl_in, int ctrl_out) {
  // Static so that the detached connection threads can use it without capturing it, whatever scope
  // started them.
  static Counters counters;
  asio::io_context io;
  tcp::acceptor ws_acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::acceptor raw_acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string ports = std::to_string(ws_acc.local_endpoint().port()) + " " +
                      std::to_string(raw_acc.local_endpoint().port()) + "\n";
  // Both acceptors are already listening on ports the kernel chose, so the parent may connect as
  // soon as it reads this line, even before the accept threads run.
  if (write(ports_fd, ports.data(), ports.size()) < 0) std::_Exit(1);
  std::thread([&] {
    for (;;) {
      tcp::socket s = ws_acc.accept();
      std::thread([s = std::move(s)]() mutable {
        try {
          beast::websocket::stream<tcp::socket> ws(std::move(s));
          ws.read_message_max(64u << 20);
          ws.accept();
          beast::flat_buffer buf;
          for (;;) {
            ws.read(buf);
            counters.messages += 1;
            counters.bytes += buf.size();
            // The read appends to the buffer; without clearing it, the size added for the next
            // message would include this one again.
            buf.clear();
          }
        } catch (...) {
        }
      }).detach();
    }
  }).detach();
  std::thread([&] {
    for (;;) {
      tcp::socket s = raw_acc.accept();
      std::thread([s = std::move(s)]() mutable {
        char buf[65536];
        beast::error_code ec;
        for (;;) {
          std::size_t n = s.read_some(asio::buffer(buf), ec);
          if (ec) return;
          // Raw traffic has no message boundaries, so it moves the byte count alone. That is why
          // ffmpeg's frames are taken from its own progress output.
          counters.bytes += n;
        }
      }).detach();
    }
  }).detach();
  char cmd;
  // One byte of any value asks for one answer line. The process leaves through _Exit, which ends
  // the detached threads without running destructors under them.
  while (read(ctrl_in, &cmd, 1) == 1) {
    std::string answer = std::to_string(counters.messages.load()) + " " + std::to_string(counters.bytes.load()) + "\n";
    if (write(ctrl_out, answer.data(), answer.size()) < 0) break;
  }
  std::_Exit(0);
}

// The parent's handle on the sink process: the ports to stream to and the two pipe ends for asking
// its totals. It is a plain copyable value that does not close or stop anything itself.
struct Sink {
  pid_t pid = 0;
  int ctrl = -1, resp = -1;
  unsigned short ws_port = 0, raw_port = 0;
  // Blocks until the answer's newline, reading byte by byte so nothing beyond it is consumed.
  // Calls must not overlap, since answers carry no mark of which request they belong to. A failed
  // request yields zeros.
  std::pair<std::uint64_t, std::uint64_t> query() const {
    if (write(ctrl, "q", 1) != 1) return {0, 0};
    std::string line;
    char ch;
    while (read(resp, &ch, 1) == 1 && ch != '\n') line += ch;
    std::uint64_t m = 0, b = 0;
    std::sscanf(line.c_str(), "%lu %lu", &m, &b);
    return {m, b};
  }
};

Sink start_sink() {
  int ports[2], ctrl[2], resp[2];
  if (pipe(ports) || pipe(ctrl) || pipe(resp)) std::abort();
  Sink s;
  s.pid = fork();
  // The child never returns from this call; everything below runs in the parent.
  if (s.pid == 0) sink_loop(ports[1], ctrl[0], resp[1]);
  s.ctrl = ctrl[1];
  s.resp = resp[0];
  std::string line;
  char ch;
  while (read(ports[0], &ch, 1) == 1 && ch != '\n') line += ch;
  unsigned a = 0, b = 0;
  std::sscanf(line.c_str(), "%u %u", &a, &b);
  s.ws_port = static_cast<unsigned short>(a);
  s.raw_port = static_cast<unsigned short>(b);
  return s;
}

// Stays all zero when a pipeline fails to start or delivers no frames; main relies on that to
// leave out ratios it cannot form.
struct Result {
  double fps = 0;
  double cpu_per_1000 = 0;
  double mbit_per_s = 0;
  std::map<std::string, double> split_per_1000;  // ours only: by thread name
};

// Runs our capture inside this process and takes each WebSocket message the sink received as one
// frame. Frames are thus counted on arrival, not when captured.
Result measure_ours(const Sink& sink, double seconds) {
  chorvia::H264CaptureStartArgs args;
  args.base.source_id = "screen:0";
  args.base.fps = kFps;
  args.base.res = 1080;
  args.base.capture_audio = false;
  args.ingest_url = "ws://127.0.0.1:" + std::to_string(sink.ws_port) + "/ws/h264-ingest?bench=1";
  auto outcome = chorvia::capture::start_desktop_h264_capture(args);
  if (std::holds_alternative<chorvia::CommandError>(outcome)) {
    std::fprintf(stderr, "start failed: %s\n", std::get<chorvia::CommandError>(outcome).text.c_str());
    return {};
  }
  std::this_thread::sleep_for(2s);
  // Totals are read in the same order here as at the end, so the small delay between the readings
  // shifts both ends alike and mostly cancels.
  auto [m0, b0] = sink.query();
  double cpu0 = cpu_seconds_self();
  auto split0 = cpu_by_thread_name();
  auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  auto [m1, b1] = sink.query();
  double cpu1 = cpu_seconds_self();
  auto split1 = cpu_by_thread_name();
  double dt = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  chorvia::capture::stop_desktop_capture();
  std::this_thread::sleep_for(500ms);
  Result r;
  const double frames = static_cast<double>(m1 - m0);
  r.fps = frames / dt;
  // For example, 5 s of CPU over 600 frames is 8.33 s per 1000 frames. Bytes work likewise:
  // 5,000,000 in 10 s are 4 Mbit/s.
  r.cpu_per_1000 = frames > 0 ? (cpu1 - cpu0) / frames * 1000 : 0;
  r.mbit_per_s = static_cast<double>(b1 - b0) * 8 / dt / 1e6;
  if (frames > 0)
    for (const auto& [name, seconds1] : split1) {
      // A name that was not there at the start reads as 0 from the map and counts in full; one
      // whose total did not grow is dropped.
      const double used = seconds1 - split0[name];
      if (used > 0) r.split_per_1000[name] = used / frames * 1000;
    }
  return r;
}

// Runs ffmpeg as a child, sending to the sink's raw port. Frames come from its progress lines on
// stderr, bytes from the sink and CPU from /proc, over one shared window.
Result measure_ffmpeg(const Sink& sink, double seconds, int width, int height) {
  int err[2];
  if (pipe(err)) std::abort();
  const std::string display = std::getenv("DISPLAY");
  // -stats keeps the progress lines coming although the log level is error, and the 0.2 s period
  // bounds how stale a count can be: about 12 frames at 60 fps, 2% of a 10 s run.
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats",
                                   "-stats_period", "0.2", "-f", "x11grab", "-framerate", std::to_string(kFps),
                                   "-video_size", std::to_string(width) + "x" + std::to_string(height), "-i", display,
                                   "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v",
                                   "baseline", "-pix_fmt", "yuv420p", "-b:v", kBitRate, "-maxrate", kBitRate,
                                   "-bufsize", kBitRate, "-g", std::to_string(kFps), "-bf", "0"};
  if (const char* extra = std::getenv("CHORVIA_BENCH_FFMPEG_X264_PARAMS"); extra && *extra) {
    args.push_back("-x264-params");
    args.push_back(extra);
  }
  for (const char* a : {"-f", "h264"}) args.emplace_back(a);
  args.push_back("tcp://127.0.0.1:" + std::to_string(sink.raw_port));
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("ffmpeg", argv.data());
    // Reached only if ffmpeg could not be started. The pipe then ends, the frame count stays 0 and
    // the result has no CPU figure.
    std::_Exit(127);
  }
  // The parent must drop its write end, or the reader would never see end of file and the join
  // below would hang.
  close(err[1]);
  std::atomic<long> frames{0};
  std::thread reader([&] {
    std::string chunk;
    char buf[4096];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) {
      chunk.append(buf, static_cast<std::size_t>(n));
      std::size_t pos;
      // Progress lines end in a carriage return, other messages in a newline. A piece without
      // either stays in chunk until the next read completes it.
      while ((pos = chunk.find_first_of("\r\n")) != std::string::npos) {
        std::string line = chunk.substr(0, pos);
        chunk.erase(0, pos + 1);
        auto f = line.find("frame=");
        if (f != std::string::npos) frames = std::atol(line.c_str() + f + 6);
      }
    }
  });
  std::this_thread::sleep_for(2s);
  auto [m0, b0] = sink.query();
  long f0 = frames;
  double cpu0 = cpu_seconds_of(pid);
  auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  long f1 = frames;
  // Has to be read before waitpid, which removes the process's /proc entry.
  double cpu1 = cpu_seconds_of(pid);
  auto [m1, b1] = sink.query();
  double dt = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  kill(pid, SIGINT);
  waitpid(pid, nullptr, 0);
  // ffmpeg's exit closes the pipe and ends the reader, so the join must follow the kill, and the
  // descriptor is closed only once nobody reads it.
  reader.join();
  close(err[0]);
  Result r;
  const double n = static_cast<double>(f1 - f0);
  r.fps = n / dt;
  r.cpu_per_1000 = n > 0 ? (cpu1 - cpu0) / n * 1000 : 0;
  r.mbit_per_s = static_cast<double>(b1 - b0) * 8 / dt / 1e6;
  (void)m0;
  (void)m1;
  return r;
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs an X display: run through tests/with-env\n");
    return 1;
  }
  double seconds = 10;
  if (const char* s = std::getenv("CHORVIA_BENCH_SECONDS")) seconds = std::atof(s);
  int redraw_hz = kFps;
  // At least 1, because the redraw loop divides a second by this value.
  if (const char* s = std::getenv("CHORVIA_BENCH_REDRAW_HZ")) redraw_hz = std::max(1, std::atoi(s));
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int width = screen->width_in_pixels, height = screen->height_in_pixels;
  xcb_disconnect(c);

  // Children first, before this process starts any thread.
  Sink sink = start_sink();
  pid_t redraw = fork();
  if (redraw == 0) redraw_loop(redraw_hz);
  std::this_thread::sleep_for(500ms);

  int rounds = 3;
  if (const char* s = std::getenv("CHORVIA_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(s));
  std::printf("screen %dx%d, %d fps, %s bit/s, GOP %d, content redrawn %d times a second, %.0f s each, %d rounds\n",
              width, height, kFps, kBitRate, kFps, redraw_hz, seconds, rounds);
  std::printf("%-6s %-34s %10s %18s %10s\n", "round", "pipeline", "fps", "CPU s / 1000 fr", "Mbit/s");
  std::vector<double> ours_fps, cpu_ratios;
  for (int round = 1; round <= rounds; ++round) {
    Result ours = measure_ours(sink, seconds);
    Result peer = measure_ffmpeg(sink, seconds, width, height);
    std::printf("%-6d %-34s %10.1f %18.2f %10.2f\n", round, "ours (X11 -> NV12 -> H.264 -> WS)", ours.fps,
                ours.cpu_per_1000, ours.mbit_per_s);
    std::string split;
    // Threads below 0.05 s per 1000 frames are left out of the printed line, and cutting to five
    // characters turns 1.234567 into 1.234.
    for (const auto& [name, per_1000] : ours.split_per_1000)
      if (per_1000 >= 0.05) split += "  " + name + " " + std::to_string(per_1000).substr(0, 5);
    std::printf("%-6s   by thread:%s\n", "", split.c_str());
    std::printf("%-6d %-34s %10.1f %18.2f %10.2f\n", round, "ffmpeg x11grab + libx264", peer.fps, peer.cpu_per_1000,
                peer.mbit_per_s);
    ours_fps.push_back(ours.fps);
    // A CPU figure above zero also means ffmpeg delivered frames, so neither division below can be
    // by zero.
    if (peer.cpu_per_1000 > 0) {
      cpu_ratios.push_back(ours.cpu_per_1000 / peer.cpu_per_1000);
      std::printf("%-6s   ratio ours/ffmpeg: fps %.2fx, CPU per 1000 frames %.2fx\n", "", ours.fps / peer.fps,
                  cpu_ratios.back());
    }
    std::fflush(stdout);
  }

  // Neither child ends by itself while this process runs, so both are stopped by signal and then
  // reaped.
  kill(redraw, SIGTERM);
  kill(sink.pid, SIGTERM);
  waitpid(redraw, nullptr, 0);
  waitpid(sink.pid, nullptr, 0);

  // Works on its own copy, so sorting leaves the round order alone. An even count takes the mean
  // of the middle two: 58 and 60 give 59.
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double fps = median(ours_fps);
  const double ratio = median(cpu_ratios);
  // A median of 0 means no usable ratio was measured, so it is reported as missed although it lies
  // below the target.
  std::printf("median of %d rounds: ours %.1f fps, CPU per 1000 frames %.2fx ffmpeg's (target <= 0.80x) -> %s\n",
              rounds, fps, ratio, ratio > 0 && ratio <= 0.8 ? "met" : "missed");
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Counts the cores this process may run on, so a taskset limit selects the matching target; the
  // hardware count is the fallback if the query fails.
  const unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                             ? static_cast<unsigned>(CPU_COUNT(&allowed))
                             : std::thread::hardware_concurrency();
  const double fps_target = cores <= 2 ? 58.0 : 59.5;
  std::printf("target on %u cores: ours sustains at least %.1f fps -> %s\n", cores, fps_target,
              fps >= fps_target ? "met" : "missed");
  return 0;
}
