#pragma once
// The H.264 encode-and-send thread of a streaming capture session.
#include <cstdint>
#include <memory>

#include "capture/capture_state.h"
#include "ingest/ws_client.h"

namespace chorvia::ingest {

// Starts the detached stream thread: it takes frames from `slot`, encodes
// them and sends each encoder output buffer as one binary message on
// `socket`, until `session` is retired.
void start_h264_stream_thread(std::unique_ptr<IngestSocket> socket, std::shared_ptr<capture::H264FrameSlot> slot,
                              std::uint64_t session, std::uint32_t fps, std::uint32_t res);

}  // namespace chorvia::ingest
