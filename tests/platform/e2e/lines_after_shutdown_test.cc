// The core's lines once shutdown() has returned, each scenario in a process
// of its own (threadsafe death tests), since the shutdown is final: every
// line reaches the app's log delegate whole, on the thread that logged it
// and in that thread's order, whatever another thread's line is doing in the
// delegate meanwhile; an exit() the delegate makes on a line ends the
// process from the thread that logged it, with the app's status; and an
// exception from the delegate leaves the shutdown whole.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/log_helpers.h"
#include "platform/api/tl_decoder.h"
#include "platform/runtime/tl_logger.h"
#include "tests/platform/runtime/bus_probe.h"

namespace tltest {
namespace {

using namespace std::chrono_literals;
using namespace tembrolexinplatform;
using tembrolexinsdk::LogLevel;
using tembrolexinsdk::logWithLogger;

[[noreturn]] void endScenario() {
  std::fflush(nullptr);
  std::_Exit(testing::Test::HasFailure() ? 1 : 0);
}

constexpr int kThreads = 4;
constexpr int kLinesEach = 5000;

// Which of the test's logging threads the calling thread is; -1 for others.
thread_local int tLogger = -1;

// Each line with the logging thread it arrived on; the first line of thread
// 0 is held in the delegate until the other threads have logged all theirs.
struct ThreadRecorder : TLLoggerDelegate {
  void logfromSender(const std::string&, const TLLogParams& params) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back({tLogger, params.message});
    }
    if (params.message == "0 0") {
      held.open();
      othersDone.wait(24h);
    }
  }
  struct Line {
    int thread;
    std::string text;
  };
  std::mutex mutex;
  std::vector<Line> lines;
  Gate held, othersDone;
};

// Logs "<thread> <i>" for i from 0.
std::thread logLines(int thread) {
  return std::thread([thread] {
    tLogger = thread;
    for (int i = 0; i < kLinesEach; ++i) logWithLogger<LogLevel::Info>(nullptr, thread, " ", i);
  });
}

void fourThreadsAfterTheShutdown() {
  static auto* log = new std::shared_ptr<ThreadRecorder>(std::make_shared<ThreadRecorder>());
  ThreadRecorder& r = **log;
  TLLogger::sharedLogger().setDelegate(*log);
  TLDecoder::shutdown();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.lines.clear();  // the shutdown's own lines
  }
  std::thread first = logLines(0);
  // The others log while thread 0 is inside the delegate with its first line.
  EXPECT_TRUE(r.held.wait(10s));
  std::vector<std::thread> others;
  for (int t = 1; t < kThreads; ++t) others.push_back(logLines(t));
  for (std::thread& t : others) t.join();
  r.othersDone.open();
  first.join();

  // Each thread's lines, all of them, in its order, on that thread; no other.
  std::vector<std::vector<std::string>> got(kThreads);
  std::size_t elsewhere = 0;
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const ThreadRecorder::Line& line : r.lines) {
    if (line.thread >= 0 && line.text.rfind(std::to_string(line.thread) + " ", 0) == 0) {
      got[line.thread].push_back(line.text);
    } else {
      ++elsewhere;
    }
  }
  EXPECT_EQ(elsewhere, 0u) << "lines on another thread than the one that logged them, or others";
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> logged;
    for (int i = 0; i < kLinesEach; ++i) {
      logged.push_back(std::to_string(t) + " " + std::to_string(i));
    }
    EXPECT_TRUE(got[t] == logged) << "thread " << t << ": " << got[t].size() << " lines";
  }
  if (testing::Test::HasFailure()) {
    // The parent shows only standard error.
    std::fprintf(stderr, "%zu lines, %zu of them elsewhere\n", r.lines.size(), elsewhere);
  }
  endScenario();
}

TEST(LinesAfterTheShutdownTest, EachThreadsLinesReachTheDelegateOnItsOwnThreadAllAndInOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fourThreadsAfterTheShutdown(), testing::ExitedWithCode(0), "");
}

constexpr int kExitStatus = 9;

// Exits with kExitStatus on "go". Holds a worker's first line until "go"
// has arrived, so that the worker is inside the delegate when main logs it.
struct ExitOnGo : TLLoggerDelegate {
  void logfromSender(const std::string&, const TLLogParams& params) override {
    if (params.message == "go") {
      go.open();
      std::exit(kExitStatus);
    }
    if (params.message == "w 0") {
      workerHeld.open();
      go.wait(24h);
    }
  }
  Gate workerHeld, go;
};

// After shutdown() a worker logs core lines without pause; main logs "go",
// on which the delegate exits. Were "go" handed on by the worker, main would
// return from its log call and end the process with status 0.
void exitOnAnAppThreadsLineAfterTheShutdown() {
  static auto* log = new std::shared_ptr<ExitOnGo>(std::make_shared<ExitOnGo>());
  TLLogger::sharedLogger().setDelegate(*log);
  TLDecoder::shutdown();
  std::thread([] {
    for (int i = 0;; ++i) {
      // Debug: at exit the lines go to standard error, which prints none.
      logWithLogger<LogLevel::Debug>(nullptr, "w ", i);
      if (i > 2000) std::this_thread::sleep_for(1ms);
    }
  }).detach();
  if (!(*log)->workerHeld.wait(10s)) ADD_FAILURE() << "the worker's line never arrived";
  logWithLogger<LogLevel::Info>(nullptr, "go");
  std::fflush(nullptr);
  std::exit(0);  // the app returns from main
}

TEST(LinesAfterTheShutdownTest, AnExitOnALineEndsTheProcessWithTheAppsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 20; ++run) {
    EXPECT_EXIT(exitOnAnAppThreadsLineAfterTheShutdown(), testing::ExitedWithCode(kExitStatus), "")
        << "run " << run;
  }
}

// Throws on the shutdown's first line, once.
struct ThrowsOnTheShutdownsLine : TLLoggerDelegate {
  void logfromSender(const std::string&, const TLLogParams& params) override {
    if (params.message == "Shutting the library down" && !thrown.exchange(true)) {
      throw std::runtime_error("the app's log delegate");
    }
  }
  std::atomic<bool> thrown{false};
};

// The exception ends at the call into the app: shutdown() completes and
// returns, and the exit, which finds the library shut down, ends.
void throwOnTheShutdownsLine() {
  static auto* log =
      new std::shared_ptr<ThrowsOnTheShutdownsLine>(std::make_shared<ThrowsOnTheShutdownsLine>());
  TLLogger::sharedLogger().setDelegate(*log);
  auto shared = TLDecoder::sharedDecoder();  // arranges the exit's shutdown
  try {
    TLDecoder::shutdown();
  } catch (...) {
    std::fprintf(stderr, "shutdown() threw\n");
    std::_Exit(2);
  }
  if (!(*log)->thrown) std::_Exit(3);
  std::exit(kExitStatus);
}

TEST(LinesAfterTheShutdownTest, ALogDelegateThatThrowsInTheShutdownLeavesItWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(throwOnTheShutdownsLine(), testing::ExitedWithCode(kExitStatus), "");
}

}  // namespace
}  // namespace tltest
