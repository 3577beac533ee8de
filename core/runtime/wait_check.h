// The library's waits for another thread's work, and the calls into the app
// under way, process-wide.
//
// Each wait of the library's for work on other threads (a join, a teardown,
// a messenger's calls under way) names the threads it waits for with a
// waitcheck::Waiting for its length; each call into the app marks its thread
// with a waitcheck::AppCall. From the two, inApp() tells whether a thread,
// or a thread it waits for through such waits, runs the app's code now: a
// wait on a thread of the app's (a release on its main thread) ends then,
// since that code may wait for the app's thread (the app's own loop or
// lock).
//
// Built with TL_LOCK_CHECK (beside the lock check), a thread the library did
// not start that waits in such a wait for a thread inside a call into the
// app, directly or through waits of the waited-for threads, aborts, printing
// the wait's place and the call's. It is checked when the wait begins and
// whenever a call into the app begins. Waits marked kEndsOnAppCall end on
// their own as soon as that happens, and those begun inside an Exempt scope
// (the joins of the shutdown and of the exit, which the app's calls hold by
// contract) are not checked; both still count for the waits on them.
//
// Thread safety: every operation may be called from any thread; a Waiting,
// AppCall or Exempt lives in one scope of one thread.
#ifndef TL_CORE_RUNTIME_WAIT_CHECK_H_
#define TL_CORE_RUNTIME_WAIT_CHECK_H_

#include <initializer_list>
#include <thread>
#include <vector>

namespace tembrolexin::waitcheck {

// Marks the calling thread as one the library started.
void noteLibraryThread() noexcept;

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

class AppCall {
 public:
  explicit AppCall(const char* where);
  ~AppCall();
  AppCall(const AppCall&) = delete;
  AppCall& operator=(const AppCall&) = delete;
};

class Exempt {
 public:
  Exempt();
  ~Exempt();
  Exempt(const Exempt&) = delete;
  Exempt& operator=(const Exempt&) = delete;
};

// Whether `thread`, or a thread it waits for through named waits, is inside
// a call into the app.
bool inApp(std::thread::id thread);

// Called (with no lock held) after each call into the app begins while a
// wait of Kind::kEndsOnAppCall is under way. Set once.
void setAppCallListener(void (*listener)());

}  // namespace tembrolexin::waitcheck

#endif  // TL_CORE_RUNTIME_WAIT_CHECK_H_
