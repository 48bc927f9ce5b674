/*
 * Hands closures to the application's thread as queued Qt calls and lets the caller wait for them.
 * A task goes from queued to running to finished, or from queued to dropped, and each change is
 * made under g_mutex, so caller and event loop agree on whether the work runs. Closing the gate
 * drops what is still queued and refuses what comes later.
 */
#include "shell/main_thread.h"

#include <QCoreApplication>
#include <QThread>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

namespace chorvia {
namespace {

struct MainTask {
  enum class State { queued, running, finished, dropped };
  State state = State::queued;
  std::condition_variable changed;
};

// One lock for the gate and every task's state: tasks are few and short.
std::mutex g_mutex;
bool g_closed = false;
// Raw pointers are enough: run_on_main_for() holds the task until it has taken it out of this set.
std::unordered_set<MainTask*> g_waiting;

}  // namespace

bool on_main_thread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void close_main_thread() {
  std::lock_guard lock(g_mutex);
  g_closed = true;
  for (MainTask* task : g_waiting) {
    if (task->state == MainTask::State::queued) task->state = MainTask::State::dropped;
    task->changed.notify_all();
  }
}

bool main_thread_closed() {
  std::lock_guard lock(g_mutex);
  return g_closed;
}

// Not for the event-loop thread itself: the queued call could not start while that thread waits
// here. run_on_main() runs the work directly in that case.
bool run_on_main_for(std::function<void()> work, std::chrono::milliseconds bound) {
  auto* app = QCoreApplication::instance();
  auto task = std::make_shared<MainTask>();
  {
    std::lock_guard lock(g_mutex);
    if (g_closed || !app) return false;
    g_waiting.insert(task.get());
  }
  // `work` may refer to the caller's stack: it runs only while the caller
  // still waits, and the caller waits for it once it has started.
  QMetaObject::invokeMethod(
      app,
      [task, work = std::move(work)] {
        {
          std::lock_guard lock(g_mutex);
          if (task->state != MainTask::State::queued) return;
          task->state = MainTask::State::running;
        }
        work();
        std::lock_guard lock(g_mutex);
        task->state = MainTask::State::finished;
        task->changed.notify_all();
      },
      Qt::QueuedConnection);

  std::unique_lock lock(g_mutex);
  const auto settled = [&] { return task->state == MainTask::State::finished || task->state == MainTask::State::dropped; };
  if (!task->changed.wait_for(lock, bound, settled)) {
    // With a bound of 10 s, work still queued at 10 s is dropped and the result is false; work
    // begun at 9.9 s is waited for and the result is true.
    if (task->state == MainTask::State::queued) task->state = MainTask::State::dropped;
    else task->changed.wait(lock, settled);  // already running: it ends soon
  }
  g_waiting.erase(task.get());
  return task->state == MainTask::State::finished;
}

void post_to_main(std::function<void()> work) {
  if (on_main_thread()) {
    if (!main_thread_closed()) work();
    return;
  }
  auto* app = QCoreApplication::instance();
  if (!app || main_thread_closed()) return;
  QMetaObject::invokeMethod(
      app,
      [work = std::move(work)] {
        // Tested again because the gate may have closed between queueing and running.
        if (!main_thread_closed()) work();
      },
      Qt::QueuedConnection);
}

}  // namespace chorvia
