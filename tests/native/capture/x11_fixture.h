#pragma once
// Fixture windows for the capture tests: plain X11 top-level windows with a
// solid background, the properties a window manager would read, and helpers
// to recolour, resize and destroy them. Also small JPEG and thread helpers.
#include <dirent.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fixture {

struct WindowSpec {
  std::string title = "Fixture";
  std::optional<std::string> net_wm_name;  // defaults to `title`
  bool set_wm_name = true;
  std::int16_t x = 100, y = 100;
  std::uint16_t width = 400, height = 300;
  std::uint32_t rgb = 0xFF0000;  // background colour
  bool override_redirect = false;
  std::string window_type;  // e.g. "_NET_WM_WINDOW_TYPE_UTILITY"
  bool iconic = false;      // WM_STATE iconic while mapped
  bool hidden = false;      // _NET_WM_STATE_HIDDEN
  std::optional<std::uint32_t> desktop;  // _NET_WM_DESKTOP
  bool map = true;
};

class Display {
 public:
  Display() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~Display() {
    if (c_) xcb_disconnect(c_);
  }
  bool ok() const { return c_ && !xcb_connection_has_error(c_) && screen_; }
  xcb_connection_t* raw() const { return c_; }
  xcb_window_t root() const { return screen_->root; }

  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, name.size(), name.c_str()), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }

  void set_prop(xcb_window_t w, const std::string& name, xcb_atom_t type, int format, const void* data, std::uint32_t n) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(name), type, format, n, data);
  }
  void set_cardinal(xcb_window_t w, const std::string& name, std::uint32_t v) {
    set_prop(w, name, XCB_ATOM_CARDINAL, 32, &v, 1);
  }

  xcb_window_t create(const WindowSpec& s) {
    xcb_window_t w = xcb_generate_id(c_);
    std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT;
    std::uint32_t values[] = {s.rgb, s.override_redirect ? 1u : 0u};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root(), s.x, s.y, s.width, s.height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, mask, values);
    const std::string net_name = s.net_wm_name.value_or(s.title);
    set_prop(w, "_NET_WM_NAME", atom("UTF8_STRING"), 8, net_name.data(), net_name.size());
    if (s.set_wm_name) set_prop(w, "WM_NAME", XCB_ATOM_STRING, 8, s.title.data(), s.title.size());
    if (!s.window_type.empty()) {
      xcb_atom_t t = atom(s.window_type);
      set_prop(w, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32, &t, 1);
    }
    if (s.iconic) {
      std::uint32_t state[2] = {3, XCB_NONE};
      set_prop(w, "WM_STATE", atom("WM_STATE"), 32, state, 2);
    }
    if (s.hidden) {
      xcb_atom_t h = atom("_NET_WM_STATE_HIDDEN");
      set_prop(w, "_NET_WM_STATE", XCB_ATOM_ATOM, 32, &h, 1);
    }
    if (s.desktop) set_cardinal(w, "_NET_WM_DESKTOP", *s.desktop);
    if (s.map) xcb_map_window(c_, w);
    sync();
    return w;
  }

  void recolor(xcb_window_t w, std::uint32_t rgb) {
    xcb_change_window_attributes(c_, w, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c_, 0, w, 0, 0, 0, 0);
    sync();
  }
  void resize(xcb_window_t w, std::uint16_t width, std::uint16_t height) {
    std::uint32_t v[] = {width, height};
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
    sync();
  }
  void raise(xcb_window_t w) {
    std::uint32_t v = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &v);
    sync();
  }
  // Minimises and restores as a window manager does: WM_STATE iconic and
  // the window unmapped, then WM_STATE normal and mapped again.
  void minimise(xcb_window_t w) {
    std::uint32_t state[2] = {3, XCB_NONE};
    set_prop(w, "WM_STATE", atom("WM_STATE"), 32, state, 2);
    xcb_unmap_window(c_, w);
    sync();
  }
  void restore(xcb_window_t w) {
    std::uint32_t state[2] = {1, XCB_NONE};
    set_prop(w, "WM_STATE", atom("WM_STATE"), 32, state, 2);
    xcb_map_window(c_, w);
    sync();
  }
  // A window `s` inside a new plain parent window at (s.x, s.y) of the same
  // size, as a reparenting window manager frames a client; answers {frame,
  // client}. The client sits at (0, 0) of its frame.
  std::pair<xcb_window_t, xcb_window_t> create_framed(const WindowSpec& s) {
    xcb_window_t frame = xcb_generate_id(c_);
    const std::uint32_t black = 0;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, frame, root(), s.x, s.y, s.width, s.height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL, &black);
    WindowSpec inner = s;
    inner.map = false;
    xcb_window_t client = create(inner);
    xcb_reparent_window(c_, client, frame, 0, 0);
    xcb_map_window(c_, client);
    xcb_map_window(c_, frame);
    sync();
    return {frame, client};
  }
  void unmap(xcb_window_t w) {
    xcb_unmap_window(c_, w);
    sync();
  }
  void map(xcb_window_t w) {
    xcb_map_window(c_, w);
    sync();
  }
  // Fills the rectangle with `rgb` (a client drawing into its window).
  void fill(xcb_window_t w, std::uint32_t rgb, xcb_rectangle_t r) {
    xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, w, XCB_GC_FOREGROUND, &rgb);
    xcb_poly_fill_rectangle(c_, w, gc, 1, &r);
    xcb_free_gc(c_, gc);
    sync();
  }
  // Gives the root window a solid cursor of size x size pixels whose hot
  // spot is its top-left corner (none: the default cursor again).
  void set_root_cursor(std::optional<std::uint16_t> size) {
    xcb_cursor_t cursor = XCB_NONE;
    if (size) {
      xcb_pixmap_t bits = xcb_generate_id(c_);
      xcb_create_pixmap(c_, 1, bits, root(), *size, *size);
      xcb_gcontext_t gc = xcb_generate_id(c_);
      const std::uint32_t one = 1;
      xcb_create_gc(c_, gc, bits, XCB_GC_FOREGROUND, &one);
      const xcb_rectangle_t all{0, 0, *size, *size};
      xcb_poly_fill_rectangle(c_, bits, gc, 1, &all);
      cursor = xcb_generate_id(c_);
      // White where source and mask are set: everywhere.
      xcb_create_cursor(c_, cursor, bits, bits, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 0, 0, 0);
      xcb_free_gc(c_, gc);
      xcb_free_pixmap(c_, bits);
    }
    xcb_change_window_attributes(c_, root(), XCB_CW_CURSOR, &cursor);
    if (cursor != XCB_NONE) xcb_free_cursor(c_, cursor);
    sync();
  }
  void destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    sync();
  }
  void warp_pointer(std::int16_t x, std::int16_t y) {
    xcb_warp_pointer(c_, XCB_NONE, root(), 0, 0, 0, 0, x, y);
    sync();
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

// Destroys the windows it holds when it goes out of scope.
class Windows {
 public:
  explicit Windows(Display& d) : d_(d) {}
  ~Windows() {
    for (auto w : list_) xcb_destroy_window(d_.raw(), w);
    d_.sync();
  }
  xcb_window_t add(const WindowSpec& s) {
    list_.push_back(d_.create(s));
    return list_.back();
  }
  void forget(xcb_window_t w) { std::erase(list_, w); }

 private:
  Display& d_;
  std::vector<xcb_window_t> list_;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
};

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const {
    const std::uint8_t* p = rgb.data() + (std::size_t(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

inline std::optional<Decoded> decode_jpeg(const std::string& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, hgt = 0, sub = 0, cs = 0;
  auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(h, src, jpeg.size(), &w, &hgt, &sub, &cs) != 0) {
    tjDestroy(h);
    return std::nullopt;
  }
  Decoded d;
  d.width = w;
  d.height = hgt;
  d.rgb.resize(std::size_t(w) * hgt * 3);
  int rc = tjDecompress2(h, src, jpeg.size(), d.rgb.data(), w, 0, hgt, TJPF_RGB, 0);
  tjDestroy(h);
  if (rc != 0) return std::nullopt;
  return d;
}

inline bool near(Rgb c, std::uint32_t rgb, int tol = 12) {
  return std::abs(c.r - int((rgb >> 16) & 0xFF)) <= tol && std::abs(c.g - int((rgb >> 8) & 0xFF)) <= tol &&
         std::abs(c.b - int(rgb & 0xFF)) <= tol;
}

inline int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Polls `cond` every 10 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The thread count once it has held still for 10 polls in a row (threads of
// an earlier session finishing), or after 10 seconds.
inline int settled_thread_count() {
  int last = -1, stable = 0;
  eventually([&] {
    int now = thread_count();
    stable = now == last ? stable + 1 : 0;
    last = now;
    return stable >= 10;
  });
  return thread_count();
}

}  // namespace fixture
