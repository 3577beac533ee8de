// The library's waits for another thread's work, and which of its threads
// are inside a call into the app, process-wide.
//
// Each thread the library starts keeps a flag of its own, raised while it is
// inside a call into the app (AppCall); registering it at the thread's start
// and end locks, a call does not: it touches only its thread's flag. Each wait
// of the library's for work on other threads (waitForThreads: a join, a
// teardown, a messenger's calls under way) names the threads it waits for with
// a Waiting for its length. From the two, inApp() tells whether a thread of the
// library's, or one it waits for through such waits, runs the app's code now: a
// wait marked kEndsOnAppCall ends then, since that code may wait for the
// waiting thread (the app's own loop or lock). Threads of the app's have no
// flag: a call on one costs a null check.
//
// Built with TL_LOCK_CHECK (beside the lock check) every call, on any thread,
// is also registered, and a thread the library did not start that waits in a
// checked wait for a thread inside a call into the app, directly or through
// waits of the waited-for threads, aborts, printing the wait's place and the
// call's. It is checked when the wait begins and whenever a call into the app
// begins. A wait marked kEndsOnAppCall is checked each time it wakes
// (WakeCheck): if a thread it still waits for stayed inside one call into the
// app while the wait asked its condition, it aborts. Waits begun inside an
// Exempt scope (the joins listed in docs/architecture.md) are not checked; they
// still count for the waits on them.
//
// Thread safety: every operation may be called from any thread; a Waiting,
// AppCall, Exempt, WakeCheck or Wake lives in one scope of one thread.
#ifndef TL_CORE_RUNTIME_WAIT_CHECK_H_
#define TL_CORE_RUNTIME_WAIT_CHECK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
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

// The library's one wait for work under way on other threads, made with no
// lock held. `pending()`, asked with `mutex` held, names the threads whose
// work is still under way; whoever changes what it reads notifies `cv`
// under `mutex`. The threads it names first are named for the wait (as
// `where`, of `kind`); none: nothing is named or waited for. A thread that
// runs the process's exit never comes back to its work and is not waited
// for. With Kind::kEndsOnAppCall neither is a thread in the app (inApp; on
// the thread that runs the exit, asked apart from that thread), whose code
// may wait for the caller, nor, on the thread that runs the exit, a thread
// of the app's once the exit's deadline has passed (it has no flag to
// tell). Such a wait is checked at each wake (WakeCheck). True when
// `pending()` names no thread at the end.
bool waitForThreads(Mutex& mutex, CondVar& cv, const char* where, Kind kind,
                    const std::function<std::vector<std::thread::id>()>& pending);

// Asked around each evaluation of the condition of a wait of
// Kind::kEndsOnAppCall: made before it with the threads waited for,
// goesOn() after it with those it still waits for. In the checked builds
// goesOn() aborts when one of those was in the app (inApp) and inside one
// and the same call into the app all along: the condition should have let
// it go. Elsewhere both do nothing.
class WakeCheck {
 public:
  WakeCheck(const std::vector<std::thread::id>& threads, std::thread::id apartFrom);
  WakeCheck(const WakeCheck&) = delete;
  WakeCheck& operator=(const WakeCheck&) = delete;
  void goesOn(const std::vector<std::thread::id>& left, const char* where) const;

 private:
  struct Inside {
    std::thread::id waited;  // the thread waited for
    std::thread::id thread;  // reached from it, inside a call
    uint64_t entered;        // the calls `thread` had entered
  };
  std::vector<Inside> inside_;
  std::thread::id apartFrom_;
};

// Notifies `cv` under `mutex`, while it lives, whenever a wait may have to
// end: the process's exit begins, or a thread of the library's enters a
// call into the app (or a wait for one, or names a wait) while a wait of
// Kind::kEndsOnAppCall is under way. Made before `mutex` is locked and
// destroyed after it is released; both must outlive it.
class Wake {
 public:
  Wake(Mutex& mutex, CondVar& cv);
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  // Every Wake, at once; called with no lock held.
  static void all();

 private:
  friend struct Wakes;
  Mutex& mutex_;
  CondVar& cv_;
  Wake* next_ = nullptr;
  Wake* prev_ = nullptr;
};

}  // namespace tembrolexin::waitcheck

#endif  // TL_CORE_RUNTIME_WAIT_CHECK_H_
