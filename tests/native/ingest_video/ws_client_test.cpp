// The ingest WebSocket client against real WebSocket servers on loopback.
#include "ingest/ws_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_certs.h"
#include "ws_test_server.h"

namespace {

using namespace std::chrono_literals;
using chorvia::ingest::ConnectOptions;
using chorvia::ingest::IngestSocket;
using chorvia::ingest::ReadStatus;
using chorvia::ingest::websocket_connect;
using chorvia::ingest::WsMessage;
using wstest::WsTestServer;
using Clock = std::chrono::steady_clock;

// Reads until a message or a non-WouldBlock status arrives, at most `timeout`.
ReadStatus read_within(IngestSocket& s, WsMessage& out, std::chrono::milliseconds timeout = 3s) {
  auto end = Clock::now() + timeout;
  for (;;) {
    ReadStatus st = s.read(out);
    // The deadline is checked after the read, so even a zero timeout makes one attempt. On timeout
    // the caller gets WouldBlock.
    if (st != ReadStatus::WouldBlock || Clock::now() >= end) return st;
    std::this_thread::sleep_for(2ms);
  }
}

TEST(WsClient, PlainRoundTripKeepsTargetVerbatimAndClosesWithoutStatus) {
  WsTestServer server;
  // The escapes %2F and %3D and the bare + would each change if the client decoded or re-encoded
  // the query, so the byte-for-byte comparison below catches either.
  const std::string path = "/ws/h264-ingest?token=ab%2Fc+d%3D&channelId=ch_1&type=screen&fps=30&res=1080";
  auto r = websocket_connect(server.url(path), 2s);
  ASSERT_TRUE(r.socket) << r.error;
  ASSERT_TRUE(server.wait_connection(0));
  // snapshot() returns a copy, so conn has to be fetched again after every wait that expects new
  // data.
  auto conn = server.snapshot()[0];
  EXPECT_EQ(conn.target, path);
  EXPECT_EQ(conn.host, "127.0.0.1:" + std::to_string(server.port()));

  WsMessage m;
  // Nothing has been sent yet, so this read has to come back empty-handed instead of waiting.
  EXPECT_EQ(r.socket->read(m), ReadStatus::WouldBlock);

  std::string big(300000, '\0');
  // Cut to a char, i * 7 repeats every 256 bytes and takes each byte value once per round, zeros
  // included, so lost, shifted or zero-terminated data shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // The length 5 is spelled out because the literal starts with a zero byte; without it the view
  // would be empty.
  ASSERT_TRUE(r.socket->send_binary(std::string_view("\x00\x00\x00\x01\x67", 5), 2s));
  ASSERT_TRUE(r.socket->send_binary(big));
  // A send can return before the server's thread has recorded the message, so wait for both before
  // looking.
  ASSERT_TRUE(server.wait_for([](const auto& c) { return c[0].messages.size() == 2; }));
  conn = server.snapshot()[0];
  EXPECT_FALSE(conn.messages[0].text);
  EXPECT_EQ(conn.messages[0].data, std::string("\x00\x00\x00\x01\x67", 5));
  EXPECT_EQ(conn.messages[1].data, big);

  server.send_text(0, "please keyframe");
  ASSERT_EQ(read_within(*r.socket, m), ReadStatus::Message);
  EXPECT_TRUE(m.text);
  EXPECT_EQ(m.data, "please keyframe");
  EXPECT_EQ(r.socket->read(m), ReadStatus::WouldBlock);

  r.socket->close();
  ASSERT_TRUE(server.wait_for([](const auto& c) { return c[0].ended; }));
  conn = server.snapshot()[0];
  EXPECT_TRUE(conn.close_received);
  // The server stores -1 until it sees a Close and 0 for a Close without a status, so this tells
  // the two apart.
  EXPECT_EQ(conn.close_code, 0) << "our Close carries no status code";
  EXPECT_FALSE(r.socket->send_binary("x")) << "nothing is sent after our Close";
}

TEST(WsClient, ServerCloseIsReportedAndEndsSending) {
  WsTestServer server;
  auto r = websocket_connect(server.url("/ws"), 2s);
  ASSERT_TRUE(r.socket) << r.error;
  ASSERT_TRUE(server.wait_connection(0));
  server.send_text(0, "hello");
  // Both calls are posted to the server's single thread in this order, so the text starts on its
  // way before the Close.
  server.close(0);
  WsMessage m;
  ASSERT_EQ(read_within(*r.socket, m), ReadStatus::Message) << "messages before the Close still arrive";
  EXPECT_EQ(m.data, "hello");
  ASSERT_EQ(read_within(*r.socket, m), ReadStatus::Closed);
  EXPECT_TRUE(r.socket->server_closed());
  // Closed is a lasting state: a further read reports it again rather than WouldBlock.
  EXPECT_EQ(r.socket->read(m), ReadStatus::Closed);
  EXPECT_FALSE(r.socket->send_binary("x"));
  auto t0 = Clock::now();
  r.socket->close();
  EXPECT_LT(Clock::now() - t0, 100ms) << "no closing handshake of our own after the server's Close";
  EXPECT_TRUE(server.wait_for([](const auto& c) { return c[0].ended; }));
  EXPECT_FALSE(server.snapshot()[0].close_received) << "the server's own closing handshake only";
}

// Server texts beyond the size limit are dropped one by one; the messages
// around them arrive and the socket keeps sending.
TEST(WsClient, OversizedServerMessagesAreDroppedAndTheStreamGoesOn) {
  using chorvia::ingest::kMaxIncomingMessage;
  WsTestServer server;
  auto r = websocket_connect(server.url("/ws"), 2s);
  ASSERT_TRUE(r.socket) << r.error;
  ASSERT_TRUE(server.wait_connection(0));
  const std::string at_limit(kMaxIncomingMessage, 'k');
  // Five texts go out and three must come back. The first, one byte over the limit, and the third,
  // five times the limit, vanish; the fourth has exactly the limit and pins it as inclusive.
  server.send_text(0, std::string(kMaxIncomingMessage + 1, 'x'));
  server.send_text(0, "keyframe 1");
  server.send_text(0, std::string(5 * kMaxIncomingMessage, 'y'));
  server.send_text(0, at_limit);
  server.send_text(0, "keyframe 2");

  WsMessage m;
  ASSERT_EQ(read_within(*r.socket, m), ReadStatus::Message) << r.socket->last_error();
  EXPECT_EQ(m.data, "keyframe 1");
  ASSERT_EQ(read_within(*r.socket, m), ReadStatus::Message);
  EXPECT_EQ(m.data.size(), at_limit.size()) << "a message of exactly the limit arrives";
  EXPECT_EQ(m.data, at_limit);
  ASSERT_EQ(read_within(*r.socket, m), ReadStatus::Message);
  EXPECT_EQ(m.data, "keyframe 2");
  // An empty read here shows that no remainder of a dropped text surfaces as a message of its own.
  EXPECT_EQ(r.socket->read(m), ReadStatus::WouldBlock);

  ASSERT_TRUE(r.socket->send_binary("frame")) << "sending goes on after the dropped messages";
  ASSERT_TRUE(server.wait_for([](const auto& c) { return c[0].messages.size() == 1; }));
  EXPECT_EQ(server.snapshot()[0].messages[0].data, "frame");
  r.socket->close();
}

TEST(WsClient, ConnectFailuresAreBoundedAndNeverEchoTheUrl) {
  // The TCP connection succeeds but the upgrade is never answered, so only the client's own
  // timeout can end this attempt.
  WsTestServer silent({.mode = WsTestServer::Mode::NoHandshake});
  // A port nobody listens on: bind one, take its number, close it.
  unsigned short free_port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    free_port = a.local_endpoint().port();
  }
  struct Case {
    std::string url;
    std::chrono::milliseconds timeout;
    const char* expect;  // substring of the error
  };
  // The marker sits in each URL, including the one that does not parse, so any error text that
  // quotes its input is caught below.
  const std::string q = "?token=SECRET-TOKEN";
  // Each case fails at a different stage: no answer, refused connection, wrong scheme, empty host,
  // port out of range (99999 is above 65535), and text that is no URL.
  const Case cases[] = {
      {silent.url("/ws" + q), 300ms, "timed out"},
      {"ws://127.0.0.1:" + std::to_string(free_port) + "/ws" + q, 2s, "connect"},
      {"http://127.0.0.1/ws" + q, 2s, "scheme"},
      {"ws:///ws" + q, 2s, "host"},
      {"ws://127.0.0.1:99999/ws" + q, 2s, "port"},
      {"not a url SECRET-TOKEN", 2s, "invalid URL"},
  };
  for (const auto& c : cases) {
    auto t0 = Clock::now();
    auto r = websocket_connect(c.url, c.timeout);
    auto took = Clock::now() - t0;
    EXPECT_FALSE(r.socket) << c.url;
    EXPECT_NE(r.error.find(c.expect), std::string::npos) << c.url << " -> " << r.error;
    EXPECT_EQ(r.error.find("SECRET-TOKEN"), std::string::npos) << r.error;
    // The slack is added to each case's own timeout: the silent server gets 300 + 500 = 800 ms,
    // the others 2.5 s.
    EXPECT_LT(took, c.timeout + 500ms) << c.url;
  }
}

TEST(WsClient, TlsVerifiesChainAndHostAndSendsSni) {
  auto pki = wstest::make_pki("IP:127.0.0.1,DNS:localhost");
  // The constructor reads the PEM text through this pointer; afterwards url() only checks that it
  // is set, to choose wss.
  WsTestServer server({.tls = &pki.server});

  // Without the test CA the chain cannot be verified. The attempt never reaches the upgrade, so it
  // is not counted in the wait for two connections below.
  auto untrusted = websocket_connect(server.url("/ws"), 2s);
  EXPECT_FALSE(untrusted.socket);
  EXPECT_NE(untrusted.error.find("TLS handshake"), std::string::npos) << untrusted.error;

  ConnectOptions trust{pki.ca.cert_pem};
  auto by_ip = websocket_connect(server.url("/ws?x=1"), 2s, trust);
  ASSERT_TRUE(by_ip.socket) << by_ip.error;
  auto by_name = websocket_connect(server.url("/ws?x=2", "localhost"), 2s, trust);
  ASSERT_TRUE(by_name.socket) << by_name.error;
  ASSERT_TRUE(server.wait_for([](const auto& c) { return c.size() == 2; }));
  // Connections are told apart by their target, since their positions depend on which upgrade
  // finished first.
  for (const auto& c : server.snapshot()) {
    if (c.target == "/ws?x=1") {
      EXPECT_EQ(c.sni, "") << "no SNI for an address";
    } else {
      EXPECT_EQ(c.target, "/ws?x=2");
      EXPECT_EQ(c.sni, "localhost");
    }
  }
  ASSERT_TRUE(by_name.socket->send_binary("over tls"));
  server.send_text(1, "keyframe");
  WsMessage m;
  // Which connection got index 1 depends on accept order; read both.
  ReadStatus a = read_within(*by_ip.socket, m, 300ms);
  // by_ip was given 300 ms. If the text did not come there, connection 1 must be by_name, which
  // gets the full default wait.
  if (a != ReadStatus::Message) {
    EXPECT_EQ(read_within(*by_name.socket, m), ReadStatus::Message);
  }
  EXPECT_EQ(m.data, "keyframe");
  by_ip.socket->close();
  by_name.socket->close();
  // Both entries start at -1, so this holds only once each client's Close without a status has
  // arrived.
  EXPECT_TRUE(server.wait_for([](const auto& c) { return c[0].close_code == 0 && c[1].close_code == 0; }));

  // A certificate for another name is refused even though its CA is trusted.
  auto other = wstest::make_pki("DNS:other.example");
  WsTestServer wrong_host({.tls = &other.server});
  auto mismatch = websocket_connect(wrong_host.url("/ws"), 2s, ConnectOptions{other.ca.cert_pem});
  EXPECT_FALSE(mismatch.socket);
  EXPECT_NE(mismatch.error.find("TLS handshake"), std::string::npos) << mismatch.error;
}

TEST(WsClient, StalledPeerFailsTheSendWithinTheBudget) {
  WsTestServer server({.mode = WsTestServer::Mode::NoRead, .rcvbuf = 64 * 1024});
  auto r = websocket_connect(server.url("/ws"), 2s);
  ASSERT_TRUE(r.socket) << r.error;
  // 32 MiB is meant to be far more than the socket buffers on both sides take in, so the send has
  // to stall once they are full.
  std::string frame(32u << 20, 'k');
  auto t0 = Clock::now();
  // The 40 ms budget counts time without progress, not total time. Filling the buffers comes
  // first, hence the much looser 3 s bound below.
  EXPECT_FALSE(r.socket->send_binary(frame, 40ms));
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_NE(r.socket->last_error().find("no progress"), std::string::npos) << r.socket->last_error();
  t0 = Clock::now();
  EXPECT_FALSE(r.socket->send_binary("small"));
  EXPECT_LT(Clock::now() - t0, 10ms) << "a failed socket fails at once";
  WsMessage m;
  EXPECT_EQ(r.socket->read(m), ReadStatus::Failed);
  r.socket->close();
}

TEST(WsClient, SlowButMovingLinkDeliversALargeMessage) {
  // The reader takes 64 KiB every 20 ms: the message needs many times the
  // no-progress budget in total, but bytes keep moving well within it. (The
  // budget is generous here so a busy test machine cannot starve the reader
  // past it; the stalled-peer test covers the tight default.)
  WsTestServer server({.mode = WsTestServer::Mode::SlowRead, .rcvbuf = 64 * 1024, .slow_chunk = 64 * 1024,
                       .slow_pause = 20ms});
  auto r = websocket_connect(server.url("/ws"), 2s);
  ASSERT_TRUE(r.socket) << r.error;
  // 12 MiB in pieces of at most 64 KiB is at least 192 reads; with 20 ms after each, the server
  // needs about 3.8 s, against a budget of 300 ms.
  std::string frame(12u << 20, 'i');
  const auto budget = 300ms;
  auto t0 = Clock::now();
  ASSERT_TRUE(r.socket->send_binary(frame, budget)) << r.socket->last_error();
  auto took = Clock::now() - t0;
  // The send may return while the tail is still in kernel buffers, so it is held only to twice the
  // budget, 600 ms.
  EXPECT_GT(took, 2 * budget) << "the link was not slow enough to exercise the budget";
  // The server goes on reading slowly after the send has returned, so this wait is longer than the
  // default 5 s.
  ASSERT_TRUE(server.wait_for([&](const auto& c) { return c[0].messages.size() == 1; }, 30s));
  EXPECT_EQ(server.snapshot()[0].messages[0].data.size(), frame.size());
  r.socket->close();
}

}  // namespace
