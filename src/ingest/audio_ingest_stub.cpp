// Placeholder until system-audio loopback lands.
#include "ingest/audio_ingest.h"

#include "capture/capture_state.h"

namespace chorvia::ingest {

void start_pcm_loopback(std::uint64_t) { capture::AUDIO_ACTIVE = true; }
void start_h264_audio_starter(std::string, std::uint64_t session) { start_pcm_loopback(session); }

}  // namespace chorvia::ingest
