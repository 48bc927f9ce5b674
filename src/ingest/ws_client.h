#pragma once
// WebSocket client for the media ingest streams (ws:// and wss://).
#include <chrono>
#include <memory>
#include <string>

namespace chorvia::ingest {

// A connected ingest WebSocket. The full interface (binary send with a
// no-progress budget, non-blocking drain of text messages, Close rules) is
// defined with the client implementation.
class IngestSocket {
 public:
  virtual ~IngestSocket() = default;
};

struct ConnectResult {
  std::unique_ptr<IngestSocket> socket;  // null on failure
  std::string error;                     // the client's error text on failure
};

// Connects and completes the handshake within `timeout`; never logs the URL
// (it carries the session token).
ConnectResult websocket_connect(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace chorvia::ingest
