#include "capture/capture_state.h"

namespace chorvia::capture {

std::atomic<bool> CAPTURE_ACTIVE{false};
std::atomic<bool> AUDIO_ACTIVE{false};
std::atomic<std::uint64_t> CAPTURE_SESSION{0};
LatestFrame LATEST_FRAME;
PcmBuffer PCM_BUFFER;

}  // namespace chorvia::capture
