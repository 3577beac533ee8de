// The wait check: a thread of the app's that waits, in a named wait of the
// library's, for a thread inside a call into the app -- directly or through
// the waits of the thread it waits for -- ends the process, naming both
// places, whether the wait or the call begins first. Threads of the
// library's, exempt waits and waits that end on such a call pass. Built
// without the check, the death cases are skipped.

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/checked_mutex.h"
#include "core/runtime/thread_join.h"
#include "core/runtime/wait_check.h"
#include "platform/runtime/app_call_gate.h"
#include "platform/runtime/teardown_threads.h"
#include "tests/platform/runtime/bus_probe.h"
#include "tests/support/child_process.h"

namespace tembrolexinplatform {
namespace {

using namespace std::chrono_literals;
namespace wc = tembrolexin::waitcheck;

// A thread of the library's inside a call into the app until let go.
class InTheApp {
 public:
  InTheApp() {
    thread_ = tembrolexinsdk::LibraryThread([this] {
      gate_.run([this] {
        inside_.open();
        letGo_.wait(30s);
      });
    });
    inside_.wait();
  }
  ~InTheApp() {
    letGo_.open();
    // It may still be leaving the call: a join the test knows to end.
    const tembrolexin::waitcheck::Exempt exempt;
    thread_.join();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  AppCallGate gate_;
  tltest::Gate inside_;
  tltest::Gate letGo_;
  tembrolexinsdk::LibraryThread thread_;
};

struct WaitCase {
  const char* name;
  std::function<void()> run;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class WaitCheckDeathTest : public testing::TestWithParam<WaitCase> {
 protected:
  void SetUp() override {
    if (!tembrolexin::lockcheck::kEnabled) GTEST_SKIP() << "built without the check";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_P(WaitCheckDeathTest, AbortsNamingTheWaitAndTheCall) {
  EXPECT_DEATH(GetParam().run(),
               "A thread of the app's waits for a thread inside a call into the app:\n"
               "  thread .* waits in test wait\n"
               "  for thread .*, inside the call AppCallGate::Call");
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WaitCheckDeathTest,
    testing::Values(WaitCase{"WaitBeginsWhileTheThreadIsInTheApp",
                             [] {
                               InTheApp app;
                               wc::Waiting waiting({app.id()}, "test wait");
                             }},
                    WaitCase{"CallBeginsWhileTheWaitRuns",
                             [] {
                               AppCallGate gate;
                               tltest::Gate waits;
                               std::thread callee([&] {
                                 waits.wait();
                                 gate.run([] {});
                               });
                               wc::Waiting waiting({callee.get_id()}, "test wait");
                               waits.open();
                               callee.join();
                             }},
                    WaitCase{"ThroughAThreadThatWaits",
                             [] {
                               InTheApp app;
                               tltest::Gate waits, done;
                               tembrolexinsdk::LibraryThread middle([&] {
                                 wc::Waiting inner({app.id()}, "inner wait");
                                 waits.open();
                                 done.wait(30s);
                               });
                               waits.wait();
                               wc::Waiting waiting({middle.get_id()}, "test wait");
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

// A wait marked to end on a call into the app that goes on while a thread it
// still waits for stayed inside one call all along (its condition should
// have let it go) ends the process instead of letting it hang; one that goes
// on for another thread, not in the app, does not.
TEST_F(WaitCheckDeathTest, AWaitThatShouldEndOnACallIntoTheAppAndGoesOnAborts) {
  InTheApp app;
  tltest::Gate runs;
  std::thread running([&] { runs.wait(30s); });
  const wc::WakeCheck check({app.id(), running.get_id()}, {});
  check.goesOn({running.get_id()}, "test ending wait");  // goes on
  runs.open();
  running.join();
  EXPECT_DEATH(check.goesOn({app.id()}, "test ending wait"),
               "A wait that ends on a call into the app goes on while the thread is in one:\n"
               "  thread .* waits in test ending wait\n"
               "  for thread .*, inside the call AppCallGate::Call");
}

// Teardowns waited for unless in the app: one in the app is not waited for,
// and, checked, the wait goes on for one still running without aborting.
TEST(TeardownWaitTest, WaitsForARunningTeardownBesideOneInTheApp) {
  AppCallGate gate;
  tltest::Gate inside, letGoOfCall, ends;
  TeardownThreads teardowns;
  teardowns.start([&] {
    gate.run([&] {
      inside.open();
      letGoOfCall.wait(30s);
    });
  });
  teardowns.start([&] { ends.wait(30s); });
  inside.wait();
  // Once the wait is named (it leads to the teardown in the app), it runs.
  std::thread opener([&, waiter = std::this_thread::get_id()] {
    while (!wc::inApp(waiter)) std::this_thread::yield();
    ends.open();
  });
  EXPECT_FALSE(teardowns.waitUnlessInApp());  // the second one has ended
  opener.join();
  letGoOfCall.open();
  const wc::Exempt exempt;  // the first may still be leaving the call
  teardowns.joinAll();
}

// A thread that waits for a main-queue block counts as in the app: a wait of
// the app's for it is one for a thread in the app.
TEST_F(WaitCheckDeathTest, AWaitForAThreadWaitingForAMainQueueBlockAborts) {
  EXPECT_DEATH(
      {
        std::atomic<bool> awaited{true};
        tltest::Gate waits;
        tembrolexinsdk::LibraryThread waiter([&] {
          const wc::AwaitingAppCall awaiting("test sync", awaited);
          waits.open();
          waits.wait(30s);
          for (;;) std::this_thread::sleep_for(1s);
        });
        waits.wait();
        const wc::Waiting waiting({waiter.get_id()}, "test wait");
      },
      "A thread of the app's waits for a thread inside a call into the app:\n"
      "  thread .* waits in test wait\n"
      "  for thread .*, inside the call test sync");
}

TEST(WaitCheckTest, AWaitThatEndsOnACallIntoTheAppEndsWhenItsThreadIsInOne) {
  InTheApp app;
  tembrolexin::Mutex mutex;
  tembrolexin::CondVar cv;
  EXPECT_FALSE(wc::waitForThreads(mutex, cv, "ending wait", wc::Kind::kEndsOnAppCall,
                                  [&] { return std::vector{app.id()}; }));
}

TEST(WaitCheckTest, InAppFollowsTheWaitsAndSparesLibraryThreadsExemptAndEndingWaits) {
  InTheApp app;
  EXPECT_TRUE(wc::inApp(app.id()));
  EXPECT_FALSE(wc::inApp(std::this_thread::get_id()));
  {
    const wc::Exempt exempt;
    const wc::Waiting waiting({app.id()}, "exempt wait");
    EXPECT_TRUE(wc::inApp(std::this_thread::get_id()));
  }
  const wc::Waiting ending({app.id()}, "ending wait", wc::Kind::kEndsOnAppCall);
  tembrolexinsdk::LibraryThread library(
      [&] { const wc::Waiting waiting({app.id()}, "library wait"); });
  const wc::Exempt exempt;  // this join leads to the app through the library's wait
  library.join();
}

// A thread that waits for a main-queue block counts as in the app, and so
// does a thread waiting for it, while the block is queued or runs; not once
// it has been dropped or has returned.
TEST(WaitCheckTest, AThreadWaitingForAMainQueueBlockIsInTheAppUntilTheBlockEnds) {
  std::atomic<bool> awaited{true};
  tltest::Gate waits, ends;
  tembrolexinsdk::LibraryThread waiter([&] {
    const wc::AwaitingAppCall awaiting("test sync", awaited);
    waits.open();
    ends.wait(30s);
  });
  waits.wait();
  tembrolexinsdk::LibraryThread joiner([&] {
    const wc::Waiting waiting({waiter.get_id()}, "library wait");
    ends.wait(30s);
  });
  while (!wc::inApp(joiner.get_id())) std::this_thread::yield();  // once its wait is named
  EXPECT_TRUE(wc::inApp(waiter.get_id()));
  awaited = false;  // dropped
  EXPECT_FALSE(wc::inApp(waiter.get_id()));
  EXPECT_FALSE(wc::inApp(joiner.get_id()));
  ends.open();
  joiner.join();
  waiter.join();
}

// On the thread that runs the exit, a join lets go of a thread of the
// library's still inside a call into the app, which the exit went on
// without: that call may never return.
TEST(ExitJoinTest, LetsGoOfAThreadStillInACallIntoTheApp) {
  const std::string seen = tltest::inChild([] {
    // Left to the child's end, which the thread outlives.
    auto* gate = new AppCallGate();
    auto* inside = new tltest::Gate();
    auto* letGo = new tltest::Gate();
    tembrolexinsdk::LibraryThread thread([=] {
      gate->run([=] {
        inside->open();
        letGo->wait(30s);
      });
    });
    inside->wait();
    tembrolexinsdk::ProcessExit::begin();
    return std::string(thread.join() ? "joined" : "let go");
  });
  EXPECT_EQ(seen, "let go");
}

}  // namespace
}  // namespace tembrolexinplatform
