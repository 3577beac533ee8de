// Releases on a thread of the app's other than the main one, with a log
// delegate that counts the lines: an EVENT engine of the app's own, "idle"
// (it never started its timing: no timing thread) and "running" (it follows
// a track whose next event is minutes away: its timing thread sleeps), and
// a decoder on a bus of its own. Each iteration makes the object untimed
// and times its release alone; the time printed is the median of the
// iterations (aggregate "median" of the repetitions' means, and "p50_us" per
// run), and "threads" the library threads started per release.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/messenger.h"
#include "core/runtime/thread_join.h"
#include "platform/api/tl_decoder.h"
#include "platform/engines/tl_event_engine.h"
#include "platform/runtime/event_params.h"
#include "platform/runtime/safe_dispatch.h"
#include "platform/runtime/tl_logger.h"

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

// The app's log delegate: counts the lines.
class CountingLog : public TLLoggerDelegate {
 public:
  void logfromSender(const std::string&, const TLLogParams&) override { lines.fetch_add(1); }
  std::atomic<uint64_t> lines{0};
};

// Times `release` of what `make` made, per iteration.
template <typename Make, typename Release>
void timeReleases(benchmark::State& state, Make make, Release release) {
  TLLogger::sharedLogger().setDelegate(std::make_shared<CountingLog>());
  std::vector<double> micros;
  uint64_t threads = 0;
  for (auto _ : state) {
    auto made = make();
    const uint64_t startedBefore = tembrolexinsdk::LibraryThread::startedCount();
    const auto start = std::chrono::steady_clock::now();
    release(made);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    threads += tembrolexinsdk::LibraryThread::startedCount() - startedBefore;
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["threads"] = static_cast<double>(threads) / static_cast<double>(micros.size());
  TLEventEngine::joinTeardownThreads();
  TLLogger::sharedLogger().unsetDelegate();
}

void releaseOnAWorker(benchmark::State& state, bool running) {
  timeReleases(
      state,
      [running] {
        auto engine = TLEventEngine::create(Dispatcher::shared(), tembrolexinsdk::Clock::real());
        if (running) {
          engine->registerEventSequence(1001, R"({"events": [{"id": "a", "time": 500}]})", 30);
          hears(*engine, 31744);
          hears(*engine, 1001);
        }
        return engine;
      },
      [](std::shared_ptr<TLEventEngine>& engine) { engine.reset(); });
}

void BM_ReleaseIdleEngineOnAWorker(benchmark::State& state) { releaseOnAWorker(state, false); }
void BM_ReleaseRunningEngineOnAWorker(benchmark::State& state) { releaseOnAWorker(state, true); }
BENCHMARK(BM_ReleaseIdleEngineOnAWorker)->UseManualTime()->Iterations(1000);
BENCHMARK(BM_ReleaseRunningEngineOnAWorker)->UseManualTime()->Iterations(1000);

// A decoder with no core, on a bus of its own (the release stops it for
// good) and a dispatcher of its own; no environment is installed, so it
// writes nothing.
struct DecoderOnItsBus {
  std::unique_ptr<tembrolexinsdk::Messenger> bus = std::make_unique<tembrolexinsdk::Messenger>();
  std::unique_ptr<Dispatcher> dispatcher = std::make_unique<Dispatcher>(Dispatcher::Options{});
  std::shared_ptr<TLDecoder> decoder;
};

void BM_ReleaseDecoderOnAWorker(benchmark::State& state) {
  timeReleases(
      state,
      [] {
        auto made = std::make_unique<DecoderOnItsBus>();
        TLDecoder::Options options;
        options.bus = made->bus.get();
        options.coreBridge = {};
        options.dispatcher = made->dispatcher.get();
        made->decoder = TLDecoder::create(std::move(options));
        return made;
      },
      [](std::unique_ptr<DecoderOnItsBus>& made) { made->decoder.reset(); });
}
BENCHMARK(BM_ReleaseDecoderOnAWorker)->UseManualTime()->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
