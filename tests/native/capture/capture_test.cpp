// Capture sessions end to end through the command bodies, on the test's X
// server with fixture windows: frames on change only, session retirement,
// window closing, buffers, and threads that end with their session.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <variant>

#include "capture/capture_commands.h"
#include "capture/capture_session.h"
#include "capture/capture_state.h"
#include "capture/desktop_platform.h"
#include "x11_fixture.h"

using namespace chorvia;
using namespace chorvia::capture;
using namespace std::chrono_literals;
using fixture::WindowSpec;

namespace {

CaptureStartArgs args_for(const std::string& id, std::uint32_t fps = 30, std::uint32_t res = 1080) {
  CaptureStartArgs a;
  a.source_id = id;
  a.fps = fps;
  a.res = res;
  a.capture_audio = false;
  return a;
}

std::string window_id(xcb_window_t w) { return "window:" + std::to_string(w); }

std::string take_frame() {
  auto out = get_latest_desktop_frame();
  auto* b = std::get_if<RawBytes>(&out);
  return b ? b->data : std::string("<not bytes>");
}

// The frame poll's error once the capture has ended by itself (a JPEG still
// waiting is taken first); empty while none comes.
std::string ended_because() {
  std::string text;
  fixture::eventually([&] {
    auto out = get_latest_desktop_frame();
    if (auto* e = std::get_if<CommandError>(&out)) text = e->text;
    return !text.empty();
  });
  return text;
}

// Puts audio into PCM_BUFFER as the collector would have gathered it (the
// collector itself is tested against PulseAudio in the audio suite).
void put_pcm(const std::string& bytes) {
  std::lock_guard lock(PCM_BUFFER.mutex);
  PCM_BUFFER.bytes += bytes;
}

// Polls frames until one decodes with `rgb` at its centre.
std::optional<fixture::Decoded> wait_for_colour(std::uint32_t rgb, std::chrono::milliseconds limit = 5s) {
  std::optional<fixture::Decoded> found;
  fixture::eventually(
      [&] {
        std::string f = take_frame();
        if (f.empty()) return false;
        auto d = fixture::decode_jpeg(f);
        if (d && fixture::near(d->at(d->width / 2, d->height / 2), rgb)) found = d;
        return found.has_value();
      },
      limit);
  return found;
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display.ok()) << "no X display";
    set_desktop_platform(nullptr);
    display.warp_pointer(1915, 1075);  // keep the cursor off the fixtures
    stop_desktop_capture();
    // Let threads of an earlier session finish; each test then checks that
    // its own sessions leave nothing behind.
    base_threads = fixture::settled_thread_count();
  }
  void TearDown() override {
    stop_desktop_capture();
    EXPECT_TRUE(fixture::eventually([&] { return fixture::thread_count() == base_threads; }));
  }

  fixture::Display display;
  int base_threads = 0;
};

}  // namespace

TEST_F(Capture, WindowColourChangesArriveAsNewFrames) {
  fixture::Windows wins(display);
  WindowSpec s;
  s.title = "Changing";
  s.x = 200, s.y = 200, s.width = 400, s.height = 300;
  s.rgb = 0xFF0000;
  xcb_window_t w = wins.add(s);

  auto answer = start_desktop_capture(args_for(window_id(w)));
  ASSERT_EQ(std::get<nlohmann::json>(answer), 8766);
  auto first = wait_for_colour(0xFF0000);
  ASSERT_TRUE(first) << "first frame of the red window";
  EXPECT_EQ(first->width, 400);
  EXPECT_EQ(first->height, 300);

  for (std::uint32_t c : {0x00FF00u, 0x0000FFu, 0xFFFF00u}) {
    display.recolor(w, c);
    EXPECT_TRUE(wait_for_colour(c)) << std::hex << c;
  }
}

TEST_F(Capture, StillWindowDeliversOnlyItsFirstFrame) {
  fixture::Windows wins(display);
  WindowSpec s;
  s.title = "Still";
  s.x = 100, s.y = 600, s.rgb = 0x3366CC;
  xcb_window_t w = wins.add(s);
  start_desktop_capture(args_for(window_id(w), 60));
  ASSERT_TRUE(wait_for_colour(0x3366CC));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(take_frame().size(), 0u) << "no change, no frame";
  EXPECT_EQ(take_frame().size(), 0u) << "a second poll without a frame answers empty bytes";
}

TEST_F(Capture, CoveredWindowIsCapturedFromItsOwnContent) {
  fixture::Windows wins(display);
  WindowSpec under;
  under.title = "Under";
  under.x = 700, under.y = 100, under.width = 400, under.height = 300, under.rgb = 0x00AA00;
  xcb_window_t w = wins.add(under);
  WindowSpec over;
  over.title = "Over";
  over.x = 800, over.y = 150, over.width = 200, over.height = 200, over.rgb = 0xAA00AA;
  wins.add(over);
  start_desktop_capture(args_for(window_id(w)));
  EXPECT_TRUE(wait_for_colour(0x00AA00));
}

TEST_F(Capture, ResizedWindowResumesAtItsNewSize) {
  fixture::Windows wins(display);
  WindowSpec s;
  s.title = "Resized";
  s.x = 300, s.y = 300, s.width = 400, s.height = 300, s.rgb = 0xCC8800;
  xcb_window_t w = wins.add(s);
  start_desktop_capture(args_for(window_id(w)));
  ASSERT_TRUE(wait_for_colour(0xCC8800));
  display.resize(w, 500, 260);
  std::optional<fixture::Decoded> resized;
  EXPECT_TRUE(fixture::eventually([&] {
    std::string f = take_frame();
    if (f.empty()) return false;
    auto d = fixture::decode_jpeg(f);
    if (d && d->width == 500 && d->height == 260) resized = d;
    return resized.has_value();
  })) << "the window stays still after the resize, yet its new size arrives";
}

// A shared window that is minimised keeps its session: nothing arrives while
// it is minimised, even when it changes, and its frames come back once it is
// restored.
TEST_F(Capture, MinimisedWindowPausesTheSessionUntilRestored) {
  fixture::Windows wins(display);
  WindowSpec s;
  s.title = "Minimised";
  s.x = 500, s.y = 400, s.width = 400, s.height = 300, s.rgb = 0x2288CC;
  xcb_window_t w = wins.add(s);
  const int threads = fixture::thread_count();
  start_desktop_capture(args_for(window_id(w)));
  ASSERT_TRUE(wait_for_colour(0x2288CC));
  const int session_threads = fixture::thread_count();
  EXPECT_EQ(session_threads, threads + 2) << "supervisor and capture thread";

  display.minimise(w);
  // Changes while minimised: a new size and colour.
  display.resize(w, 360, 240);
  display.recolor(w, 0xCC2288);
  std::this_thread::sleep_for(300ms);
  take_frame();  // one taken before the minimising reached the capture, if any
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(take_frame().size(), 0u) << "nothing is delivered while minimised";
  EXPECT_EQ(fixture::thread_count(), session_threads) << "the session keeps running";

  display.restore(w);
  display.recolor(w, 0xCC2288);
  auto back = wait_for_colour(0xCC2288);
  ASSERT_TRUE(back) << "frames resume after the restore";
  EXPECT_EQ(back->width, 360);
  EXPECT_EQ(back->height, 240);
}

TEST_F(Capture, ScreenCaptureScalesPerResolutionClassAndSeesChanges) {
  fixture::Windows wins(display);
  WindowSpec s;
  s.title = "On screen";
  s.x = 760, s.y = 340, s.width = 400, s.height = 400, s.rgb = 0x112233;  // covers the centre
  xcb_window_t w = wins.add(s);
  struct Case {
    std::uint32_t res;
    int width, height;
  };
  for (const Case& c : {Case{1080, 1920, 1080}, Case{720, 1280, 720}}) {
    start_desktop_capture(args_for("monitor:0", 30, c.res));
    auto d = wait_for_colour(0x112233);
    ASSERT_TRUE(d) << c.res;
    EXPECT_EQ(d->width, c.width);
    EXPECT_EQ(d->height, c.height);
    display.recolor(w, 0x55AA77);
    EXPECT_TRUE(wait_for_colour(0x55AA77)) << "a window's change shows on the screen capture";
    display.recolor(w, 0x112233);
  }
}

TEST_F(Capture, DestroyedWindowEndsTheSession) {
  fixture::Windows wins(display);
  WindowSpec s;
  s.title = "Closing";
  s.x = 200, s.y = 500, s.rgb = 0x884422;
  xcb_window_t w = wins.add(s);
  start_desktop_capture(args_for(window_id(w)));
  ASSERT_TRUE(wait_for_colour(0x884422));
  EXPECT_EQ(fixture::thread_count(), base_threads + 2) << "supervisor and capture thread";
  wins.forget(w);
  display.destroy(w);
  EXPECT_TRUE(fixture::eventually([&] { return fixture::thread_count() == base_threads; }))
      << "capture thread and supervisor end when the window goes";
  EXPECT_FALSE(CAPTURE_ACTIVE.load()) << "the session ends with its capture";
  EXPECT_EQ(ended_because(), "Screen capture ended: the shared window was closed");
  EXPECT_EQ(ended_because(), "Screen capture ended: the shared window was closed") << "asked again, the same answer";
  stop_desktop_capture();
  EXPECT_EQ(take_frame().size(), 0u) << "after the page's stop the frame poll is quiet again";
}

// A window resized continuously, as a border drag does, goes on being
// captured: the frames follow it through its sizes and the session lives on.
TEST_F(Capture, RapidlyResizedWindowKeepsDeliveringAtItsNewSizes) {
  fixture::Windows wins(display);
  WindowSpec s;
  s.title = "Dragged";
  s.x = 100, s.y = 100, s.width = 600, s.height = 400, s.rgb = 0x3388CC;
  xcb_window_t w = wins.add(s);
  start_desktop_capture(args_for(window_id(w), 60));
  ASSERT_TRUE(wait_for_colour(0x3388CC));
  std::set<std::pair<int, int>> sizes;
  // About two seconds of a new size every few milliseconds, growing and
  // shrinking by turns.
  for (int i = 0; i < 400; ++i) {
    display.resize(w, static_cast<std::uint16_t>(300 + (i * 137) % 500), static_cast<std::uint16_t>(200 + (i * 71) % 300));
    if (i % 4 == 0) {
      const std::string f = take_frame();
      if (auto d = f.empty() ? std::nullopt : fixture::decode_jpeg(f)) sizes.insert({d->width, d->height});
    }
    std::this_thread::sleep_for(4ms);
  }
  display.resize(w, 640, 360);
  std::optional<fixture::Decoded> last;
  EXPECT_TRUE(fixture::eventually([&] {
    const std::string f = take_frame();
    auto d = f.empty() ? std::nullopt : fixture::decode_jpeg(f);
    if (d && d->width == 640 && d->height == 360 && fixture::near(d->at(320, 180), 0x3388CC)) last = d;
    return last.has_value();
  })) << "the window's final size arrives";
  EXPECT_GE(sizes.size(), 5u) << "frames came at many of the sizes on the way";
  EXPECT_TRUE(CAPTURE_ACTIVE.load());
  EXPECT_EQ(fixture::thread_count(), base_threads + 2) << "supervisor and capture thread still run";
}

TEST_F(Capture, HandleAliasBeyond32BitsSelectsNothing) {
  fixture::Windows wins(display);
  WindowSpec s;
  s.title = "Aliased";
  s.x = 100, s.y = 700, s.rgb = 0x99CC00;
  xcb_window_t w = wins.add(s);
  start_desktop_capture(args_for("window:" + std::to_string((std::uint64_t(1) << 32) + w)));
  EXPECT_TRUE(fixture::eventually([&] { return fixture::thread_count() == base_threads; }))
      << "the supervisor finds no such window and ends";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(take_frame().size(), 0u);
  start_desktop_capture(args_for(window_id(w)));
  EXPECT_TRUE(wait_for_colour(0x99CC00)) << "the real handle still works";
}

TEST_F(Capture, SecondStartRetiresTheFirst) {
  fixture::Windows wins(display);
  WindowSpec a;
  a.title = "First";
  a.x = 100, a.y = 100, a.rgb = 0xFF0000;
  WindowSpec b;
  b.title = "Second";
  b.x = 1000, b.y = 100, b.rgb = 0x0000FF;
  xcb_window_t wa = wins.add(a);
  xcb_window_t wb = wins.add(b);

  start_desktop_capture(args_for(window_id(wa), 60));
  ASSERT_TRUE(wait_for_colour(0xFF0000));
  const auto first_session = CAPTURE_SESSION.load();
  start_desktop_capture(args_for(window_id(wb), 60));
  EXPECT_EQ(CAPTURE_SESSION.load(), first_session + 1);
  EXPECT_EQ(take_frame().size(), 0u) << "a start discards the previous frame";

  // Keep the first window changing: a live first session would deliver it.
  bool saw_first = false, saw_second = false;
  auto end = std::chrono::steady_clock::now() + 1500ms;
  int i = 0;
  while (std::chrono::steady_clock::now() < end) {
    display.recolor(wa, (i++ % 2) ? 0xFF0000 : 0xEE1111);
    std::string f = take_frame();
    if (!f.empty()) {
      auto d = fixture::decode_jpeg(f);
      ASSERT_TRUE(d);
      auto c = d->at(d->width / 2, d->height / 2);
      if (fixture::near(c, 0x0000FF)) saw_second = true;
      if (c.r > 150) saw_first = true;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(saw_second);
  EXPECT_FALSE(saw_first) << "a retired session's frames never appear";
  EXPECT_TRUE(fixture::eventually([&] { return fixture::thread_count() == base_threads + 2; }))
      << "only the second session's supervisor and capture thread remain";
}

TEST_F(Capture, StopClearsBothBuffersAndFlags) {
  fixture::Windows wins(display);
  WindowSpec s;
  s.title = "Stopping";
  s.x = 400, s.y = 500, s.rgb = 0x00CCCC;
  xcb_window_t w = wins.add(s);
  CaptureStartArgs a = args_for(window_id(w));
  a.capture_audio = true;
  start_desktop_capture(a);
  const auto session = CAPTURE_SESSION.load();
  EXPECT_TRUE(AUDIO_ACTIVE.load());
  put_pcm("\x01\x02\x03\x04\x05");
  ASSERT_TRUE(fixture::eventually([] {
    std::lock_guard lock(LATEST_FRAME.mutex);
    return LATEST_FRAME.jpeg.has_value();
  }));

  auto out = stop_desktop_capture();
  EXPECT_TRUE(std::get<nlohmann::json>(out).is_null());
  EXPECT_EQ(CAPTURE_SESSION.load(), session + 1);
  EXPECT_FALSE(CAPTURE_ACTIVE.load());
  EXPECT_FALSE(AUDIO_ACTIVE.load());
  EXPECT_EQ(take_frame().size(), 0u);
  EXPECT_TRUE(std::get<nlohmann::json>(get_desktop_audio_chunk()).is_null());
  EXPECT_FALSE(publish_latest_frame(session, "jpeg")) << "a retired preview handler cannot refill the frame";
  EXPECT_EQ(take_frame().size(), 0u);
}

TEST_F(Capture, AudioChunksDrainAsBase64) {
  start_desktop_capture(args_for("window:0"));  // no window: the session produces nothing
  put_pcm("foo");
  put_pcm("b");
  EXPECT_EQ(std::get<nlohmann::json>(get_desktop_audio_chunk()), "Zm9vYg==");
  EXPECT_TRUE(std::get<nlohmann::json>(get_desktop_audio_chunk()).is_null());
}

TEST_F(Capture, StartStopStormLeavesNoThreads) {
  fixture::Windows wins(display);
  WindowSpec s;
  s.title = "Storm";
  s.x = 1200, s.y = 600, s.rgb = 0x777777;
  xcb_window_t w = wins.add(s);
  const std::string ids[] = {window_id(w), "monitor:0", "window:4294967301", "window:0"};
  for (int i = 0; i < 1000; ++i) {
    start_desktop_capture(args_for(ids[i % 4], 60));
    if (i % 7 == 0) std::this_thread::sleep_for(1ms);  // let some sessions really start
    stop_desktop_capture();
  }
  EXPECT_TRUE(fixture::eventually([&] { return fixture::thread_count() == base_threads; }, 30s))
      << "threads left: " << fixture::thread_count() - base_threads;
  EXPECT_EQ(take_frame().size(), 0u);
}

// ---------------------------------------------------------------------------
// H.264 sessions: the part before the stream

TEST_F(Capture, H264StartChecksTheIngestUrlBeforeAnything) {
  const auto before = CAPTURE_SESSION.load();
  for (const char* url : {"WS://host/x", "https://host/x", "wss:/host", "", " ws://host", "ws:/x"}) {
    H264CaptureStartArgs a;
    a.base = args_for("monitor:0");
    a.ingest_url = url;
    auto out = start_desktop_h264_capture(a);
    auto* err = std::get_if<CommandError>(&out);
    ASSERT_TRUE(err) << url;
    EXPECT_EQ(err->text, "Invalid ingest WebSocket URL");
  }
  EXPECT_EQ(CAPTURE_SESSION.load(), before);
}

TEST_F(Capture, H264FailedConnectRetiresItsSession) {
  H264CaptureStartArgs a;
  a.base = args_for("monitor:0");
  a.base.capture_audio = true;
  a.ingest_url = "ws://127.0.0.1:1/ws/h264-ingest";  // nothing listens there
  const auto before = CAPTURE_SESSION.load();
  auto out = start_desktop_h264_capture(a);
  auto* err = std::get_if<CommandError>(&out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text.rfind("Failed to connect H.264 ingest WebSocket: ", 0), 0u) << err->text;
  EXPECT_EQ(err->text.find("127.0.0.1:1/ws"), std::string::npos) << "the URL is not echoed";
  EXPECT_EQ(CAPTURE_SESSION.load(), before + 2) << "started, then retired";
  EXPECT_FALSE(CAPTURE_ACTIVE.load());
  EXPECT_FALSE(AUDIO_ACTIVE.load());
  // Its supervisor ends (TearDown checks the threads).
}

// The handler converts each frame to NV12 at the session's output size: a
// window at its own size, the 1920x1080 screen scaled down for a 720 session.
// Y, U, V of the fixture's colour (R 0x20, G 0x40, B 0x80) by the BT.601
// integer formula: 69, 161, 110.
TEST_F(Capture, H264HandlerFillsTheSlotWithNv12FramesAtTheOutputSize) {
  fixture::Windows wins(display);
  WindowSpec s;
  s.title = "Encoded";
  s.x = 500, s.y = 200, s.width = 322, s.height = 200, s.rgb = 0x204080;
  xcb_window_t w = wins.add(s);

  struct Case {
    std::string source;
    std::uint32_t res;
    std::uint32_t width, height, bit_rate;
    std::uint32_t x, y;  // an output pixel inside the window
  };
  const Case cases[] = {
      {window_id(w), 1080, 322, 200, 2'500'000, 161, 100},
      {"monitor:0", 720, 1280, 720, 2'500'000, (500 + 161) * 2 / 3, (200 + 100) * 2 / 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto session = CAPTURE_SESSION.fetch_add(1) + 1;
    CAPTURE_ACTIVE = true;
    H264SessionArgs h;
    h.session = session;
    h.target = parse_source_id(c.source);
    h.fps = 30;
    h.res = c.res;
    h.slot = std::make_shared<H264FrameSlot>();
    auto slot = h.slot;
    start_h264_supervisor(desktop_platform(), std::move(h));

    std::optional<Nv12Frame> got;
    {
      std::unique_lock lock(slot->mutex);
      auto end = std::chrono::steady_clock::now() + 5s;
      while (!slot->frame && std::chrono::steady_clock::now() < end) slot->cv.wait_for(lock, 4ms);
      got.swap(slot->frame);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, c.width);
    EXPECT_EQ(got->height, c.height);
    EXPECT_EQ(got->bit_rate, c.bit_rate);
    ASSERT_EQ(got->bytes.size(), std::size_t{c.width} * c.height * 3 / 2);
    const std::uint8_t* y = got->bytes.data();
    const std::uint8_t* uv = y + std::size_t{c.width} * c.height;
    const std::size_t block = std::size_t{c.width} * (c.y / 2) + (c.x & ~1u);
    EXPECT_EQ(y[std::size_t{c.width} * c.y + c.x], 69);
    EXPECT_EQ(uv[block], 161);      // U
    EXPECT_EQ(uv[block + 1], 110);  // V

    stop_desktop_capture();
    EXPECT_TRUE(fixture::eventually([&] { return slot.use_count() == 1; }))
        << "supervisor and handler let go of the slot once the session is retired";
  }
}

namespace {

// Keeps a copy of every frame it reads, with the rows the source reported changed.
class Recorder final : public CaptureHandler {
 public:
  struct Frame {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> bgra;
    std::vector<RowSpan> changed;
  };
  explicit Recorder(std::shared_ptr<std::vector<Frame>> frames, std::shared_ptr<std::mutex> mutex)
      : frames_(std::move(frames)), mutex_(std::move(mutex)) {}
  FrameResult on_frame(CaptureFrame& frame, CaptureControl&) override {
    const std::uint8_t* px = frame.read_back();
    if (!px) return FrameResult::failure("read-back failed");
    Frame f{frame.width(), frame.height(), {px, px + std::size_t{frame.width()} * frame.height() * 4}, frame.changed_rows()};
    std::lock_guard lock(*mutex_);
    frames_->push_back(std::move(f));
    return FrameResult::success();
  }
  void on_closed() override {}

 private:
  std::shared_ptr<std::vector<Frame>> frames_;
  std::shared_ptr<std::mutex> mutex_;
};

}  // namespace

// A change to a strip of the window is read alone (the frame reports only
// those rows as changed) while the frame stays the window's whole content,
// as a fresh snapshot of the window shows it.
TEST_F(Capture, ChangedStripIsReadAloneAndTheFrameStaysWhole) {
  fixture::Windows wins(display);
  WindowSpec s;
  s.title = "Strip";
  s.x = 300, s.y = 300, s.width = 400, s.height = 300, s.rgb = 0x204080;
  xcb_window_t w = wins.add(s);
  auto frames = std::make_shared<std::vector<Recorder::Frame>>();
  auto mutex = std::make_shared<std::mutex>();
  CaptureSettings settings;
  settings.min_update_interval = std::chrono::microseconds(1000);
  auto started = desktop_platform()->start_capture(CaptureTarget::of_window(w), settings,
                                                   [&] { return std::make_unique<Recorder>(frames, mutex); });
  ASSERT_TRUE(started.capture) << started.error;
  const auto count = [&] {
    std::lock_guard lock(*mutex);
    return frames->size();
  };
  ASSERT_TRUE(fixture::eventually([&] { return count() >= 1; }));

  xcb_connection_t* c = display.raw();
  xcb_gcontext_t gc = xcb_generate_id(c);
  const std::uint32_t white = 0xFFFFFF;
  xcb_create_gc(c, gc, w, XCB_GC_FOREGROUND, &white);
  const xcb_rectangle_t strip{50, 101, 40, 20};
  xcb_poly_fill_rectangle(c, w, gc, 1, &strip);
  display.sync();
  const auto white_at = [](const Recorder::Frame& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = f.bgra.data() + (std::size_t{f.width} * y + x) * 4;
    return p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF;
  };
  Recorder::Frame got;
  ASSERT_TRUE(fixture::eventually([&] {
    std::lock_guard lock(*mutex);
    for (const auto& f : *frames)
      if (f.width == 400 && white_at(f, 60, 110)) got = f;
    return !got.bgra.empty();
  }));
  started.capture->stop();
  xcb_free_gc(c, gc);

  std::uint64_t rows = 0;
  bool covers = false;
  for (const auto& r : got.changed) {
    rows += r.bottom - r.top;
    covers = covers || (r.top <= 101 && r.bottom >= 121);
  }
  EXPECT_TRUE(covers) << "the strip's rows are reported";
  EXPECT_LT(rows, 300u) << "only the strip's rows, not the whole window";

  auto view = desktop_platform()->open_view();
  ASSERT_TRUE(view);
  auto snap = view->window_snapshot(w);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->width, got.width);
  ASSERT_EQ(snap->height, got.height);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < std::size_t{got.width} * got.height; ++i) {
    const std::uint8_t* a = got.bgra.data() + i * 4;
    const std::uint8_t* b = snap->pixels.data() + i * 4;
    if (a[0] != b[2] || a[1] != b[1] || a[2] != b[0]) ++differ;
  }
  EXPECT_EQ(differ, 0u) << "the frame is the window's whole, current content";
}

namespace {

fixture::Rgb bgra_at(const Recorder::Frame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.bgra.data() + (std::size_t{f.width} * y + x) * 4;
  return {p[2], p[1], p[0]};
}

// A capture through the platform with a Recorder; its frames, newest last.
struct Recording {
  std::shared_ptr<std::vector<Recorder::Frame>> frames = std::make_shared<std::vector<Recorder::Frame>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  CaptureStart started;

  Recording(xcb_window_t w, bool cursor) {
    CaptureSettings settings;
    settings.cursor = cursor;
    settings.min_update_interval = std::chrono::microseconds(1000);
    started = desktop_platform()->start_capture(CaptureTarget::of_window(w), settings,
                                                [f = frames, m = mutex] { return std::make_unique<Recorder>(f, m); });
  }
  ~Recording() {
    if (started.capture) started.capture->stop();
  }
  // Waits until the newest frame satisfies `test`.
  bool newest(const std::function<bool(const Recorder::Frame&)>& test) {
    return fixture::eventually([&] {
      std::lock_guard lock(*mutex);
      return !frames->empty() && test(frames->back());
    });
  }
};

}  // namespace

// A reparenting window manager hides a window on another workspace by
// unmapping its frame, not the window. Shown again, the window's content
// lives in a new pixmap: what it draws after that must reach the frames.
TEST_F(Capture, WindowShownAgainThroughItsFrameShowsWhatItDrawsAfterwards) {
  WindowSpec s;
  s.title = "Framed";
  s.x = 300, s.y = 200, s.width = 400, s.height = 300, s.rgb = 0x226644;
  auto [frame, client] = display.create_framed(s);
  {
    Recording rec(client, false);
    ASSERT_TRUE(rec.started.capture) << rec.started.error;
    ASSERT_TRUE(rec.newest([](const auto& f) { return fixture::near(bgra_at(f, 200, 150), 0x226644); }));

    display.unmap(frame);  // a switch to another workspace
    display.map(frame);    // and back
    display.fill(client, 0xDD3311, {0, 0, 400, 300});
    EXPECT_TRUE(rec.newest([](const auto& f) { return fixture::near(bgra_at(f, 200, 150), 0xDD3311); }))
        << "drawing after the frame was shown again reaches the capture";
    display.fill(client, 0x1133DD, {0, 0, 400, 300});
    EXPECT_TRUE(rec.newest([](const auto& f) { return fixture::near(bgra_at(f, 200, 150), 0x1133DD); }));
  }
  display.destroy(frame);
}

// A cursor image reaching further than 64 px from the pointer: drawn into the
// window while it overlaps it, and gone from the frames once the pointer
// moves away (no ghost left behind).
TEST_F(Capture, LargeCursorLeavesNoGhostWhenThePointerMovesAway) {
  fixture::Windows wins(display);
  WindowSpec s;
  s.title = "Cursor";
  s.x = 400, s.y = 300, s.width = 300, s.height = 200, s.rgb = 0x0000CC;
  xcb_window_t w = wins.add(s);
  display.set_root_cursor(160);  // hot spot at its top-left corner
  struct Restore {
    fixture::Display& d;
    ~Restore() { d.set_root_cursor(std::nullopt); }
  } restore{display};
  // 100 px above and left of the window: the image covers its top-left 60 x 60.
  display.warp_pointer(300, 200);
  Recording rec(w, true);
  ASSERT_TRUE(rec.started.capture) << rec.started.error;
  ASSERT_TRUE(rec.newest([](const auto& f) { return fixture::near(bgra_at(f, 10, 10), 0xFFFFFF); }))
      << "the cursor is drawn where it overlaps the window";
  display.warp_pointer(1915, 1075);
  EXPECT_TRUE(rec.newest([](const auto& f) {
    return fixture::near(bgra_at(f, 10, 10), 0x0000CC) && fixture::near(bgra_at(f, 50, 50), 0x0000CC);
  })) << "the cursor leaves no ghost";
}
