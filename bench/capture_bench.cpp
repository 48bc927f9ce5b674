// Capture benchmarks (run by hand: bench/capture_bench.sh). Prints each
// measurement beside a peer measured in the same run:
//   1. the source listing (screen + 20 windows of 800x600, thumbnails,
//      JSON) beside plain GetImage calls of the same areas and beside
//      ffmpeg's x11grab taking one 320x180 JPEG of the screen;
//   2. the preview JPEG of a 1920x1080 frame (convert + encode, quality 65,
//      4:4:4) beside cjpeg and ffmpeg's mjpeg encoder at matched settings;
//   3. resident memory over a storm of preview sessions (screen, 30 fps,
//      720) started and stopped through the capture commands, first with
//      freed memory left to the allocator, then handed back as sessions end.
// Ratios below 1.0 mean this code is faster. Never a CI gate.
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/router.h"
#include "capture/capture_commands.h"
#include "capture/capture_state.h"
#include "capture/desktop_sources.h"
#include "capture/frame_handlers.h"
#include "capture/image_codec.h"

using namespace chorvia::capture;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

template <typename F>
double median_ms(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(Ms(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

int run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::size_t file_size(const std::string& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// A desktop-like BGRA frame: gradients, flat panels and text-like detail.
std::vector<std::uint8_t> desktop_frame(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  std::uint32_t seed = 12345;
  auto rnd = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
      bool panel = (x / 480 + y / 270) % 3 == 0;
      bool text = !panel && (y % 18) < 12 && ((x / 7 + y / 18) % 11) < 8;
      std::uint8_t v = panel ? 240 : static_cast<std::uint8_t>((x * 255) / w);
      if (text && (rnd() >> 24) < 110) v = 20;
      p[0] = v;
      p[1] = static_cast<std::uint8_t>(panel ? 240 : (y * 255) / h);
      p[2] = static_cast<std::uint8_t>(panel ? 245 : 128 + (v >> 2));
      p[3] = 255;
    }
  return px;
}

void bench_preview_jpeg(const std::string& dir) {
  const std::uint32_t w = 1920, h = 1080;
  auto frame = desktop_frame(w, h);
  PreviewSize size = preview_output_size(w, h, 1080);
  std::vector<std::uint8_t> rgb(std::size_t(size.width) * size.height * 3);
  JpegEncoder enc;
  std::string jpeg;
  const int runs = 30;
  double ours = median_ms(runs, [&] {
    bgra_to_rgb_scaled(frame.data(), w, h, rgb.data(), size.width, size.height);
    enc.encode(rgb.data(), size.width, size.height, std::size_t(size.width) * 3, JpegEncoder::Pixels::rgb,
               size.quality, jpeg);
  });

  // The same pixels for the peers: a PPM for cjpeg, raw BGRA for ffmpeg.
  const std::string ppm = dir + "/frame.ppm", raw = dir + "/frame.bgra";
  {
    std::ofstream f(ppm, std::ios::binary);
    f << "P6\n" << w << " " << h << "\n255\n";
    f.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    std::ofstream r(raw, std::ios::binary);
    r.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  }
  const std::string cj = "cjpeg -quality " + std::to_string(size.quality) + " -sample 1x1 -dct int -outfile " + dir +
                         "/cjpeg.jpg " + ppm;
  double cjpeg = run(cj) == 0 ? median_ms(runs, [&] { run(cj); }) : -1;
  // ffmpeg's mjpeg has no 0-100 quality; -q:v 2 is its finest common
  // setting, 4:4:4 like ours.
  const std::string ff = "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s 1920x1080 -i " + raw +
                         " -frames:v 1 -c:v mjpeg -pix_fmt yuvj444p -q:v 2 " + dir + "/ffmpeg.jpg";
  double ffm = run(ff) == 0 ? median_ms(10, [&] { run(ff); }) : -1;

  std::printf("preview JPEG 1920x1080 q%d 4:4:4: %.2f ms, %zu bytes\n", size.quality, ours, jpeg.size());
  if (cjpeg > 0)
    std::printf("  cjpeg (process, same pixels):     %.2f ms, %zu bytes   ratio %.3f\n", cjpeg,
                file_size(dir + "/cjpeg.jpg"), ours / cjpeg);
  if (ffm > 0)
    std::printf("  ffmpeg mjpeg q:v 2 (process):     %.2f ms, %zu bytes   ratio %.3f\n", ffm,
                file_size(dir + "/ffmpeg.jpg"), ours / ffm);
}

void bench_listing(const std::string& dir) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::printf("listing: no X display (run through bench/capture_bench.sh)\n");
    return;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  std::vector<xcb_window_t> wins;
  for (int i = 0; i < 20; ++i) {
    xcb_window_t w = xcb_generate_id(c);
    std::uint32_t bg = 0x203040u * static_cast<std::uint32_t>(i + 1);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, static_cast<std::int16_t>(40 * i),
                      static_cast<std::int16_t>(20 * i), 800, 600, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, &bg);
    std::string title = "Bench window " + std::to_string(i);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(), title.data());
    xcb_map_window(c, w);
    wins.push_back(w);
  }
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  auto platform = make_native_desktop_platform();
  // The shell's worker pool makes the thumbnails while the listing thread
  // takes the next snapshot; the serial listing makes them in turn.
  auto pool = chorvia::make_thread_pool_runtime(4);
  const TaskPoster on_pool = [&](std::function<void()> t) { pool->post(std::move(t)); };
  std::size_t count = 0, bytes = 0;
  auto listing = [&](const TaskPoster& post) {
    auto view = platform->open_view();
    auto list = list_desktop_sources(view.get(), post);
    std::string text = to_ordered_json(list).dump();
    count = list.size();
    bytes = text.size();
  };
  listing(on_pool);  // starts the pool's threads
  double ours = median_ms(15, [&] { listing(on_pool); });
  double serial = median_ms(15, [&] { listing({}); });
  // A naive in-process peer: plain GetImage of the screen and of every
  // window, nothing else (no thumbnails, no covered content).
  double naive = median_ms(15, [&] {
    std::vector<xcb_get_image_cookie_t> cookies;
    cookies.push_back(xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, 1920, 1080, ~0u));
    for (auto w : wins) cookies.push_back(xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, 800, 600, ~0u));
    for (auto ck : cookies) std::free(xcb_get_image_reply(c, ck, nullptr));
  });
  const std::string ff = "ffmpeg -v error -y -f x11grab -video_size 1920x1080 -i " + std::string(std::getenv("DISPLAY")) +
                         " -frames:v 1 -vf scale=320:180 -q:v 4 " + dir + "/grab.jpg";
  double peer = run(ff) == 0 ? median_ms(5, [&] { run(ff); }) : -1;
  std::printf("listing (screen + %zu windows, thumbnails on the worker pool, JSON %zu bytes): %.2f ms (target < 60 ms)\n",
              count - 1, bytes, ours);
  std::printf("  the same listing, thumbnails made serially: %.2f ms   ratio %.3f\n", serial, ours / serial);
  std::printf("  plain GetImage of the screen and the 20 windows (in process): %.2f ms   ratio %.3f\n", naive,
              ours / naive);
  if (peer > 0)
    std::printf("  ffmpeg x11grab, one 320x180 screen JPEG (process): %.2f ms   ratio %.3f\n", peer, ours / peer);
  for (auto w : wins) xcb_destroy_window(c, w);
  xcb_disconnect(c);
}

double resident_mb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Waits (bounded) until the session threads of earlier cycles have ended.
void wait_threads(int target) {
  for (int i = 0; i < 1000 && thread_count() > target; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// One preview session: started, kept until its first JPEG, stopped.
bool preview_cycle() {
  chorvia::CaptureStartArgs a;
  a.source_id = "monitor:0";
  a.fps = 30;
  a.res = 720;
  a.capture_audio = false;
  start_desktop_capture(a);
  bool got = false;
  for (int i = 0; i < 2000 && !got; ++i) {
    {
      std::lock_guard lock(LATEST_FRAME.mutex);
      got = LATEST_FRAME.jpeg.has_value();
    }
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop_desktop_capture();
  return got;
}

void bench_preview_storm() {
  const char* env = std::getenv("CAPTURE_STORM_CYCLES");
  const int cycles = env ? std::max(1, std::atoi(env)) : 300;
  const int threads = thread_count();
  if (!preview_cycle()) {
    std::printf("preview storm: no frame from the screen (run through bench/capture_bench.sh)\n");
    return;
  }
  wait_threads(threads);
  return_freed_memory();
  const double start = resident_mb();

  auto storm = [&] {
    int frames = 0;
    for (int i = 0; i < cycles; ++i) frames += preview_cycle();
    wait_threads(threads);
    return frames;
  };
  PROCESS_ENDING = true;  // switches the hand-back off
  const int kept_frames = storm();
  const double kept = resident_mb();
  PROCESS_ENDING = false;
  return_freed_memory();
  const double handed_back = resident_mb();
  const int trimmed_frames = storm();
  const double trimmed = resident_mb();
  std::printf("preview storm, %d start/stop cycles of the 1920x1080 screen at 720 (threads %d -> %d):\n", cycles,
              threads, thread_count());
  std::printf("  resident at the start:                        %.1f MB\n", start);
  std::printf("  freed memory left to the allocator (%d frames): %.1f MB   ratio %.3f\n", kept_frames, kept,
              kept / start);
  std::printf("  after handing it back once:                   %.1f MB   ratio %.3f\n", handed_back,
              handed_back / start);
  std::printf("  handed back as sessions end (%d frames):      %.1f MB   ratio %.3f (target <= 1.10)\n",
              trimmed_frames, trimmed, trimmed / start);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/capture-bench.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  bench_preview_jpeg(dir);
  bench_listing(dir);
  bench_preview_storm();
  std::filesystem::remove_all(dir);
  return 0;
}
