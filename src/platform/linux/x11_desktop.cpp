// The X11 desktop platform: listing views over a fresh connection each, and
// captures on their own threads (x11_capture.cpp).
#include <xcb/composite.h>

#include <cstdlib>

#include "capture/desktop_platform.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_window_list.h"

namespace chorvia::platform::x11 {
namespace {

// B, G, R, X rows to R, G, B, 255.
capture::RgbaImage to_rgba(const std::uint8_t* bgrx, std::uint32_t w, std::uint32_t h) {
  capture::RgbaImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t(w) * h * 4);
  std::uint8_t* o = img.pixels.data();
  const std::size_t n = std::size_t(w) * h;
  for (std::size_t i = 0; i < n; ++i) {
    o[i * 4 + 0] = bgrx[i * 4 + 2];
    o[i * 4 + 1] = bgrx[i * 4 + 1];
    o[i * 4 + 2] = bgrx[i * 4 + 0];
    o[i * 4 + 3] = 255;
  }
  return img;
}

bool within_snapshot_cap(std::uint32_t w, std::uint32_t h) {
  return w > 0 && h > 0 && std::uint64_t(w) * h <= capture::kMaxSnapshotPixels && w <= 0x7FFF && h <= 0x7FFF;
}

class X11DesktopView final : public capture::DesktopView {
 public:
  bool ok() const { return conn_.ok(); }

  std::optional<capture::ScreenSize> primary_screen_size() override {
    auto r = primary();
    if (!r) return std::nullopt;
    return capture::ScreenSize{r->width, r->height};
  }

  std::optional<capture::RgbaImage> screen_snapshot() override {
    auto r = primary();
    if (!r || !within_snapshot_cap(r->width, r->height)) return std::nullopt;
    std::uint8_t* px = conn_.grab(conn_.root(), static_cast<std::int16_t>(r->x), static_cast<std::int16_t>(r->y),
                                        static_cast<std::uint16_t>(r->width), static_cast<std::uint16_t>(r->height),
                                        &shm_, fallback_);
    if (!px) return std::nullopt;
    return finish(px, r->width, r->height, r->x, r->y);
  }

  std::vector<capture::WindowInfo> top_level_windows() override {
    if (!windows_) windows_ = list_top_level_windows(conn_);
    return *windows_;
  }

  std::optional<std::string> executable_path(std::uint64_t handle) override {
    if (!is_x11_window_id(handle)) return std::nullopt;
    return window_executable(conn_, static_cast<xcb_window_t>(handle));
  }

  std::optional<capture::RgbaImage> window_snapshot(std::uint64_t handle) override {
    if (!is_x11_window_id(handle) || !conn_.ok()) return std::nullopt;
    xcb_connection_t* c = conn_.raw();
    const auto win = static_cast<xcb_window_t>(handle);
    xcb_generic_error_t* err = nullptr;
    auto* geom = xcb_get_geometry_reply(c, xcb_get_geometry(c, win), &err);
    std::free(err);
    if (!geom) return std::nullopt;
    const std::uint32_t w = geom->width, h = geom->height;
    std::free(geom);
    if (!within_snapshot_cap(w, h)) return std::nullopt;
    auto origin = conn_.root_position(win);
    if (!origin) return std::nullopt;

    std::uint8_t* px = nullptr;
    if (conn_.has_composite()) {
      // The window's own pixmap holds its content even where it is covered.
      // Redirecting is reference-counted by the server; on a compositing
      // desktop the window already has one and nothing changes.
      bool redirected = !check(xcb_composite_redirect_window_checked(c, win, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
      xcb_pixmap_t pixmap = xcb_generate_id(c);
      if (!check(xcb_composite_name_window_pixmap_checked(c, win, pixmap))) {
        px = conn_.grab(pixmap, 0, 0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), &shm_, fallback_);
        xcb_free_pixmap(c, pixmap);
      }
      if (redirected) xcb_composite_unredirect_window(c, win, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    }
    if (!px) {
      // What the screen shows of the window, overlapping windows included.
      px = conn_.grab(win, 0, 0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), &shm_, fallback_);
    }
    if (!px) return std::nullopt;
    return finish(px, w, h, origin->first, origin->second);
  }

 private:
  // True when the request failed.
  bool check(xcb_void_cookie_t cookie) {
    xcb_generic_error_t* err = xcb_request_check(conn_.raw(), cookie);
    std::free(err);
    return err != nullptr;
  }

  std::optional<Rect> primary() {
    if (!primary_) primary_ = conn_.primary_rect();
    return *primary_;
  }

  // Draws the cursor with its image's corner at the pointer and converts.
  capture::RgbaImage finish(std::uint8_t* px, std::uint32_t w, std::uint32_t h, std::int32_t ox, std::int32_t oy) {
    if (auto cursor = conn_.cursor_image()) draw_cursor(px, w, h, ox, oy, *cursor, false);
    return to_rgba(px, w, h);
  }

  Connection conn_;
  ShmSegment shm_;
  std::vector<std::uint8_t> fallback_;
  std::optional<std::optional<Rect>> primary_;
  std::optional<std::vector<capture::WindowInfo>> windows_;
};

class X11DesktopPlatform final : public capture::DesktopPlatform {
 public:
  std::unique_ptr<capture::DesktopView> open_view() override {
    auto view = std::make_unique<X11DesktopView>();
    if (!view->ok()) return nullptr;
    return view;
  }

  capture::CaptureStart start_capture(const capture::CaptureTarget& target, const capture::CaptureSettings& settings,
                                      capture::HandlerFactory make_handler) override {
    return start_x11_capture(target, settings, std::move(make_handler));
  }
};

}  // namespace
}  // namespace chorvia::platform::x11

namespace chorvia::capture {
std::shared_ptr<DesktopPlatform> make_native_desktop_platform() {
  return std::make_shared<platform::x11::X11DesktopPlatform>();
}
}  // namespace chorvia::capture
