#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "shell/main_thread.h"

using namespace chorvia;
using namespace std::chrono_literals;

namespace {

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "main_thread_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

// Runs the event loop on this (the main) thread until `done` is ready.
template <typename T>
T pump_until(std::future<T>& done) {
  while (done.wait_for(0ms) != std::future_status::ready) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done.get();
}

}  // namespace

// The tests share the process-wide loop state; the one that closes it runs
// last (tests run in the order written).

TEST(MainThread, WorkRunsOnTheLoopAndAnswersItsCaller) {
  app();
  std::thread::id ran_on;
  auto answer = std::async(std::launch::async, [&] {
    return run_on_main([&] {
      ran_on = std::this_thread::get_id();
      return 42;
    });
  });
  EXPECT_EQ(pump_until(answer), std::optional<int>(42));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // On the loop's own thread the work runs inline.
  EXPECT_EQ(run_on_main([] { return 7; }), std::optional<int>(7));
}

TEST(MainThread, WorkWhoseCallerGaveUpNeverRuns) {
  app();
  std::atomic<bool> ran{false};
  // The loop is not run while the caller waits, so its bound runs out first.
  auto answer = std::async(std::launch::async, [&] {
    return run_on_main(
        [&] {
          ran = true;
          return 1;
        },
        20ms);
  });
  EXPECT_EQ(answer.get(), std::nullopt);
  // The queued work is reached now, and must be skipped.
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(ran);
}

TEST(MainThread, ClosingReleasesWaitingCallersAndRefusesNewWork) {
  app();
  std::atomic<bool> ran{false};
  std::promise<void> calling;
  auto answer = std::async(std::launch::async, [&] {
    calling.set_value();
    return run_on_main(
        [&] {
          ran = true;
          return 1;
        },
        std::chrono::hours(1));
  });
  calling.get_future().wait();
  close_main_thread();
  // Answered at once, not after its hour.
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::nullopt);
  EXPECT_TRUE(main_thread_closed());

  auto later = std::async(std::launch::async, [&] { return run_on_main([] { return 2; }, std::chrono::hours(1)); });
  ASSERT_EQ(later.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(later.get(), std::nullopt);
  EXPECT_EQ(run_on_main([] { return 3; }), std::nullopt) << "not even inline once the loop has ended";

  std::atomic<bool> posted{false};
  std::thread([&] { post_to_main([&] { posted = true; }); }).join();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(posted);
}
