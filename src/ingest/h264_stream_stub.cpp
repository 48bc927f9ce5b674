// Placeholder until the H.264 stream lands.
#include "ingest/h264_stream.h"

namespace chorvia::ingest {

void start_h264_stream_thread(std::unique_ptr<IngestSocket>, std::shared_ptr<capture::H264FrameSlot>, std::uint64_t,
                              std::uint32_t, std::uint32_t) {}

}  // namespace chorvia::ingest
