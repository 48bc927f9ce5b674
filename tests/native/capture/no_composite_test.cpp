// Listing and capture on an X server that lacks the Composite extension: the
// tests start their own Xvfb without it. The screen is read from the root
// window; windows, whose own pixels cannot be read there, are neither listed
// nor captured, and a start that cannot deliver frames answers an error.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <xcb/composite.h>
#include <unistd.h>

#include <variant>

#include "capture/capture_commands.h"
#include "capture/capture_state.h"
#include "capture/desktop_platform.h"
#include "x11_fixture.h"

extern char** environ;

using namespace chorvia;
using namespace chorvia::capture;
using namespace std::chrono_literals;
using fixture::WindowSpec;

namespace {

constexpr std::uint32_t kScreenW = 1280, kScreenH = 720;

// An Xvfb of its own, started with Composite turned off, on a display it
// picks itself (-displayfd), kept up between clients (-noreset); DISPLAY
// points at it while the suite runs.
class PlainXServer {
 public:
  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24";
    std::vector<std::string> args = {"Xvfb",       "-displayfd", fd,          "-screen",   "0",
                                     screen,       "-nolisten",  "tcp",       "-noreset",   "-extension", "Composite",
                                     "+extension", "DAMAGE",     "+extension", "RANDR"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[32];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, std::size_t(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) return false;
    number.erase(number.find('\n'));
    const std::string socket = "/tmp/.X11-unix/X" + number;
    struct stat st{};
    if (!fixture::eventually([&] { return stat(socket.c_str(), &st) == 0; }, 30s)) return false;
    if (const char* old = std::getenv("DISPLAY")) saved_display_ = old;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
  }

  void stop() {
    if (saved_display_) setenv("DISPLAY", saved_display_->c_str(), 1);
    else unsetenv("DISPLAY");
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> saved_display_;
};

PlainXServer g_server;
bool g_started = false;

CaptureStartArgs args_for(const std::string& id) {
  CaptureStartArgs a;
  a.source_id = id;
  a.fps = 30;
  a.res = 1080;
  a.capture_audio = false;
  return a;
}

std::string take_frame() {
  auto out = get_latest_desktop_frame();
  auto* b = std::get_if<RawBytes>(&out);
  return b ? b->data : std::string();
}

class NoComposite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_started = g_server.start(); }
  static void TearDownTestSuite() {
    stop_desktop_capture();
    set_desktop_platform(nullptr);
    g_server.stop();
  }
  void SetUp() override {
    ASSERT_TRUE(g_started) << "could not start an Xvfb without Composite";
    display.emplace();
    ASSERT_TRUE(display->ok());
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(display->raw(), &xcb_composite_id);
    ASSERT_FALSE(ext && ext->present) << "the server must lack Composite";
    // A platform of this server's own (an earlier one keeps connections to
    // the other display).
    set_desktop_platform(make_native_desktop_platform());
    display->warp_pointer(kScreenW - 5, kScreenH - 5);
  }
  void TearDown() override {
    stop_desktop_capture();
    set_desktop_platform(nullptr);
  }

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
  middle.x = 440, middle.y = 260, middle.width = 400, middle.height = 200, middle.rgb = 0x3377BB;
  xcb_window_t shown = wins.add(middle);
  WindowSpec under;
  under.title = "Covered";
  under.x = 40, under.y = 40, under.width = 200, under.height = 150, under.rgb = 0x00FF00;
  xcb_window_t covered = wins.add(under);
  WindowSpec over;
  over.title = "Covering";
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
      EXPECT_TRUE(fixture::eventually([&] {
        std::string f = take_frame();
        if (!f.empty()) frame = fixture::decode_jpeg(f);
        return frame && fixture::near(frame->at(frame->width / 2, frame->height / 2), 0x3377BB);
      })) << "frames of the screen arrive";
    } else {
      auto* err = std::get_if<CommandError>(&out);
      ASSERT_TRUE(err) << "a start that cannot deliver frames answers an error";
      EXPECT_NE(err->text.find("Composite"), std::string::npos) << err->text;
      EXPECT_EQ(take_frame().size(), 0u) << "no other window's pixels stand in";
    }
    stop_desktop_capture();
  }
}

}  // namespace
