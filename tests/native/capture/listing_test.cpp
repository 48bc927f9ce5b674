// The desktop source listing, against fixture windows on the test's X server
// and against a fake view for what a real desktop cannot stage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "bridge/router.h"
#include "capture/capture_commands.h"
#include "capture/capture_session.h"
#include "capture/desktop_sources.h"
#include "capture/image_codec.h"
#include "x11_fixture.h"

using namespace chorvia::capture;
using fixture::WindowSpec;

namespace {

// Collects six bits per character and emits a byte once eight are there; bits is the number of
// collected bits minus eight. For "TQ==", 19 and 16 give 1232 with bits at 4, and 1232 >> 4 is 77,
// 'M'; the padding then ends the loop. A character outside the alphabet, line breaks included,
// yields an empty string.
std::string decode_b64(const std::string& b64) {
  std::string out;
  int val = 0, bits = -8;
  const std::string tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (char c : b64) {
    if (c == '=') break;
    auto p = tbl.find(c);
    if (p == std::string::npos) return {};
    val = (val << 6) | int(p);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// Gives nothing when the source has no thumbnail or when its data URL is not a base64 JPEG, so
// callers assert on the result before reading pixels.
std::optional<fixture::Decoded> thumbnail_of(const DesktopSource& s) {
  const std::string prefix = "data:image/jpeg;base64,";
  if (!s.thumbnail || s.thumbnail->rfind(prefix, 0) != 0) return std::nullopt;
  return fixture::decode_jpeg(decode_b64(s.thumbnail->substr(prefix.size())));
}

// Fixture windows belong to this process, so the listing should name them after the test binary.
// The stem rule matches app_name_from_path: only the last extension goes, and a leading dot does
// not start one.
std::string own_exe_stem() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating NUL, so the length has to come from its return value; a failure
  // gives an empty name.
  std::string p(buf, n > 0 ? std::size_t(n) : 0);
  p = p.substr(p.rfind('/') + 1);
  auto dot = p.rfind('.');
  return dot == std::string::npos || dot == 0 ? p : p.substr(0, dot);
}

class Listing : public ::testing::Test {
 protected:
  // Desktop 0 is made the current one so that the cases placed on desktops 0 and 1 have something
  // to be compared with.
  void SetUp() override {
    ASSERT_TRUE(display.ok()) << "no X display";
    display.set_cardinal(display.root(), "_NET_CURRENT_DESKTOP", 0);
    display.warp_pointer(1915, 1075);  // keep the cursor off the fixtures
  }
  // The property sits on the root window and would outlast this fixture, so it is removed; the
  // sync makes sure the server has handled that before the connection closes.
  void TearDown() override {
    xcb_delete_property(display.raw(), display.root(), display.atom("_NET_CURRENT_DESKTOP"));
    display.sync();
  }

  // Opens a new view per call, so windows added before the call are seen. The check on the view is
  // an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::map<std::string, DesktopSource> listed_by_id() {
    auto platform = make_native_desktop_platform();
    auto view = platform->open_view();
    EXPECT_TRUE(view);
    std::map<std::string, DesktopSource> out;
    for (auto& s : list_desktop_sources(view.get())) out[s.id] = s;
    return out;
  }

  // Source ids carry the X window id in decimal.
  static std::string id_of(xcb_window_t w) { return "window:" + std::to_string(w); }

  fixture::Display display;
};

}  // namespace

// All windows are created first and listed once, then each is looked up by id, so other windows on
// the display do not disturb the result.
TEST_F(Listing, FiltersWindowsAsAUserWouldPickThem) {
  fixture::Windows wins(display);
  struct Case {
    WindowSpec spec;
    bool listed;
    std::string name;  // expected listed name (empty: the title)
  };
  std::vector<Case> cases;
  auto spec = [](std::string title) {
    WindowSpec s;
    s.title = std::move(title);
    return s;
  };
  cases.push_back({spec("Plain window"), true, ""});
  // Reserved titles are compared after trimming and with case: " Settings " is dropped while
  // "settings" stays.
  cases.push_back({spec(" Settings "), false, ""});
  cases.push_back({spec("settings"), true, ""});
  cases.push_back({spec("Program Manager"), false, ""});
  cases.push_back({spec("Windows Input Experience"), false, ""});
  // Nothing is left after trimming, so this counts as untitled.
  cases.push_back({spec("   "), false, ""});
  cases.push_back({spec("  Padded title\t"), true, "Padded title"});
  {
    // The minimum size is inclusive in both directions: 160x120 is listed, while one pixel less in
    // either width or height is not.
    auto s = spec("Exactly 160x120");
    s.width = 160, s.height = 120;
    cases.push_back({s, true, ""});
    s = spec("Narrow 159");
    s.width = 159, s.height = 120;
    cases.push_back({s, false, ""});
    s = spec("Short 119");
    s.width = 160, s.height = 119;
    cases.push_back({s, false, ""});
  }
  {
    auto s = spec("Override redirect");
    s.override_redirect = true;
    cases.push_back({s, false, ""});
  }
  for (const char* t : {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR",
                        "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DESKTOP"}) {
    auto s = spec(std::string("Typed ") + t);
    s.window_type = t;
    cases.push_back({s, false, ""});
  }
  for (const char* t : {"_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG"}) {
    auto s = spec(std::string("Typed ") + t);
    s.window_type = t;
    cases.push_back({s, true, ""});
  }
  {
    auto s = spec("Iconic");
    s.iconic = true;
    cases.push_back({s, false, ""});
    s = spec("Hidden state");
    s.hidden = true;
    cases.push_back({s, false, ""});
    s = spec("On desktop 1");
    s.desktop = 1;
    cases.push_back({s, false, ""});
    s = spec("On desktop 0");
    s.desktop = 0;
    cases.push_back({s, true, ""});
    // By the window manager convention, a desktop number of all ones means the window is shown on
    // every desktop.
    s = spec("On all desktops");
    s.desktop = 0xFFFFFFFFu;
    cases.push_back({s, true, ""});
    s = spec("Unmapped");
    s.map = false;
    cases.push_back({s, false, ""});
  }
  {
    // Two bytes that can never occur in UTF-8 become two replacement characters, while the cut-off
    // three-byte sequence below becomes just one.
    auto s = spec("Bad\xff\xfeTitle");
    cases.push_back({s, true, "Bad\xEF\xBF\xBD\xEF\xBF\xBDTitle"});
    s = spec("Truncated \xE2\x82");
    cases.push_back({s, true, "Truncated \xEF\xBF\xBD"});
    // With _NET_WM_NAME empty the title comes from WM_NAME, whose byte E9 is read as Latin-1 and
    // listed as the UTF-8 pair C3 A9.
    s = spec("Caf\xe9");  // Latin-1 WM_NAME only
    s.net_wm_name = "";
    cases.push_back({s, true, "Caf\xC3\xA9"});
    // Neither title property holds text, so the window has no name to be listed under.
    s = spec("Untitled");
    s.net_wm_name = "";
    s.set_wm_name = false;
    cases.push_back({s, false, ""});
  }

  // Runs parallel to cases: ids[i] is the window of cases[i].
  std::vector<xcb_window_t> ids;
  std::int16_t x = 0;
  for (auto& c : cases) {
    c.spec.x = x;
    c.spec.y = 40;
    x = static_cast<std::int16_t>(x + 30);
    ids.push_back(wins.add(c.spec));
  }
  auto listed = listed_by_id();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto it = listed.find(id_of(ids[i]));
    EXPECT_EQ(it != listed.end(), c.listed) << "window titled '" << c.spec.title << "'";
    // A wrong presence was already reported above; going on would dereference the end iterator.
    if (it == listed.end() || !c.listed) continue;
    EXPECT_EQ(it->second.name, c.name.empty() ? c.spec.title : c.name);
    EXPECT_TRUE(it->second.is_window);
    EXPECT_EQ(it->second.width, c.spec.width);
    EXPECT_EQ(it->second.height, c.spec.height);
    EXPECT_EQ(it->second.app_name, own_exe_stem());
  }
  // Whatever the titles held, the answer is valid JSON text.
  auto platform = make_native_desktop_platform();
  auto view = platform->open_view();
  // dump() throws on a string that is not valid UTF-8, so this fails if a broken title gets
  // through unrepaired.
  EXPECT_NO_THROW((void)to_ordered_json(list_desktop_sources(view.get())).dump());
}

TEST_F(Listing, ScreenFirstThenWindowsTopmostFirstWithTheirColours) {
  fixture::Windows wins(display);
  WindowSpec a;
  a.title = "Lower green";
  a.x = 300, a.y = 300, a.width = 600, a.height = 400;
  a.rgb = 0x00C000;
  WindowSpec b;
  b.title = "Upper blue";
  // The green window's centre is at (600, 500), inside the blue one's 500 to 800 by 400 to 600. A
  // thumbnail cut from the screen would therefore show blue there.
  b.x = 500, b.y = 400, b.width = 300, b.height = 200;  // covers the centre of the green one
  b.rgb = 0x0000FF;
  xcb_window_t wa = wins.add(a);
  xcb_window_t wb = wins.add(b);

  auto platform = make_native_desktop_platform();
  auto view = platform->open_view();
  ASSERT_TRUE(view);
  auto sources = list_desktop_sources(view.get());
  ASSERT_FALSE(sources.empty());
  const DesktopSource& screen = sources[0];
  EXPECT_EQ(screen.id, "monitor:0");
  EXPECT_EQ(screen.name, "Main Display (1920x1080)");
  EXPECT_EQ(screen.app_name, "Screen 1");
  EXPECT_FALSE(screen.is_window);
  EXPECT_EQ(screen.width, 1920u);
  EXPECT_EQ(screen.height, 1080u);
  auto screen_thumb = thumbnail_of(screen);
  ASSERT_TRUE(screen_thumb);
  // 1920x1080 shrinks by six to 320x180, hence the divisions by 6 below. Colours are compared with
  // a tolerance because JPEG is lossy.
  EXPECT_EQ(screen_thumb->width, 320);
  EXPECT_EQ(screen_thumb->height, 180);
  // The blue window's centre (650, 500) on a 1920x1080 screen, in the thumbnail.
  EXPECT_TRUE(fixture::near(screen_thumb->at(650 / 6, 500 / 6), 0x0000FF, 20));

  // Zero can stand for "not found" because index 0 is the screen.
  std::size_t ia = 0, ib = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].id == id_of(wa)) ia = i;
    if (sources[i].id == id_of(wb)) ib = i;
  }
  ASSERT_TRUE(ia && ib);
  EXPECT_LT(ib, ia) << "topmost first";

  auto tb = thumbnail_of(sources[ib]);
  ASSERT_TRUE(tb);
  // A 300x200 window also yields a 320x180 thumbnail, so (160, 90) is the centre whatever the
  // window's shape.
  EXPECT_EQ(tb->width, 320);
  EXPECT_EQ(tb->height, 180);
  EXPECT_TRUE(fixture::near(tb->at(160, 90), 0x0000FF));
  auto ta = thumbnail_of(sources[ia]);
  ASSERT_TRUE(ta);
  EXPECT_EQ(ta->width, 320);
  EXPECT_TRUE(fixture::near(ta->at(160, 90), 0x00C000)) << "covered centre shows the window's own content";

  auto j = to_ordered_json(sources);
  std::vector<std::string> keys;
  // Key order is part of the answer. It holds only with ordered_json, as the plain json type would
  // sort the names.
  for (auto& [k, v] : j[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "app_name", "is_window", "width", "height", "thumbnail"}));
}

// Goes through the command instead of the listing function, to check that the Outcome carries the
// ordered JSON type and that its records keep the same keys.
TEST_F(Listing, CommandAnswersTheSameList) {
  fixture::Windows wins(display);
  WindowSpec a;
  a.title = "Command listed";
  xcb_window_t w = wins.add(a);
  set_desktop_platform(nullptr);  // the native platform
  auto out = get_desktop_sources();
  auto* j = std::get_if<nlohmann::ordered_json>(&out);
  ASSERT_TRUE(j) << "records go out with their keys in order";
  ASSERT_TRUE(j->is_array());
  std::vector<std::string> keys;
  for (auto it = (*j)[0].begin(); it != (*j)[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "app_name", "is_window", "width", "height", "thumbnail"}));
  EXPECT_EQ((*j)[0]["id"], "monitor:0");
  bool found = false;
  for (auto& s : *j)
    if (s["id"] == id_of(w)) {
      found = true;
      EXPECT_EQ(s["name"], "Command listed");
      EXPECT_TRUE(s["thumbnail"].is_string());
    }
  EXPECT_TRUE(found);
}

// Thumbnails made on a worker pool give the very answer of the serial
// listing, also when the pool never gets to them (busy with other work): the
// listing thread then makes them itself.
TEST_F(Listing, ThumbnailsOnAWorkerPoolAnswerTheSameList) {
  fixture::Windows wins(display);
  for (int i = 0; i < 6; ++i) {
    WindowSpec s;
    s.title = "Pooled " + std::to_string(i);
    s.x = static_cast<std::int16_t>(60 + 150 * i), s.y = static_cast<std::int16_t>(80 + 40 * i);
    // Every window gets its own width and colour, so a thumbnail attached to the wrong entry would
    // change the answer's text.
    s.width = static_cast<std::uint16_t>(300 + 37 * i), s.height = 240;
    s.rgb = 0x203040u * static_cast<std::uint32_t>(i + 1);
    wins.add(s);
  }
  set_desktop_platform(nullptr);  // the native platform
  auto dump = [](const chorvia::Outcome& o) { return std::get<nlohmann::ordered_json>(o).dump(); };
  const std::string serial = dump(get_desktop_sources());
  // Makes sure the windows are in the reference answer; otherwise two lists lacking them could
  // compare equal.
  ASSERT_NE(serial.find("Pooled 5"), std::string::npos);

  auto pool = chorvia::make_thread_pool_runtime(2);
  // Keeps the tasks that were posted but not run. They are run after the command has returned, so
  // they must not rely on anything that lived only during the call.
  std::vector<std::function<void()>> held;
  struct Case {
    const char* what;
    TaskPoster post;
  };
  const Case cases[] = {
      {"worker pool", [&](std::function<void()> t) { pool->post(std::move(t)); }},
      {"pool that never gets to them", [&](std::function<void()> t) { held.push_back(std::move(t)); }},
  };
  // Compares the whole JSON text, so entry order and the encoded thumbnails must match too, not
  // just the set of windows.
  for (const auto& c : cases) EXPECT_EQ(dump(get_desktop_sources(c.post)), serial) << c.what;
  ASSERT_FALSE(held.empty());
  for (auto& t : held) t();  // late runners find nothing left to do
}

// The pixel limit costs a window only its thumbnail; it stays listed with its true size and can
// still be picked.
TEST_F(Listing, OversizedWindowIsListedWithoutThumbnail) {
  fixture::Windows wins(display);
  WindowSpec big;
  big.title = "Oversized";
  big.x = 0, big.y = 0, big.width = 9000, big.height = 8000;  // 72 million pixels
  xcb_window_t w = wins.add(big);
  auto listed = listed_by_id();
  auto it = listed.find(id_of(w));
  ASSERT_NE(it, listed.end());
  EXPECT_EQ(it->second.width, 9000u);
  EXPECT_EQ(it->second.height, 8000u);
  EXPECT_FALSE(it->second.thumbnail);
}

TEST_F(Listing, WindowsVanishingMidListingAreSkippedQuietly) {
  // Another client creates and destroys windows as fast as it can while the
  // listing runs; their requests fail one by one and the listing goes on.
  std::atomic<bool> done{false};
  std::thread churn([&] {
    // A connection of its own keeps this thread's requests apart from those of the listing.
    fixture::Display other;
    while (!done.load()) {
      WindowSpec s;
      s.title = "Churn";
      s.width = 300, s.height = 200;
      xcb_window_t w = other.create(s);
      xcb_destroy_window(other.raw(), w);
    }
    // Lets the server finish the queued requests before the connection closes.
    other.sync();
  });
  fixture::Windows wins(display);
  WindowSpec keep;
  // Exists through all 30 rounds and must be in each list, so a failure on a vanished window may
  // not cut the rest of the listing short.
  keep.title = "Steady";
  keep.x = 1500, keep.y = 800, keep.width = 300, keep.height = 200;
  xcb_window_t w = wins.add(keep);
  auto platform = make_native_desktop_platform();
  for (int i = 0; i < 30; ++i) {
    auto view = platform->open_view();
    ASSERT_TRUE(view);
    auto list = list_desktop_sources(view.get());
    EXPECT_NO_THROW((void)to_ordered_json(list).dump());
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const DesktopSource& d) { return d.id == id_of(w); }));
  }
  done = true;
  churn.join();
}

// ---------------------------------------------------------------------------
// Against a fake view

namespace {

// Answers from plain fields that a test fills in. A handle missing from exes or snaps gives
// nullopt, which plays the part of a request that failed for that one window.
class FakeView : public DesktopView {
 public:
  std::optional<ScreenSize> screen;
  bool screen_snapshot_ok = true;
  std::vector<WindowInfo> windows;
  std::map<std::uint64_t, std::string> exes;
  std::map<std::uint64_t, RgbaImage> snaps;

  std::optional<ScreenSize> primary_screen_size() override { return screen; }
  std::optional<RgbaImage> screen_snapshot() override {
    if (!screen_snapshot_ok || !screen) return std::nullopt;
    RgbaImage img;
    img.width = screen->width;
    img.height = screen->height;
    // Opaque white, four bytes per pixel. The cast comes first so that the product is computed in
    // size_t and not in 32 bits.
    img.pixels.assign(std::size_t(img.width) * img.height * 4, 255);
    return img;
  }
  std::vector<WindowInfo> top_level_windows() override { return windows; }
  std::optional<std::string> executable_path(std::uint64_t h) override {
    auto it = exes.find(h);
    return it == exes.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<RgbaImage> window_snapshot(std::uint64_t h) override {
    auto it = snaps.find(h);
    return it == snaps.end() ? std::nullopt : std::optional(it->second);
  }
};

// A window that passes the listing's filters: mapped and well above the minimum size. Tests then
// change just the field they are about.
WindowInfo shown(std::uint64_t handle, std::string title) {
  WindowInfo w;
  w.handle = handle;
  w.mapped = true;
  w.title = std::move(title);
  w.width = 800;
  w.height = 600;
  return w;
}

}  // namespace

// A missing snapshot or path must cost an entry only that detail: all three windows and the screen
// are still listed, in the view's order.
TEST(ListingFake, EntriesDegradeOneByOne) {
  FakeView v;
  v.screen = ScreenSize{2560, 1440};
  v.screen_snapshot_ok = false;
  // The largest 64-bit handle must be printed unsigned; through a signed type it would come out as
  // -1.
  v.windows = {shown(18446744073709551615ull, "Huge handle"), shown(7, "No exe, no snapshot"),
               shown(8, "Odd exe")};
  // Only the last extension is removed, leaving "My.App".
  v.exes[18446744073709551615ull] = "/opt/app/My.App.bin";
  v.exes[8] = "/usr/bin/";
  RgbaImage tiny;
  tiny.width = 2;
  tiny.height = 2;
  tiny.pixels.assign(16, 200);
  v.snaps[18446744073709551615ull] = tiny;

  auto list = list_desktop_sources(&v);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "Main Display (2560x1440)");
  EXPECT_FALSE(list[0].thumbnail) << "screen listed without its snapshot";
  EXPECT_EQ(list[1].id, "window:18446744073709551615");
  EXPECT_EQ(list[1].app_name, "My.App");
  EXPECT_TRUE(list[1].thumbnail);
  EXPECT_EQ(list[2].app_name, "Application");
  EXPECT_FALSE(list[2].thumbnail);
  EXPECT_EQ(list[3].app_name, "bin") << "a trailing slash names the folder";

  // Even without a view the listing is not empty: the screen entry remains.
  auto none = list_desktop_sources(nullptr);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].id, "monitor:0");
}

TEST(ListingFake, TitleAndAppNameRules) {
  struct TitleCase {
    std::string raw, listed;
  };
  // Trimming covers Unicode white space as well as ASCII, and valid four-byte characters pass
  // unchanged. The overlong pair C0 AF counts as two bad bytes, so it gives two replacement
  // characters.
  const TitleCase titles[] = {
      {"  hello  ", "hello"},
      {"\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},  // U+00A0 and U+3000 are white space
      {"\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // encoded surrogate: three bad bytes
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xC0\xAF", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : titles) EXPECT_EQ(listed_title(c.raw), c.listed) << c.raw;

  // 511 UTF-16 units at most; a pair that does not fit leaves U+FFFD.
  std::string long_ascii(600, 'a');
  EXPECT_EQ(listed_title(long_ascii).size(), 511u);
  std::string emoji;
  // 300 emoji need 600 units. 255 of them take 510, and the one unit left holds half a pair, which
  // becomes a three-byte U+FFFD: 255 * 4 + 3 = 1023 bytes.
  for (int i = 0; i < 300; ++i) emoji += "\xF0\x9F\x98\x80";  // 2 units each
  std::string cut = listed_title(emoji);
  EXPECT_EQ(cut.size(), 255u * 4 + 3) << "255 pairs and one replacement";

  struct AppCase {
    std::optional<std::string> path;
    std::string name;
  };
  // A leading dot belongs to the name, so ".hidden" stays whole. A path that is missing, empty or
  // just "/" falls back to "Application".
  const AppCase apps[] = {{"/usr/bin/firefox", "firefox"}, {"/opt/Foo.exe", "Foo"}, {"/x/a.b.exe", "a.b"},
                          {"/home/u/.hidden", ".hidden"},  {"", "Application"},    {std::nullopt, "Application"},
                          {"/", "Application"}};
  for (const auto& c : apps) EXPECT_EQ(app_name_from_path(c.path), c.name) << c.path.value_or("(none)");
}

TEST(ListingFake, TargetsResolveByTheirFullHandle) {
  FakeView v;
  v.screen = ScreenSize{1920, 1080};
  v.windows = {shown(5, "Five")};
  WindowInfo tool = shown(6, "Tool");
  tool.auxiliary_type = true;
  WindowInfo popup = shown(9, "Popup");
  popup.override_redirect = true;
  // Resolving is wider than listing here: a minimised window is left out of the list, yet its id
  // still resolves. The withdrawn one below is neither mapped nor iconic and is refused.
  WindowInfo minimised = shown(10, "Minimised");
  minimised.mapped = false;
  minimised.iconic = true;
  WindowInfo withdrawn = shown(11, "Withdrawn");
  withdrawn.mapped = false;
  v.windows.insert(v.windows.end(), {tool, popup, minimised, withdrawn});

  struct Case {
    const char* id;
    bool resolves;
  };
  // 4294967301 is 2^32 + 5. Cut to 32 bits it would be 5 and hit the window "Five", so the full
  // value has to be compared. Handle 12 is in no window, and 6 and 9 are of kinds that the listing
  // refuses too.
  const Case cases[] = {{"window:5", true},   {"window:4294967301", false}, {"window:0", false},
                        {"window:6", false},  {"window:9", false},          {"window:10", true},
                        {"window:11", false}, {"monitor:0", true},          {"window:12", false}};
  for (const auto& c : cases) EXPECT_EQ(resolve_target(v, parse_source_id(c.id)), c.resolves) << c.id;
  // With no screen size to report, even the primary screen is no valid target.
  FakeView headless;
  EXPECT_FALSE(resolve_target(headless, CaptureTarget::primary()));
}
