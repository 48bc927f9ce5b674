#pragma once
// One xcb connection with what the capture layer needs of it: the screen,
// interned atoms, the extensions in use, property reads, image grabs through
// MIT-SHM (or plain GetImage) and the cursor image. Every request reports
// its own errors; nothing here ends the process on an X error.
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/desktop_platform.h"

namespace chorvia::platform::x11 {

// Why windows cannot be captured on a server without Composite.
inline constexpr const char* kNoCompositeError =
    "Window capture needs the X Composite extension, which this X server lacks";

// Atoms used by the window list and the captures.
struct Atoms {
  xcb_atom_t net_wm_name = XCB_NONE, utf8_string = XCB_NONE, compound_text = XCB_NONE, wm_state = XCB_NONE,
             net_wm_state = XCB_NONE, net_wm_state_hidden = XCB_NONE, net_wm_window_type = XCB_NONE,
             net_wm_desktop = XCB_NONE, net_current_desktop = XCB_NONE, net_client_list_stacking = XCB_NONE,
             net_wm_pid = XCB_NONE;
  std::vector<xcb_atom_t> auxiliary_types;  // window types that are never listed
};

struct Rect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// A MIT-SHM segment attached to the server, reused across grabs.
class ShmSegment {
 public:
  ShmSegment() = default;
  ~ShmSegment();
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  // Makes the segment at least `bytes` large. False when SHM cannot be used.
  bool ensure(xcb_connection_t* c, std::size_t bytes);
  void release();
  std::uint32_t seg() const { return seg_; }
  std::uint8_t* data() const { return data_; }

 private:
  xcb_connection_t* conn_ = nullptr;
  std::uint32_t seg_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The cursor as XFixes reports it: premultiplied ARGB pixels.
struct CursorImage {
  std::int32_t x = 0, y = 0;  // pointer position on the root window
  std::uint32_t xhot = 0, yhot = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t serial = 0;
  std::vector<std::uint32_t> argb;
};

class Connection {
 public:
  // Connects to $DISPLAY; check ok() before use.
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const;
  xcb_connection_t* raw() const { return c_; }
  xcb_window_t root() const { return root_; }
  const Atoms& atoms() const { return atoms_; }
  int fd() const;

  bool has_shm() const { return has_shm_; }
  bool has_composite() const { return has_composite_; }
  bool has_damage() const { return has_damage_; }
  bool has_xfixes() const { return has_xfixes_; }
  bool has_randr() const { return has_randr_; }
  bool has_res() const { return has_res_; }
  std::uint8_t damage_event_base() const { return damage_event_; }
  std::uint8_t xfixes_event_base() const { return xfixes_event_; }
  std::uint8_t randr_event_base() const { return randr_event_; }

  // The primary screen: RandR's primary output, else the active output at
  // (0, 0), else the whole root window.
  std::optional<Rect> primary_rect();

  // A property's raw bytes (any type); none when unset or on error.
  struct Property {
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 0;
    std::string bytes;
  };
  std::optional<Property> property(xcb_window_t w, xcb_atom_t name, std::uint32_t max_bytes = 65536);
  std::optional<std::uint32_t> cardinal(xcb_window_t w, xcb_atom_t name);

  // Whether images of `depth` come as 32 bits per pixel, B, G, R, X in memory.
  bool depth_is_bgrx(std::uint8_t depth) const;

  // Whether a width x height area may be grabbed: not empty, within the
  // snapshot cap and within the protocol's signed 16-bit sizes.
  static bool grabbable_size(std::uint32_t width, std::uint32_t height) {
    return width > 0 && height > 0 && std::uint64_t(width) * height <= capture::kMaxSnapshotPixels &&
           width <= 0x7FFF && height <= 0x7FFF;
  }

  // Grabs a width x height area of `drawable` at (x, y) as B, G, R, X rows of
  // width*4 bytes. Uses `shm` when possible, else copies into `fallback`.
  // Returns the pixels (valid until the next grab) or null on any X error.
  std::uint8_t* grab(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width,
                           std::uint16_t height, ShmSegment* shm, std::vector<std::uint8_t>& fallback);

  // Reads rows [top, top + rows) of the width x height area of `drawable` at
  // (x, y) into their place in a kept B, G, R, X image of the whole area
  // (rows of width*4 bytes): in `shm` when possible, else in `fallback`.
  // Returns the image or null on any X error. `reallocated` is set when the
  // image memory was new, so its other rows hold nothing yet.
  std::uint8_t* grab_rows(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width,
                          std::uint16_t height, std::uint16_t top, std::uint16_t rows, ShmSegment* shm,
                          std::vector<std::uint8_t>& fallback, bool* reallocated);

  std::optional<CursorImage> cursor_image();

  // Where `w`'s top-left corner is on the root window.
  std::optional<std::pair<std::int32_t, std::int32_t>> root_position(xcb_window_t w);

 private:
  void init();
  xcb_atom_t intern(const char* name);

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  std::uint8_t root_depth_ = 0;
  Atoms atoms_;
  bool has_shm_ = false, has_composite_ = false, has_damage_ = false, has_xfixes_ = false, has_randr_ = false,
       has_res_ = false;
  std::uint8_t damage_event_ = 0, xfixes_event_ = 0, randr_event_ = 0;
};

// Draws `cursor` (premultiplied ARGB) over a B, G, R, X image of width x
// height whose top-left corner is at (origin_x, origin_y) on the root
// window. With `subtract_hotspot` the cursor's hot spot lands on the pointer
// position; without it the cursor image's corner does.
void draw_cursor(std::uint8_t* bgrx, std::uint32_t width, std::uint32_t height, std::int32_t origin_x,
                 std::int32_t origin_y, const CursorImage& cursor, bool subtract_hotspot);

}  // namespace chorvia::platform::x11
