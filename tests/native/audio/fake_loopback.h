/*
 * Replaces a real sound source behind the opener interface, so a test decides what the audio
 * thread meets. The test fills in a script, fake_opener wraps it, and each successful open builds
 * a client holding its own copy. Failures come back as error strings, while reads go to the
 * script's function. The start and stop counters are shared between all copies, which lets the
 * test watch them from outside.
 */
#pragma once
// A scripted loopback client for the audio threads: fails at a chosen step or
// hands out the packets a read function makes.
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include "ingest/audio_loopback.h"

namespace audio_test {

using chorvia::ingest::AudioError;
using chorvia::ingest::LoopbackAudioClient;
using chorvia::ingest::LoopbackCaptureClient;
using chorvia::ingest::LoopbackClient;
using chorvia::ingest::LoopbackFormat;
using chorvia::ingest::LoopbackOpener;
using chorvia::ingest::LoopbackOpenResult;
using chorvia::ingest::LoopbackRead;

struct FakeLoopbackScript {
  enum class FailAt { nothing, open, capture_client, start };
  FailAt fail_at = FailAt::nothing;
  // Stereo 32-bit float at 48 kHz, the layout float_packet writes.
  LoopbackFormat format{2, 48000, 32, true};
  std::function<LoopbackRead(std::span<std::byte>)> read = [](std::span<std::byte>) { return LoopbackRead{}; };
  // Held by pointer so that copies of the script count into one place, and atomic because a test
  // may poll it while the audio thread runs.
  std::shared_ptr<std::atomic<int>> starts = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
};

// One object plays both roles, so the capture client handed out is a borrowed pointer that lasts
// only as long as the audio client.
class FakeLoopback final : public LoopbackAudioClient, public LoopbackCaptureClient {
 public:
  explicit FakeLoopback(FakeLoopbackScript script) : s_(std::move(script)) {}
  std::variant<LoopbackCaptureClient*, std::string> capture_client() override {
    if (s_.fail_at == FakeLoopbackScript::FailAt::capture_client) return std::string("no capture client");
    return static_cast<LoopbackCaptureClient*>(this);
  }
  AudioError start() override {
    if (s_.fail_at == FakeLoopbackScript::FailAt::start) return std::string("cannot start");
    // Counted only once the scripted failure is ruled out, so a refused start leaves the count at
    // 0.
    ++*s_.starts;
    return std::nullopt;
  }
  AudioError stop() override {
    ++*s_.stops;
    return std::nullopt;
  }
  LoopbackRead read_packet(std::span<std::byte> buffer) override { return s_.read(buffer); }

 private:
  FakeLoopbackScript s_;
};

inline LoopbackOpener fake_opener(FakeLoopbackScript script) {
  return [script]() -> LoopbackOpenResult {
    if (script.fail_at == FakeLoopbackScript::FailAt::open) return std::string("no sound server");
    LoopbackClient c;
    c.format = script.format;
    // Whole bytes per sample times channels: 2 x (32 / 8) = 8.
    c.bytes_per_frame = script.format.channels * (script.format.bits_per_sample / 8);
    c.audio_client = std::make_unique<FakeLoopback>(script);
    return c;
  };
}

// A packet of `frames` stereo float frames, all of `value`.
inline LoopbackRead float_packet(std::span<std::byte> buffer, std::uint32_t frames, float value) {
  // The buffer must hold frames x 8 bytes, 3840 for 480 frames. Copying bytes avoids assuming that
  // it is aligned for floats.
  for (std::uint32_t i = 0; i < frames * 2; ++i) std::memcpy(buffer.data() + i * 4, &value, 4);
  LoopbackRead r;
  r.status = LoopbackRead::Status::packet;
  r.frames = frames;
  return r;
}

// Takes no buffer: the flag stands for the sound, and the frame count still says how much time
// passes.
inline LoopbackRead silent_packet(std::uint32_t frames) {
  LoopbackRead r;
  r.status = LoopbackRead::Status::packet;
  r.frames = frames;
  r.silent = true;
  return r;
}

}  // namespace audio_test
