/*
 * Records each foreign playback stream of the default sink separately and mixes them into 20 ms
 * packets, leaving out this program's own sounds. A threaded PulseAudio main loop does the server
 * work: subscription events lead to follow() or drop_stream(), and on_read() pushes captured
 * samples into the mixer. The reader's side calls start(), read_packet() and stop(), and its
 * packets are paced by the clock, not by arriving audio. The two sides meet in the mixer and two
 * atomic flags, while the stream table and sink fields need the event thread or its lock.
 */
#include "platform/linux/pulse_stream_loopback.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.h"
#include "ingest/loopback_mixer.h"
#include "platform/linux/pulse_common.h"
#include "platform/linux/pulse_own_streams.h"

namespace chorvia::platform::pulse {
namespace {

using Clock = std::chrono::steady_clock;
using ingest::AudioError;
using ingest::LoopbackRead;

// 48000 / 50 = 960 frames, which in stereo are 1920 floats or 7680 bytes, the same as
// kFragmentBytes.
constexpr std::size_t kPacketFrames = kRate / 50;  // 20 ms
constexpr auto kPacketPeriod = std::chrono::milliseconds(20);
// A reader that fell this far behind the clock skips ahead instead of
// sending the backlog in one burst.
constexpr std::int64_t kMaxBacklogPackets = 10;
// Monitor streams of single sink inputs arrived with protocol version 13.
constexpr std::uint32_t kMonitorStreamProtocol = 13;

auto logger() {
  static auto l = log::get("chorvia::pulse_stream_loopback");
  return l;
}

// What a sink input says of the client that plays it.
StreamClaim claim_of(const pa_proplist* props) {
  // Without properties the claim has no mark and process id 0, which is_own_stream() takes for
  // another program's stream.
  StreamClaim claim;
  if (!props) return claim;
  const std::string mark_key(kTreeMarkProperty);
  if (const char* mark = pa_proplist_gets(props, mark_key.c_str())) claim.mark = mark;
  if (const char* text = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID)) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), pid);
    // The id counts only when the whole text is a number: "1234" is taken, while "1234x" leaves it
    // at 0.
    if (ec == std::errc() && *end == '\0') claim.pid = pid;
  }
  if (const char* binary = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_BINARY)) claim.binary = binary;
  return claim;
}

// The library's callbacks hold raw pointers to this object, so it can't be copied, and the
// destructor must detach them before the members go.
class PulseStreamLoopback final : public ingest::LoopbackAudioClient, public ingest::LoopbackCaptureClient {
  // What the callbacks of one recording know of it.
  struct StreamTag {
    PulseStreamLoopback* self;
    std::uint32_t input;
  };
  // The stream's callbacks point at the tag. It sits on the heap so that its address stays the
  // same when the Recording is moved into the map.
  struct Recording {
    pa_stream* stream = nullptr;
    std::unique_ptr<StreamTag> tag;
  };

 public:
  PulseStreamLoopback() = default;
  PulseStreamLoopback(const PulseStreamLoopback&) = delete;
  PulseStreamLoopback& operator=(const PulseStreamLoopback&) = delete;

  // Streams go before the context, both under the event thread's lock so that no callback runs
  // meanwhile. The lock must be released before the stop, which waits for the event thread to end;
  // holding it there would deadlock.
  ~PulseStreamLoopback() override {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    drop_all_streams();
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  AudioError open(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return "Connect to sound server: out of memory";
    context_ = new_context(pa_threaded_mainloop_get_api(loop_));
    if (!context_) return "Connect to sound server: out of memory";
    // The event thread does not run until pa_threaded_mainloop_start(), so the steps up to there
    // need no lock.
    pa_context_set_state_callback(context_, &PulseStreamLoopback::on_context_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
      return "Connect to sound server: " + context_error();
    }
    if (pa_threaded_mainloop_start(loop_) < 0) return "Connect to sound server: no event thread";

    // Held until open() returns. The waits release it while they sleep, and that is when the
    // callbacks below get to run.
    Locked locked(loop_);
    if (!wait_until(deadline, [&] {
          auto s = pa_context_get_state(context_);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        })) {
      return std::string("Connect to sound server: timed out");
    }
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return "Connect to sound server: " + context_error();
    // An older server ends this attempt with an error, upon which open_loopback_client() records
    // the whole sink monitor instead.
    if (pa_context_get_server_protocol_version(context_) < kMonitorStreamProtocol) {
      return std::string("Stream monitors: the sound server is too old");
    }

    // follow() compares against sink_index_ and connects to monitor_, so both must be known before
    // the first event or list entry arrives.
    if (auto err = read_default_sink(deadline)) return err;

    // Subscribing comes before listing, so a stream that starts in between is still reported. One
    // that turns up both as an event and in the list is recorded once, because follow() skips
    // inputs it already has.
    pa_context_set_subscribe_callback(context_, &PulseStreamLoopback::on_event, this);
    bool subscribed = false, done = false;
    struct Ack {
      bool* done;
      bool* ok;
      pa_threaded_mainloop* loop;
    } ack{&done, &subscribed, loop_};
    pa_operation* op = pa_context_subscribe(
        context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SERVER),
        [](pa_context*, int success, void* userdata) {
          auto* a = static_cast<Ack*>(userdata);
          *a->ok = success != 0;
          *a->done = true;
          // wait_until() sleeps on the loop and looks at the flag only when woken, so setting it
          // without a signal would leave the wait asleep.
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &ack);
    if (auto err = finish(op, deadline, done, "Follow playback streams")) return err;
    if (!subscribed) return "Follow playback streams: " + context_error();

    // The streams playing now; later ones arrive as events.
    bool listed = false;
    struct List {
      PulseStreamLoopback* self;
      bool* done;
    } list{this, &listed};
    op = pa_context_get_sink_input_info_list(
        context_,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
          auto* l = static_cast<List*>(userdata);
          if (eol != 0) {
            *l->done = true;
            pa_threaded_mainloop_signal(l->self->loop_, 0);
            return;
          }
          if (info) l->self->follow(*info);
        },
        &list);
    if (auto err = finish(op, deadline, listed, "List playback streams")) return err;
    return std::nullopt;
  }

  std::variant<ingest::LoopbackCaptureClient*, std::string> capture_client() override {
    return static_cast<ingest::LoopbackCaptureClient*>(this);
  }

  AudioError start() override {
    if (lost_) return std::string("Start record stream: sound server connection lost");
    std::lock_guard lock(clock_mutex_);
    // The packet clock starts afresh, so the first packet falls due 20 ms after this call.
    // running_ is set last, so after a stop on_read() pushes nothing until the reset is complete.
    mixer_.clear();
    started_at_ = Clock::now();
    packets_out_ = 0;
    running_ = true;
    return std::nullopt;
  }

  AudioError stop() override {
    // The recordings stay connected; on_read() goes on emptying them and discards the audio until
    // the next start().
    running_ = false;
    return std::nullopt;
  }

  // Does not wait for a packet to fall due: it returns without one, and the caller has to ask
  // again.
  LoopbackRead read_packet(std::span<std::byte> buffer) override {
    LoopbackRead r;
    if (lost_) {
      r.status = LoopbackRead::Status::failed;
      r.error = "Sound server connection lost";
      return r;
    }
    if (!running_) return r;
    {
      std::lock_guard lock(clock_mutex_);
      // Whole periods since start(), rounded down: after 70 ms, 70 / 20 gives 3 packets due.
      const std::int64_t due = (Clock::now() - started_at_) / kPacketPeriod;
      if (packets_out_ >= due) return r;  // the next 20 ms are not over yet
      // With 50 due and 30 handed out, the backlog of 20 exceeds 10, so the count jumps to 49 and
      // this packet makes it 50; the next falls due one period later. A backlog of exactly 10 is
      // still sent in full.
      if (due - packets_out_ > kMaxBacklogPackets) packets_out_ = due - 1;
      ++packets_out_;
    }
    // The mix below fills a whole packet of 7680 bytes, so a smaller buffer is refused before
    // anything is written to it.
    if (buffer.size() < kFragmentBytes) {
      r.status = LoopbackRead::Status::failed;
      r.error = "Read record stream: buffer too small";
      return r;
    }
    // Zeros while nothing plays, like a sink monitor, so that the page's
    // playback of the PCM road keeps its pace.
    mixer_.mix({reinterpret_cast<float*>(buffer.data()), kPacketFrames * kChannels});
    r.status = LoopbackRead::Status::packet;
    r.frames = kPacketFrames;
    return r;
  }

 private:
  // Holds the event thread's lock for a scope.
  struct Locked {
    explicit Locked(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Locked() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  std::string context_error() const { return context_error_of(context_); }

  static void on_context_state(pa_context* c, void* userdata) {
    auto* self = static_cast<PulseStreamLoopback*>(userdata);
    // lost_ is not reset anywhere, so after a lost connection start() and read_packet() keep
    // failing and a new client has to be opened.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) self->lost_ = true;
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  // Waits (lock held) until `done` answers true or the deadline passes; a
  // timer wakes the wait at the deadline.
  bool wait_until(Clock::time_point deadline, const std::function<bool()>& done) {
    if (done()) return true;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // The loop's wait has no time limit of its own, so a timer sets this flag and signals. Other
    // callbacks signal the same loop, which is why the wait below checks both conditions again
    // after each wake-up.
    bool expired = false;
    struct Alarm {
      bool* expired;
      pa_threaded_mainloop* loop;
    } alarm{&expired, loop_};
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(left.count()),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
          auto* a = static_cast<Alarm*>(userdata);
          *a->expired = true;
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    if (!timer) return false;
    while (!done() && !expired) pa_threaded_mainloop_wait(loop_);
    // The timer points at locals of this call, so it must be freed before they go. The lock is
    // held here, so its callback can't be running.
    pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    // Asked once more, because the condition may have come true by the time the alarm went off.
    return done();
  }

  // Waits for a query issued with `op`; `done` is set by its callback.
  AudioError finish(pa_operation* op, Clock::time_point deadline, const bool& done, const char* step) {
    if (!op) return std::string(step) + ": " + context_error();
    bool ok = wait_until(deadline, [&] {
      return done || pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
             !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    });
    // A callback still pending would write to locals of the caller, so the operation is cancelled
    // before they go out of scope.
    if (!ok || !done) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!ok && !done) return std::string(step) + ": timed out";
    if (!done) return std::string(step) + ": " + context_error();
    return std::nullopt;
  }

  // The default sink's index and monitor source (lock held).
  AudioError read_default_sink(Clock::time_point deadline) {
    struct Query {
      PulseStreamLoopback* self;
      bool done = false;
      bool found = false;
      std::string name;
      std::uint32_t index = PA_INVALID_INDEX;
      std::string monitor;
    } q;
    q.self = this;
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* userdata) {
          auto* q = static_cast<Query*>(userdata);
          if (info && info->default_sink_name) q->name = info->default_sink_name;
          q->done = true;
          pa_threaded_mainloop_signal(q->self->loop_, 0);
        },
        &q);
    if (auto err = finish(op, deadline, q.done, "Default sink")) return err;
    if (q.name.empty()) return std::string("Default sink: the sound server has no default sink");
    // Both queries share this struct. With the flag left set, the second wait would end at once,
    // before its answer.
    q.done = false;
    op = pa_context_get_sink_info_by_name(
        context_, q.name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
          auto* q = static_cast<Query*>(userdata);
          if (eol != 0) {
            q->done = true;
            pa_threaded_mainloop_signal(q->self->loop_, 0);
            return;
          }
          q->found = true;
          q->index = info->index;
          if (info->monitor_source_name) q->monitor = info->monitor_source_name;
        },
        &q);
    if (auto err = finish(op, deadline, q.done, "Sink monitor")) return err;
    if (!q.found) return "Sink monitor: " + context_error();
    if (q.monitor.empty()) return std::string("Sink monitor: the default sink has no monitor source");
    // The members are written only after both queries succeeded, so they always describe one and
    // the same sink.
    sink_name_ = q.name;
    sink_index_ = q.index;
    monitor_ = q.monitor;
    return std::nullopt;
  }

  // --- event thread -------------------------------------------------------

  // Records a sink input when it plays on the default sink and is not ours;
  // drops its recording when it left the sink.
  void follow(const pa_sink_input_info& info) {
    // Also reached for inputs that were never recorded here; drop_stream() does nothing for those.
    if (info.sink != sink_index_) {
      drop_stream(info.index);
      return;
    }
    // Change events come for volume and the like too, so an input that is already recorded keeps
    // its stream.
    if (streams_.contains(info.index)) return;
    // An own stream leaves no entry behind, so each later change event judges it again. The
    // process tree in /proc is read only for streams without a mark.
    if (is_own_stream(claim_of(info.proplist), own_tree_mark(), in_own_process_tree)) return;

    pa_stream* s = new_record_stream(context_);
    if (!s) return;
    // This ties the recording to the one sink input instead of the sink's whole mix, and it has to
    // be set before the stream is connected.
    if (pa_stream_set_monitor_stream(s, info.index) < 0) {
      logger()->warn("no monitor of playback stream {}: {}", info.index, context_error());
      pa_stream_unref(s);
      return;
    }
    auto tag = std::make_unique<StreamTag>(StreamTag{this, info.index});
    // The callbacks keep the raw pointer, while ownership passes to streams_ only after a
    // successful connect. On failure release() detaches them before the tag is destroyed.
    pa_stream_set_read_callback(s, &PulseStreamLoopback::on_read, tag.get());
    pa_stream_set_state_callback(s, &PulseStreamLoopback::on_stream_state, tag.get());
    pa_buffer_attr attr = record_buffer();
    // DONT_MOVE keeps the server from moving the recording to another source, where it would no
    // longer follow this sink's monitor.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s, monitor_.c_str(), &attr, flags) < 0) {
      logger()->warn("recording playback stream {} failed: {}", info.index, context_error());
      release(s);
      return;
    }
    streams_[info.index] = Recording{s, std::move(tag)};
  }


  static void on_read(pa_stream* s, std::size_t, void* userdata) {
    auto* tag = static_cast<StreamTag*>(userdata);
    const void* data = nullptr;
    std::size_t len = 0;
    // Empties the stream even while not running, so that old audio does not pile up for the next
    // start(). On an error the readable size is the largest size_t, which passes this test, and
    // the failing peek then ends the loop.
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &len) < 0 || len == 0) break;
      if (tag->self->running_) {
        const std::size_t floats = len / sizeof(float);
        if (data) {
          tag->self->mixer_.push(tag->input, {static_cast<const float*>(data), floats});
        } else {
          // A hole is pushed as zeros of its own length, 1920 floats for 7680 bytes, so that later
          // samples are not moved forward in time.
          std::vector<float> hole(floats, 0.0f);  // the server had nothing for this stretch
          tag->self->mixer_.push(tag->input, hole);
        }
      }
      pa_stream_drop(s);
    }
  }

  static void on_stream_state(pa_stream* s, void* userdata) {
    auto* tag = static_cast<StreamTag*>(userdata);
    auto state = pa_stream_get_state(s);
    // The server ends a sink input's monitor when the input ends or moves.
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) tag->self->drop_stream(tag->input);
  }

  // The callbacks are detached first, because the library may hold references of its own and keep
  // the stream alive after this one is given up, when the tag is gone.
  static void release(pa_stream* s) {
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_unref(s);
  }

  void drop_stream(std::uint32_t input) {
    auto it = streams_.find(input);
    if (it == streams_.end()) return;
    pa_stream* s = it->second.stream;
    // The tag lives on until the end of this call: a state callback may be
    // what called it.
    std::unique_ptr<StreamTag> tag = std::move(it->second.tag);
    // The entry goes before the disconnect, so a state callback that came back here for the same
    // input would find nothing and return.
    streams_.erase(it);
    mixer_.remove(input);
    // A stream that has already failed or terminated has nothing left to disconnect and is only
    // released.
    if (pa_stream_get_state(s) == PA_STREAM_READY || pa_stream_get_state(s) == PA_STREAM_CREATING) {
      pa_stream_disconnect(s);
    }
    release(s);
  }

  void drop_all_streams() {
    while (!streams_.empty()) drop_stream(streams_.begin()->first);
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
    auto* self = static_cast<PulseStreamLoopback*>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        self->drop_stream(index);
        return;
      }
      // New, or changed (moved to another sink among others).
      pa_operation* op = pa_context_get_sink_input_info(
          c, index,
          [](pa_context*, const pa_sink_input_info* info, int eol, void* ud) {
            // An input that ended before the answer came is reported with a negative eol and
            // ignored.
            if (eol == 0 && info) static_cast<PulseStreamLoopback*>(ud)->follow(*info);
          },
          self);
      // This gives up only our reference; the request goes on and is answered later. Waiting for
      // it here would block the event thread, which has to deliver the answer.
      if (op) pa_operation_unref(op);
    } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      self->recheck_default_sink();
    }
  }

  // The server's settings changed: when the default sink is another one now,
  // record the streams of that one instead.
  void recheck_default_sink() {
    // Runs on the event thread and so can't wait either: each answer issues the next request, from
    // the server to its default sink and then to that sink's inputs.
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context* c, const pa_server_info* info, void* ud) {
          auto* self = static_cast<PulseStreamLoopback*>(ud);
          if (!info || !info->default_sink_name || self->sink_name_ == info->default_sink_name) return;
          // Stored before the sink is looked up, so further server events naming the same sink
          // return above and don't start a second switch.
          self->sink_name_ = info->default_sink_name;
          pa_operation* sink_op = pa_context_get_sink_info_by_name(
              c, info->default_sink_name,
              [](pa_context* c2, const pa_sink_info* sink, int eol, void* ud2) {
                auto* me = static_cast<PulseStreamLoopback*>(ud2);
                if (eol != 0 || !sink || !sink->monitor_source_name) return;
                logger()->info("default sink changed: recording the streams of the new one");
                // The old recordings go first, then the new index and monitor are set, and only
                // then are the inputs listed, because follow() relies on both values.
                me->drop_all_streams();
                me->sink_index_ = sink->index;
                me->monitor_ = sink->monitor_source_name;
                pa_operation* list = pa_context_get_sink_input_info_list(
                    c2,
                    [](pa_context*, const pa_sink_input_info* in, int end, void* ud3) {
                      if (end == 0 && in) static_cast<PulseStreamLoopback*>(ud3)->follow(*in);
                    },
                    me);
                if (list) pa_operation_unref(list);
              },
              self);
          if (sink_op) pa_operation_unref(sink_op);
        },
        this);
    if (op) pa_operation_unref(op);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  // Touched on the event thread, or with its lock held.
  std::string sink_name_;
  std::uint32_t sink_index_ = PA_INVALID_INDEX;
  std::string monitor_;
  std::map<std::uint32_t, Recording> streams_;  // by sink input

  // Filled by on_read() on the event thread and read by read_packet() on the reader's side.
  ingest::LoopbackMixer mixer_;
  std::atomic<bool> running_{false};
  std::atomic<bool> lost_{false};
  // Guards started_at_ and packets_out_, which start() resets and read_packet() reads and
  // advances.
  std::mutex clock_mutex_;
  Clock::time_point started_at_;
  // Packets counted as handed out since start(), including those skipped to catch up with the
  // clock.
  std::int64_t packets_out_ = 0;
};

}  // namespace

ingest::LoopbackOpenResult open_stream_loopback(std::chrono::milliseconds timeout) {
  auto client = std::make_unique<PulseStreamLoopback>();
  if (auto err = client->open(timeout)) return *err;
  // The flag is true because follow() leaves this program's own streams out of the recording.
  return opened_client(std::move(client), true);
}

}  // namespace chorvia::platform::pulse
