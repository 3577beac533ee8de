// TeardownThreads: the threads on which objects released inside a call into
// the app, or whose teardown waits for a thread in the app
// (waitcheck::inApp), finish their teardown. Such a teardown may wait for a
// thread that waits for the releasing thread, so it cannot run where the
// release was made; it runs on a thread of its own, which ends soon after
// the call has returned. Each owner (the decoders, the EVENT engines of the app's own)
// keeps one set, never destroyed: the ended threads are joined at the next
// start, and all of them by joinAll(), which the library's shutdown calls
// (at exit too), so that no teardown outlives it.
//
// A release on a main thread (MainQueue::callerIsMainThread) outside any
// call into the app also hands its teardown to a thread of its own, but
// waits for it (runUnlessInApp) only until that thread is in the app
// (waitcheck::inApp): a thread it waits for may wait for the main thread to
// take a block, and counts as in the app while it does.
//
// Thread safety: every operation may be called from any thread; no lock is
// held while a thread is joined.
#ifndef TL_PLATFORM_RUNTIME_TEARDOWN_THREADS_H_
#define TL_PLATFORM_RUNTIME_TEARDOWN_THREADS_H_

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/checked_mutex.h"
#include "core/runtime/thread_join.h"

namespace tembrolexinplatform {

class TeardownThreads {
 public:
  TeardownThreads() = default;
  TeardownThreads(const TeardownThreads&) = delete;
  TeardownThreads& operator=(const TeardownThreads&) = delete;

  // Joins the threads that have ended, then runs `body` on a thread of its
  // own. Throws std::system_error, running nothing, when the operating
  // system refuses a thread.
  void start(std::function<void()> body);
  // As start(), then waits until `body` has ended, unless meanwhile the
  // body's thread runs the process's exit, or it (or a thread it waits for)
  // is in the app (waitcheck::inApp): the thread then ends on its own. The
  // body's lines are held until its end is marked. True when the body has
  // ended.
  bool runUnlessInApp(std::function<void()> body);
  // Joins every thread, waiting for those still running and for those
  // started meanwhile. A thread that is the caller, or that runs the
  // process's exit, is let go instead (LibraryThread::join).
  void joinAll();
  // As joinAll(), but a thread that is, or comes to be, in the app (inside
  // a call into the app, its held lines' among them, or waiting for a thread
  // that is: waitcheck::inApp) is not waited for: it stays, to be joined
  // later. True when all were joined.
  bool joinAllUnlessInApp();
  // Waits until every thread has ended or is in the app. True when all
  // have ended.
  bool waitUnlessInApp();

 private:
  // Wakes the waits for teardowns, as one ends.
  static void wakeWaits();
  struct Teardown {
    // The body has ended (its held lines may still be on their way).
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    // The thread has nothing left to run: joined without waiting.
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    tembrolexinsdk::LibraryThread thread;
  };
  // Joins those that have ended, or with `all` every one.
  void join(bool all);
  std::vector<std::thread::id> ids();
  struct Launched {
    std::shared_ptr<std::atomic<bool>> ended;
    std::shared_ptr<std::atomic<bool>> finished;
    std::thread::id id;
  };
  // Starts the thread of `body`; returns its record's flags and id.
  Launched launch(std::function<void()> body);

  tembrolexin::Mutex mutex_;
  std::vector<std::unique_ptr<Teardown>> teardowns_;  // guarded by mutex_
};

}  // namespace tembrolexinplatform

#endif  // TL_PLATFORM_RUNTIME_TEARDOWN_THREADS_H_
