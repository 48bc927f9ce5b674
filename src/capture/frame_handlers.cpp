#include "capture/frame_handlers.h"

#include <algorithm>
#include <string_view>

#include "media/h264_encoder.h"
#include "media/nv12.h"

namespace chorvia::capture {

std::chrono::microseconds pacing_interval(std::uint32_t fps) { return min_update_interval(fps); }

namespace {

// w x h narrowed to `width` (0: kept as it is), the height scaled with it,
// made even and at least 2.
PreviewSize narrowed(std::uint32_t w, std::uint32_t h, std::uint32_t width) {
  PreviewSize out;
  if (width == 0) {
    out.width = w;
    out.height = h;
    return out;
  }
  std::uint64_t H = std::uint64_t(h) * width / w;
  H &= ~std::uint64_t(1);
  out.width = width;
  out.height = static_cast<std::uint32_t>(std::max<std::uint64_t>(H, 2));
  return out;
}

}  // namespace

PreviewSize preview_output_size(std::uint32_t w, std::uint32_t h, std::uint32_t res) {
  std::uint32_t W = 0;
  if (res <= 720 && w > 1280) {
    W = 1280;
  } else if (res <= 1080 && w > 1920) {
    W = 1920;
  }
  PreviewSize out = narrowed(w, h, W);
  out.quality = out.width < 1920 ? 72 : 65;
  return out;
}

PreviewSize self_preview_size(std::uint32_t w, std::uint32_t h) {
  PreviewSize out = narrowed(w, h, w > kSelfPreviewMaxWidth ? kSelfPreviewMaxWidth : 0);
  out.quality = 72;
  return out;
}

bool encode_preview_jpeg(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, const PreviewSize& size,
                         std::vector<std::uint8_t>& rgb, JpegEncoder& encoder, std::string& jpeg) {
  rgb.resize(std::size_t(size.width) * 3 * size.height);
  bgra_to_rgb_scaled(bgra, w, h, rgb.data(), size.width, size.height);
  return encoder.encode(rgb.data(), size.width, size.height, std::size_t(size.width) * 3, JpegEncoder::Pixels::rgb,
                        size.quality, jpeg);
}

void bgra_to_rgb_scaled(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, std::uint8_t* rgb,
                        std::uint32_t out_w, std::uint32_t out_h) {
  if (out_w == w && out_h == h) {
    const std::size_t n = std::size_t(w) * h;
    for (std::size_t i = 0; i < n; ++i) {
      rgb[i * 3 + 0] = bgra[i * 4 + 2];
      rgb[i * 3 + 1] = bgra[i * 4 + 1];
      rgb[i * 3 + 2] = bgra[i * 4 + 0];
    }
    return;
  }
  const std::uint64_t step_x = (std::uint64_t(w) << 16) / out_w;
  const std::uint64_t step_y = (std::uint64_t(h) << 16) / out_h;
  for (std::uint32_t y = 0; y < out_h; ++y) {
    const std::uint64_t sy = (step_y * y) >> 16;
    const std::uint8_t* row = bgra + sy * w * 4;
    std::uint8_t* o = rgb + std::size_t(y) * out_w * 3;
    for (std::uint32_t x = 0; x < out_w; ++x) {
      const std::uint8_t* p = row + ((step_x * x) >> 16) * 4;
      o[0] = p[2];
      o[1] = p[1];
      o[2] = p[0];
      o += 3;
    }
  }
}

// ---------------------------------------------------------------------------

FrameResult PacedHandler::on_frame(CaptureFrame& frame, CaptureControl& control) {
  if (!session_is_current(session_)) {
    control.request_stop();
    on_retired();
    return FrameResult::success();
  }
  const Clock::time_point now = Clock::now();
  if (!pacer_.due(now) || !wants_frame(control)) return FrameResult::success();
  pacer_.mark(now);

  const std::uint32_t w = frame.width(), h = frame.height();
  if (w == 0 || h == 0) return FrameResult::success();
  const std::uint8_t* pixels = frame.read_back();
  if (!pixels) return FrameResult::failure("frame read-back failed");
  return on_pixels(pixels, w, h, frame.resumed(), frame.changed_rows());
}

// ---------------------------------------------------------------------------

PreviewCaptureHandler::PreviewCaptureHandler(std::uint64_t session, std::uint32_t res, std::uint32_t fps)
    : PacedHandler(session, fps), res_(res) {
  rgb_buffer_.reserve(1920u * 1080u * 3u);
  jpeg_buffer_.reserve(262144);
}

FrameResult PreviewCaptureHandler::on_pixels(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, bool,
                                             const std::vector<RowSpan>&) {
  if (!encode_preview_jpeg(bgra, w, h, preview_output_size(w, h, res_), rgb_buffer_, encoder_, jpeg_buffer_)) {
    return FrameResult::success();  // this frame is dropped; the capture goes on
  }
  if (!jpeg_buffer_.empty()) publish_latest_frame(session_, jpeg_buffer_);
  return FrameResult::success();
}

// ---------------------------------------------------------------------------

H264CaptureHandler::H264CaptureHandler(std::shared_ptr<H264FrameSlot> slot, std::uint64_t session, std::uint32_t res,
                                       std::uint32_t fps)
    : PacedHandler(session, fps),
      frame_slot_(std::move(slot)),
      res_(res),
      self_preview_pacer_(kSelfPreviewFps, Clock::now()) {}

FrameResult H264CaptureHandler::on_pixels(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, bool resumed,
                                          const std::vector<RowSpan>& changed) {
  if (!frame_slot_) return FrameResult::success();
  const media::OutputTier tier = media::choose_output(w, h, res_);
  Nv12Frame next;
  next.converting = Clock::now();
  {
    std::lock_guard lock(frame_slot_->mutex);
    next.bytes.swap(frame_slot_->spare);
  }
  const std::string_view pixels(reinterpret_cast<const char*>(bgra), std::size_t(w) * h * 4);
  if (tier.width == w && tier.height == h) {
    // Unscaled: only the changed rows are converted again.
    if (kept_w_ == w && kept_h_ == h) {
      for (const RowSpan& rows : changed) media::bgra_to_nv12_rows(pixels, w, h, rows.top, rows.bottom, kept_);
    } else {
      media::bgra_to_nv12(pixels, w, h, w, h, kept_);
      kept_w_ = w;
      kept_h_ = h;
    }
    next.bytes.assign(kept_.begin(), kept_.end());
  } else {
    kept_w_ = kept_h_ = 0;
    media::bgra_to_nv12(pixels, w, h, tier.width, tier.height, next.bytes);
  }
  next.width = tier.width;
  next.height = tier.height;
  next.bit_rate = tier.bit_rate;
  {
    std::lock_guard lock(frame_slot_->mutex);
    // A resumed frame replacing one not yet taken keeps its mark, and an
    // unconsumed resumed frame passes its mark on to the one replacing it.
    next.key_frame = resumed || (frame_slot_->frame && frame_slot_->frame->key_frame);
    // The bytes of a frame replaced before the stream took it are kept for the
    // next conversion.
    if (frame_slot_->frame && frame_slot_->spare.empty()) frame_slot_->spare.swap(frame_slot_->frame->bytes);
    ++frame_slot_->delivered;
    if (frame_slot_->frame) ++frame_slot_->replaced;
    next.handed_over = Clock::now();
    frame_slot_->frame = std::move(next);
    frame_slot_->cv.notify_one();
  }
  // After the hand-over, so the encoder never waits for the preview.
  offer_self_preview(bgra, w, h);
  return FrameResult::success();
}

void H264CaptureHandler::offer_self_preview(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h) {
  // Nothing is made while the page has not taken the last one (an older
  // page, or one that shows the relay's copy, never asks): an unread
  // preview costs one check per frame.
  const Clock::time_point now = Clock::now();
  if (!self_preview_pacer_.due(now) || latest_frame_pending()) return;
  self_preview_pacer_.mark(now);
  if (!encode_preview_jpeg(bgra, w, h, self_preview_size(w, h), self_preview_rgb_, self_preview_encoder_,
                           self_preview_jpeg_) ||
      self_preview_jpeg_.empty()) {
    return;
  }
  publish_latest_frame(session_, self_preview_jpeg_);
}

bool H264CaptureHandler::wants_frame(CaptureControl& control) {
  if (!frame_slot_) return true;
  std::lock_guard lock(frame_slot_->mutex);
  if (!frame_slot_->wake_capture) frame_slot_->wake_capture = control.waker();
  if (!frame_slot_->encoding) return true;
  // Woken by the stream's finish_encoding (under the same lock, so the wake
  // cannot slip between this check and the deferral).
  control.defer_until_woken();
  return false;
}

void H264CaptureHandler::on_retired() {
  if (frame_slot_) frame_slot_->cv.notify_all();
}

void H264CaptureHandler::on_closed() {
  if (frame_slot_) frame_slot_->cv.notify_all();
}

}  // namespace chorvia::capture
