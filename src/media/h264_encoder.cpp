// MfH264Encoder on FFmpeg's libavcodec.
#include "media/h264_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version_major.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/opt.h>
#include <libavutil/version.h>
}

#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "media/nv12.h"

namespace chorvia::media {

std::uint32_t encoder_dimension(std::uint32_t v) { return even_dimension(v); }
std::uint32_t encoder_rate(std::uint32_t fps) { return fps < 11 ? 10 : fps > 60 ? 60 : fps; }
std::uint32_t encoder_vbv_bits(std::uint32_t bit_rate, std::uint32_t rate) {
  return static_cast<std::uint32_t>(std::uint64_t{bit_rate} * kVbvFrames / (rate == 0 ? 30 : rate));
}
std::uint32_t encoder_start_vbv_bits(std::uint32_t bit_rate, std::uint32_t rate) {
  return static_cast<std::uint32_t>(std::uint64_t{bit_rate} * kStartRateBufferFrames(rate) / (rate == 0 ? 30 : rate));
}

OutputTier choose_output(std::uint32_t w, std::uint32_t h, std::uint32_t res) {
  auto scaled = [&](std::uint32_t width) {
    return even_dimension(static_cast<std::uint32_t>(std::uint64_t{h} * width / w));
  };
  if (res <= 720 && w >= 1281) return {1280, scaled(1280), 2'500'000};
  if (res <= 1080 && w >= 1921) return {1920, scaled(1920), 4'000'000};
  if (res <= 1440 && w >= 2561) return {2560, scaled(2560), 6'000'000};
  const std::uint32_t rate = w < 1920 ? 2'500'000 : w < 2560 ? 4'000'000 : 6'000'000;
  return {even_dimension(w), even_dimension(h), rate};
}

namespace {

// libavcodec and libavutil are opened when the first encoder is made rather
// than at process start: the two and the codec libraries they pull in take
// tens of milliseconds to load, which every start of the program would pay.
#define CHORVIA_AV_FUNCTIONS(X) \
  X(codec, avcodec_alloc_context3) \
  X(codec, avcodec_find_encoder_by_name) \
  X(codec, avcodec_free_context) \
  X(codec, avcodec_open2) \
  X(codec, avcodec_receive_packet) \
  X(codec, avcodec_send_frame) \
  X(codec, av_packet_alloc) \
  X(codec, av_packet_free) \
  X(codec, av_packet_unref) \
  X(util, av_buffer_create) \
  X(util, av_buffer_unref) \
  X(util, av_frame_alloc) \
  X(util, av_frame_free) \
  X(util, av_frame_get_buffer) \
  X(util, av_frame_make_writable) \
  X(util, av_frame_unref) \
  X(util, av_hwdevice_ctx_create) \
  X(util, av_hwframe_ctx_alloc) \
  X(util, av_hwframe_ctx_init) \
  X(util, av_hwframe_get_buffer) \
  X(util, av_hwframe_transfer_data) \
  X(util, av_log_format_line2) \
  X(util, av_log_set_callback) \
  X(util, av_opt_set) \
  X(util, av_strerror)

struct AvApi {
#define CHORVIA_AV_MEMBER(lib, name) decltype(&::name) name = nullptr;
  CHORVIA_AV_FUNCTIONS(CHORVIA_AV_MEMBER)
#undef CHORVIA_AV_MEMBER
};

// The functions, or null when a library or one of them is missing; the
// libraries stay loaded for the life of the process. The test setting
// CHORVIA_TEST_AVCODEC_LIBRARY names another codec library to load, so that
// tests can run the shell as on a machine without it.
const AvApi* load_av_api() {
  static const AvApi* api = []() -> const AvApi* {
    const char* codec_name = std::getenv("CHORVIA_TEST_AVCODEC_LIBRARY");
    if (!codec_name || !*codec_name) codec_name = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
    void* codec = dlopen(codec_name, RTLD_NOW | RTLD_LOCAL);
    void* util = dlopen("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    if (!codec || !util) return nullptr;
    static AvApi loaded;
    bool complete = true;
#define CHORVIA_AV_LOAD(lib, name)                                           \
  loaded.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
  complete = complete && loaded.name != nullptr;
    CHORVIA_AV_FUNCTIONS(CHORVIA_AV_LOAD)
#undef CHORVIA_AV_LOAD
    return complete ? &loaded : nullptr;
  }();
  return api;
}

// Only reached once create_from() has found the libraries loaded.
const AvApi& av() { return *load_av_api(); }

constexpr AVRational kTimeBase{1, 10'000'000};  // sample times are in 100 ns units

std::string cause(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av().av_strerror(err, text, sizeof text);
  return std::string(text) + " (" + std::to_string(err) + ")";
}

// libavcodec's own messages go to our logger (off unless CHORVIA_LOG is set)
// instead of standard error.
void route_library_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    av().av_log_set_callback([](void* avcl, int level, const char* fmt, va_list vl) {
      if (level > AV_LOG_INFO) return;
      static const auto logger = log::get("chorvia::ffmpeg");
      if (!logger->should_log(spdlog::level::debug)) return;
      char line[1024];
      int print_prefix = 1;
      va_list copy;
      va_copy(copy, vl);
      av().av_log_format_line2(avcl, level, fmt, copy, line, sizeof line, &print_prefix);
      va_end(copy);
      std::size_t n = std::strlen(line);
      while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
      logger->debug("{}", line);
    });
  });
}

struct ProfileTry {
  const char* option;  // value of the encoder's own "profile" option, or null
  int profile;         // AVCodecContext::profile
};

struct Backend {
  const char* name;
  bool hardware;
  bool vaapi;  // frames go through a VAAPI surface pool
  std::vector<ProfileTry> profiles;
  std::vector<std::pair<const char*, const char*>> options;  // tuning; unknown ones are ignored
  // The encoder takes a new rate-buffer size between frames, so a stream
  // can start with the larger one (kStartRateBufferFrames).
  bool resizable_rate_buffer = false;
};

const std::vector<Backend>& known_backends() {
  constexpr int kConstrained = FF_PROFILE_H264_CONSTRAINED_BASELINE;
  constexpr int kBaseline = FF_PROFILE_H264_BASELINE;
  static const std::vector<Backend> list = {
      {"h264_vaapi", true, true, {{nullptr, kConstrained}, {nullptr, kBaseline}}, {{"rc_mode", "CBR"}, {"async_depth", "1"}}},
      {"h264_nvenc",
       true,
       false,
       {{"baseline", kConstrained}},
       {{"preset", "p1"}, {"tune", "ull"}, {"rc", "cbr"}, {"zerolatency", "1"}, {"delay", "0"}, {"rc-lookahead", "0"},
        {"forced-idr", "1"}}},
      {"h264_qsv",
       true,
       false,
       {{nullptr, kConstrained}, {nullptr, kBaseline}},
       {{"preset", "veryfast"}, {"async_depth", "1"}, {"look_ahead", "0"}, {"forced_idr", "1"}}},
      // Zero latency leaves the lookahead one frame's rate-control estimate
      // to make, too little to split across threads: one lookahead thread
      // costs less CPU per frame than one per encoding thread. A frame is
      // cut into at most four slices, one per thread: on a 1080p frame more
      // slices (libx264 would take one and a half per core) cost a third
      // more CPU in handing the work round and bring the frame out no
      // sooner on a busy machine.
      {"libx264",
       false,
       false,
       {{"baseline", kConstrained}},
       {{"preset", "ultrafast"},
        {"tune", "zerolatency"},
        {"forced-idr", "1"},
        {"x264-params", "lookahead-threads=1:threads=4"}},
       true},
      {"libopenh264", false, false, {{nullptr, kConstrained}, {nullptr, kBaseline}}, {{"allow_skip_frames", "0"}}},
  };
  return list;
}

const Backend* find_backend(const std::string& name) {
  for (const auto& b : known_backends())
    if (name == b.name) return &b;
  return nullptr;
}

bool supports(const AVCodec* codec, AVPixelFormat fmt) {
  if (!codec->pix_fmts) return false;
  for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
    if (*p == fmt) return true;
  return false;
}

// Fills a fresh context with the stream's settings and the backend's tuning;
// the rate buffer is the start's larger one where the backend can shrink it
// later. Answers the failure text of the profile option, or nothing.
std::optional<std::string> set_up_context(AVCodecContext* ctx, const Backend& backend, bool planar, std::uint32_t w,
                                          std::uint32_t h, std::uint32_t fps, std::uint32_t bit_rate,
                                          const ProfileTry& profile);

struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { av().avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av().av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av().av_packet_free(&p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

class FfmpegEncoder final : public MfH264Encoder {
 public:
  FfmpegEncoder(const Backend& backend, const ProfileTry& profile, CodecContextPtr ctx, FramePtr frame, PacketPtr packet,
                bool planar, std::uint32_t w, std::uint32_t h, std::uint32_t fps)
      : backend_(backend),
        profile_(profile),
        ctx_(std::move(ctx)),
        frame_(std::move(frame)),
        shared_(av().av_frame_alloc()),
        packet_(std::move(packet)),
        planar_(planar),
        width_(w),
        height_(h),
        fps_(fps) {}

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  std::uint32_t fps() const override { return fps_; }
  bool hardware() const override { return backend_.hardware; }
  std::string backend() const override { return backend_.name; }

  EncodeResult encode(const std::vector<std::uint8_t>& nv12, std::int64_t time, std::int64_t, bool key) override {
    if (auto wrong = check_size(nv12)) return *wrong;
    if (int r = av().av_frame_make_writable(frame_.get()); r < 0) return {false, {}, "Input buffer Lock: " + cause(r)};
    copy_in(nv12);
    return send(frame_.get(), time, key);
  }

  EncodeResult encode_shared(const std::shared_ptr<const std::vector<std::uint8_t>>& nv12, std::int64_t time,
                             std::int64_t duration, bool key) override {
    if (planar_ || backend_.vaapi || !shared_ || !nv12) return encode(nv12 ? *nv12 : std::vector<std::uint8_t>{}, time, duration, key);
    if (auto wrong = check_size(*nv12)) return *wrong;
    // The library gets a reference-counted buffer over the caller's bytes;
    // the share of the caller's vector it carries is released with the last
    // reference, whenever the library lets go of it.
    auto* owner = new std::shared_ptr<const std::vector<std::uint8_t>>(nv12);
    AVBufferRef* buf = av().av_buffer_create(
        const_cast<std::uint8_t*>(nv12->data()), nv12->size(),
        [](void* opaque, std::uint8_t*) { delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(opaque); },
        owner, AV_BUFFER_FLAG_READONLY);
    if (!buf) {
      delete owner;
      return encode(*nv12, time, duration, key);
    }
    AVFrame* f = shared_.get();
    f->format = AV_PIX_FMT_NV12;
    f->width = static_cast<int>(width_);
    f->height = static_cast<int>(height_);
    f->buf[0] = buf;
    f->data[0] = const_cast<std::uint8_t*>(nv12->data());
    f->linesize[0] = static_cast<int>(width_);
    f->data[1] = f->data[0] + static_cast<std::size_t>(width_) * height_;
    f->linesize[1] = static_cast<int>(width_);
    EncodeResult result = send(f, time, key);
    av().av_frame_unref(f);  // our reference; the library keeps its own if it needs one
    return result;
  }

 private:
  std::optional<EncodeResult> check_size(const std::vector<std::uint8_t>& nv12) const {
    const std::size_t expected = static_cast<std::size_t>(width_) * height_ * 3 / 2;
    if (nv12.size() == expected) return std::nullopt;
    return EncodeResult{false, {}, "NV12 frame has " + std::to_string(nv12.size()) + " bytes, expected " +
                                       std::to_string(expected)};
  }

  // Sends `frame` (the input frame filled by the caller) at `time` and
  // collects what comes out.
  EncodeResult send(AVFrame* frame, std::int64_t time, bool key) {
    EncodeResult result;
    std::int64_t pts = time;
    if (has_pts_ && pts <= last_pts_) pts = last_pts_ + 1;
    if (!has_pts_) first_pts_ = pts;
    // A key frame asked for well after the start (a viewer joined, or lost
    // packets) starts the stream afresh, with the start's larger buffer, so
    // that it is as sharp as the first one rather than squeezed into four
    // frames' worth; one asked for sooner is made in the running stream.
    if (key && backend_.resizable_rate_buffer && has_pts_ && pts - first_pts_ >= kKeyFrameRestartSpacing &&
        restart())
      first_pts_ = pts;
    // The start's larger rate buffer gives way to the steady one (the
    // library takes the new size with this frame).
    if (backend_.resizable_rate_buffer && has_pts_ && pts - first_pts_ >= kStartAllowanceTime &&
        ctx_->rc_buffer_size != steady_vbv_)
      ctx_->rc_buffer_size = steady_vbv_;
    AVFrame* input = frame;
    FramePtr surface;
    if (backend_.vaapi) {
      surface.reset(av().av_frame_alloc());
      if (!surface) return {false, {}, "MFCreateMemoryBuffer: " + cause(AVERROR(ENOMEM))};
      if (int r = av().av_hwframe_get_buffer(ctx_->hw_frames_ctx, surface.get(), 0); r < 0)
        return {false, {}, "MFCreateMemoryBuffer: " + cause(r)};
      if (int r = av().av_hwframe_transfer_data(surface.get(), frame, 0); r < 0)
        return {false, {}, "Input AddBuffer: " + cause(r)};
      input = surface.get();
    }
    input->pts = pts;
    input->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

    int r = av().avcodec_send_frame(ctx_.get(), input);
    if (r == AVERROR(EAGAIN)) {
      collect(result.packets);
      r = av().avcodec_send_frame(ctx_.get(), input);
    }
    if (r < 0) return {false, {}, "Sync ProcessInput failed: " + cause(r)};
    has_pts_ = true;
    last_pts_ = pts;
    collect(result.packets);
    return result;
  }

  // A fresh context in place of the running one (which keeps serving when
  // the fresh one does not open).
  bool restart() {
    CodecContextPtr fresh(av().avcodec_alloc_context3(ctx_->codec));
    if (!fresh || set_up_context(fresh.get(), backend_, planar_, width_, height_, fps_,
                                 static_cast<std::uint32_t>(ctx_->bit_rate), profile_))
      return false;
    if (av().avcodec_open2(fresh.get(), ctx_->codec, nullptr) < 0) return false;
    ctx_ = std::move(fresh);
    return true;
  }

  void copy_in(const std::vector<std::uint8_t>& nv12) {
    const std::uint8_t* src = nv12.data();
    for (std::uint32_t y = 0; y < height_; ++y)
      std::memcpy(frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0], src + std::size_t{y} * width_,
                  width_);
    const std::uint8_t* uv = src + static_cast<std::size_t>(width_) * height_;
    for (std::uint32_t y = 0; y < height_ / 2; ++y) {
      const std::uint8_t* row = uv + std::size_t{y} * width_;
      if (!planar_) {
        std::memcpy(frame_->data[1] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[1], row, width_);
      } else {
        std::uint8_t* u = frame_->data[1] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[1];
        std::uint8_t* v = frame_->data[2] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[2];
        for (std::uint32_t x = 0; x < width_ / 2; ++x) {
          u[x] = row[2 * x];
          v[x] = row[2 * x + 1];
        }
      }
    }
  }

  // Takes every packet the encoder has ready; an error ends the collection
  // and is dropped (the packets gathered so far stay).
  void collect(std::vector<std::string>& packets) {
    while (av().avcodec_receive_packet(ctx_.get(), packet_.get()) == 0) {
      if (packet_->size > 0) packets.emplace_back(reinterpret_cast<const char*>(packet_->data), packet_->size);
      av().av_packet_unref(packet_.get());
    }
  }

  const Backend& backend_;
  const ProfileTry& profile_;
  CodecContextPtr ctx_;
  FramePtr frame_;
  FramePtr shared_;  // the frame header put over a caller's shared buffer
  PacketPtr packet_;
  bool planar_;
  std::uint32_t width_, height_, fps_;
  bool has_pts_ = false;
  std::int64_t first_pts_ = 0, last_pts_ = 0;
  int steady_vbv_ = static_cast<int>(encoder_vbv_bits(static_cast<std::uint32_t>(ctx_->bit_rate), fps_));
};

std::optional<std::string> set_up_context(AVCodecContext* ctx, const Backend& backend, bool planar, std::uint32_t w,
                                          std::uint32_t h, std::uint32_t fps, std::uint32_t bit_rate,
                                          const ProfileTry& profile) {
  ctx->width = static_cast<int>(w);
  ctx->height = static_cast<int>(h);
  ctx->time_base = kTimeBase;
  ctx->framerate = AVRational{static_cast<int>(fps), 1};
  ctx->pix_fmt = backend.vaapi ? AV_PIX_FMT_VAAPI : planar ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
  ctx->bit_rate = bit_rate;
  ctx->rc_max_rate = bit_rate;
  ctx->rc_buffer_size = static_cast<int>(backend.resizable_rate_buffer ? encoder_start_vbv_bits(bit_rate, fps)
                                                                       : encoder_vbv_bits(bit_rate, fps));
  ctx->gop_size = kNoPeriodicKeyFrames;
  ctx->max_b_frames = 0;
  ctx->profile = profile.profile;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  for (const auto& [key, value] : backend.options) av().av_opt_set(ctx->priv_data, key, value, 0);
  if (profile.option) {
    if (int r = av().av_opt_set(ctx->priv_data, "profile", profile.option, 0); r < 0)
      return "SetOutputType(H264) failed: " + cause(r);
  }
  return std::nullopt;
}

struct BufferRef {
  AVBufferRef* ref = nullptr;
  ~BufferRef() { av().av_buffer_unref(&ref); }
};

// One attempt with one backend; answers the encoder or the failure text.
EncoderCreateResult try_backend(const Backend& backend, const AVCodec* codec, std::uint32_t w, std::uint32_t h,
                                std::uint32_t fps, std::uint32_t bit_rate) {
  const bool planar = !backend.vaapi && !supports(codec, AV_PIX_FMT_NV12) && supports(codec, AV_PIX_FMT_YUV420P);
  BufferRef device;
  if (backend.vaapi) {
    if (int r = av().av_hwdevice_ctx_create(&device.ref, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0); r < 0)
      return {nullptr, "ActivateObject failed: " + cause(r)};
  }
  std::string error;
  for (const ProfileTry& profile : backend.profiles) {
    CodecContextPtr ctx(av().avcodec_alloc_context3(codec));
    if (!ctx) return {nullptr, "ActivateObject failed: " + cause(AVERROR(ENOMEM))};
    if (auto failed = set_up_context(ctx.get(), backend, planar, w, h, fps, bit_rate, profile)) {
      error = *failed;
      continue;
    }
    if (backend.vaapi) {
      AVBufferRef* frames = av().av_hwframe_ctx_alloc(device.ref);
      if (!frames) return {nullptr, "SetInputType(NV12) failed: " + cause(AVERROR(ENOMEM))};
      auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
      fc->format = AV_PIX_FMT_VAAPI;
      fc->sw_format = AV_PIX_FMT_NV12;
      fc->width = static_cast<int>(w);
      fc->height = static_cast<int>(h);
      fc->initial_pool_size = 4;
      if (int r = av().av_hwframe_ctx_init(frames); r < 0) {
        av().av_buffer_unref(&frames);
        return {nullptr, "SetInputType(NV12) failed: " + cause(r)};
      }
      ctx->hw_frames_ctx = frames;  // the context owns it now
    }
    if (int r = av().avcodec_open2(ctx.get(), codec, nullptr); r < 0) {
      error = "SetOutputType(H264) failed: " + cause(r);
      continue;
    }
    FramePtr frame(av().av_frame_alloc());
    PacketPtr packet(av().av_packet_alloc());
    if (!frame || !packet) return {nullptr, "GetOutputStreamInfo failed: " + cause(AVERROR(ENOMEM))};
    frame->format = planar ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    frame->width = static_cast<int>(w);
    frame->height = static_cast<int>(h);
    if (int r = av().av_frame_get_buffer(frame.get(), 0); r < 0) return {nullptr, "GetOutputStreamInfo failed: " + cause(r)};
    return {std::make_unique<FfmpegEncoder>(backend, profile, std::move(ctx), std::move(frame), std::move(packet), planar,
                                            w, h, fps),
            {}};
  }
  return {nullptr, error};
}

// Tries every available candidate of one kind, in order.
EncoderCreateResult configure_kind(const std::vector<std::string>& candidates, bool hardware, std::uint32_t w,
                                   std::uint32_t h, std::uint32_t fps, std::uint32_t bit_rate) {
  std::vector<std::pair<const Backend*, const AVCodec*>> found;
  for (const auto& name : candidates) {
    const Backend* b = find_backend(name);
    if (!b || b->hardware != hardware) continue;
    if (const AVCodec* codec = av().avcodec_find_encoder_by_name(b->name)) found.emplace_back(b, codec);
  }
  if (found.empty()) return {nullptr, std::string("No ") + (hardware ? "hardware" : "software") + " H.264 MFT found"};
  std::string error = "Activation failed";
  for (const auto& [backend, codec] : found) {
    auto attempt = try_backend(*backend, codec, w, h, fps, bit_rate);
    if (attempt.encoder) return attempt;
    error = attempt.error;
  }
  return {nullptr, error};
}

}  // namespace

std::optional<std::string> check_h264_encoder_library() {
  if (!load_av_api()) return std::string(kEncoderLibraryMissing);
  return std::nullopt;
}

EncoderCreateResult MfH264Encoder::create(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                          std::uint32_t bit_rate) {
  std::vector<std::string> all;
  for (const auto& b : known_backends()) all.emplace_back(b.name);
  return create_from(all, width, height, fps, bit_rate);
}

EncoderCreateResult MfH264Encoder::create_from(const std::vector<std::string>& candidates, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t fps, std::uint32_t bit_rate) {
  static const auto logger = log::get("chorvia::h264_encoder");
  if (!load_av_api()) return {nullptr, std::string(kEncoderLibraryMissing)};
  route_library_log();
  const std::uint32_t w = encoder_dimension(width);
  const std::uint32_t h = encoder_dimension(height);
  const std::uint32_t rate = encoder_rate(fps);
  auto hw = configure_kind(candidates, true, w, h, rate, bit_rate);
  if (hw.encoder) return hw;
  logger->debug("no hardware H.264 encoder: {}", hw.error);
  return configure_kind(candidates, false, w, h, rate, bit_rate);
}

}  // namespace chorvia::media
