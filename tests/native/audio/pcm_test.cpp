// PCM collection for the page: real PulseAudio through start_pcm_loopback and
// get_desktop_audio_chunk, and the session rule against scripted clients.
#include <gtest/gtest.h>

#include <future>

#include "audio_test_util.h"
#include "capture/capture_commands.h"
#include "capture/capture_state.h"
#include "fake_loopback.h"
#include "ingest/audio_ingest.h"

namespace {

using namespace std::chrono_literals;
using namespace audio_test;
using chorvia::capture::AUDIO_ACTIVE;
using chorvia::capture::CAPTURE_SESSION;
using chorvia::ingest::kPcmBufferCap;
using chorvia::ingest::pcm_loopback_thread;
using chorvia::ingest::start_pcm_loopback;

// One poll as the page makes it: the decoded bytes, or nothing for null.
std::optional<std::string> poll_chunk() {
  auto outcome = chorvia::capture::get_desktop_audio_chunk();
  const auto& json = std::get<nlohmann::json>(outcome);
  if (json.is_null()) return std::nullopt;
  return base64_decode(json.get<std::string>());
}

using PcmTest = AudioSessionTest;

// Polled every 100 ms the chunks carry about 48000 stereo float frames a
// second, in whole frames, with the tones on their channels.
TEST_F(PcmTest, ChunksCarryAbout48000FramesASecond) {
  TonePlayer tone(440, 880);
  ASSERT_TRUE(tone.ok());
  start_pcm_loopback(begin_session());
  EXPECT_TRUE(AUDIO_ACTIVE.load());
  // Wait for the tone to come through (the loopback delivers silence on
  // its clock before a freshly opened sink hands over its first audio), then
  // count from a clean start.
  ASSERT_TRUE(eventually(10s, [] {
    auto chunk = poll_chunk();
    if (!chunk) return false;
    for (float v : floats_from_le(*chunk)) {
      if (v != 0.0f) return true;
    }
    return false;
  })) << "no tone within 10 s";
  std::this_thread::sleep_for(200ms);
  poll_chunk();
  const auto started = Clock::now();
  std::string collected;
  while (Clock::now() - started < 3s) {
    std::this_thread::sleep_for(100ms);
    if (auto chunk = poll_chunk()) {
      EXPECT_EQ(chunk->size() % 8, 0u) << "a chunk holds whole stereo float frames";
      collected += *chunk;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double frames_per_second = static_cast<double>(collected.size() / 8) / seconds;
  EXPECT_GT(frames_per_second, 48000 * 0.9);
  EXPECT_LT(frames_per_second, 48000 * 1.1);
  std::vector<float> stereo = floats_from_le(collected);
  ASSERT_GT(stereo.size(), 96000u);
  // A quarter of a second: the loopback may play a stream a tenth of a
  // percent fast or slow while it steers its depth, which a longer window
  // (a narrower band) would take for another tone.
  expect_tones({stereo.end() - 24000, stereo.end()});
}

// Without polling, the buffer stops at about 1.4 s of audio.
TEST_F(PcmTest, BufferIsCappedWhenNobodyPolls) {
  start_pcm_loopback(begin_session());
  ASSERT_TRUE(eventually(10s, [] { return pcm_bytes() > 0; })) << "no PCM within 10 s";
  // 3 s of audio would be 1,152,000 bytes; the buffer stops just above the
  // cap (one tick's list may land on top of it).
  std::this_thread::sleep_for(3s);
  const std::size_t held = pcm_bytes();
  EXPECT_GT(held, kPcmBufferCap);
  EXPECT_LE(held, kPcmBufferCap + 4 * 7680);
  auto chunk = poll_chunk();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->size(), held);
  EXPECT_TRUE(eventually(2s, [] { return pcm_bytes() > 0; })) << "collection did not resume after the fetch";
}

// Two starts close together: the retired session's collector appends
// nothing more; only the new session's audio lands in the buffer. Silent
// packets add nothing.
TEST_F(PcmTest, OnlyTheCurrentSessionAppends) {
  auto script_of = [](float value) {
    FakeLoopbackScript script;
    auto calls = std::make_shared<int>(0);
    script.read = [calls, value](std::span<std::byte> buffer) {
      int n = (*calls)++ % 3;
      if (n == 0) return float_packet(buffer, 96, value);
      if (n == 1) return silent_packet(96);
      return LoopbackRead{};
    };
    return script;
  };
  const std::uint64_t first = begin_session();
  AUDIO_ACTIVE = true;
  FakeLoopbackScript first_script = script_of(0.25f);
  auto first_done = std::async(std::launch::async, [&] { pcm_loopback_thread(first, fake_opener(first_script)); });
  ASSERT_TRUE(eventually(2s, [] { return pcm_bytes() > 0; }));

  const std::uint64_t second = begin_session();  // moves the session on, empties the buffer
  AUDIO_ACTIVE = true;
  FakeLoopbackScript second_script = script_of(-0.5f);
  auto second_done = std::async(std::launch::async, [&] { pcm_loopback_thread(second, fake_opener(second_script)); });
  ASSERT_EQ(first_done.wait_for(1s), std::future_status::ready) << "the retired collector kept running";
  EXPECT_EQ(*first_script.stops, 1);
  ASSERT_TRUE(eventually(2s, [] { return pcm_bytes() >= 96 * 8 * 3; }));

  auto chunk = poll_chunk();
  ASSERT_TRUE(chunk.has_value());
  ASSERT_EQ(chunk->size() % (96 * 8), 0u) << "silent packets must add nothing";
  for (float v : floats_from_le(*chunk)) ASSERT_EQ(v, -0.5f);

  AUDIO_ACTIVE = false;
  ASSERT_EQ(second_done.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(CAPTURE_SESSION.load(), second);
}

}  // namespace
