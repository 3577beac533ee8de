// An app that releases an EVENT engine of its own on a worker thread while
// the engine's timing thread is held in the app's log delegate, then ends,
// for the exit test (exit_test.cc), which runs it as a child process:
//
//   platform_e2e_release_exit_app CASE DATA_FOLDER
//
// The log delegate works as a UI app's log view does: a line of a thread
// other than main is handed to main's own loop (not the library's main
// queue), and the delegate waits until main has taken it. The timing
// thread's first line ("Timing thread waiting for event at ...") is held in
// the delegate until the worker's release has returned, so that the timing
// thread is inside a call into the app for the whole release.
//
// CASE: return (the app has a decoder; main pumps its loop until the
// worker's release has returned, then returns from main), join (no decoder;
// main pumps likewise, then calls TLEventEngine::joinTeardownThreads() and
// returns), exit-holding-log-lock (the app has a decoder; the delegate takes
// the app's recursive lock on every line instead of handing it to main; a
// worker holds that lock, starts the engine's timing, releases the engine
// once the timing thread's line waits for the lock, and calls exit(0) still
// holding it).
//
// It prints "released" once the worker's release has returned, "return"
// just before returning 0 and "exit" just before calling exit(0).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/runtime/clock.h"
#include "platform/engines/tl_event_engine.h"
#include "platform/runtime/event_params.h"
#include "platform/runtime/tl_logger.h"
#include "tests/platform/e2e/e2e_app.h"
#include "tests/platform/runtime/bus_probe.h"

using namespace tembrolexinplatform;

namespace {

void say(const std::string& line) {
  static auto* out = new std::mutex();  // never destroyed: threads still log at exit
  std::lock_guard<std::mutex> lock(*out);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Main's own loop: blocks handed to it run on main while it pumps.
class MainLoop {
 public:
  // Queues `block` and returns once main has run it (or never).
  void runOnMain(std::function<void()> block) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool done = false;
    queue_.push_back([&] {
      block();
      done = true;
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return done; });
  }
  // Runs the queued blocks until `stop()` has been called; a block queued
  // after that is left.
  void pumpUntilStopped() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      std::function<void()> block = std::move(queue_.front());
      queue_.pop_front();
      block();  // run under the lock: it only sets its flag
      cv_.notify_all();
    }
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
};

constexpr char kTimingLine[] = "Timing thread waiting for event at ";

// What the app shares with its delegate; never destroyed, since threads of
// the library's may still wait in the delegate as the process ends.
struct World {
  std::thread::id mainThread = std::this_thread::get_id();
  bool handToMain = true;  // else: take `appLock` on every line
  std::atomic<bool> armed{false};  // the engine's set-up has returned
  std::once_flag timingLineSeen;
  tltest::Gate timingLineInDelegate;
  tltest::Gate releaseReturned;
  MainLoop mainLoop;
  std::recursive_mutex appLock;
};

World& world() {
  static auto* w = new World();
  return *w;
}

class LogView : public TLLoggerDelegate {
 public:
  void logfromSender(const std::string&, const TLLogParams& params) override {
    World& w = world();
    bool first = false;
    if (params.message.rfind(kTimingLine, 0) == 0) {
      std::call_once(w.timingLineSeen, [&] { first = true; });
    }
    if (first) {
      w.timingLineInDelegate.open();
      if (w.handToMain) w.releaseReturned.wait();
    } else if (!w.armed.load() || !w.timingLineInDelegate.wait(std::chrono::milliseconds(0))) {
      // The engine's set-up (which waits for the library's main queue) and
      // the timing thread's first lines go through at once.
      return;
    }
    if (!w.handToMain) {
      std::lock_guard<std::recursive_mutex> lock(w.appLock);
      return;
    }
    if (std::this_thread::get_id() != w.mainThread) w.mainLoop.runOnMain([] {});
  }
};

void hears(TLEventEngine& engine, int64_t codeword) {
  TLCodewordEventParams::Fields f;
  f.msg = codeword;
  f.codewordDuration = 10080;
  engine.processEventParams(
      std::make_shared<TLCodewordEventParams>(f, tembrolexinsdk::Clock::real().upTimeMillis(), 0),
      "decoder");
}

// An engine following a track whose one event is far ahead: its timing
// thread logs that it waits for it. Until it has returned and that line is
// held, the delegate lets lines through at once: the set-up waits for the
// library's main queue, whose lines would otherwise wait for main or for the
// worker's lock.
std::shared_ptr<TLEventEngine> followingATrack() {
  auto engine = TLEventEngine::create(Dispatcher::shared(), tembrolexinsdk::Clock::real());
  engine->registerEventSequence(1001, R"({"events": [{"id": "far", "time": 100000}]})", 30);
  hears(*engine, 31744);
  hears(*engine, 1001);
  world().armed = true;
  return engine;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s return|join|exit-holding-log-lock DATA_FOLDER\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1];
  const std::string data = argv[2];
  PlatformEnvironment env;
  env.documentsFolder = data + "/Documents";
  env.keyStoreFolder = data + "/keys";
  env.userDefaultsFile = data + "/defaults.json";
  env.bundleIdentifier = "com.example.release";
  PlatformEnvironment::install(env);
  World& w = world();
  w.handToMain = which != "exit-holding-log-lock";
  TLLogger::sharedLogger().setDelegate(std::make_shared<LogView>());
  std::shared_ptr<TLDecoder> decoder;
  if (which != "join") {
    decoder = TLDecoder::sharedDecoder();
    decoder->initWithPlugins(tltest::triggerPlugin("EVENT"));
  }

  if (!w.handToMain) {
    std::thread worker([&w] {
      std::lock_guard<std::recursive_mutex> lock(w.appLock);
      auto engine = followingATrack();
      w.timingLineInDelegate.wait();
      engine.reset();
      say("released");
      say("exit");
      std::exit(0);
    });
    worker.join();  // never returns: the worker ends the process
    return 3;
  }

  auto engine = followingATrack();
  w.timingLineInDelegate.wait();
  std::thread worker([&w, engine = std::move(engine)]() mutable {
    engine.reset();
    say("released");
    // Main stops pumping before the held line is handed to it: that line
    // is never taken.
    w.mainLoop.stop();
    w.releaseReturned.open();
  });
  w.mainLoop.pumpUntilStopped();
  worker.join();
  if (which == "join") {
    say(TLEventEngine::joinTeardownThreads() ? "joined all" : "joined some");
  }
  say("return");
  return 0;
}
