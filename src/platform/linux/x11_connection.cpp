/*
 * Opens the X server connection and serves the queries and pixel reads made over it. Construction
 * picks the root window, interns the atoms and finds which extensions are usable; the later calls
 * test those flags before they touch an extension. Pixel reads prefer a shared memory segment,
 * which the server writes straight into, and otherwise copy a plain image reply into a caller's
 * vector. Both keep a full-size image in which a read replaces just the requested rows. Failed
 * requests come back as null, an empty optional or an absent atom, so callers check results and
 * not exceptions.
 */
#include "platform/linux/x11_connection.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include "platform/linux/x11_reply.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace chorvia::platform::x11 {

// ---------------------------------------------------------------------------
// ShmSegment

ShmSegment::~ShmSegment() { release(); }

// Detaches the server's side first, then this process's, and clears the fields so that a second
// call does nothing. The detach goes through the stored connection, so a segment has to be
// released before that connection is closed.
void ShmSegment::release() {
  if (conn_ && seg_) xcb_shm_detach(conn_, seg_);
  if (data_) shmdt(data_);
  conn_ = nullptr;
  seg_ = 0;
  data_ = nullptr;
  size_ = 0;
}

// Keeps the present segment if it belongs to the same connection and is large enough, so a smaller
// image reuses a larger segment. Otherwise the old one is dropped before the new one is made: its
// pixels are not carried over, and after a failure the object is empty.
bool ShmSegment::ensure(xcb_connection_t* c, std::size_t bytes) {
  if (data_ && conn_ == c && size_ >= bytes) return true;
  release();
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* addr = shmat(id, nullptr, 0);
  // shmat reports failure as address -1, not null. The segment has no attachment yet, so marking
  // it for removal frees it at once.
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  std::uint32_t seg = xcb_generate_id(c);
  // The checked attach waits for the server's answer, which must come before the removal mark
  // below. A server that can't reach this machine's shared memory refuses here.
  xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0));
  // Once both sides are attached (or the server refused) the segment is
  // marked for removal, so it goes away with the last detach.
  shmctl(id, IPC_RMID, nullptr);
  if (err) {
    std::free(err);
    shmdt(addr);
    return false;
  }
  conn_ = c;
  seg_ = seg;
  data_ = static_cast<std::uint8_t*>(addr);
  size_ = bytes;
  return true;
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection() {
  int screen_index = 0;
  // xcb_connect returns an object even when it fails, and that object still has to be
  // disconnected, so the destructor does not look at the error state.
  c_ = xcb_connect(nullptr, &screen_index);
  if (xcb_connection_has_error(c_)) return;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
  for (int i = 0; i < screen_index && it.rem; ++i) xcb_screen_next(&it);
  // With no such screen the root stays unset and ok() reports false.
  if (!it.rem) return;
  root_ = it.data->root;
  root_depth_ = it.data->root_depth;
  init();
}

Connection::~Connection() {
  if (c_) xcb_disconnect(c_);
}

bool Connection::ok() const { return c_ && !xcb_connection_has_error(c_) && root_ != XCB_NONE; }

int Connection::fd() const { return xcb_get_file_descriptor(c_); }

xcb_atom_t Connection::intern(const char* name) {
  auto r = take(xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr), nullptr);
  return r ? r->atom : XCB_NONE;
}

// Runs once the root is known. Requests are sent in batches before their replies are read, so each
// batch waits about one round trip instead of one per request.
void Connection::init() {
  // Intern every atom in one round trip.
  static const char* const kNames[] = {
      "_NET_WM_NAME", "UTF8_STRING", "COMPOUND_TEXT", "WM_STATE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
      "_NET_WM_WINDOW_TYPE", "_NET_WM_DESKTOP", "_NET_CURRENT_DESKTOP", "_NET_CLIENT_LIST_STACKING", "_NET_WM_PID",
      // auxiliary window types
      "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR",
      "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
      "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
      "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND"};
  constexpr std::size_t kCount = sizeof(kNames) / sizeof(kNames[0]);
  xcb_intern_atom_cookie_t cookies[kCount];
  for (std::size_t i = 0; i < kCount; ++i) cookies[i] = xcb_intern_atom(c_, 0, std::strlen(kNames[i]), kNames[i]);
  xcb_atom_t a[kCount];
  for (std::size_t i = 0; i < kCount; ++i) {
    auto r = take(xcb_intern_atom_reply(c_, cookies[i], nullptr), nullptr);
    a[i] = r ? r->atom : XCB_NONE;
  }
  // The indexes follow the order of kNames: a name inserted or moved there must be matched here,
  // and the auxiliary types must stay last, from index 11 on.
  atoms_.net_wm_name = a[0];
  atoms_.utf8_string = a[1];
  atoms_.compound_text = a[2];
  atoms_.wm_state = a[3];
  atoms_.net_wm_state = a[4];
  atoms_.net_wm_state_hidden = a[5];
  atoms_.net_wm_window_type = a[6];
  atoms_.net_wm_desktop = a[7];
  atoms_.net_current_desktop = a[8];
  atoms_.net_client_list_stacking = a[9];
  atoms_.net_wm_pid = a[10];
  for (std::size_t i = 11; i < kCount; ++i) atoms_.auxiliary_types.push_back(a[i]);

  // Extensions: ask for the versions we use (required before any request).
  // A request of an extension the server lacks closes the whole connection,
  // so only those present are asked.
  xcb_extension_t* const exts[] = {&xcb_shm_id,    &xcb_composite_id, &xcb_damage_id,
                                   &xcb_xfixes_id, &xcb_randr_id,     &xcb_res_id};
  for (xcb_extension_t* e : exts) xcb_prefetch_extension_data(c_, e);
  auto present = [&](xcb_extension_t* e) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, e);
    return ext && ext->present;
  };
  const bool shm_p = present(&xcb_shm_id), comp_p = present(&xcb_composite_id), dmg_p = present(&xcb_damage_id),
             fix_p = present(&xcb_xfixes_id), rr_p = present(&xcb_randr_id), res_p = present(&xcb_res_id);
  // These cookies stay zero for an absent extension; the same flag that guards the request also
  // guards reading its reply.
  xcb_shm_query_version_cookie_t shm_c{};
  xcb_composite_query_version_cookie_t comp_c{};
  xcb_damage_query_version_cookie_t dmg_c{};
  xcb_xfixes_query_version_cookie_t fix_c{};
  xcb_randr_query_version_cookie_t rr_c{};
  xcb_res_query_version_cookie_t res_c{};
  if (shm_p) shm_c = xcb_shm_query_version(c_);
  if (comp_p) comp_c = xcb_composite_query_version(c_, 0, 4);
  if (dmg_p) dmg_c = xcb_damage_query_version(c_, 1, 1);
  if (fix_p) fix_c = xcb_xfixes_query_version(c_, 4, 0);
  if (rr_p) rr_c = xcb_randr_query_version(c_, 1, 3);
  if (res_p) res_c = xcb_res_query_version(c_, 1, 2);
  auto shm_r = take(shm_p ? xcb_shm_query_version_reply(c_, shm_c, nullptr) : nullptr, nullptr);
  auto comp_r = take(comp_p ? xcb_composite_query_version_reply(c_, comp_c, nullptr) : nullptr, nullptr);
  auto dmg_r = take(dmg_p ? xcb_damage_query_version_reply(c_, dmg_c, nullptr) : nullptr, nullptr);
  auto fix_r = take(fix_p ? xcb_xfixes_query_version_reply(c_, fix_c, nullptr) : nullptr, nullptr);
  auto rr_r = take(rr_p ? xcb_randr_query_version_reply(c_, rr_c, nullptr) : nullptr, nullptr);
  auto res_r = take(res_p ? xcb_res_query_version_reply(c_, res_c, nullptr) : nullptr, nullptr);
  has_shm_ = shm_r != nullptr;
  // Naming a window's pixmap needs Composite 0.2, so 0.1 is refused while 0.4 and 1.0 pass.
  has_composite_ = comp_r && (comp_r->major_version > 0 || comp_r->minor_version >= 2);
  has_damage_ = dmg_r != nullptr;
  has_xfixes_ = fix_r && fix_r->major_version >= 2;
  // The primary output and the current screen resources queries came with RandR 1.3: 1.2 fails
  // this test, 1.3 and 2.0 pass.
  has_randr_ = rr_r && (rr_r->major_version > 1 || rr_r->minor_version >= 3);
  has_res_ = res_r && (res_r->server_major > 1 || res_r->server_minor >= 2);
  // Event numbers are handed out by the server at run time, so an extension's events are
  // recognised by adding their offset to this base.
  if (auto* ext = xcb_get_extension_data(c_, &xcb_damage_id); ext && ext->present) damage_event_ = ext->first_event;
  if (auto* ext = xcb_get_extension_data(c_, &xcb_xfixes_id); ext && ext->present) xfixes_event_ = ext->first_event;
  if (auto* ext = xcb_get_extension_data(c_, &xcb_randr_id); ext && ext->present) randr_event_ = ext->first_event;
}

// Tries the primary output first, then the first active CRTC that covers the root's origin, and
// last the whole root. Only a failed root geometry request gives no result.
std::optional<Rect> Connection::primary_rect() {
  auto geom = take(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr), nullptr);
  if (!geom) return std::nullopt;
  Rect whole{0, 0, geom->width, geom->height};
  if (!has_randr_) return whole;

  auto crtc_rect = [&](xcb_randr_crtc_t crtc, xcb_timestamp_t ts) -> std::optional<Rect> {
    if (crtc == XCB_NONE) return std::nullopt;
    auto ci = take(xcb_randr_get_crtc_info_reply(c_, xcb_randr_get_crtc_info(c_, crtc, ts), nullptr), nullptr);
    // A CRTC without a mode is switched off and has no area to show.
    if (!ci || ci->mode == XCB_NONE || ci->width == 0 || ci->height == 0) return std::nullopt;
    return Rect{ci->x, ci->y, ci->width, ci->height};
  };

  auto res = take(xcb_randr_get_screen_resources_current_reply(
                      c_, xcb_randr_get_screen_resources_current(c_, root_), nullptr),
                  nullptr);
  if (!res) return whole;
  const xcb_timestamp_t ts = res->config_timestamp;

  auto primary = take(xcb_randr_get_output_primary_reply(c_, xcb_randr_get_output_primary(c_, root_), nullptr), nullptr);
  if (primary && primary->output != XCB_NONE) {
    auto oi = take(xcb_randr_get_output_info_reply(c_, xcb_randr_get_output_info(c_, primary->output, ts), nullptr),
                   nullptr);
    if (oi) {
      if (auto r = crtc_rect(oi->crtc, ts)) return r;
    }
  }
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
  int n = xcb_randr_get_screen_resources_current_crtcs_length(res.get());
  for (int i = 0; i < n; ++i) {
    auto r = crtc_rect(crtcs[i], ts);
    // The rectangle must contain point (0, 0). One at x = -1920 with width 1920 ends at 0 and so
    // does not; the sum is 64-bit so it can't overflow.
    if (r && r->x <= 0 && r->y <= 0 && std::int64_t(r->x) + r->width > 0 && std::int64_t(r->y) + r->height > 0) {
      return r;
    }
  }
  return whole;
}

// The protocol counts the length in 4-byte units, so max_bytes is rounded up: 5 asks for 2 units,
// and up to 8 bytes may return. A longer value is cut off without notice.
std::optional<Connection::Property> Connection::property(xcb_window_t w, xcb_atom_t name, std::uint32_t max_bytes) {
  if (name == XCB_NONE) return std::nullopt;
  auto r = take(xcb_get_property_reply(
                    c_, xcb_get_property(c_, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, (max_bytes + 3) / 4), nullptr),
                nullptr);
  if (!r || r->type == XCB_NONE) return std::nullopt;
  Property p;
  p.type = r->type;
  p.format = r->format;
  p.bytes.assign(static_cast<const char*>(xcb_get_property_value(r.get())),
                 static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
  return p;
}

// Checks the format and length but not the property's type. The value is copied out because the
// byte string promises no alignment for a 32-bit read.
std::optional<std::uint32_t> Connection::cardinal(xcb_window_t w, xcb_atom_t name) {
  auto p = property(w, name, 4);
  if (!p || p->format != 32 || p->bytes.size() < 4) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, p->bytes.data(), 4);
  return v;
}

// True when pixels of this depth arrive as 4 little-endian bytes. With 32 bits per pixel and
// 32-bit padding, a row is exactly width * 4 bytes, which the offsets in grab_rows rely on.
bool Connection::depth_is_bgrx(std::uint8_t depth) const {
  const xcb_setup_t* setup = xcb_get_setup(c_);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  if (depth != 24 && depth != 32) return false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data->bits_per_pixel == 32 && it.data->scanline_pad == 32;
  }
  return false;
}

std::uint8_t* Connection::grab(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width,
                                     std::uint16_t height, ShmSegment* shm, std::vector<std::uint8_t>& fallback) {
  bool reallocated = false;
  return grab_rows(drawable, x, y, width, height, 0, height, shm, fallback, &reallocated);
}

// Reads one band of rows into its place in the full image and returns the start of that image, not
// of the band. Rows outside the band keep what they held. The reallocated flag is only ever set,
// never cleared, so the caller starts it at false.
std::uint8_t* Connection::grab_rows(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width,
                                   std::uint16_t height, std::uint16_t top, std::uint16_t rows, ShmSegment* shm,
                                   std::vector<std::uint8_t>& fallback, bool* reallocated) {
  if (width == 0 || height == 0 || rows == 0 || std::uint32_t(top) + rows > height) return nullptr;
  const std::size_t bytes = std::size_t(width) * height * 4;
  // For width 1920 and top 100 the band starts 768000 bytes into the image.
  const std::size_t offset = std::size_t(width) * top * 4;
  const std::size_t band = std::size_t(width) * rows * 4;
  const std::int16_t band_y = static_cast<std::int16_t>(y + top);
  if (shm && has_shm_) {
    const std::uint8_t* before = shm->data();
    if (shm->ensure(c_, bytes)) {
      if (shm->data() != before) *reallocated = true;
      xcb_generic_error_t* err = nullptr;
      auto r = Reply<xcb_shm_get_image_reply_t>(xcb_shm_get_image_reply(
          c_,
          xcb_shm_get_image(c_, drawable, x, band_y, width, rows, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm->seg(),
                            static_cast<std::uint32_t>(offset)),
          &err));
      // A server error ends the read; the plain request below is not tried for it.
      if (err) {
        std::free(err);
        return nullptr;
      }
      if (r && depth_is_bgrx(r->depth) && r->size >= band) return shm->data();
      // A reply in an unusable layout would be no better by the plain path, which is left for a
      // missing segment or a missing reply.
      if (r) return nullptr;
    }
  }
  xcb_generic_error_t* err = nullptr;
  auto r = Reply<xcb_get_image_reply_t>(xcb_get_image_reply(
      c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, band_y, width, rows, ~0u), &err));
  if (err) {
    std::free(err);
    return nullptr;
  }
  if (!r || !depth_is_bgrx(r->depth)) return nullptr;
  int len = xcb_get_image_data_length(r.get());
  if (len < 0 || std::size_t(len) < band) return nullptr;
  // Unlike the segment, the vector is remade for any change of size, smaller ones too, and starts
  // zeroed.
  if (fallback.size() != bytes) {
    fallback.assign(bytes, 0);
    *reallocated = true;
  }
  std::memcpy(fallback.data() + offset, xcb_get_image_data(r.get()), band);
  return fallback.data();
}

std::optional<CursorImage> Connection::cursor_image() {
  if (!has_xfixes_) return std::nullopt;
  auto r = take(xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr), nullptr);
  if (!r) return std::nullopt;
  CursorImage ci;
  ci.x = r->x;
  ci.y = r->y;
  ci.xhot = r->xhot;
  ci.yhot = r->yhot;
  ci.width = r->width;
  ci.height = r->height;
  ci.serial = r->cursor_serial;
  int n = xcb_xfixes_get_cursor_image_cursor_image_length(r.get());
  // The pixel count is checked against the stated size, since the copy and draw_cursor index by
  // width and height.
  if (n < 0 || std::size_t(n) < std::size_t(ci.width) * ci.height) return std::nullopt;
  const std::uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r.get());
  ci.argb.assign(px, px + std::size_t(ci.width) * ci.height);
  return ci;
}

// Translates the window's own (0, 0), which lies inside its border, to root coordinates.
std::optional<std::pair<std::int32_t, std::int32_t>> Connection::root_position(xcb_window_t w) {
  auto r = take(xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr), nullptr);
  if (!r) return std::nullopt;
  return std::make_pair(std::int32_t(r->dst_x), std::int32_t(r->dst_y));
}

// Blends the cursor into the image in place, skipping pixels that fall outside it, so a cursor
// partly or wholly off the frame is fine. Image rows must be tightly packed.
void draw_cursor(std::uint8_t* bgrx, std::uint32_t width, std::uint32_t height, std::int32_t origin_x,
                 std::int32_t origin_y, const CursorImage& cursor, bool subtract_hotspot) {
  // With the pointer at 100, the origin at 80 and a hotspot of 4, the cursor's left edge is at 16.
  // A negative result is valid and is clipped below.
  std::int64_t left = std::int64_t(cursor.x) - origin_x - (subtract_hotspot ? cursor.xhot : 0);
  std::int64_t top = std::int64_t(cursor.y) - origin_y - (subtract_hotspot ? cursor.yhot : 0);
  for (std::uint32_t cy = 0; cy < cursor.height; ++cy) {
    std::int64_t y = top + cy;
    if (y < 0 || y >= height) continue;
    for (std::uint32_t cx = 0; cx < cursor.width; ++cx) {
      std::int64_t x = left + cx;
      if (x < 0 || x >= width) continue;
      std::uint32_t p = cursor.argb[std::size_t(cy) * cursor.width + cx];
      std::uint32_t a = p >> 24;
      if (a == 0) continue;
      std::uint8_t* d = bgrx + (std::size_t(y) * width + std::size_t(x)) * 4;
      // Adding 127 rounds the division to nearest. With alpha 128, source 64 and destination 200:
      // 200 * 127 / 255 gives 100, and the sum is 164. The cap at 255 stops a wrap when a colour
      // exceeds its alpha. The fourth byte is left as it was.
      const std::uint32_t inv = 255 - a;
      // Premultiplied source over destination.
      d[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (p & 0xFF) + (d[0] * inv + 127) / 255));
      d[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((p >> 8) & 0xFF) + (d[1] * inv + 127) / 255));
      d[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((p >> 16) & 0xFF) + (d[2] * inv + 127) / 255));
    }
  }
}

}  // namespace chorvia::platform::x11
