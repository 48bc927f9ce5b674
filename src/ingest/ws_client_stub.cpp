// Placeholder until the WebSocket client lands.
#include "ingest/ws_client.h"

namespace chorvia::ingest {

ConnectResult websocket_connect(const std::string&, std::chrono::milliseconds) {
  return {nullptr, "WebSocket client not available in this build"};
}

}  // namespace chorvia::ingest
