#pragma once
// Image helpers of the capture path: baseline JPEG (4:4:4) through
// libjpeg-turbo, the area-average resize and data-URL thumbnails of the
// source listing, and standard base64.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/desktop_platform.h"

namespace chorvia::capture {

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

// A reusable baseline JPEG encoder: JFIF, YCbCr without chroma subsampling,
// the standard tables scaled for the quality.
class JpegEncoder {
 public:
  enum class Pixels { rgb, rgba, bgra };
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Encodes width x height pixels (rows `pitch` bytes apart) and replaces
  // `out` with the JPEG. Returns false, leaving `out` empty, on failure.
  bool encode(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::size_t pitch, Pixels format,
              int quality, std::string& out);

 private:
  void* handle_ = nullptr;
  unsigned char* buffer_ = nullptr;  // reused output buffer
  unsigned long buffer_size_ = 0;
};

// Resizes to exactly out_w x out_h without keeping the aspect ratio: every
// output pixel is the average of the source area it covers, source pixels
// on the area's edge weighted by the part covered.
RgbaImage area_resize(const RgbaImage& src, std::uint32_t out_w, std::uint32_t out_h);

inline constexpr std::uint32_t kThumbnailWidth = 320;
inline constexpr std::uint32_t kThumbnailHeight = 180;
inline constexpr int kThumbnailQuality = 75;

// The snapshot as it is encoded: unchanged when within 320 x 180, otherwise
// resized to exactly 320 x 180.
RgbaImage thumbnail_image(const RgbaImage& snapshot);

// "data:image/jpeg;base64," + the base64 of the thumbnail's JPEG (quality 75);
// none when the snapshot is empty, too large or cannot be encoded.
std::optional<std::string> make_thumbnail_data_url(const RgbaImage& snapshot);

}  // namespace chorvia::capture
