// AppCallGate: the door through which the library calls into the app's code
// -- delegates, receivers, listeners, main-queue blocks and the log
// delegate. docs/architecture.md ("Calls into the app") tells the close, the
// waiters and the kWork gates in full.
//
//   AppCallGate::Call call(gate);
//   if (call) delegate->startedListening();   // or gate.run([&] { ... });
//
// A gate is open until closed, for good; a closed gate turns calls away and
// counts them. Closing waits, bounded, for the calls inside but those of the
// closing thread, and releases the Waiters of those.
//
// Ownership: process() is made on first use and never destroyed. A gate
// outlives its Calls.
//
// Thread safety: every operation may be called from any thread; a Call lives
// in one scope of one thread. An open gate admits a call without a lock. No
// lock is held while a call runs, so a call may enter the gate again. A
// Waiter must stay valid for as long as its call may run.
#ifndef TL_PLATFORM_RUNTIME_APP_CALL_GATE_H_
#define TL_PLATFORM_RUNTIME_APP_CALL_GATE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/checked_mutex.h"
#include "core/runtime/clock.h"
#include "core/runtime/wait_check.h"

namespace tembrolexinplatform {

class AppCallGate {
 public:
  // How long the exit-time shutdown waits for the calls inside the process's
  // gate to return (as long as an engine's delegate call waits for the main
  // thread to take it).
  static constexpr std::chrono::milliseconds kExitWaitLimit{5000};

  // kApp: the calls are the app's code (they count as calls into the app,
  // waitcheck::AppCall). kWork: the library's own work that the shutdown
  // waits for; while one of its calls is inside a call into the app, close()
  // does not wait for it.
  enum class Kind { kApp, kWork };

  explicit AppCallGate(Kind kind = Kind::kApp) : kind_(kind) {}
  AppCallGate(const AppCallGate&) = delete;
  AppCallGate& operator=(const AppCallGate&) = delete;

  // The process's gate.
  static AppCallGate& process();

  // A thread that waits for a call running on another one.
  class Waiter {
   public:
    // Ends the wait at once: the call will not return (the process exits
    // from inside it). Called on the thread inside the call, perhaps more
    // than once.
    virtual void release() = 0;

   protected:
    ~Waiter() = default;
  };

  // One call into the app for the scope of the object: admitted (true)
  // while the gate is open, and counted as inside until it is destroyed.
  // `waiter`, if any, is the thread that waits for this call to return.
  class Call {
   public:
    explicit Call(AppCallGate& gate, Waiter* waiter = nullptr);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    explicit operator bool() const { return admitted_; }

   private:
    friend class AppCallGate;
    AppCallGate& gate_;
    Waiter* const waiter_;
    const bool admitted_;
    // The admitted call of any gate that the thread was inside when this
    // one began.
    const Call* outer_ = nullptr;
    std::optional<tembrolexin::waitcheck::AppCall> inApp_;
  };

  // Runs `call` as one call into the app unless the gate is closed; true
  // when it ran.
  template <typename F>
  bool run(F&& call) {
    Call entry(*this);
    if (!entry) return false;
    std::forward<F>(call)();
    return true;
  }

  // Closes the gate for good, releases the waiters of the calls the calling
  // thread is inside, then waits until no call is inside but those (and, of
  // a kWork gate, those inside a call into the app right now), at most
  // `limit` on `clock`. True when none was left in time. Closing a closed
  // gate only releases and waits.
  bool close(std::chrono::nanoseconds limit, const tembrolexinsdk::Clock& clock =
                                                 tembrolexinsdk::Clock::real());
  bool isClosed() const;
  // Whether the calling thread is inside a call this gate admitted.
  bool callerInside() const;
  // Whether the calling thread is inside such a call that another thread
  // waits for (one given a Waiter).
  bool callerAwaited() const;
  // Calls turned away since the gate closed.
  uint64_t refusedCount() const;

 private:
  std::size_t callerDepth() const;
  // Of a kWork gate: the calling thread's calls not inside a call into the
  // app change by `step`; a close under way is told.
  void noteWorking(int step);
  // Of a kWork gate, under mutex_: the threads with calls not inside a call
  // into the app, but `closer`.
  std::vector<std::thread::id> workingBut(std::thread::id closer) const;
  // Marks the kWork calls the calling thread is inside, up to its previous
  // call into the app, as inside (+1) or out of (-1) the app: `call` is the
  // kApp call that begins or ends.
  static void markAway(const Call& call, int step);

  // A call's admission and end; no lock is taken while the gate is open.
  bool admit();
  void leave();

  mutable tembrolexin::Mutex mutex_;
  tembrolexin::CondVar cv_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> inside_{0};
  // Of a kWork gate, guarded by mutex_: per thread, its calls not inside a
  // call into the app; the closes under way, each with its named wait.
  std::vector<std::pair<std::thread::id, int>> working_;
  std::vector<std::pair<std::thread::id, tembrolexin::waitcheck::Waiting*>> closers_;
  const Kind kind_;
  uint64_t refused_ = 0;
};

}  // namespace tembrolexinplatform

#endif  // TL_PLATFORM_RUNTIME_APP_CALL_GATE_H_
