#pragma once
// Test helpers for H.264 streams: Annex B NAL parsing and a libavcodec
// decoder that answers decoded frames as BGRA-free plain YUV samples.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace h264test {

struct Nal {
  int type = 0;
  std::string bytes;  // header byte first, no start code
};

// Splits an Annex B byte stream at its start codes.
inline std::vector<Nal> split_nals(const std::string& s) {
  std::vector<Nal> out;
  std::size_t i = 0, start = std::string::npos;
  auto flush = [&](std::size_t end) {
    if (start == std::string::npos) return;
    while (end > start && s[end - 1] == 0) --end;  // trailing zeros belong to the next start code
    if (end > start) out.push_back({static_cast<unsigned char>(s[start]) & 0x1f, s.substr(start, end - start)});
  };
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      flush(i);
      start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  flush(s.size());
  return out;
}

inline std::vector<int> nal_types(const std::string& packet) {
  std::vector<int> t;
  for (const auto& n : split_nals(packet)) t.push_back(n.type);
  return t;
}

inline bool has_nal(const std::string& packet, int type) {
  for (int t : nal_types(packet))
    if (t == type) return true;
  return false;
}

// A decoded picture: size and the three 8-bit planes without padding.
struct Picture {
  int width = 0, height = 0;
  std::string y, u, v;
  bool key = false;
};

class Decoder {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Feeds one packet; answers false when the decoder rejects it. Decoded
  // pictures are appended to `out`.
  bool decode(const std::string& data, std::vector<Picture>& out) {
    av_packet_unref(packet_);
    if (av_new_packet(packet_, static_cast<int>(data.size())) < 0) return false;
    std::copy(data.begin(), data.end(), packet_->data);
    int r = avcodec_send_packet(ctx_, packet_);
    if (r < 0) return false;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      Picture p;
      p.width = frame_->width;
      p.height = frame_->height;
      p.key = frame_->key_frame;
      const int cw = (frame_->width + 1) / 2, ch = (frame_->height + 1) / 2;
      for (int row = 0; row < frame_->height; ++row)
        p.y.append(reinterpret_cast<const char*>(frame_->data[0] + row * frame_->linesize[0]), frame_->width);
      for (int row = 0; row < ch; ++row) {
        p.u.append(reinterpret_cast<const char*>(frame_->data[1] + row * frame_->linesize[1]), cw);
        p.v.append(reinterpret_cast<const char*>(frame_->data[2] + row * frame_->linesize[2]), cw);
      }
      out.push_back(std::move(p));
      av_frame_unref(frame_);
    }
    return true;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

inline double mean(const std::string& plane) {
  double s = 0;
  for (unsigned char c : plane) s += c;
  return plane.empty() ? 0 : s / static_cast<double>(plane.size());
}

}  // namespace h264test
