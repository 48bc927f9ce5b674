// Capture of a window managed by a real reparenting window manager (Openbox
// on an Xvfb of the suite's own): the manager frames the window, hides the
// frame on a workspace switch and answers a drag's resizes itself, so the
// window's events come as the manager pleases. The capture goes on through a
// switch away and back and through a rapid drag, and shows what the window
// draws after each. The capture runs without a cursor, whose polling would
// wake it and hide a capture that sleeps through its window's events.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <mutex>

#include "capture/capture_state.h"
#include "capture/desktop_platform.h"
#include "x11_fixture.h"
#include "x_server_fixture.h"

using namespace chorvia::capture;
using namespace std::chrono_literals;

namespace {

fixture::PrivateXServer g_server(1280, 720, {"+extension", "Composite", "+extension", "DAMAGE"});
pid_t g_wm = -1;

// Width, height and the centre pixel's R, G, B of each frame read.
struct Centre {
  std::uint32_t width = 0, height = 0;
  int r = 0, g = 0, b = 0;
};

class CentreRecorder final : public CaptureHandler {
 public:
  CentreRecorder(std::shared_ptr<std::vector<Centre>> frames, std::shared_ptr<std::mutex> mutex)
      : frames_(std::move(frames)), mutex_(std::move(mutex)) {}
  FrameResult on_frame(CaptureFrame& frame, CaptureControl&) override {
    const std::uint8_t* px = frame.read_back();
    if (!px) return FrameResult::failure("read-back failed");
    const std::uint8_t* p = px + (std::size_t{frame.width()} * (frame.height() / 2) + frame.width() / 2) * 4;
    std::lock_guard lock(*mutex_);
    frames_->push_back({frame.width(), frame.height(), p[2], p[1], p[0]});
    return FrameResult::success();
  }
  void on_closed() override {}

 private:
  std::shared_ptr<std::vector<Centre>> frames_;
  std::shared_ptr<std::mutex> mutex_;
};

class UnderWindowManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!g_server.start()) return;
    g_server.use();
    set_desktop_platform(nullptr);
    // Once its start-up is complete the manager marks the root window.
    char name[] = "openbox", startup[] = "--startup",
         mark[] = "xprop -root -f CHORVIA_WM_READY 32c -set CHORVIA_WM_READY 1";
    char* argv[] = {name, startup, mark, nullptr};
    if (posix_spawnp(&g_wm, "openbox", nullptr, nullptr, argv, environ) != 0) g_wm = -1;
  }
  static void TearDownTestSuite() {
    if (g_wm > 0) {
      kill(g_wm, SIGTERM);
      waitpid(g_wm, nullptr, 0);
    }
    g_wm = -1;
    set_desktop_platform(nullptr);
    g_server.stop();
  }
  void SetUp() override {
    ASSERT_GT(g_wm, 0) << "could not start Xvfb with Openbox (scripts/deps installs it)";
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(fixture::eventually([&] { return ready(); }, 30s)) << "the window manager runs";
  }

  bool ready() {
    auto* r = xcb_get_property_reply(
        display.raw(), xcb_get_property(display.raw(), 0, display.root(), display.atom("CHORVIA_WM_READY"), XCB_ATOM_CARDINAL, 0, 1),
        nullptr);
    const bool yes = r && xcb_get_property_value_length(r) == 4;
    std::free(r);
    return yes;
  }

  // The window manager's current workspace; none before it has said.
  std::optional<std::uint32_t> desktop() {
    auto* r = xcb_get_property_reply(
        display.raw(), xcb_get_property(display.raw(), 0, display.root(), display.atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL, 0, 1),
        nullptr);
    std::optional<std::uint32_t> d;
    if (r && xcb_get_property_value_length(r) == 4) d = *static_cast<std::uint32_t*>(xcb_get_property_value(r));
    std::free(r);
    return d;
  }
  // Asks the window manager to show workspace `n`, as a pager does.
  void switch_to(std::uint32_t n) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = display.root();
    ev.type = display.atom("_NET_CURRENT_DESKTOP");
    ev.data.data32[0] = n;
    xcb_send_event(display.raw(), 0, display.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&ev));
    display.sync();
  }
  bool framed(xcb_window_t w) {
    auto* t = xcb_query_tree_reply(display.raw(), xcb_query_tree(display.raw(), w), nullptr);
    const bool yes = t && t->parent != t->root;
    std::free(t);
    return yes;
  }

  fixture::Display display;
};

}  // namespace

TEST_F(UnderWindowManager, CaptureLivesThroughAWorkspaceSwitchAndADrag) {
  fixture::Windows wins(display);
  fixture::WindowSpec s;
  s.title = "Managed";
  s.width = 400, s.height = 300, s.rgb = 0x226644;
  xcb_window_t w = wins.add(s);
  ASSERT_TRUE(fixture::eventually([&] { return framed(w); })) << "the window manager framed the window";

  auto frames = std::make_shared<std::vector<Centre>>();
  auto mutex = std::make_shared<std::mutex>();
  CaptureSettings settings;
  settings.cursor = false;
  settings.min_update_interval = std::chrono::microseconds(1000);
  auto started = desktop_platform()->start_capture(CaptureTarget::of_window(w), settings,
                                                   [&] { return std::make_unique<CentreRecorder>(frames, mutex); });
  ASSERT_TRUE(started.capture) << started.error;
  const auto newest = [&](const std::function<bool(const Centre&)>& test) {
    return fixture::eventually([&] {
      std::lock_guard lock(*mutex);
      return !frames->empty() && test(frames->back());
    });
  };
  const auto shows = [](std::uint32_t rgb) {
    return [rgb](const Centre& c) { return fixture::near({c.r, c.g, c.b}, rgb); };
  };
  ASSERT_TRUE(newest(shows(0x226644)));

  // Away to another workspace and back: the manager unmaps and maps the frame.
  switch_to(1);
  ASSERT_TRUE(fixture::eventually([&] { return desktop() == 1u; }));
  switch_to(0);
  ASSERT_TRUE(fixture::eventually([&] { return desktop() == 0u; }));
  display.fill(w, 0xDD3311, {0, 0, 2000, 2000});
  EXPECT_TRUE(newest(shows(0xDD3311))) << "drawing after the switch back reaches the capture";

  // A drag: resizes the manager carries out in its own time.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 100; ++i) {
      display.resize(w, static_cast<std::uint16_t>(300 + (i * 137 + round * 50) % 500),
                     static_cast<std::uint16_t>(200 + (i * 71) % 300));
      std::this_thread::sleep_for(3ms);
    }
    const std::uint16_t width = 640 + round * 10;
    display.resize(w, width, 360);
    EXPECT_TRUE(newest([&](const Centre& c) { return c.width == width && c.height == 360; }))
        << "the drag's last size arrives";
    display.fill(w, 0x1133DD + round, {0, 0, 2000, 2000});
    EXPECT_TRUE(newest(shows(0x1133DD + round))) << "and what is drawn at it";
  }
  EXPECT_FALSE(started.capture->ended());
  started.capture->stop();
}
