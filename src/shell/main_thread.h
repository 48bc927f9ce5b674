#pragma once
// Runs work on the event-loop thread from any thread and waits for it, with a
// bound so that a caller never hangs on a stopped loop.
#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <future>
#include <optional>

namespace chorvia {

inline bool on_main_thread() {
  return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

template <typename F>
auto run_on_main(F&& fn, std::chrono::milliseconds bound = std::chrono::seconds(10))
    -> std::optional<decltype(fn())> {
  using R = decltype(fn());
  if (on_main_thread()) return fn();
  auto* app = QCoreApplication::instance();
  if (!app) return std::nullopt;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  QMetaObject::invokeMethod(
      app, [promise, fn = std::forward<F>(fn)]() mutable { promise->set_value(fn()); }, Qt::QueuedConnection);
  if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Queues work on the event-loop thread without waiting (runs it directly when
// already there).
template <typename F>
void post_to_main(F&& fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  if (auto* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, std::forward<F>(fn), Qt::QueuedConnection);
}

}  // namespace chorvia
