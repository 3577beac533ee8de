#include "platform/runtime/teardown_threads.h"

#include <algorithm>
#include <utility>

#include "core/runtime/thread_join.h"
#include "core/runtime/wait_check.h"
#include "platform/runtime/tl_logger.h"

namespace tembrolexinplatform {

namespace {

// The waits of waitUntil, process-wide. Never destroyed: teardowns end
// while the process exits.
struct Waits {
  tembrolexin::Mutex mutex;
  tembrolexin::CondVar changed;
};

Waits& waits() {
  static auto* w = new Waits();
  return *w;
}

}  // namespace

void TeardownThreads::waitUntil(const std::function<bool()>& done) {
  // A call into the app that begins may end the wait (`done` may ask
  // waitcheck::inApp).
  static const bool kListening = [] {
    tembrolexin::waitcheck::setAppCallListener(&TeardownThreads::wakeWaits);
    return true;
  }();
  (void)kListening;
  Waits& w = waits();
  tembrolexinsdk::ProcessExit::Wake wake(w.mutex, w.changed);
  std::unique_lock lock(w.mutex);
  w.changed.wait(lock, [&] {
    // A wait that ends on a call into the app must end once woken by one.
    const tembrolexin::waitcheck::WakeCheck check;
    if (done()) return true;
    check.goesOn();
    return false;
  });
}

void TeardownThreads::wakeWaits() {
  Waits& w = waits();
  std::lock_guard lock(w.mutex);
  w.changed.notify_all();
}

void TeardownThreads::start(std::function<void()> body) {
  join(/*all=*/false);
  launch(std::move(body));
}

bool TeardownThreads::runUnlessInApp(std::function<void()> body) {
  join(/*all=*/false);
  const auto [ended, finished, id] = launch(std::move(body));
  // Not once the teardown's thread, or one it waits for, runs the app's code
  // (the log delegate, say) or waits for a main-queue call (a timed event
  // queued to this very thread): that code may wait for this thread.
  const tembrolexin::waitcheck::Waiting waiting({id}, "TeardownThreads::runUnlessInApp",
                                                tembrolexin::waitcheck::Kind::kEndsOnAppCall);
  // Its lines, held until its end, are waited for too unless they are in the
  // log delegate (the app's code) by then.
  waitUntil([&finished = finished, id = id] {
    return finished->load() || tembrolexinsdk::ProcessExit::isExiting(id) ||
           tembrolexin::waitcheck::inApp(id);
  });
  if (ended->load()) join(/*all=*/false);
  return ended->load();
}

TeardownThreads::Launched TeardownThreads::launch(
    std::function<void()> body) {
  auto teardown = std::make_unique<Teardown>();
  auto ended = teardown->ended;
  teardown->thread = tembrolexinsdk::LibraryThread(
      [body = std::move(body), ended, finished = teardown->finished] {
        {
          // The teardown's lines reach the log once its end is marked, so
          // that a release waiting for that end does not wait for the log
          // delegate.
          TLLogger::HeldLines held;
          body();
          ended->store(true);
          // A release on a main thread may be waiting for this end.
          wakeWaits();
        }
        finished->store(true);
        wakeWaits();
      });
  const std::thread::id id = teardown->thread.get_id();
  std::lock_guard lock(mutex_);
  teardowns_.push_back(std::move(teardown));
  return {std::move(ended), teardowns_.back()->finished, id};
}

void TeardownThreads::joinAll() {
  // Named for the wait check; the shutdown's joins are exempt
  // (waitcheck::Exempt).
  tembrolexin::waitcheck::Waiting waiting(ids(), "TeardownThreads::joinAll");
  join(/*all=*/true);
}

bool TeardownThreads::joinAllUnlessInApp() {
  std::vector<std::unique_ptr<Teardown>> left;
  for (;;) {
    std::vector<std::unique_ptr<Teardown>> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(teardowns_);
    }
    if (taken.empty()) break;
    for (auto& teardown : taken) {
      if (teardown->thread.joinUnlessInApp() || !teardown->thread.joinable()) continue;
      left.push_back(std::move(teardown));
    }
  }
  if (left.empty()) return true;
  // Joined by the next start, join or shutdown once they have finished.
  std::lock_guard lock(mutex_);
  for (auto& teardown : left) teardowns_.push_back(std::move(teardown));
  return false;
}

bool TeardownThreads::waitUnlessInApp() {
  // A teardown that is in the app (or waits for a thread that is) is not
  // waited for: that code may wait for this thread.
  const tembrolexin::waitcheck::Waiting waiting(ids(), "TeardownThreads::waitUnlessInApp",
                                                tembrolexin::waitcheck::Kind::kEndsOnAppCall);
  bool allEnded = false;
  waitUntil([&] {
    std::lock_guard lock(mutex_);
    allEnded = std::all_of(teardowns_.begin(), teardowns_.end(),
                           [](const auto& teardown) { return teardown->ended->load(); });
    return allEnded ||
           std::all_of(teardowns_.begin(), teardowns_.end(), [](const auto& teardown) {
             return teardown->ended->load() ||
                    tembrolexin::waitcheck::inApp(teardown->thread.get_id());
           });
  });
  return allEnded;
}

std::vector<std::thread::id> TeardownThreads::ids() {
  std::lock_guard lock(mutex_);
  std::vector<std::thread::id> ids;
  for (const auto& teardown : teardowns_) ids.push_back(teardown->thread.get_id());
  return ids;
}

void TeardownThreads::join(bool all) {
  for (;;) {
    std::vector<std::unique_ptr<Teardown>> taken;
    {
      std::lock_guard lock(mutex_);
      for (auto it = teardowns_.begin(); it != teardowns_.end();) {
        if (all || (*it)->finished->load()) {
          taken.push_back(std::move(*it));
          it = teardowns_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (taken.empty()) return;
    for (const auto& teardown : taken) teardown->thread.join();
    if (!all) return;
  }
}

}  // namespace tembrolexinplatform
