/*
 * Records the monitor source of the default sink through a PulseAudio main loop that runs only
 * while one of the client's methods iterates it. open() connects, looks up the sink and its
 * monitor and connects a corked record stream; start() uncorks it, read_packet() hands out its
 * fragments and stop() corks it again. One object is both the audio client and the capture client,
 * so the capture pointer lives no longer than the client. open_loopback_client() tries the
 * per-stream recorder first and comes here when that fails.
 */
#include "platform/linux/pulse_loopback.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "common/log.h"
#include "platform/linux/pulse_common.h"
#include "platform/linux/pulse_stream_loopback.h"

namespace chorvia::platform::pulse {
namespace {

using Clock = std::chrono::steady_clock;
using ingest::AudioError;
using ingest::LoopbackRead;

// Bounds each cork or uncork request; open() works with its caller's timeout instead.
constexpr std::chrono::milliseconds kOperationTimeout{5000};

// One client on its own non-threaded main loop. The loop is driven only from
// the calls below, so the whole client belongs to the thread that uses it.
class PulseMonitorClient final : public ingest::LoopbackAudioClient, public ingest::LoopbackCaptureClient {
 public:
  PulseMonitorClient() = default;
  PulseMonitorClient(const PulseMonitorClient&) = delete;
  PulseMonitorClient& operator=(const PulseMonitorClient&) = delete;

  // The order matters: the peeked fragment belongs to the stream, the stream to the context, and
  // the context runs on the loop, so the loop is freed last. Any of the three pointers may still
  // be null, because open() can return after any step.
  ~PulseMonitorClient() override {
    if (stream_) {
      if (peeked_) pa_stream_drop(stream_);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  AudioError open(std::chrono::milliseconds timeout) {
    // One deadline covers all the steps, so a slow connect leaves less time for the queries and
    // the stream.
    const auto deadline = Clock::now() + timeout;
    loop_ = pa_mainloop_new();
    if (!loop_) return "Connect to sound server: out of memory";
    context_ = new_context(pa_mainloop_get_api(loop_));
    if (!context_) return "Connect to sound server: out of memory";
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
      return "Connect to sound server: " + context_error();
    }
    // A failed or terminated context ends the wait as well; the two checks below then tell a
    // timeout from a refused connection.
    bool ready = wait_until(deadline, [&] {
      auto s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready) return std::string("Connect to sound server: timed out");
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return "Connect to sound server: " + context_error();

    // The default sink, then its monitor source.
    struct ServerQuery {
      bool done = false;
      std::string sink;
    } server;
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* userdata) {
          auto* q = static_cast<ServerQuery*>(userdata);
          // The info belongs to the library and is valid only during the callback, so the name is
          // copied.
          if (info && info->default_sink_name) q->sink = info->default_sink_name;
          q->done = true;
        },
        &server);
    if (auto err = finish(op, deadline, server.done, "Default sink")) return err;
    if (server.sink.empty()) return std::string("Default sink: the sound server has no default sink");

    struct SinkQuery {
      bool done = false;
      bool found = false;
      std::string monitor;
    } sink;
    op = pa_context_get_sink_info_by_name(
        context_, server.sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
          auto* q = static_cast<SinkQuery*>(userdata);
          // The callback runs for the sink found and once more with a non-zero eol, which is
          // negative when the lookup failed. In that case `found` stays false and the context
          // holds the error.
          if (eol != 0) {
            q->done = true;
            return;
          }
          q->found = true;
          if (info && info->monitor_source_name) q->monitor = info->monitor_source_name;
        },
        &sink);
    if (auto err = finish(op, deadline, sink.done, "Sink monitor")) return err;
    if (!sink.found) return "Sink monitor: " + context_error();
    if (sink.monitor.empty()) return std::string("Sink monitor: the default sink has no monitor source");

    // The record stream, corked until start().
    stream_ = new_record_stream(context_);
    if (!stream_) return "Record sink monitor: " + context_error();
    pa_buffer_attr attr = record_buffer();
    // ADJUST_LATENCY asks the server to fit the source's own latency to the 20 ms fragments
    // requested in `attr`.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, sink.monitor.c_str(), &attr, flags) < 0) {
      return "Record sink monitor: " + context_error();
    }
    ready = wait_until(deadline, [&] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!ready) return std::string("Record sink monitor: timed out");
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return "Record sink monitor: " + context_error();
    return std::nullopt;
  }

  std::variant<ingest::LoopbackCaptureClient*, std::string> capture_client() override {
    if (!stream_) return std::string("Record stream: not open");
    return static_cast<ingest::LoopbackCaptureClient*>(this);
  }

  AudioError start() override { return cork(false, "Start record stream"); }
  AudioError stop() override { return cork(true, "Stop record stream"); }

  // Hands out at most one packet a call and does not wait for audio; a result without a packet or
  // an error means nothing has been captured yet. A fragment stays peeked across calls, with
  // peek_off_ marking how much was copied, until no whole frame of it is left.
  LoopbackRead read_packet(std::span<std::byte> buffer) override {
    LoopbackRead r;
    if (auto err = connection_error()) {
      r.status = LoopbackRead::Status::failed;
      r.error = *err;
      return r;
    }
    if (!peeked_) {
      // No thread runs this loop between calls, so new audio and state changes reach the client
      // only when it is pumped. While data is still buffered, that is served first.
      if (pa_stream_readable_size(stream_) == 0) pump();
      std::size_t readable = pa_stream_readable_size(stream_);
      if (readable == static_cast<std::size_t>(-1)) {
        r.status = LoopbackRead::Status::failed;
        r.error = "Read record stream: " + context_error();
        return r;
      }
      if (readable == 0) return r;  // nothing captured yet
      const void* data = nullptr;
      std::size_t len = 0;
      if (pa_stream_peek(stream_, &data, &len) < 0) {
        r.status = LoopbackRead::Status::failed;
        r.error = "Read record stream: " + context_error();
        return r;
      }
      // An empty buffer gives a null pointer and length zero, and there is nothing to drop. A hole
      // gives a null pointer with a non-zero length and must be dropped like data.
      if (len == 0) return r;
      peeked_ = true;
      peek_data_ = static_cast<const std::byte*>(data);
      peek_len_ = len;
      peek_off_ = 0;
    }

    r.status = LoopbackRead::Status::packet;
    if (!peek_data_) {
      // A hole in the recording: the server had nothing for this stretch.
      r.silent = true;
      // The whole hole goes out as one packet, whatever the buffer's size, since nothing is
      // copied: 7680 bytes are 960 silent frames.
      r.frames = static_cast<std::uint32_t>(peek_len_ / kBytesPerFrame);
      release_peek();
      return r;
    }
    // Fragments are far below the reader's buffer; a larger one is handed
    // over in whole-frame pieces instead of being lost.
    std::size_t left = peek_len_ - peek_off_;
    // Both bounds are cut to whole 8-byte frames. With 7680 bytes left and a buffer of 4100, 4100
    // / 8 * 8 = 4096 bytes (512 frames) go out now and the other 3584 on the next call.
    std::size_t take = std::min(left, buffer.size() / kBytesPerFrame * kBytesPerFrame);
    take -= take % kBytesPerFrame;
    if (take == 0) {
      release_peek();
      r.status = LoopbackRead::Status::failed;
      r.error = "Read record stream: buffer too small";
      return r;
    }
    std::memcpy(buffer.data(), peek_data_ + peek_off_, take);
    peek_off_ += take;
    r.frames = static_cast<std::uint32_t>(take / kBytesPerFrame);
    // A tail shorter than one frame can't be handed out. If it were kept, the next call would take
    // zero bytes and report a failure.
    if (peek_len_ - peek_off_ < kBytesPerFrame) release_peek();
    return r;
  }

 private:
  std::string context_error() const { return context_error_of(context_); }

  AudioError connection_error() const {
    if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return "Sound server connection lost: " + context_error();
    }
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return "Record stream ended: " + context_error();
    }
    return std::nullopt;
  }

  // Dropping the fragment invalidates peek_data_, so the fields are reset together with it. Call
  // it only while a fragment is peeked.
  void release_peek() {
    pa_stream_drop(stream_);
    peeked_ = false;
    peek_data_ = nullptr;
    peek_len_ = peek_off_ = 0;
  }

  // Dispatches whatever the server has sent, without waiting.
  void pump() {
    // Stops once an iteration dispatches nothing or fails. The cap keeps a busy connection from
    // holding up the reader; whatever remains is dispatched by a later pump.
    for (int i = 0; i < 64; ++i) {
      if (pa_mainloop_iterate(loop_, 0, nullptr) <= 0) break;
    }
  }

  // Runs the main loop until `done` answers true or the deadline passes.
  bool wait_until(Clock::time_point deadline, const std::function<bool()>& done) {
    // The condition is tested before the clock, so one that already holds succeeds even after the
    // deadline.
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      // The poll sleeps at most for the time left, in microseconds: 5000 ms is 5,000,000, which
      // fits an int. An event that does not satisfy `done` leads to another round with a shorter
      // limit.
      if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return false;
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  // Waits for a query issued with `op`; `done` is set by its callback.
  AudioError finish(pa_operation* op, Clock::time_point deadline, const bool& done, const char* step) {
    if (!op) return std::string(step) + ": " + context_error();
    // The wait also ends when the operation finishes without its callback having set `done`, or
    // when the context fails. Those cases are reported below with the context's error, not as a
    // timeout.
    bool ok = wait_until(deadline, [&] {
      return done || pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
             !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    });
    // The callback holds a pointer to a struct on the caller's stack, so an unfinished operation
    // is cancelled before that struct goes out of scope.
    if (!ok || !done) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!ok) return std::string(step) + ": timed out";
    if (!done) return std::string(step) + ": " + context_error();
    return std::nullopt;
  }

  // Sends the request and waits for the server's answer, so start() and stop() return only once it
  // has confirmed, refused or run out of time.
  AudioError cork(bool corked, const char* step) {
    if (auto err = connection_error()) return std::string(step) + ": " + *err;
    struct Result {
      bool done = false;
      int success = 0;
    } result;
    pa_operation* op = pa_stream_cork(
        stream_, corked ? 1 : 0,
        [](pa_stream*, int success, void* userdata) {
          auto* r = static_cast<Result*>(userdata);
          r->success = success;
          r->done = true;
        },
        &result);
    if (auto err = finish(op, Clock::now() + kOperationTimeout, result.done, step)) return err;
    if (!result.success) return std::string(step) + ": " + context_error();
    return std::nullopt;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  // True from a successful peek until release_peek(). While it is set, a null peek_data_ means a
  // hole.
  bool peeked_ = false;
  const std::byte* peek_data_ = nullptr;
  std::size_t peek_len_ = 0;
  std::size_t peek_off_ = 0;
};

}  // namespace

ingest::LoopbackOpenResult open_monitor_loopback(std::chrono::milliseconds timeout) {
  auto client = std::make_unique<PulseMonitorClient>();
  // On failure the client is destroyed here, which releases whatever open() had set up by then.
  if (auto err = client->open(timeout)) return *err;
  return opened_client(std::move(client), false);
}

}  // namespace chorvia::platform::pulse

namespace chorvia::ingest {

LoopbackOpenResult open_loopback_client() {
  // Each attempt gets the full five seconds, so a failing first one can bring the total to about
  // ten.
  constexpr std::chrono::milliseconds kTimeout{5000};
  LoopbackOpenResult per_stream = platform::pulse::open_stream_loopback(kTimeout);
  if (std::holds_alternative<LoopbackClient>(per_stream)) return per_stream;
  static const auto log = log::get("chorvia::pulse_loopback");
  log->info("recording every stream of the default sink instead: {}", std::get<std::string>(per_stream));
  return platform::pulse::open_monitor_loopback(kTimeout);
}

}  // namespace chorvia::ingest
