#pragma once
// Runs work on the event-loop thread from any thread and waits for it, with a
// bound so that a caller never hangs on a busy or stopped loop. Work whose
// caller stopped waiting never runs; once the loop has ended no work is taken
// any more and every waiting caller is answered at once.
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace chorvia {

bool on_main_thread();

// Called on the event-loop thread once its loop has ended: work still queued
// is dropped, callers waiting for it return at once, and later calls are
// refused.
void close_main_thread();
bool main_thread_closed();

// Queues `work` on the event-loop thread and waits up to `bound` for it.
// True when it ran; false when it did not and never will (the wait ran out
// before it started, or the loop has ended). Work that has started when the
// bound runs out is waited for, so it never outlives its caller.
bool run_on_main_for(std::function<void()> work, std::chrono::milliseconds bound);

template <typename F>
auto run_on_main(F&& fn, std::chrono::milliseconds bound = std::chrono::seconds(10))
    -> std::optional<decltype(fn())> {
  using R = decltype(fn());
  if (on_main_thread()) {
    if (main_thread_closed()) return std::nullopt;
    return fn();
  }
  std::optional<R> result;
  if (!run_on_main_for([&] { result.emplace(fn()); }, bound)) return std::nullopt;
  return result;
}

// Queues work on the event-loop thread without waiting (runs it directly when
// already there). Dropped once the loop has ended.
void post_to_main(std::function<void()> work);

}  // namespace chorvia
