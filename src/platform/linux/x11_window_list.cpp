/*
 * Builds the list of top-level windows with their place, state and title, and traces a window to
 * its process and executable. A listing first settles which windows count and in what order, then
 * sends the requests for all of them before it reads any of those replies, so the wait does not
 * grow by a round trip per window. Process ids found on the way go into the caller's map;
 * X11DesktopView looks there first, asks window_pid when the map has no entry, and passes the id
 * to process_executable. A window that disappears during the listing gives empty replies and is
 * left out.
 */
#include "platform/linux/x11_window_list.h"

#include <unistd.h>
#include <xcb/res.h>

#include "platform/linux/x11_reply.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace chorvia::platform::x11 {
namespace {

constexpr std::uint32_t kIconicState = 3;
// The _NET_WM_DESKTOP value of a window shown on all desktops, which must not be compared with the
// current desktop's number.
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFFu;
// Property requests count their length in 32-bit units, so this is divided by 4 there (1024
// units). A longer title arrives cut.
constexpr std::uint32_t kTitleBytes = 4096;

// A null reply, an unset property and one that is not in 32-bit items all give an empty list, so
// callers need only test for empty.
std::vector<std::uint32_t> as_u32_list(const xcb_get_property_reply_t* r) {
  std::vector<std::uint32_t> out;
  if (!r || r->format != 32) return out;
  int len = xcb_get_property_value_length(r);
  if (len < 4) return out;
  out.resize(static_cast<std::size_t>(len) / 4);
  std::memcpy(out.data(), xcb_get_property_value(r), out.size() * 4);
  return out;
}

// Latin-1 bytes equal the first 256 Unicode code points, so a byte from 0x80 up becomes two UTF-8
// bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Client windows, topmost first: the window manager's stacking list when it
// keeps one, else the root's children, each replaced by the managed client
// inside it (the child carrying WM_STATE) when there is one.
std::vector<xcb_window_t> client_windows(Connection& conn) {
  xcb_connection_t* c = conn.raw();
  const Atoms& a = conn.atoms();
  if (a.net_client_list_stacking != XCB_NONE) {
    auto r = take(xcb_get_property_reply(c,
                                         xcb_get_property(c, 0, conn.root(), a.net_client_list_stacking,
                                                          XCB_ATOM_WINDOW, 0, 65536),
                                         nullptr),
                  nullptr);
    auto list = as_u32_list(r.get());
    // An unset property, one of another type or a failed request ends up empty here and falls
    // through to the root's children.
    if (!list.empty()) {
      // Both this property and the query-tree reply run bottom to top, hence the reversal in
      // either path.
      std::reverse(list.begin(), list.end());
      return {list.begin(), list.end()};
    }
  }
  auto tree = take(xcb_query_tree_reply(c, xcb_query_tree(c, conn.root()), nullptr), nullptr);
  if (!tree) return {};
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  std::vector<xcb_window_t> tops(kids, kids + xcb_query_tree_children_length(tree.get()));
  std::reverse(tops.begin(), tops.end());

  // Which top-level windows are clients themselves?
  std::vector<xcb_get_property_cookie_t> state_cookies;
  // A length of 0 transfers no value: the reply's type alone tells whether the property exists.
  for (xcb_window_t w : tops) state_cookies.push_back(xcb_get_property(c, 0, w, a.wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0, 0));
  std::vector<bool> is_client(tops.size());
  for (std::size_t i = 0; i < tops.size(); ++i) {
    auto r = take(xcb_get_property_reply(c, state_cookies[i], nullptr), nullptr);
    is_client[i] = r && r->type != XCB_NONE;
  }
  // For the others, look one level down for a managed client (a frame).
  std::vector<xcb_query_tree_cookie_t> tree_cookies(tops.size());
  // Cookies of windows that are clients themselves stay unsent, and the loop below must skip them
  // before it reads a tree reply.
  for (std::size_t i = 0; i < tops.size(); ++i)
    if (!is_client[i]) tree_cookies[i] = xcb_query_tree(c, tops[i]);
  std::vector<xcb_window_t> out;
  out.reserve(tops.size());
  for (std::size_t i = 0; i < tops.size(); ++i) {
    if (is_client[i]) {
      out.push_back(tops[i]);
      continue;
    }
    auto sub = take(xcb_query_tree_reply(c, tree_cookies[i], nullptr), nullptr);
    xcb_window_t found = XCB_NONE;
    if (sub) {
      const xcb_window_t* inner = xcb_query_tree_children(sub.get());
      int n = xcb_query_tree_children_length(sub.get());
      std::vector<xcb_get_property_cookie_t> cks;
      for (int k = 0; k < n; ++k) cks.push_back(xcb_get_property(c, 0, inner[k], a.wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0, 0));
      // Runs from the topmost child down, and the first hit wins. The loop goes on after a hit
      // because replies that are not collected would stay queued in xcb.
      for (int k = n - 1; k >= 0; --k) {
        auto r = take(xcb_get_property_reply(c, cks[k], nullptr), nullptr);
        if (found == XCB_NONE && r && r->type != XCB_NONE) found = inner[k];
      }
    }
    out.push_back(found != XCB_NONE ? found : tops[i]);
  }
  return out;
}

// Takes the first entry marked as a local process id. The length is in bytes, so at least 4 are
// needed before the value may be read.
std::optional<std::uint32_t> pid_of_reply(xcb_res_query_client_ids_reply_t* r) {
  if (!r) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(r); it.rem; xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length >= 4)
      return *xcb_res_client_id_value_value(it.data);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> pid_of_property(xcb_get_property_reply_t* r) {
  auto v = as_u32_list(r);
  if (v.empty() || v[0] == 0) return std::nullopt;
  return v[0];
}

}  // namespace

// The result keeps the order of client_windows, topmost first. With a null `pids` no process id is
// requested; otherwise entries are added or overwritten, never removed.
std::vector<capture::WindowInfo> list_top_level_windows(Connection& conn,
                                                        std::unordered_map<xcb_window_t, std::uint32_t>* pids) {
  std::vector<capture::WindowInfo> out;
  if (!conn.ok()) return out;
  xcb_connection_t* c = conn.raw();
  const Atoms& a = conn.atoms();
  const std::vector<xcb_window_t> windows = client_windows(conn);

  // None when the property is unset, and then no window is marked as being on another desktop.
  const std::optional<std::uint32_t> current_desktop = conn.cardinal(conn.root(), a.net_current_desktop);

  struct Cookies {
    xcb_get_window_attributes_cookie_t attrs;
    xcb_get_geometry_cookie_t geom;
    xcb_translate_coordinates_cookie_t pos;
    xcb_get_property_cookie_t net_name, name, wm_state, net_state, type, desktop, pid;
    xcb_res_query_client_ids_cookie_t client{};
  };
  std::vector<Cookies> cookies(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    xcb_window_t w = windows[i];
    Cookies& k = cookies[i];
    k.attrs = xcb_get_window_attributes(c, w);
    k.geom = xcb_get_geometry(c, w);
    k.pos = xcb_translate_coordinates(c, w, conn.root(), 0, 0);
    k.net_name = xcb_get_property(c, 0, w, a.net_wm_name, XCB_GET_PROPERTY_TYPE_ANY, 0, kTitleBytes / 4);
    k.name = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kTitleBytes / 4);
    k.wm_state = xcb_get_property(c, 0, w, a.wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0, 2);
    k.net_state = xcb_get_property(c, 0, w, a.net_wm_state, XCB_ATOM_ATOM, 0, 64);
    k.type = xcb_get_property(c, 0, w, a.net_wm_window_type, XCB_ATOM_ATOM, 0, 64);
    k.desktop = xcb_get_property(c, 0, w, a.net_wm_desktop, XCB_ATOM_CARDINAL, 0, 1);
    // The reading pass must test the same two conditions, since a cookie may be redeemed only if
    // its request was sent.
    if (pids) {
      k.pid = xcb_get_property(c, 0, w, a.net_wm_pid, XCB_ATOM_CARDINAL, 0, 1);
      if (conn.has_res()) {
        xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        k.client = xcb_res_query_client_ids(c, 1, &spec);
      }
    }
  }

  for (std::size_t i = 0; i < windows.size(); ++i) {
    Cookies& k = cookies[i];
    auto attrs = take(xcb_get_window_attributes_reply(c, k.attrs, nullptr), nullptr);
    auto geom = take(xcb_get_geometry_reply(c, k.geom, nullptr), nullptr);
    auto pos = take(xcb_translate_coordinates_reply(c, k.pos, nullptr), nullptr);
    auto net_name = take(xcb_get_property_reply(c, k.net_name, nullptr), nullptr);
    auto name = take(xcb_get_property_reply(c, k.name, nullptr), nullptr);
    auto wm_state = take(xcb_get_property_reply(c, k.wm_state, nullptr), nullptr);
    auto net_state = take(xcb_get_property_reply(c, k.net_state, nullptr), nullptr);
    auto type = take(xcb_get_property_reply(c, k.type, nullptr), nullptr);
    auto desktop = take(xcb_get_property_reply(c, k.desktop, nullptr), nullptr);
    if (pids) {
      auto client = conn.has_res() ? take(xcb_res_query_client_ids_reply(c, k.client, nullptr), nullptr) : nullptr;
      auto pid_prop = take(xcb_get_property_reply(c, k.pid, nullptr), nullptr);
      // The server's own record of the client comes first; _NET_WM_PID is only what the client
      // states about itself.
      auto pid = pid_of_reply(client.get());
      if (!pid) pid = pid_of_property(pid_prop.get());
      if (pid) (*pids)[windows[i]] = *pid;
    }
    // All replies for this window have been taken by now, so skipping it leaves none queued.
    if (!attrs || !geom || !pos) continue;  // vanished meanwhile
    // Input-only windows have no pixels to capture.
    if (attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;

    capture::WindowInfo info;
    info.handle = windows[i];
    info.mapped = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    info.override_redirect = attrs->override_redirect != 0;
    // The geometry reply's x and y are relative to the parent, so the translated position is used:
    // a client at (4, 24) inside a borderless frame at (100, 50) is reported at (104, 74).
    info.x = pos->dst_x;
    info.y = pos->dst_y;
    info.width = geom->width;
    info.height = geom->height;

    auto state = as_u32_list(wm_state.get());
    if (!state.empty() && state[0] == kIconicState) info.iconic = true;
    // The XCB_NONE test keeps an unresolved atom from matching a zero entry.
    for (std::uint32_t s : as_u32_list(net_state.get()))
      if (s == a.net_wm_state_hidden && s != XCB_NONE) info.iconic = true;

    auto types = as_u32_list(type.get());
    // Only the first type decides, as the property lists types in order of preference.
    if (!types.empty()) {
      const auto& aux = a.auxiliary_types;
      info.auxiliary_type = std::find(aux.begin(), aux.end(), types.front()) != aux.end();
    }

    auto desk = as_u32_list(desktop.get());
    if (!desk.empty() && current_desktop && desk[0] != kAllDesktops && desk[0] != *current_desktop)
      info.on_other_desktop = true;

    // Property values are not null-terminated, so the length is passed along. An empty
    // _NET_WM_NAME falls back to WM_NAME; with neither set, the title stays unset.
    if (net_name && net_name->type != XCB_NONE && xcb_get_property_value_length(net_name.get()) > 0) {
      info.title.emplace(static_cast<const char*>(xcb_get_property_value(net_name.get())),
                         static_cast<std::size_t>(xcb_get_property_value_length(net_name.get())));
    } else if (name && name->type != XCB_NONE) {
      std::string_view raw(static_cast<const char*>(xcb_get_property_value(name.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(name.get())));
      // STRING is Latin-1; UTF8_STRING (and anything else) is read as UTF-8.
      info.title = name->type == XCB_ATOM_STRING ? latin1_to_utf8(raw) : std::string(raw);
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Uses the same sources in the same order as the listing, but waits for each answer in turn, so it
// suits single windows.
std::optional<std::uint32_t> window_pid(Connection& conn, xcb_window_t window) {
  if (!conn.ok()) return std::nullopt;
  xcb_connection_t* c = conn.raw();
  if (conn.has_res()) {
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto r = take(xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr), nullptr);
    if (auto pid = pid_of_reply(r.get())) return pid;
  }
  auto pid = conn.cardinal(window, conn.atoms().net_wm_pid);
  if (!pid || *pid == 0) return std::nullopt;
  return pid;
}

std::optional<std::string> process_executable(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  // readlink neither terminates the string nor reports truncation, so a completely filled buffer
  // counts as failure; 4095 bytes is the longest path accepted.
  if (n <= 0 || std::size_t(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix once the running file has been unlinked, for example by an upgrade:
  // "/usr/bin/app (deleted)" becomes "/usr/bin/app".
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

}  // namespace chorvia::platform::x11
