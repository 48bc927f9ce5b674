#pragma once
// System-audio paths of a capture session: Opus to the audio ingest socket,
// or PCM collected into PCM_BUFFER for the page to poll.
#include <cstdint>
#include <string>

namespace chorvia::ingest {

// Sets AUDIO_ACTIVE and starts the PCM collector for `session`.
void start_pcm_loopback(std::uint64_t session);

// Starts the audio starter thread: it connects `audio_url` and becomes the
// Opus sender, or falls back to start_pcm_loopback when the connect fails.
void start_h264_audio_starter(std::string audio_url, std::uint64_t session);

}  // namespace chorvia::ingest
