// The library's waits for another thread's work, and which of its threads
// are inside a call into the app, process-wide.
//
// Each thread the library starts keeps a flag of its own, raised while it is
// inside a call into the app (AppCall); registering it at the thread's start
// and end locks, a call does not: it touches only its thread's flag. Each
// wait of the library's for work on other threads (a join, a teardown, a
// messenger's calls under way) names the threads it waits for with a
// Waiting for its length. From the two, inApp() tells whether a thread of
// the library's, or one it waits for through such waits, runs the app's code
// now: a wait marked kEndsOnAppCall ends then, since that code may wait for
// the waiting thread (the app's own loop or lock). Threads of the app's have
// no flag: a call on one costs a null check.
//
// Built with TL_LOCK_CHECK (beside the lock check) every call, on any
// thread, is also registered, and a thread the library did not start that
// waits in a checked wait for a thread inside a call into the app, directly
// or through waits of the waited-for threads, aborts, printing the wait's
// place and the call's. It is checked when the wait begins and whenever a
// call into the app begins. A wait marked kEndsOnAppCall is checked each
// time it wakes (WakeCheck): if a thread it waits for stayed inside one call
// into the app while the wait asked its condition, and the wait goes on, it
// aborts. Waits begun inside an Exempt scope (the joins listed in
// docs/architecture.md) are not checked; they still count for the waits on
// them.
//
// Thread safety: every operation may be called from any thread; a Waiting,
// AppCall, Exempt, WakeCheck or Wake lives in one scope of one thread.
#ifndef TL_CORE_RUNTIME_WAIT_CHECK_H_
#define TL_CORE_RUNTIME_WAIT_CHECK_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/checked_mutex.h"

namespace tembrolexin::waitcheck {

// Marks the calling thread as one the library started, giving it its flag;
// forgetLibraryThread() takes the flag back as the thread ends.
void noteLibraryThread();
void forgetLibraryThread() noexcept;

enum class Kind { kChecked, kEndsOnAppCall };

class Waiting {
 public:
  Waiting(std::vector<std::thread::id> threads, const char* where, Kind kind = Kind::kChecked);
  ~Waiting();
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  // The threads waited for change (a join of several, one after another).
  void setThreads(std::vector<std::thread::id> threads);

  struct Record;

 private:
  Record* record_;
};

// The calling thread is inside a call into the app for the scope.
class AppCall {
 public:
  explicit AppCall(const char* where);
  ~AppCall();
  AppCall(const AppCall&) = delete;
  AppCall& operator=(const AppCall&) = delete;
};

// The calling thread waits, for the scope, for a call into the app on
// another thread (a block it runs synchronously on the main queue): while
// `awaited` is true (the block is queued or runs) it counts as in the app,
// as the thread running that call does, so that whatever waits for it stops
// as it would for that thread. Whoever drops the block, or sees it return,
// clears `awaited`, which must outlive the scope. A thread the library did
// not start is given a flag for the scope.
class AwaitingAppCall {
 public:
  AwaitingAppCall(const char* where, const std::atomic<bool>& awaited);
  ~AwaitingAppCall();
  AwaitingAppCall(const AwaitingAppCall&) = delete;
  AwaitingAppCall& operator=(const AwaitingAppCall&) = delete;

 private:
  const bool ownFlag_;
};

// The calling thread, when the library did not start it, is given a flag
// for the scope, as the library's threads have: its calls into the app
// count, so that a wait for it ends on one (the shutdown's hand-off of the
// core's lines, on the app's thread).
class FlaggedThread {
 public:
  FlaggedThread();
  ~FlaggedThread();
  FlaggedThread(const FlaggedThread&) = delete;
  FlaggedThread& operator=(const FlaggedThread&) = delete;

 private:
  const bool ownFlag_;
};

class Exempt {
 public:
  Exempt();
  ~Exempt();
  Exempt(const Exempt&) = delete;
  Exempt& operator=(const Exempt&) = delete;
};

// Whether `thread`, or a thread it waits for through named waits, is a
// thread of the library's inside a call into the app; `apartFrom`, and the
// threads reached only through it, are not asked.
bool inApp(std::thread::id thread, std::thread::id apartFrom = {});

// Asked around each evaluation of the condition of a wait of
// Kind::kEndsOnAppCall, on the waiting thread:
//   const WakeCheck check;            // before the condition
//   if (condition()) return true;
//   check.goesOn();                    // it waits on
// In the checked builds goesOn() aborts when a thread that the calling
// thread's waits of that kind lead to was inside one and the same call into
// the app from before the condition was asked until now: the condition
// should have ended the wait. Elsewhere both do nothing.
class WakeCheck {
 public:
  WakeCheck();
  WakeCheck(const WakeCheck&) = delete;
  WakeCheck& operator=(const WakeCheck&) = delete;
  void goesOn() const;

 private:
  // Threads found inside a call, with the number of calls they had entered.
  std::vector<std::pair<std::thread::id, uint64_t>> inside_;
};

// Waits on `cv`, `lock` held, until `pending()` (asked with the lock held)
// names no thread, and returns true; or until one of the threads it names is
// in the app (inApp), and returns false. For a wait of Kind::kEndsOnAppCall
// that the caller has named and set a Wake for; checked at each wake.
template <typename Lock, typename Cv, typename Pending>
bool waitForThreadsUnlessInApp(Lock& lock, Cv& cv, const Pending& pending) {
  bool inTheApp = false;
  cv.wait(lock, [&] {
    const WakeCheck check;
    const std::vector<std::thread::id> threads = pending();
    if (threads.empty()) return true;
    inTheApp =
        std::any_of(threads.begin(), threads.end(), [](std::thread::id t) { return inApp(t); });
    if (inTheApp) return true;
    check.goesOn();
    return false;
  });
  return !inTheApp;
}

// Notifies `cv` under `mutex` whenever a thread of the library's enters a
// call into the app while a wait of Kind::kEndsOnAppCall is under way, as
// ProcessExit::Wake does at the exit. Made before `mutex` is locked and
// destroyed after it is released; both must outlive it.
class Wake {
 public:
  Wake(Mutex& mutex, CondVar& cv);
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

 private:
  friend struct Wakes;
  Mutex& mutex_;
  CondVar& cv_;
  Wake* next_ = nullptr;
  Wake* prev_ = nullptr;
};

// Called (with no lock held) whenever a thread of the library's enters a
// call into the app while a wait of Kind::kEndsOnAppCall is under way. Set
// once.
void setAppCallListener(void (*listener)());

}  // namespace tembrolexin::waitcheck

#endif  // TL_CORE_RUNTIME_WAIT_CHECK_H_
