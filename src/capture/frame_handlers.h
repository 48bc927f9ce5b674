#pragma once
// The two frame handlers of a capture session: the preview handler turns
// frames into JPEGs for LATEST_FRAME, the H.264 handler converts frames to
// the encoder's NV12 input at the session's output size and hands them to the
// session's H264FrameSlot (and offers the sharer's own small, low-rate
// preview JPEGs through LATEST_FRAME). Both pace frames to the session's rate
// and ask their capture to stop once the session is retired.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "capture/desktop_platform.h"
#include "capture/image_codec.h"

namespace chorvia::capture {

using Clock = std::chrono::steady_clock;

// The handlers' pacing interval: 1,000,000 / fps microseconds, 1 second below
// 2 (the capture's own minimum update interval, min_update_interval).
std::chrono::microseconds pacing_interval(std::uint32_t fps);

// Paces frames to a deadline schedule that starts with the first kept frame:
// each next frame is due one interval after the previous due time, but never
// before the previous delivery. A frame that arrives a little late therefore
// does not push the whole schedule back, so capture jitter costs no frames
// while the rate stays capped; after a stall longer than an interval the
// schedule restarts at the late frame, which gives back at most the one slot
// that was missed.
class FramePacer {
 public:
  FramePacer(std::chrono::microseconds interval, Clock::time_point now) : interval_(interval), next_(now) {}
  FramePacer(std::uint32_t fps, Clock::time_point now) : FramePacer(pacing_interval(fps), now) {}
  // True when a frame arriving at `now` is due.
  bool due(Clock::time_point now) const { return now >= next_; }
  // A frame was kept at `now`: move the schedule on.
  void mark(Clock::time_point now) {
    if (!started_) {
      started_ = true;
      next_ = now + interval_;
      return;
    }
    next_ += interval_;
    if (next_ < now) next_ = now;
  }
  // When the next frame is due.
  Clock::time_point next_due() const { return next_; }

 private:
  std::chrono::microseconds interval_;
  Clock::time_point next_;
  bool started_ = false;
};

// Output size and JPEG quality of one preview frame of w x h at the page's
// resolution class `res`.
struct PreviewSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int quality = 72;
  bool operator==(const PreviewSize&) const = default;
};
PreviewSize preview_output_size(std::uint32_t w, std::uint32_t h, std::uint32_t res);

// The sharer's own preview of an H.264 session: shown on a small card only,
// so at most kSelfPreviewMaxWidth wide (aspect kept), offered at most
// kSelfPreviewFps times a second.
inline constexpr std::uint32_t kSelfPreviewMaxWidth = 640;
inline constexpr std::uint32_t kSelfPreviewFps = 5;
PreviewSize self_preview_size(std::uint32_t w, std::uint32_t h);

// Scales w x h BGRA to `size` and encodes it as a JPEG into `jpeg`, reusing
// `rgb` and `encoder` between frames. False when the encoder fails.
bool encode_preview_jpeg(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, const PreviewSize& size,
                         std::vector<std::uint8_t>& rgb, JpegEncoder& encoder, std::string& jpeg);

// Converts w x h BGRA (rows w*4 bytes) to out_w x out_h packed RGB. When the
// sizes match every pixel is converted; otherwise each output pixel takes the
// source pixel picked by nearest-neighbour sampling in 16.16 fixed point.
void bgra_to_rgb_scaled(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, std::uint8_t* rgb,
                        std::uint32_t out_w, std::uint32_t out_h);

// What both handlers do with an arrived frame before their own work: a
// retired session's capture is asked to stop, frames closer than the pacing
// interval and empty frames are passed over, the rest are read back.
class PacedHandler : public CaptureHandler {
 public:
  FrameResult on_frame(CaptureFrame& frame, CaptureControl& control) final;

 protected:
  PacedHandler(std::uint64_t session, std::uint32_t fps) : session_(session), pacer_(fps, Clock::now()) {}
  // One paced, read-back frame of w x h BGRA pixels; `resumed` when it is the
  // first since the captured window was shown again; `changed` the rows that
  // differ from the previous frame read back.
  virtual FrameResult on_pixels(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, bool resumed,
                                const std::vector<RowSpan>& changed) = 0;
  // Called once the session is found retired, after the stop request.
  virtual void on_retired() {}
  // Whether a due frame is wanted now; one that is not stays unread, and the
  // capture offers the content again shortly (or when woken, after
  // control.defer_until_woken()).
  virtual bool wants_frame(CaptureControl&) { return true; }

  const std::uint64_t session_;

 private:
  FramePacer pacer_;
};

class PreviewCaptureHandler final : public PacedHandler {
 public:
  PreviewCaptureHandler(std::uint64_t session, std::uint32_t res, std::uint32_t fps);
  void on_closed() override {}

 private:
  FrameResult on_pixels(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, bool resumed,
                        const std::vector<RowSpan>& changed) override;

  std::vector<std::uint8_t> rgb_buffer_;
  std::string jpeg_buffer_;
  JpegEncoder encoder_;
  std::uint32_t res_;
};

class H264CaptureHandler final : public PacedHandler {
 public:
  // `res` is the page's resolution class (media::choose_output).
  H264CaptureHandler(std::shared_ptr<H264FrameSlot> slot, std::uint64_t session, std::uint32_t res, std::uint32_t fps);
  void on_closed() override;

 private:
  FrameResult on_pixels(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, bool resumed,
                        const std::vector<RowSpan>& changed) override;
  void on_retired() override;
  bool wants_frame(CaptureControl& control) override;

  // Offers a preview JPEG when one is due and the page took the previous one.
  void offer_self_preview(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h);

  std::shared_ptr<H264FrameSlot> frame_slot_;
  std::uint32_t res_;
  FramePacer self_preview_pacer_;
  std::vector<std::uint8_t> self_preview_rgb_;
  std::string self_preview_jpeg_;
  JpegEncoder self_preview_encoder_;
  // The NV12 image of the last frame at its own size (unscaled frames only):
  // a frame redoes only its changed rows in it, then copies it out.
  std::vector<std::uint8_t> kept_;
  std::uint32_t kept_w_ = 0, kept_h_ = 0;
};

}  // namespace chorvia::capture
