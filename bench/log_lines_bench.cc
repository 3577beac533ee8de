// Platform log lines to an app's log delegate that only counts them: the
// cost of the logging path itself (format, the call into the app through
// the process's gate, the delegate's shared pointer), from 1, 4 and 8
// threads at once, each logging on its own.
//
// Counter: "lines_per_s" is the lines all threads together hand to the
// delegate per second of wall time. The delegate counts per thread, so the
// threads share nothing of the app's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
