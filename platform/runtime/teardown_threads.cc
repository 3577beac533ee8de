#include "platform/runtime/teardown_threads.h"

#include <algorithm>
#include <utility>

#include "core/runtime/wait_check.h"
#include "platform/runtime/dispatch.h"
#include "platform/runtime/tl_logger.h"

namespace tembrolexinplatform {

void TeardownThreads::start(std::function<void()> body) {
  join(/*all=*/false);
  launch(std::move(body));
}

bool TeardownThreads::runUnlessAwaited(std::function<void()> body) {
  join(/*all=*/false);
  const auto [ended, finished, id] = launch(std::move(body));
  // Not either once the teardown's thread, or one it waits for, runs the
  // app's code (the log delegate, say): that code may wait for this thread.
  const tembrolexin::waitcheck::Waiting waiting({id}, "TeardownThreads::runUnlessAwaited",
                                                tembrolexin::waitcheck::Kind::kEndsOnAppCall);
  // Its lines, held until its end, are waited for too unless they are in the
  // log delegate (the app's code) by then.
  const bool done = MainQueue::waitUnlessAwaited([&finished = finished, id = id] {
    return finished->load() || tembrolexinsdk::ProcessExit::isExiting(id) ||
           tembrolexin::waitcheck::inApp(id);
  });
  if (done && ended->load()) join(/*all=*/false);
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
          MainQueue::wakeWaits();
        }
        finished->store(true);
        MainQueue::wakeWaits();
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

bool TeardownThreads::waitUnlessAwaited() {
  // A teardown that waits for a thread inside a call into the app is not
  // waited for: that code may wait for this thread.
  const tembrolexin::waitcheck::Waiting waiting(ids(), "TeardownThreads::waitUnlessAwaited",
                                                tembrolexin::waitcheck::Kind::kEndsOnAppCall);
  return MainQueue::waitUnlessAwaited([this] {
    std::lock_guard lock(mutex_);
    return std::all_of(teardowns_.begin(), teardowns_.end(), [](const auto& teardown) {
      return teardown->ended->load() ||
             tembrolexin::waitcheck::inApp(teardown->thread.get_id());
    });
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
