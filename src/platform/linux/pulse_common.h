#pragma once
// What the two PulseAudio loopback backends share: the stream format they
// record in, the client's identity on the server, the record buffer settings
// and the shape of an opened client.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ingest/audio_loopback.h"

namespace chorvia::platform::pulse {

inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::uint8_t kChannels = 2;
inline constexpr unsigned kBytesPerFrame = kChannels * sizeof(float);
inline constexpr std::uint32_t kFragmentBytes = kRate / 50 * kBytesPerFrame;  // 20 ms

// A context named as this program on `api`, or null.
inline pa_context* new_context(pa_mainloop_api* api) {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Chorvia");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "chorvia");
  pa_context* context = pa_context_new_with_proplist(api, "Chorvia", props);
  pa_proplist_free(props);
  return context;
}

inline std::string context_error_of(pa_context* context) {
  return context ? pa_strerror(pa_context_errno(context)) : std::string("no connection");
}

// A new 48 kHz stereo float record stream, or null.
inline pa_stream* new_record_stream(pa_context* context) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  return pa_stream_new(context, "System audio", &spec, &map);
}

// Server defaults except 20 ms fragments.
inline pa_buffer_attr record_buffer() {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = kFragmentBytes;
  return attr;
}

inline ingest::LoopbackClient opened_client(std::unique_ptr<ingest::LoopbackAudioClient> client,
                                            bool process_excluded) {
  ingest::LoopbackClient result;
  result.audio_client = std::move(client);
  result.format = {kChannels, kRate, 32, true};
  result.bytes_per_frame = kBytesPerFrame;
  result.process_excluded = process_excluded;
  return result;
}

}  // namespace chorvia::platform::pulse
