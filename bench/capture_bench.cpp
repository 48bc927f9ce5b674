// Capture benchmarks (run by hand: bench/capture_bench.sh). Prints each
// measurement beside a peer measured in the same run:
//   1. the source listing (screen + 20 windows of 800x600, thumbnails,
//      JSON) beside plain GetImage calls of the same areas and beside
//      ffmpeg's x11grab taking one 320x180 JPEG of the screen;
//   2. the preview JPEG of a 1920x1080 frame (convert + encode, quality 65,
//      4:4:4) beside cjpeg and ffmpeg's mjpeg encoder at matched settings.
// Ratios below 1.0 mean this code is faster. Never a CI gate.
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
  std::size_t count = 0, bytes = 0;
  double ours = median_ms(15, [&] {
    auto view = platform->open_view();
    auto list = list_desktop_sources(view.get());
    std::string text = to_ordered_json(list).dump();
    count = list.size();
    bytes = text.size();
  });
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
  std::printf("listing (screen + %zu windows, thumbnails, JSON %zu bytes): %.2f ms (target < 60 ms)\n", count - 1,
              bytes, ours);
  std::printf("  plain GetImage of the screen and the 20 windows (in process): %.2f ms   ratio %.3f\n", naive,
              ours / naive);
  if (peer > 0)
    std::printf("  ffmpeg x11grab, one 320x180 screen JPEG (process): %.2f ms   ratio %.3f\n", peer, ours / peer);
  for (auto w : wins) xcb_destroy_window(c, w);
  xcb_disconnect(c);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/capture-bench.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  bench_preview_jpeg(dir);
  bench_listing(dir);
  std::filesystem::remove_all(dir);
  return 0;
}
