#pragma once
// WebSocket client for the media ingest streams (ws:// and wss://), built on
// Boost.Beast and OpenSSL.
//
// One IngestSocket belongs to one thread at a time (the command thread while
// connecting, then the stream thread that owns it); it is not thread-safe.
// Internally every socket runs Beast's asynchronous operations on its own
// io_context, driven only from the calls below and only for a bounded time,
// so no call ever waits on the network without a limit:
//
//   read()         never waits: runs what is ready and answers the next
//                  received message, or WouldBlock when none is waiting.
//   send_binary()  sends one binary message; it keeps going as long as bytes
//                  keep moving (handed to the kernel or acknowledged by the
//                  peer) and gives the message up only when nothing moved
//                  for the whole no-progress budget. A given-up message
//                  leaves the socket failed (a half-sent frame cannot be
//                  resumed); every later send fails at once.
//   close()        our own Close frame WITHOUT a status code, best effort,
//                  bounded by a short budget; nothing is sent once the
//                  server has closed or a send has failed.
//
// The TCP socket has TCP_NODELAY set by websocket_connect(); callers need no
// socket options of their own. Pings from the server are answered by the
// client itself; a Close from the server is echoed by the client as RFC 6455
// requires (that completes the server's closing handshake; it is not a Close
// of our own).
//
// Nothing here ever logs or reports the URL: ingest URLs carry the session
// token. Error texts name the failed step and the library's message only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace chorvia::ingest {

// Give a message up after this long without a single byte moving. Measured
// as time without progress, so a large key frame on a slow but moving link
// survives; long enough to ride out a TCP retransmission (the kernel waits at
// least 200 ms before resending a lost segment, then backs off), short enough
// that a dead uplink ends the share within a second.
inline constexpr std::chrono::milliseconds kSendNoProgressBudget{1000};

// How long close() may take to hand over our Close frame and see the
// server's answer before the connection is simply dropped.
inline constexpr std::chrono::milliseconds kCloseBudget{500};

enum class ReadStatus {
  Message,     // `out` holds the next text or binary message
  Closed,      // the server sent a Close (answered once; later calls say Closed again)
  WouldBlock,  // nothing waiting right now
  Failed,      // the connection broke (or a send failed); nothing more will arrive
};

// Incoming messages larger than this are discarded; the connection stays up.
inline constexpr std::size_t kMaxIncomingMessage = 1 << 20;

struct WsMessage {
  bool text = false;  // text message (else binary)
  std::string data;
};

// A connected ingest WebSocket. Abstract so the stream threads can be tested
// against fakes; websocket_connect() answers the real one.
class IngestSocket {
 public:
  virtual ~IngestSocket() = default;

  // Next received message without waiting.
  virtual ReadStatus read(WsMessage& out) = 0;

  // Sends `data` as one binary message (see the header comment). True when
  // the whole message was written; false when the socket failed, the server
  // has closed, or no byte moved for `no_progress_budget`.
  virtual bool send_binary(std::string_view data,
                           std::chrono::milliseconds no_progress_budget = kSendNoProgressBudget) = 0;

  // Sends a Close frame without status code and waits at most `budget` for
  // the closing handshake, then drops the connection. Sends nothing when the
  // server has already closed or the socket failed. Idempotent.
  virtual void close(std::chrono::milliseconds budget = kCloseBudget) = 0;

  // True once a Close from the server has been received.
  virtual bool server_closed() const = 0;

  // The last failure, for diagnostics (never contains the URL).
  virtual std::string last_error() const = 0;
};

struct ConnectOptions {
  // PEM text of one or more extra certificate authorities trusted for wss://
  // in addition to the system's default verify paths (used by tests).
  std::string extra_ca_pem;
};

struct ConnectResult {
  std::unique_ptr<IngestSocket> socket;  // null on failure
  std::string error;                     // the client's error text on failure
};

// Connects and completes the handshake within `timeout` (resolve, TCP
// connect, TLS for wss:// and the WebSocket upgrade together). wss:// verifies
// the certificate chain and the host name and sends SNI. The request target is
// the URL's path and query exactly as written. Never logs the URL (it carries
// the session token).
ConnectResult websocket_connect(const std::string& url, std::chrono::milliseconds timeout);
ConnectResult websocket_connect(const std::string& url, std::chrono::milliseconds timeout,
                                const ConnectOptions& options);

}  // namespace chorvia::ingest
