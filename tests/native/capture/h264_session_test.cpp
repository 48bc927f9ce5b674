// An H.264 capture session from the start command to the ingest socket: the
// answer names the audio path, encoded frames reach a WebSocket server on
// loopback, and a stop ends every thread of the session.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "capture/capture_commands.h"
#include "capture/capture_state.h"
#include "capture/desktop_platform.h"
#include "x11_fixture.h"

using namespace chorvia;
using namespace chorvia::capture;
using namespace std::chrono_literals;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Accepts WebSocket connections on 127.0.0.1 and records binary messages.
class IngestServer {
 public:
  // Port 0 lets the system pick a free port, which is read back before the thread starts. The
  // acceptor already listens here, so a client may connect before accept_loop first runs.
  IngestServer() : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: stopping_ is set before the wake-up connection, so accept_loop leaves its
  // loop after taking it. That last connection closes without a handshake, so its reader returns
  // early and counts nowhere.
  ~IngestServer() {
    stopping_ = true;
    beast::error_code ec;
    {
      // Wake the blocking accept with one last connection.
      tcp::socket poke(io_);
      poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
    }
    {
      std::lock_guard lock(mutex_);
      // Shutting down the TCP socket makes a blocked read in serve fail. The lock keeps each
      // pointer valid, because serve takes its stream off the list under the same mutex before
      // destroying it.
      for (auto* s : open_) s->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }
    // accept_loop appends to readers_, so it must have ended before the readers are walked and
    // joined.
    thread_.join();
    acceptor_.close(ec);
    for (auto& t : readers_) t.join();
  }
  // The extra text is glued to the query, so it has to bring its own separator, as in
  // "&kind=audio".
  std::string url(const std::string& extra = "") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/ws/h264-ingest?token=t&channelId=c&type=screen" + extra;
  }
  std::size_t connections() const { return connections_.load(); }
  std::size_t ended() const { return ended_.load(); }
  // Hands out a copy made under the lock, since readers may append while a test looks at the
  // result.
  std::vector<std::string> binaries() {
    std::lock_guard lock(mutex_);
    return binaries_;
  }

 private:
  // Gives each connection its own blocking reader thread. The stop flag is looked at only between
  // accepts, which is why the destructor has to connect once more.
  void accept_loop() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec) return;
      readers_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }
  // Runs one connection from handshake to end. The stream lives on this thread's stack and is
  // listed in open_ only while it exists; a failed handshake touches neither counter.
  void serve(tcp::socket sock) {
    websocket::stream<tcp::socket> ws(std::move(sock));
    beast::error_code ec;
    ws.accept(ec);
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      open_.push_back(&ws);
    }
    ++connections_;
    for (;;) {
      // A fresh buffer per message keeps one frame from being appended to the one before.
      beast::flat_buffer buf;
      ws.read(buf, ec);
      // A regular close from the client also arrives as an error here, so this is the normal way
      // out.
      if (ec) break;
      if (ws.got_binary()) {
        std::lock_guard lock(mutex_);
        binaries_.push_back(beast::buffers_to_string(buf.data()));
      }
    }
    {
      std::lock_guard lock(mutex_);
      std::erase(open_, &ws);
    }
    // Counted before the thread itself is gone, so tests that watch threads must poll the thread
    // count as well.
    ++ended_;
  }

  // Members are built in this order: the acceptor needs io_. The thread starts in the
  // constructor's body, once the flags, mutex and lists below exist.
  net::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::vector<std::thread> readers_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0}, ended_{0};
  std::mutex mutex_;
  std::vector<websocket::stream<tcp::socket>*> open_;
  std::vector<std::string> binaries_;
};

H264CaptureStartArgs h264_args(const std::string& source, const std::string& url) {
  H264CaptureStartArgs a;
  a.base.source_id = source;
  a.base.fps = 30;
  a.base.res = 720;
  a.base.capture_audio = false;
  a.ingest_url = url;
  return a;
}

// Flattens each kind of answer to text. A JSON string loses its quotes, while an object is dumped
// compactly with its keys sorted, which is the form the expected answers use.
std::string answer_text(const Outcome& o) {
  if (auto* j = std::get_if<nlohmann::json>(&o)) return j->is_string() ? j->get<std::string>() : j->dump();
  if (auto* e = std::get_if<CommandError>(&o)) return "error: " + e->text;
  return "bytes";
}

class H264Session : public ::testing::Test {
 protected:
  // The session under test is process-wide state, so one left running is stopped before the
  // threads are counted.
  void SetUp() override {
    ASSERT_TRUE(display.ok());
    set_desktop_platform(nullptr);
    stop_desktop_capture();
    base_threads = fixture::settled_thread_count();
  }
  void TearDown() override { stop_desktop_capture(); }

  fixture::Display display;
  int base_threads = 0;
};

}  // namespace

TEST_F(H264Session, FramesReachTheIngestSocketUntilStopped) {
  fixture::Windows wins(display);
  fixture::WindowSpec s;
  s.title = "Streamed";
  s.x = 300, s.y = 300, s.width = 640, s.height = 360, s.rgb = 0x2050A0;
  xcb_window_t w = wins.add(s);
  {
    IngestServer server;
    // Taken with the accept thread already running, so returning to this number means the
    // session's threads and the server's reader for it have all ended.
    const int with_server = fixture::thread_count();
    auto out = start_desktop_h264_capture(h264_args("window:" + std::to_string(w), server.url()));
    EXPECT_EQ(answer_text(out), "h264-sfu");
    EXPECT_TRUE(CAPTURE_ACTIVE.load());
    EXPECT_FALSE(AUDIO_ACTIVE.load()) << "no audio asked for";
    // The server counts the connection on its own thread, after the handshake the start waited for.
    EXPECT_TRUE(fixture::eventually([&] { return server.connections() == 1u; }));
    ASSERT_TRUE(fixture::eventually([&] { return !server.binaries().empty(); }))
        << "an encoded frame arrives";
    const std::string first = server.binaries().front();
    ASSERT_GE(first.size(), 4u);
    // The explicit lengths are needed because the literals begin with NUL bytes; without them the
    // prefix would be empty and match whatever arrived.
    EXPECT_TRUE(first.rfind(std::string("\0\0\0\1", 4), 0) == 0 || first.rfind(std::string("\0\0\1", 3), 0) == 0)
        << "Annex B start code";

    stop_desktop_capture();
    EXPECT_TRUE(fixture::eventually([&] { return server.ended() == 1; })) << "the stream closes its socket";
    EXPECT_TRUE(fixture::eventually([&] { return fixture::thread_count() == with_server; }))
        << "supervisor, capture and stream threads end; left: " << fixture::thread_count() - with_server;
  }
}

// The separate audio answer needs both capture_audio and a full URL. With none, an empty one or a
// bare "&kind=audio", the start still succeeds with the plain answer and the PCM collector runs;
// with audio off, even a good URL is ignored.
TEST_F(H264Session, AnswerNamesTheAudioPath) {
  IngestServer video, audio;
  const int with_servers = fixture::thread_count();
  struct Case {
    bool capture_audio;
    std::optional<std::string> audio_url;
    const char* answer;
    bool pcm;  // the PCM collector was chosen
  };
  const Case cases[] = {
      // The test's sound server can record streams one by one: the call's
      // own sound stays out of the share.
      {true, audio.url("&kind=audio"), R"({"process_excluded":true,"road":"h264-opus-sfu"})", false},
      {true, std::nullopt, "h264-sfu", true},
      {true, std::string("&kind=audio"), "h264-sfu", true},
      {true, std::string(""), "h264-sfu", true},
      {false, audio.url("&kind=audio"), "h264-sfu", false},
  };
  for (const auto& c : cases) {
    // No stop comes between the cases, so each start has to replace the session before it. The
    // last case thereby also checks that AUDIO_ACTIVE, set by the three cases before, is cleared
    // again.
    auto a = h264_args("monitor:0", video.url());
    a.base.capture_audio = c.capture_audio;
    a.audio_ingest_url = c.audio_url;
    auto out = start_desktop_h264_capture(a);
    EXPECT_EQ(answer_text(out), c.answer) << c.audio_url.value_or("(none)");
    if (c.pcm) {
      EXPECT_TRUE(AUDIO_ACTIVE.load()) << c.audio_url.value_or("(none)");
    }
    if (!c.capture_audio) {
      EXPECT_FALSE(AUDIO_ACTIVE.load());
    }
  }
  stop_desktop_capture();
  // The servers' reader threads end with their connections.
  EXPECT_TRUE(fixture::eventually([&] { return fixture::thread_count() == with_servers; }, 15s))
      << "threads left: " << fixture::thread_count() - with_servers;
}
