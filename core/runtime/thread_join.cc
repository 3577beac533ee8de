#include "core/runtime/thread_join.h"

#include <unistd.h>

#include <atomic>
#include <vector>

#include "core/runtime/checked_mutex.h"
#include "core/runtime/wait_check.h"

namespace tembrolexinsdk {

namespace {

// Guards the exiting thread's id and every Ended flag; `changed` is
// notified whenever one of them changes. Never destroyed: threads end, and
// the exit begins, while static objects go.
struct Registry {
  tembrolexin::Mutex mutex;
  tembrolexin::CondVar changed;
  std::thread::id exiting;
};

Registry& registry() {
  static Registry* const r = new Registry();
  return *r;
}

// Read without the lock by isExiting() and deadline(); set once, under it,
// the deadline first.
std::atomic<std::thread::id> gExiting{};
std::atomic<std::chrono::steady_clock::time_point> gDeadline{
    std::chrono::steady_clock::time_point::max()};

// The process the library runs in; 0 until its first thread starts. A child
// made by fork() inherits the value and differs from it.
std::atomic<pid_t> gLibraryProcess{0};

}  // namespace

void ProcessExit::begin(std::chrono::milliseconds waitLimit) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.exiting != std::thread::id()) return;
    r.exiting = std::this_thread::get_id();
    gDeadline.store(std::chrono::steady_clock::now() + waitLimit);
    gExiting.store(r.exiting);
    r.changed.notify_all();
  }
  // Each waiter asks isExiting under its own mutex, under which it is
  // notified: one that has just found the exit not begun is waiting by then.
  tembrolexin::waitcheck::Wake::all();
}

std::chrono::steady_clock::time_point ProcessExit::deadline() { return gDeadline.load(); }

bool ProcessExit::isExiting(std::thread::id thread) {
  return thread != std::thread::id() && gExiting.load() == thread;
}

bool ProcessExit::isUnderWayElsewhere() {
  const std::thread::id exiting = gExiting.load();
  return exiting != std::thread::id() && exiting != std::this_thread::get_id();
}

void ProcessExit::noteLibraryStarted() {
  if (gLibraryProcess.load() != 0) return;
  pid_t none = 0;
  gLibraryProcess.compare_exchange_strong(none, ::getpid());
}

bool ProcessExit::inForkedChild() {
  const pid_t owner = gLibraryProcess.load();
  return owner != 0 && owner != ::getpid();
}

struct LibraryThread::Ended {
  bool ended = false;  // guarded by the registry's mutex
};

namespace {
std::atomic<uint64_t> gThreadsStarted{0};
}  // namespace

uint64_t LibraryThread::startedCount() { return gThreadsStarted.load(std::memory_order_relaxed); }

LibraryThread::LibraryThread(std::function<void()> body) : ended_(std::make_shared<Ended>()) {
  ProcessExit::noteLibraryStarted();
  gThreadsStarted.fetch_add(1, std::memory_order_relaxed);
  thread_ = std::thread([ended = ended_, body = std::move(body)] {
    tembrolexin::waitcheck::noteLibraryThread();
    body();
    tembrolexin::waitcheck::forgetLibraryThread();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    ended->ended = true;
    r.changed.notify_all();
  });
}

LibraryThread::~LibraryThread() { join(); }

LibraryThread::LibraryThread(LibraryThread&& other) noexcept
    : thread_(std::move(other.thread_)), ended_(std::move(other.ended_)) {}

LibraryThread& LibraryThread::operator=(LibraryThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

bool LibraryThread::join() {
  if (!thread_.joinable()) return false;
  const bool self = thread_.get_id() == std::this_thread::get_id();
  // On the thread that runs the exit, a thread still inside a call into the
  // app, which the exit's close went on without, is let go: it may never
  // come back. One that waits only for this thread stops waiting, and is
  // joined.
  const bool exiting = ProcessExit::isExiting(std::this_thread::get_id());
  if (self || !waitUntilEnded(exiting ? tembrolexin::waitcheck::Kind::kEndsOnAppCall
                                      : tembrolexin::waitcheck::Kind::kChecked,
                              exiting ? "LibraryThread::join (at exit)" : "LibraryThread::join")) {
    // The caller itself, or the thread that runs the exit: it never comes
    // back to end.
    thread_.detach();
    return false;
  }
  thread_.join();  // its body has returned; only its thread-local objects are left
  return true;
}

bool LibraryThread::waitUntilEnded(tembrolexin::waitcheck::Kind kind, const char* where) {
  Registry& r = registry();
  const std::thread::id id = thread_.get_id();
  return tembrolexin::waitcheck::waitForThreads(r.mutex, r.changed, where, kind, [&] {
    return ended_->ended ? std::vector<std::thread::id>() : std::vector<std::thread::id>{id};
  });
}

bool LibraryThread::joinUnlessInApp() {
  if (!thread_.joinable()) return false;
  const std::thread::id id = thread_.get_id();
  if (id == std::this_thread::get_id()) return join();
  if (waitUntilEnded(tembrolexin::waitcheck::Kind::kEndsOnAppCall,
                     "LibraryThread::joinUnlessInApp") ||
      ProcessExit::isExiting(id)) {
    return join();
  }
  return false;
}

void LibraryThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace tembrolexinsdk
