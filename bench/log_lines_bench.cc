// Platform log lines to an app's log delegate that only counts them: the
// cost of the logging path itself (format, the call into the app through
// the process's gate, the delegate's shared pointer), from 1, 4 and 8
// threads at once, each logging on its own.
//
// Counter: "lines_per_s" is the lines all threads together hand to the
// delegate per second of wall time. The delegate counts per thread, so the
// threads share nothing of the app's.
//
// Core lines travel through the process-wide bus to the log delegate on the
// bus thread. To a delegate that counts them: batches of 100 lines, each
// waited for until delivered, the logging thread's time only ("lines_per_s":
// what a line costs the thread that logs it while the bus keeps up). To a delegate that
// takes 20 ms a line, a burst of N lines from one thread: "rss_growth_MB" is
// how far resident memory rose over the burst, which stays flat whatever N,
// since at most Logger::kMaxBacklogLines lines wait on the bus ("waiting",
// as the burst ends) and the rest are dropped and counted in one Warning.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/runtime/logger.h"
#include "core/runtime/messenger.h"
#include "platform/runtime/messenger.h"
#include "platform/runtime/tl_logger.h"
#include "platform/runtime/tl_thrift_params.h"

namespace {

using tembrolexinplatform::TLLogger;
using tembrolexinplatform::TLLoggerDelegate;
using tembrolexinplatform::TLLogParams;

thread_local uint64_t tLinesSeen = 0;

class CountingDelegate final : public TLLoggerDelegate {
 public:
  void logfromSender(const std::string& /*sender*/, const TLLogParams& /*params*/) override {
    ++tLinesSeen;
  }
};

void BM_PlatformLinesToCountingDelegate(benchmark::State& state) {
  if (state.thread_index() == 0) {
    TLLogger::sharedLogger().setDelegate(std::make_shared<CountingDelegate>());
  }
  const uint64_t before = tLinesSeen;
  int64_t i = 0;
  for (auto _ : state) {
    TLLogger::debugInMethod("-[LogBench line]", __LINE__, "line %lld", static_cast<long long>(i++));
  }
  const uint64_t seen = tLinesSeen - before;
  if (seen != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("the delegate did not see every line");
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(seen), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlatformLinesToCountingDelegate)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(1.0);

// Counts the core lines it gets (on the bus thread); takes 20 ms a line
// while `slow` is set.
class CoreLinesDelegate final : public TLLoggerDelegate {
 public:
  void logfromSender(const std::string& /*sender*/, const TLLogParams& /*params*/) override {
    seen.fetch_add(1, std::memory_order_relaxed);
    if (slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::atomic<uint64_t> seen{0};
  std::atomic<bool> slow{false};
};

// The core's lines reach the shared logger through the process-wide bus, as
// once a decoder is made; the delegate is set.
CoreLinesDelegate& coreLinesToDelegate() {
  static auto* const delegate = new std::shared_ptr<CoreLinesDelegate>([] {
    tembrolexinsdk::Logger::getInstance()->registerMessenger(tembrolexinsdk::getMessenger());
    tembrolexinplatform::Messenger::hearBus(tembrolexinsdk::getMessenger());
    return std::make_shared<CoreLinesDelegate>();
  }());
  TLLogger::sharedLogger().setDelegate(*delegate);
  return **delegate;
}

void waitUntilSeen(const CoreLinesDelegate& delegate, uint64_t count) {
  while (delegate.seen.load(std::memory_order_relaxed) < count) std::this_thread::yield();
}

void BM_CoreLinesToCountingDelegate(benchmark::State& state) {
  CoreLinesDelegate& delegate = coreLinesToDelegate();
  tembrolexinsdk::Logger& logger = *tembrolexinsdk::Logger::getInstance();
  const tembrolexinsdk::LogParams line(tembrolexinsdk::LogLevel::Info, "a core line");
  uint64_t expected = delegate.seen.load();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) logger.Log("LogBench", &line);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    expected += 100;
    waitUntilSeen(delegate, expected);  // not timed: the bus keeps up
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 100,
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoreLinesToCountingDelegate)->UseManualTime()->MinTime(1.0);

uint64_t residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void BM_CoreLinesToSlowDelegate(benchmark::State& state) {
  CoreLinesDelegate& delegate = coreLinesToDelegate();
  tembrolexinsdk::Logger& logger = *tembrolexinsdk::Logger::getInstance();
  const tembrolexinsdk::LogParams line(tembrolexinsdk::LogLevel::Info,
                                       "a core line of about the length of a reader's Warning");
  delegate.slow = true;
  const uint64_t before = residentBytes();
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) logger.Log("LogBench", &line);
  }
  const uint64_t after = residentBytes();
  state.counters["rss_growth_MB"] =
      static_cast<double>(after > before ? after - before : 0) / (1 << 20);
  state.counters["waiting"] = static_cast<double>(logger.getWatcher()->size());
  // What waits goes quickly now, and the Warning with it.
  delegate.slow = false;
  logger.Log("LogBench", &line);
  logger.getWatcher()->await(std::chrono::seconds(60));
}
BENCHMARK(BM_CoreLinesToSlowDelegate)
    ->Arg(100000)
    ->Arg(400000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
