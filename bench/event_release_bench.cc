// The release of an EVENT engine of the app's own on a thread of the app's
// other than the main one: "idle" has never started its timing (no timing
// thread), "running" follows a track whose next event is minutes away (its
// timing thread sleeps). Each iteration makes an engine untimed and times
// its release alone; the time printed is the median of the iterations
// (aggregate "median" of the repetitions' means, and "p50_us" per run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "core/runtime/clock.h"
#include "platform/engines/tl_event_engine.h"
#include "platform/runtime/event_params.h"
#include "platform/runtime/safe_dispatch.h"

namespace {

using namespace tembrolexinplatform;

void hears(TLEventEngine& engine, int64_t codeword) {
  TLCodewordEventParams::Fields f;
  f.msg = codeword;
  f.codewordDuration = 10080;
  engine.processEventParams(
      std::make_shared<TLCodewordEventParams>(f, tembrolexinsdk::Clock::real().upTimeMillis(), 0),
      "decoder");
}

void releaseOnAWorker(benchmark::State& state, bool running) {
  std::vector<double> micros;
  for (auto _ : state) {
    auto engine = TLEventEngine::create(Dispatcher::shared(), tembrolexinsdk::Clock::real());
    if (running) {
      engine->registerEventSequence(1001, R"({"events": [{"id": "a", "time": 500}]})", 30);
      hears(*engine, 31744);
      hears(*engine, 1001);
    }
    const auto start = std::chrono::steady_clock::now();
    engine.reset();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  TLEventEngine::joinTeardownThreads();
}

void BM_ReleaseIdleEngineOnAWorker(benchmark::State& state) { releaseOnAWorker(state, false); }
void BM_ReleaseRunningEngineOnAWorker(benchmark::State& state) { releaseOnAWorker(state, true); }
BENCHMARK(BM_ReleaseIdleEngineOnAWorker)->UseManualTime()->Iterations(1000);
BENCHMARK(BM_ReleaseRunningEngineOnAWorker)->UseManualTime()->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
