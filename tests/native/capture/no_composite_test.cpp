// Listing and capture on an X server that lacks the Composite extension: the
// tests start their own Xvfb without it. The screen is read from the root
// window; windows, whose own pixels cannot be read there, are neither listed
// nor captured, and a start that cannot deliver frames answers an error.
#include <gtest/gtest.h>
#include <xcb/composite.h>

#include <variant>

#include "capture/capture_commands.h"
#include "capture/capture_state.h"
#include "capture/desktop_platform.h"
#include "x11_fixture.h"
#include "x_server_fixture.h"

using namespace chorvia;
using namespace chorvia::capture;
using namespace std::chrono_literals;
using fixture::WindowSpec;

namespace {

// The server is made at this size, and the listing test expects the same numbers in the screen's
// name, "Main Display (1280x720)".
constexpr std::uint32_t kScreenW = 1280, kScreenH = 720;

// A server of its own with Composite turned off; DISPLAY points at it while
// the suite runs.
fixture::PrivateXServer g_server(kScreenW, kScreenH, {"-extension", "Composite", "+extension", "DAMAGE", "+extension", "RANDR"});
// Set once per suite and read by every SetUp, so a server that did not start fails each test with
// a message.
bool g_started = false;

// Fixed settings for each start; only the source id differs between cases.
CaptureStartArgs args_for(const std::string& id) {
  CaptureStartArgs a;
  a.source_id = id;
  a.fps = 30;
  a.res = 1080;
  a.capture_audio = false;
  return a;
}

// Any answer other than RawBytes becomes an empty string, so callers can treat "no frame" and an
// error alike.
std::string take_frame() {
  auto out = get_latest_desktop_frame();
  auto* b = std::get_if<RawBytes>(&out);
  return b ? b->data : std::string();
}

class NoComposite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_started = g_server.start();
    if (g_started) g_server.use();
  }
  static void TearDownTestSuite() {
    // The capture and its platform go before the server does, since a platform keeps connections
    // to its display.
    stop_desktop_capture();
    set_desktop_platform(nullptr);
    g_server.stop();
  }
  void SetUp() override {
    ASSERT_TRUE(g_started) << "could not start an Xvfb without Composite";
    display.emplace();
    ASSERT_TRUE(display->ok());
    // The reply belongs to the connection's own cache, so it is not freed here.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(display->raw(), &xcb_composite_id);
    ASSERT_FALSE(ext && ext->present) << "the server must lack Composite";
    // A platform of this server's own (an earlier one keeps connections to
    // the other display).
    set_desktop_platform(make_native_desktop_platform());
    // Puts the pointer at 1275,715, far from the screen's centre, whose colour is checked later.
    display->warp_pointer(kScreenW - 5, kScreenH - 5);
  }
  void TearDown() override {
    stop_desktop_capture();
    set_desktop_platform(nullptr);
  }

  // Optional so that the connection is opened in SetUp, after the check that the server started.
  std::optional<fixture::Display> display;
};

TEST_F(NoComposite, ListingHasTheScreenWithItsSizeAndThumbnailButNoWindows) {
  fixture::Windows wins(*display);
  WindowSpec shown;
  shown.title = "Shown alone";
  shown.x = 50, shown.y = 50, shown.rgb = 0x2266AA;
  wins.add(shown);
  WindowSpec covered;
  covered.title = "Under another";
  covered.x = 600, covered.y = 300, covered.rgb = 0x00FF00;
  wins.add(covered);
  // Spans 550 to 1150 across and 250 to 650 down, so it lies over the corner of the window at
  // 600,300.
  WindowSpec cover;
  cover.title = "On top";
  cover.x = 550, cover.y = 250, cover.width = 600, cover.height = 400, cover.rgb = 0xFF00FF;
  wins.add(cover);

  auto out = get_desktop_sources();
  auto* j = std::get_if<nlohmann::ordered_json>(&out);
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->is_array());
  ASSERT_GE(j->size(), 1u);
  const auto& screen = (*j)[0];
  EXPECT_EQ(screen["id"], "monitor:0");
  EXPECT_EQ(screen["name"], "Main Display (1280x720)");
  EXPECT_EQ(screen["width"], kScreenW);
  EXPECT_EQ(screen["height"], kScreenH);
  EXPECT_TRUE(screen["thumbnail"].is_string()) << "the screen is read from the root window";
  for (const auto& s : *j) {
    EXPECT_FALSE(s["is_window"].get<bool>())
        << "a window's own pixels cannot be read without Composite, yet " << s["name"] << " is listed";
  }
}

TEST_F(NoComposite, StartsAnswerWhetherFramesCanCome) {
  fixture::Windows wins(*display);
  WindowSpec middle;
  middle.title = "Middle";
  // Centred on the screen: 440 + 400 / 2 = 640 and 260 + 200 / 2 = 360. The middle pixel of a
  // screen frame therefore shows this window's colour.
  middle.x = 440, middle.y = 260, middle.width = 400, middle.height = 200, middle.rgb = 0x3377BB;
  xcb_window_t shown = wins.add(middle);
  WindowSpec under;
  under.title = "Covered";
  under.x = 40, under.y = 40, under.width = 200, under.height = 150, under.rgb = 0x00FF00;
  xcb_window_t covered = wins.add(under);
  WindowSpec over;
  over.title = "Covering";
  // Spans 20 to 320 across and 20 to 270 down, which encloses the window before it (40 to 240, 40
  // to 190).
  over.x = 20, over.y = 20, over.width = 300, over.height = 250, over.rgb = 0xFF00FF;
  wins.add(over);

  struct Case {
    const char* what;
    std::string id;
    bool delivers;
  };
  const Case cases[] = {
      {"the screen", "monitor:0", true},
      {"a window nothing covers", "window:" + std::to_string(shown), false},
      {"a covered window", "window:" + std::to_string(covered), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = start_desktop_capture(args_for(c.id));
    if (c.delivers) {
      ASSERT_FALSE(std::holds_alternative<CommandError>(out));
      std::optional<fixture::Decoded> frame;
      // The colour is checked again on every poll, so an early frame showing something else does
      // not fail the case. An empty answer leaves the last decoded frame in place.
      EXPECT_TRUE(fixture::eventually([&] {
        std::string f = take_frame();
        if (!f.empty()) frame = fixture::decode_jpeg(f);
        return frame && fixture::near(frame->at(frame->width / 2, frame->height / 2), 0x3377BB);
      })) << "frames of the screen arrive";
    } else {
      auto* err = std::get_if<CommandError>(&out);
      ASSERT_TRUE(err) << "a start that cannot deliver frames answers an error";
      // The error has to name the extension that is lacking.
      EXPECT_NE(err->text.find("Composite"), std::string::npos) << err->text;
      // The screen case ran first, so a JPEG left over from it would fail here too.
      EXPECT_EQ(take_frame().size(), 0u) << "no other window's pixels stand in";
    }
    // Ends the session before the next case starts its own. If an ASSERT leaves the loop early,
    // TearDown does the stopping.
    stop_desktop_capture();
  }
}

}  // namespace
