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
  // Its lines, held until its end, are waited for too unless they are in the
  // log delegate (the app's code) by then.
  Waits& w = waits();
  tembrolexin::waitcheck::waitForThreads(
      w.mutex, w.changed, "TeardownThreads::runUnlessInApp",
      tembrolexin::waitcheck::Kind::kEndsOnAppCall, [&finished = finished, id = id] {
        return finished->load() ? std::vector<std::thread::id>() : std::vector{id};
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
  Waits& w = waits();
  return tembrolexin::waitcheck::waitForThreads(
      w.mutex, w.changed, "TeardownThreads::waitUnlessInApp",
      tembrolexin::waitcheck::Kind::kEndsOnAppCall, [&] {
        std::vector<std::thread::id> running;
        std::lock_guard lock(mutex_);
        for (const auto& teardown : teardowns_) {
          if (!teardown->ended->load()) running.push_back(teardown->thread.get_id());
        }
        return running;
      });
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
