// A real H.264 screen share: X11 capture on Xvfb, our encoder, and the
// stream into a WebSocket server on loopback, started through the capture
// command exactly as the page starts it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "../capture/x11_fixture.h"
#include "../capture/x_server_fixture.h"
#include "../media/h264_test_util.h"
#include "capture/capture_commands.h"
#include "capture/capture_state.h"
#include "test_certs.h"
#include "ws_test_server.h"

namespace {

using namespace std::chrono_literals;
using chorvia::capture::CAPTURE_ACTIVE;
using chorvia::capture::CAPTURE_SESSION;
using wstest::ConnState;
using wstest::WsTestServer;
namespace capture = chorvia::capture;

// The token carries the percent escapes for +, / and =. A client that decoded or re-encoded the
// query on the way would send a different target, and the comparison with the target seen by the
// server would fail.
const std::string kTarget = "/ws/h264-ingest?token=tk%2B%2F%3D_42&channelId=ch-9&type=screen&fps=30&res=1080";

// Builds the start arguments shared by the tests here: 30 fps and no audio. The source is either
// "screen:0" or a string from window_source, and res picks the size tier, 1080 unless a test says
// otherwise.
chorvia::H264CaptureStartArgs share(const std::string& url, const std::string& source, std::uint32_t res = 1080) {
  chorvia::H264CaptureStartArgs a;
  a.base.source_id = source;
  a.base.fps = 30;
  a.base.res = res;
  a.base.capture_audio = false;
  a.ingest_url = url;
  return a;
}

// Flattens both kinds of outcome into one string, so that a test can compare success and failure
// alike and a mismatch prints the error text. A JSON string is unwrapped because dump() would keep
// its quotes, and "h264-sfu" would then not match.
std::string answer(const chorvia::Outcome& o) {
  if (auto* e = std::get_if<chorvia::CommandError>(&o)) return "error: " + e->text;
  const auto& j = std::get<nlohmann::json>(o);
  return j.is_string() ? j.get<std::string>() : j.dump();
}

// Sets the listed fields only; the others keep the defaults of WindowSpec. The colour is 0xRRGGBB,
// so 0xFF0000 is red.
fixture::WindowSpec spec(const char* title, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                         std::uint32_t rgb) {
  fixture::WindowSpec s;
  s.title = title;
  s.x = x;
  s.y = y;
  s.width = w;
  s.height = h;
  s.rgb = rgb;
  return s;
}

// A window is named to the capture command by its X id in decimal, after the prefix "window:".
std::string window_source(xcb_window_t w) { return "window:" + std::to_string(w); }

// Decodes every binary message of a connection in order.
struct DecodedStream {
  std::vector<h264test::Picture> pictures;
  std::vector<std::size_t> picture_of_message;  // index of the first picture each message produced
  bool all_decoded = true;
};
// Uses one decoder for the whole connection, since a predicted picture can only be decoded after
// the ones it refers to. A failed message clears all_decoded but does not stop the loop, so the
// later messages are still tried. Text messages are skipped and get no entry in
// picture_of_message.
DecodedStream decode_all(const ConnState& c) {
  DecodedStream d;
  h264test::Decoder decoder;
  for (const auto& m : c.messages) {
    if (m.text) continue;
    // Recorded before decoding, so it is the index the message's first picture will get: three
    // messages of one picture each give 0, 1, 2. A message that yields no picture leaves an index
    // that belongs to the next one, or lies past the end.
    d.picture_of_message.push_back(d.pictures.size());
    if (!decoder.decode(m.data, d.pictures)) d.all_decoded = false;
  }
  return d;
}

// Each video message is binary, so this is how the tests count what the stream has sent. Text
// messages add nothing.
std::size_t binary_count(const ConnState& c) {
  std::size_t n = 0;
  for (const auto& m : c.messages) n += m.text ? 0 : 1;
  return n;
}

// The capture state is global to the process, so each test has to leave it stopped for the next
// one. TearDown does that even after a fatal assertion has left the test body early. By then the
// locals of the body, the WebSocket server among them, are already destroyed.
class H264CaptureTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
  // display that is not there.
  void SetUp() override { ASSERT_TRUE(display.ok()) << "needs an X display (tests/with-env)"; }
  void TearDown() override { capture::stop_desktop_capture(); }

  fixture::Display display;
};

TEST_F(H264CaptureTest, ScreenStreamsDecodableMessagesWithHeadersFirst) {
  WsTestServer server;
  fixture::Windows windows(display);
  xcb_window_t w = windows.add(spec("Moving", 50, 50, 300, 200, 0x2040c0));
  EXPECT_EQ(answer(capture::start_desktop_h264_capture(share(server.url(kTarget), "screen:0"))), "h264-sfu");
  ASSERT_TRUE(server.wait_connection(0));
  EXPECT_EQ(server.snapshot()[0].target, kTarget) << "path and query arrive verbatim";
  // Keep the content changing about once a frame interval until eight pictures
  // have arrived; a loaded machine captures fewer of the changes, not none.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // The factor (i % 28) * 9 runs from 0 to 243 and then starts again, so each pass paints a colour
  // other than the one before. The loop ends on eight pictures or on the deadline, and the
  // assertion after it tells the two apart.
  for (int i = 0; binary_count(server.snapshot()[0]) < 8 && std::chrono::steady_clock::now() < give_up; ++i) {
    display.recolor(w, 0x010101u * static_cast<std::uint32_t>(i % 28 * 9) + 0x2040c0);
    std::this_thread::sleep_for(35ms);
  }
  ASSERT_GE(binary_count(server.snapshot()[0]), 8u);
  // The share is still running, so the checks below work on one copy; a second snapshot could hold
  // more messages than the first.
  auto conn = server.snapshot()[0];
  const auto& first = conn.messages[0].data;
  auto types = h264test::nal_types(first);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], 7) << "SPS first";
  EXPECT_EQ(types[1], 8) << "then PPS";
  // The IDR is looked for anywhere in the message, while SPS and PPS must be the first two units:
  // other unit types may stand between the headers and the picture.
  EXPECT_TRUE(h264test::has_nal(first, 5)) << "and an IDR";
  auto decoded = decode_all(conn);
  EXPECT_TRUE(decoded.all_decoded);
  // Fewer pictures than messages would mean that a picture had been split over several messages.
  ASSERT_GE(decoded.pictures.size(), binary_count(conn)) << "every message is one whole picture";
  // Tier 1080 passes a 1920x1080 screen through unscaled. The tier sets an upper bound only, so a
  // smaller X screen would give a smaller picture and fail here.
  EXPECT_EQ(decoded.pictures[0].width, 1920);
  EXPECT_EQ(decoded.pictures[0].height, 1080);
}

TEST_F(H264CaptureTest, RedWindowDecodesRed) {
  WsTestServer server;
  fixture::Windows windows(display);
  display.warp_pointer(1900, 1060);  // keep the cursor off the window
  xcb_window_t w = windows.add(spec("Red", 200, 150, 320, 240, 0xFF0000));
  ASSERT_EQ(answer(capture::start_desktop_h264_capture(share(server.url(kTarget), window_source(w)))), "h264-sfu");
  // The emptiness test has to come first: it keeps c[0] from being read before a connection is
  // listed.
  ASSERT_TRUE(server.wait_for([](const auto& c) { return !c.empty() && binary_count(c[0]) >= 1; }, 10s));
  auto decoded = decode_all(server.snapshot()[0]);
  ASSERT_FALSE(decoded.pictures.empty());
  const auto& p = decoded.pictures[0];
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  // Red is Y 82, U 90, V 240; blue (a B/R swap) would be 41, 240, 110.
  EXPECT_NEAR(h264test::mean(p.y), 82, 6);
  // The tolerance leaves room for rounding and lossy coding, yet is far below the distance between
  // U 90 and V 240, so swapped chroma planes fail both checks.
  EXPECT_NEAR(h264test::mean(p.u), 90, 6) << "U plane";
  EXPECT_NEAR(h264test::mean(p.v), 240, 6) << "V plane";
}

TEST_F(H264CaptureTest, KeyframeTextOnAStillScreenGetsAnIdrPromptly) {
  WsTestServer server;
  fixture::Windows windows(display);
  xcb_window_t w = windows.add(spec("Still", 10, 10, 256, 144, 0x00a000));
  ASSERT_EQ(answer(capture::start_desktop_h264_capture(share(server.url(kTarget), window_source(w)))), "h264-sfu");
  // A still window: the first key frame, then idle re-sends up to three.
  ASSERT_TRUE(server.wait_for([](const auto& c) { return !c.empty() && binary_count(c[0]) >= 3; }, 10s));
  // Longer than the 260 ms idle interval that the stream tests pin down, so a fourth re-send would
  // have arrived by now. The count taken next is the baseline for everything after it.
  std::this_thread::sleep_for(600ms);
  const std::size_t settled = binary_count(server.snapshot()[0]);

  server.send_text(0, "KEYFRAME");
  // An answer to a request takes a moment to arrive, so the count is compared only after a pause;
  // checked at once, it would pass whatever the stream did.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(binary_count(server.snapshot()[0]), settled) << "capitals do not ask";

  // Taken before the request is sent, so the measured time covers the whole round trip. The 5 s
  // wait only keeps a failure from hanging; the 400 ms check is the real limit.
  const auto asked = std::chrono::steady_clock::now();
  server.send_text(0, "please send a keyframe");
  ASSERT_TRUE(server.wait_for([&](const auto& c) { return binary_count(c[0]) > settled; }, 5s));
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, 400ms) << "served within a few cycles, not left to a timer";
  auto conn = server.snapshot()[0];
  const auto& last = conn.messages.back();
  ASSERT_FALSE(last.text);
  EXPECT_TRUE(h264test::has_nal(last.data, 5));
  EXPECT_TRUE(h264test::has_nal(last.data, 7)) << "SPS again before the IDR";
  EXPECT_TRUE(decode_all(conn).all_decoded);
}

// A minimised window pauses the share without ending it; after the restore
// the stream goes on with a key frame of the restored content.
TEST_F(H264CaptureTest, MinimisedWindowPausesAndResumesWithAKeyFrame) {
  WsTestServer server;
  fixture::Windows windows(display);
  display.warp_pointer(1900, 1060);  // keep the cursor off the window
  xcb_window_t w = windows.add(spec("Paused", 400, 300, 320, 240, 0x0000FF));
  ASSERT_EQ(answer(capture::start_desktop_h264_capture(share(server.url(kTarget), window_source(w)))), "h264-sfu");
  // A still window: the first key frame and the idle re-sends.
  ASSERT_TRUE(server.wait_for([](const auto& c) { return !c.empty() && binary_count(c[0]) >= 3; }, 10s));
  std::this_thread::sleep_for(600ms);
  // Baseline for both halves of the test: the count must stay here while minimised and pass it
  // after the restore.
  const std::size_t settled = binary_count(server.snapshot()[0]);

  display.minimise(w);
  // The new height is what proves the resumed content is fresh: a re-send of the old frame would
  // decode as 320x240, not 320x200.
  display.resize(w, 320, 200);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(binary_count(server.snapshot()[0]), settled) << "nothing is sent while minimised";
  EXPECT_TRUE(CAPTURE_ACTIVE) << "the share goes on";

  display.restore(w);
  display.recolor(w, 0xFF0000);
  ASSERT_TRUE(server.wait_for([&](const auto& c) { return binary_count(c[0]) > settled; }, 10s))
      << "frames resume after the restore";
  auto conn = server.snapshot()[0];
  std::size_t first_after = 0, seen = 0;
  for (std::size_t i = 0; i < conn.messages.size(); ++i) {
    if (conn.messages[i].text) continue;
    // The comparison uses the value before the increment, so it matches the binary message with
    // zero-based position settled: with 3 sent before the pause, that is the fourth. The result
    // indexes all messages, text included. The wait above guarantees that such a message exists.
    if (seen++ == settled) {
      first_after = i;
      break;
    }
  }
  EXPECT_TRUE(h264test::has_nal(conn.messages[first_after].data, 5)) << "the first frame after the restore is a key frame";
  EXPECT_FALSE(conn.ended);
  // Decoding from the first message on also checks that one decoder can follow the stream across
  // the pause and the change of height.
  auto decoded = decode_all(conn);
  EXPECT_TRUE(decoded.all_decoded);
  ASSERT_FALSE(decoded.pictures.empty());
  EXPECT_EQ(decoded.pictures.back().width, 320);
  EXPECT_EQ(decoded.pictures.back().height, 200);
}

TEST_F(H264CaptureTest, StopSendsACloseWithoutStatusCode) {
  WsTestServer server;
  ASSERT_EQ(answer(capture::start_desktop_h264_capture(share(server.url(kTarget), "screen:0"))), "h264-sfu");
  ASSERT_TRUE(server.wait_for([](const auto& c) { return !c.empty() && binary_count(c[0]) >= 1; }, 10s));
  capture::stop_desktop_capture();
  // c[0] needs no emptiness test here, because the wait above has already seen the connection.
  ASSERT_TRUE(server.wait_for([](const auto& c) { return c[0].ended; }, 5s));
  auto conn = server.snapshot()[0];
  EXPECT_TRUE(conn.close_received);
  // Read together with close_received: a Close frame did arrive, and 0 says that it carried no
  // status code.
  EXPECT_EQ(conn.close_code, 0);
}

// A shared window that goes ends the share where it can be seen: the stream
// closes its socket (a Close of its own), and the page's next frame poll
// says why.
TEST_F(H264CaptureTest, DestroyedWindowClosesTheStreamAndSaysWhy) {
  WsTestServer server;
  fixture::Windows windows(display);
  xcb_window_t w = windows.add(spec("Closing", 60, 60, 320, 240, 0x206020));
  ASSERT_EQ(answer(capture::start_desktop_h264_capture(share(server.url(kTarget), window_source(w)))), "h264-sfu");
  ASSERT_TRUE(server.wait_for([](const auto& c) { return !c.empty() && binary_count(c[0]) >= 1; }, 10s));
  windows.forget(w);
  display.destroy(w);
  ASSERT_TRUE(server.wait_for([](const auto& c) { return c[0].ended; }, 10s)) << "the ingest socket closes";
  auto conn = server.snapshot()[0];
  EXPECT_TRUE(conn.close_received);
  EXPECT_EQ(conn.close_code, 0);
  // Checked without a wait as soon as the server has seen the socket end, so the share has to be
  // marked inactive before the stream closes its socket.
  EXPECT_FALSE(CAPTURE_ACTIVE);
  std::string why;
  // Polls that return a frame are passed over and the first error ends the loop. If three polls
  // bring no error, why stays empty and the comparison below fails.
  for (int i = 0; i < 3 && why.empty(); ++i) {  // a preview JPEG still waiting comes first
    auto out = capture::get_latest_desktop_frame();
    if (auto* e = std::get_if<chorvia::CommandError>(&out)) why = e->text;
  }
  EXPECT_EQ(why, "Screen capture ended: the shared window was closed");
}

TEST_F(H264CaptureTest, SecondStartClosesTheFirstSocket) {
  WsTestServer server;
  // The suffixes n=1 and n=2 tell the two connections apart in the snapshot. There is no stop
  // between the starts: the second start itself must retire the first share.
  ASSERT_EQ(answer(capture::start_desktop_h264_capture(share(server.url(kTarget + "&n=1"), "screen:0"))),
            "h264-sfu");
  ASSERT_TRUE(server.wait_for([](const auto& c) { return !c.empty() && binary_count(c[0]) >= 1; }, 10s));
  ASSERT_EQ(answer(capture::start_desktop_h264_capture(share(server.url(kTarget + "&n=2"), "screen:0"))),
            "h264-sfu");
  // All three conditions are tested on one view of the server, and the size comes first because it
  // guards c[1].
  ASSERT_TRUE(server.wait_for([](const auto& c) { return c.size() == 2 && c[0].ended && binary_count(c[1]) >= 1; },
                              10s));
  auto conns = server.snapshot();
  EXPECT_EQ(conns[0].target, kTarget + "&n=1");
  EXPECT_TRUE(conns[0].close_received);
  EXPECT_EQ(conns[0].close_code, 0);
  EXPECT_FALSE(conns[1].ended) << "the second share goes on";
  // The flag is shared by both sessions, so the first stream must not clear it when it ends after
  // the second has started.
  EXPECT_TRUE(CAPTURE_ACTIVE);
}

TEST_F(H264CaptureTest, ResizeSendsAnIdrWithTheNewSize) {
  WsTestServer server;
  fixture::Windows windows(display);
  xcb_window_t w = windows.add(spec("Resized", 30, 30, 320, 240, 0x808000));
  ASSERT_EQ(answer(capture::start_desktop_h264_capture(share(server.url(kTarget), window_source(w)))), "h264-sfu");
  ASSERT_TRUE(server.wait_for([](const auto& c) { return !c.empty() && binary_count(c[0]) >= 1; }, 10s));
  display.resize(w, 480, 270);
  // One step of blue is enough to change the content, so there is something new to capture at the
  // new size.
  display.recolor(w, 0x808001);
  ASSERT_TRUE(server.wait_for(
      [](const auto& c) {
        auto d = decode_all(c[0]);
        return !d.pictures.empty() && d.pictures.back().width == 480;
      },
      10s));
  auto conn = server.snapshot()[0];
  auto d = decode_all(conn);
  EXPECT_TRUE(d.all_decoded);
  // The first message at the new size carries SPS, PPS and an IDR.
  std::size_t bin = 0;
  // Finds the first message at the new size and stops there, since later ones may be predicted
  // pictures without headers. bin moves on binary messages only, in step with picture_of_message;
  // the lookup relies on each message having produced a picture.
  for (const auto& m : conn.messages) {
    if (m.text) continue;
    const auto& pic = d.pictures[d.picture_of_message[bin++]];
    if (pic.width == 480) {
      EXPECT_EQ(pic.height, 270);
      EXPECT_TRUE(h264test::has_nal(m.data, 7));
      EXPECT_TRUE(h264test::has_nal(m.data, 5));
      break;
    }
  }
}

TEST_F(H264CaptureTest, UnansweredHandshakeGivesABoundedErrorAndRetiresTheSession) {
  // The server never answers the upgrade request, so the start command can only end by its own
  // time limit.
  WsTestServer silent({.mode = WsTestServer::Mode::NoHandshake});
  const auto t0 = std::chrono::steady_clock::now();
  const std::string text = answer(capture::start_desktop_h264_capture(share(silent.url(kTarget), "screen:0")));
  const auto took = std::chrono::steady_clock::now() - t0;
  // rfind with position 0 matches at the start or not at all, so this is a prefix test. The rest
  // of the text is left open apart from the words checked next.
  EXPECT_EQ(text.rfind("error: Failed to connect H.264 ingest WebSocket: ", 0), 0u) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  EXPECT_EQ(text.find("tk%2B"), std::string::npos) << "the URL (and its token) is never echoed";
  EXPECT_LT(took, 15s);
  EXPECT_FALSE(CAPTURE_ACTIVE) << "the failed start leaves nothing running";
}

TEST_F(H264CaptureTest, AStartThatCannotDeliverFramesIsAnErrorAndOpensNoStream) {
  WsTestServer server;
  fixture::Windows windows(display);
  xcb_window_t gone = windows.add(spec("Closed before the share", 40, 40, 200, 120, 0x808080));
  // The id comes from a window that really existed, so it is well formed and only the lookup can
  // fail.
  windows.forget(gone);
  xcb_destroy_window(display.raw(), gone);
  // xcb only queues the destroy request. Without the round trip the capture could still find the
  // window and start.
  display.sync();
  const std::string text = answer(capture::start_desktop_h264_capture(share(server.url(kTarget), window_source(gone))));
  EXPECT_EQ(text, "error: Desktop capture could not start: no such window");
  EXPECT_FALSE(CAPTURE_ACTIVE) << "the failed start leaves nothing running";
  // Holds only if the capture source is checked before the socket is opened; the other order would
  // leave a connection in the list.
  EXPECT_TRUE(server.snapshot().empty()) << "no ingest stream is opened for a capture that cannot run";
}

TEST_F(H264CaptureTest, WssIsRefusedUnlessItsAuthorityIsTrusted) {
  // The certificate names the loopback address, so a host mismatch cannot be the cause of the
  // refusal: what is missing is trust in the authority that signed it.
  auto pki = wstest::make_pki("IP:127.0.0.1");
  WsTestServer server({.tls = &pki.server});
  const std::string refused = answer(capture::start_desktop_h264_capture(share(server.url(kTarget), "screen:0")));
  EXPECT_EQ(refused.rfind("error: Failed to connect H.264 ingest WebSocket: TLS handshake", 0), 0u) << refused;

  // Trusted through the standard OpenSSL variable for the system store.
  char dir[] = "/tmp/chorvia-ca.XXXXXX";
  // mkdtemp writes the chosen name over the X's, which is why dir is a writable array and not a
  // pointer to a literal.
  ASSERT_TRUE(mkdtemp(dir));
  const std::string ca_file = std::string(dir) + "/ca.pem";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the start command reads it.
  std::ofstream(ca_file) << pki.ca.cert_pem;
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied because setenv may invalidate the pointer from getenv. The pointer itself is kept as
  // well, to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  const std::string accepted = answer(capture::start_desktop_h264_capture(share(server.url(kTarget), "screen:0")));
  // The environment is restored and the files are removed before the next assertion, because a
  // fatal one would leave the test and the setting would leak into later tests. The handshake is
  // over once the start command returns, so the file is no longer needed.
  if (old) setenv("SSL_CERT_FILE", saved.c_str(), 1); else unsetenv("SSL_CERT_FILE");
  std::remove(ca_file.c_str());
  rmdir(dir);
  EXPECT_EQ(accepted, "h264-sfu");
  ASSERT_TRUE(server.wait_for([](const auto& c) { return !c.empty() && binary_count(c[0]) >= 1; }, 10s));
  EXPECT_TRUE(decode_all(server.snapshot()[0]).all_decoded);
}

TEST_F(H264CaptureTest, WideScreenIsScaledToItsTier) {
  // A server of its own with a larger screen.
  fixture::PrivateXServer big(2560, 1440, {"+extension", "Composite", "+extension", "DAMAGE"});
  ASSERT_TRUE(big.start()) << "could not start a 2560x1440 Xvfb";
  big.use();
  WsTestServer server;
  const std::string text = answer(capture::start_desktop_h264_capture(share(server.url(kTarget), "screen:0", 1080)));
  // Stored, not asserted: a fatal assertion here would skip the ordered shutdown below, in which
  // the capture stops first, then the stream ends, and only then does its X server go.
  const bool got = server.wait_for([](const auto& c) { return !c.empty() && binary_count(c[0]) >= 1; }, 10s);
  capture::stop_desktop_capture();
  // An empty list counts as done, so a start that failed does not cost the full 5 s. The result is
  // not needed, as the checks follow below.
  server.wait_for([](const auto& c) { return c.empty() || c[0].ended; }, 5s);
  big.stop();
  ASSERT_EQ(text, "h264-sfu");
  ASSERT_TRUE(got);
  // The server keeps the messages of an ended connection, so they can still be decoded after the
  // shutdown.
  auto d = decode_all(server.snapshot()[0]);
  ASSERT_FALSE(d.pictures.empty());
  EXPECT_EQ(d.pictures[0].width, 1920) << "a 2560x1440 screen at res 1080";
  EXPECT_EQ(d.pictures[0].height, 1080);
}

}  // namespace
