#pragma once
// System-audio paths of a capture session: Opus to the audio ingest socket,
// or PCM collected into PCM_BUFFER for the page to poll.
//
// An H.264 session with a WebSocket audio URL starts the audio starter: it
// connects the URL and becomes the Opus sender (one 20 ms packet per binary
// message), or starts PCM collection when the connect fails. A preview
// session, or an H.264 session without a usable audio URL, collects PCM.
// Every thread here ends by itself once AUDIO_ACTIVE is cleared or
// CAPTURE_SESSION moves on from the session it serves.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ingest/audio_loopback.h"
#include "ingest/ws_client.h"

namespace chorvia::ingest {

// Sets AUDIO_ACTIVE and starts the PCM collector for `session`.
void start_pcm_loopback(std::uint64_t session, LoopbackOpener open = open_loopback_client);

// Starts the audio starter thread: it connects `audio_url` and becomes the
// Opus sender, or falls back to start_pcm_loopback when the connect fails.
// Whichever runs takes its client from `open`.
void start_h264_audio_starter(std::string audio_url, std::uint64_t session, LoopbackOpener open = open_loopback_client);

// An opener that hands out `opened` (a client opened ahead, so that its
// process_excluded could be told at once) on its first call and opens anew
// after that.
LoopbackOpener hand_over(LoopbackOpenResult opened);

// A capture whose sound server went away is opened anew every
// kSoundServerRetry; after kSoundServerGrace without it the audio stream
// ends (the Opus socket closes) and the page is told why
// (capture::report_stream_end).
inline constexpr std::chrono::milliseconds kSoundServerRetry{250};
inline constexpr std::chrono::milliseconds kSoundServerGrace{3000};

// Upper bound of the audio ingest connect (handshake included).
inline constexpr std::chrono::milliseconds kAudioConnectTimeout{10000};

// PCM_BUFFER stops growing once it holds more than this many bytes (about
// 1.4 s of audio) and drops newer audio until the page fetches it.
inline constexpr std::size_t kPcmBufferCap = 0x7FFFF;

// Connects the Opus ingest socket; on success sets AUDIO_ACTIVE and starts the
// Opus sender. Answers the error text otherwise. A connect that completes
// after `session` was retired closes the socket and answers an error, without
// touching AUDIO_ACTIVE.
std::optional<std::string> connect_opus_ingest(const std::string& audio_url, std::uint64_t session,
                                               LoopbackOpener open = open_loopback_client);

// Body of the audio starter thread.
void h264_audio_starter_thread(std::string audio_url, std::uint64_t session,
                               LoopbackOpener open = open_loopback_client);

// Body of the Opus sender: captures, encodes 20 ms packets and sends each as
// one binary message until the session ends, the server closes the socket, a
// send fails, or the sound server stays away (see kSoundServerGrace).
void opus_loopback_thread(std::unique_ptr<IngestSocket> socket, std::uint64_t session,
                          LoopbackOpener open = open_loopback_client);

// Body of the PCM collector: every 20 ms appends what was captured to
// PCM_BUFFER as little-endian 48 kHz stereo float.
void pcm_loopback_thread(std::uint64_t session, LoopbackOpener open = open_loopback_client);

}  // namespace chorvia::ingest
