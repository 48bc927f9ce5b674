/*
 * Owns one libopus encoder through a unique_ptr: create() makes it, set_bitrate() and encode()
 * pass it straight to libopus, and the deleter destroys it.
 */
#include "media/opus_encoder.h"

#include <opus/opus.h>

namespace chorvia::media {

void OpusAudioEncoder::Deleter::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

OpusAudioEncoder::~OpusAudioEncoder() = default;

std::variant<OpusAudioEncoder, std::string> OpusAudioEncoder::create() {
  int err = OPUS_OK;
  OpusEncoder* e = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK || !e) {
    if (e) opus_encoder_destroy(e);
    // A null encoder that comes with OPUS_OK has no error code of its own, so it is reported as an
    // allocation failure.
    return std::string(opus_strerror(err != OPUS_OK ? err : OPUS_ALLOC_FAIL));
  }
  return OpusAudioEncoder(e);
}

bool OpusAudioEncoder::set_bitrate(std::int32_t bits_per_second) {
  return opus_encoder_ctl(enc_.get(), OPUS_SET_BITRATE(bits_per_second)) == OPUS_OK;
}

int OpusAudioEncoder::encode(const float* pcm, std::span<std::uint8_t> out) {
  return opus_encode_float(enc_.get(), pcm, kOpusFrameSize, out.data(), static_cast<opus_int32>(out.size()));
}

}  // namespace chorvia::media
