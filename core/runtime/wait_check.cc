#include "core/runtime/wait_check.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "core/runtime/checked_mutex.h"

#if TL_LOCK_CHECK
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));
#endif

namespace tembrolexin::waitcheck {

struct Waiting::Record {
  std::thread::id waiter;
  std::vector<std::thread::id> threads;
  const char* where;
  Kind kind;
  bool checked;  // the waiter is not the library's, nor exempt
};

namespace {

// A library thread's flag. Written only by its thread; read by others under
// the registry's lock, which keeps it alive.
struct ThreadState {
  std::atomic<int> appDepth{0};
  std::atomic<uint64_t> entered{0};  // calls entered, for WakeCheck
  std::atomic<const char*> where{nullptr};  // of the outermost call
  // The call on another thread that this one waits for, while it is queued
  // or runs (AwaitingAppCall); guarded by the registry's lock.
  const std::atomic<bool>* awaiting = nullptr;
  const char* awaitingWhere = nullptr;
  // Inside a call into the app, or waiting for one. Under the registry's
  // lock.
  bool inApp() const {
    return appDepth.load() > 0 || (awaiting != nullptr && awaiting->load());
  }
  const char* call() const { return appDepth.load() > 0 ? where.load() : awaitingWhere; }
};

// Trivially destructible: the exit destroys the exiting thread's
// thread-local objects before its handlers run, and those wait and call in.
thread_local ThreadState* tState = nullptr;
thread_local int tExempt = 0;

struct Registry {
  Mutex mutex;
  std::vector<Waiting::Record*> waits;                                        // guarded by mutex
  std::unordered_map<std::thread::id, std::unique_ptr<ThreadState>> threads;  // guarded by mutex
#if TL_LOCK_CHECK
  struct InApp {
    int depth = 0;
    const char* where = nullptr;
  };
  std::unordered_map<std::thread::id, InApp> calls;  // every thread's; guarded by mutex
#endif
  std::atomic<int> endingOnAppCall{0};
  std::atomic<void (*)()> listener{nullptr};
};

Registry& registry() {
  // Never destroyed: threads wait and call in while the process exits.
  static auto* r = new Registry();
  return *r;
}

}  // namespace

// The Wake list, with a lock of its own: a waker takes it and then each
// waiter's lock, while a waiter asks inApp() (the registry's lock) under its
// own.
struct Wakes {
  Mutex mutex;
  Wake* head = nullptr;  // guarded by mutex

  static Wakes& get() {
    static auto* w = new Wakes();
    return *w;
  }
  void notifyAll() {
    std::lock_guard lock(mutex);
    for (Wake* w = head; w != nullptr; w = w->next_) {
      std::lock_guard waiterLock(w->mutex_);
      w->cv_.notify_all();
    }
  }
};

namespace {

// The threads reached from `from` through the registered waits, `from`
// first. Under the registry's lock.
std::vector<std::thread::id> reached(const Registry& r, const std::vector<std::thread::id>& from,
                                     std::thread::id apartFrom = {}) {
  std::vector<std::thread::id> seen;
  std::vector<std::thread::id> todo(from.begin(), from.end());
  while (!todo.empty()) {
    const std::thread::id t = todo.back();
    todo.pop_back();
    if (t == apartFrom && t != std::thread::id()) continue;
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
    for (const Waiting::Record* w : r.waits) {
      if (w->waiter == t) todo.insert(todo.end(), w->threads.begin(), w->threads.end());
    }
  }
  return seen;
}

// The library thread's flag, or none. Under the registry's lock.
const ThreadState* stateOf(const Registry& r, std::thread::id thread) {
  const auto it = r.threads.find(thread);
  return it == r.threads.end() ? nullptr : it->second.get();
}

// A new call into the app may end a wait of Kind::kEndsOnAppCall. Called
// with no lock held.
void wakeWaitsEndingOnAppCall(const Registry& r) {
  if (auto* listener = r.listener.load()) listener();
  Wakes::get().notifyAll();
}

#if TL_LOCK_CHECK
[[noreturn]] void abortNaming(const char* what, std::thread::id waiter, const char* where,
                              std::thread::id callee, const char* call) {
  std::ostringstream waiterText;
  waiterText << waiter;
  std::ostringstream calleeText;
  calleeText << callee;
  std::fprintf(stderr, "%s:\n  thread %s waits in %s\n  for thread %s, inside the call %s\n", what,
               waiterText.str().c_str(), where, calleeText.str().c_str(), call);
  if (__sanitizer_print_stack_trace != nullptr) __sanitizer_print_stack_trace();
  std::fflush(stderr);
  std::abort();
}

// Aborts when a checked wait waits for a thread inside a call into the app.
void check(const Registry& r, const Waiting::Record& w) {
  if (!w.checked || w.kind != Kind::kChecked) return;
  for (const std::thread::id t : reached(r, w.threads)) {
    const auto call = r.calls.find(t);
    if (call != r.calls.end() && call->second.depth > 0) {
      abortNaming("A thread of the app's waits for a thread inside a call into the app", w.waiter,
                  w.where, t, call->second.where);
    }
    const ThreadState* state = stateOf(r, t);
    if (state != nullptr && state->inApp()) {
      abortNaming("A thread of the app's waits for a thread inside a call into the app", w.waiter,
                  w.where, t, state->call());
    }
  }
}
#endif

// Every wait, after a change under r.mutex (held by the caller) that may
// have led one to a thread in the app; nothing outside the checked builds.
void checkAll([[maybe_unused]] const Registry& r) {
#if TL_LOCK_CHECK
  for (const Waiting::Record* w : r.waits) check(r, *w);
#endif
}

}  // namespace

void noteLibraryThread() {
  if (tState != nullptr) return;
  auto state = std::make_unique<ThreadState>();
  ThreadState* const raw = state.get();
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.threads.insert_or_assign(std::this_thread::get_id(), std::move(state));
  }
  tState = raw;
}

void forgetLibraryThread() noexcept {
  if (tState == nullptr) return;
  std::unique_ptr<ThreadState> gone;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    const auto it = r.threads.find(std::this_thread::get_id());
    if (it != r.threads.end()) {
      gone = std::move(it->second);
      r.threads.erase(it);
    }
  }
  tState = nullptr;
}

Waiting::Waiting(std::vector<std::thread::id> threads, const char* where, Kind kind)
    : record_(new Record{std::this_thread::get_id(), std::move(threads), where, kind,
                         tState == nullptr && tExempt == 0}) {
  Registry& r = registry();
  if (kind == Kind::kEndsOnAppCall) r.endingOnAppCall.fetch_add(1);
  {
    std::lock_guard lock(r.mutex);
    r.waits.push_back(record_);
    // A new edge may lead a checked wait (of this thread or another) to a
    // thread in the app.
    checkAll(r);
  }
  // ... or lead a wait that ends on such a call to one.
  if (r.endingOnAppCall.load() != 0) wakeWaitsEndingOnAppCall(r);
}

Waiting::~Waiting() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.waits.erase(std::find(r.waits.begin(), r.waits.end(), record_));
  }
  if (record_->kind == Kind::kEndsOnAppCall) r.endingOnAppCall.fetch_sub(1);
  delete record_;
}

void Waiting::setThreads(std::vector<std::thread::id> threads) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    record_->threads = std::move(threads);
    checkAll(r);  // as for a new wait
  }
  if (r.endingOnAppCall.load() != 0) wakeWaitsEndingOnAppCall(r);
}

AppCall::AppCall(const char* where) {
  if (ThreadState* const state = tState) {
    if (state->appDepth.load(std::memory_order_relaxed) == 0) {
      state->where.store(where, std::memory_order_relaxed);
      state->entered.fetch_add(1, std::memory_order_relaxed);
    }
    // Raised before the count of waits is read, and a wait counts itself
    // before it asks for the flag: one of the two sees the other.
    if (state->appDepth.fetch_add(1) == 0 && registry().endingOnAppCall.load() != 0) {
      wakeWaitsEndingOnAppCall(registry());
    }
  }
#if TL_LOCK_CHECK
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  Registry::InApp& entry = r.calls[std::this_thread::get_id()];
  if (entry.depth++ == 0) entry.where = where;
  checkAll(r);
#endif
}

AppCall::~AppCall() {
  if (ThreadState* const state = tState) state->appDepth.fetch_sub(1, std::memory_order_release);
#if TL_LOCK_CHECK
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.calls.find(std::this_thread::get_id());
  if (it != r.calls.end() && --it->second.depth == 0) r.calls.erase(it);
#endif
}

AwaitingAppCall::AwaitingAppCall(const char* where, const std::atomic<bool>& awaited)
    : ownFlag_(tState == nullptr) {
  if (ownFlag_) noteLibraryThread();
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    tState->awaiting = &awaited;
    tState->awaitingWhere = where;
    tState->entered.fetch_add(1, std::memory_order_relaxed);
    checkAll(r);
  }
  // Set before the count of waits is read, as a call's flag is.
  if (r.endingOnAppCall.load() != 0) wakeWaitsEndingOnAppCall(r);
}

AwaitingAppCall::~AwaitingAppCall() {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    tState->awaiting = nullptr;
  }
  if (ownFlag_) forgetLibraryThread();
}

FlaggedThread::FlaggedThread() : ownFlag_(tState == nullptr) {
  if (ownFlag_) noteLibraryThread();
}

FlaggedThread::~FlaggedThread() {
  if (ownFlag_) forgetLibraryThread();
}

Exempt::Exempt() { ++tExempt; }
Exempt::~Exempt() { --tExempt; }

bool inApp(std::thread::id thread, std::thread::id apartFrom) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const std::thread::id t : reached(r, {thread}, apartFrom)) {
    const ThreadState* state = stateOf(r, t);
    if (state != nullptr && state->inApp()) return true;
  }
  return false;
}

WakeCheck::WakeCheck() {
#if TL_LOCK_CHECK
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::thread::id> from;
  for (const Waiting::Record* w : r.waits) {
    if (w->waiter == std::this_thread::get_id() && w->kind == Kind::kEndsOnAppCall) {
      from.insert(from.end(), w->threads.begin(), w->threads.end());
    }
  }
  for (const std::thread::id t : reached(r, from)) {
    const ThreadState* state = stateOf(r, t);
    if (state != nullptr && state->inApp()) inside_.emplace_back(t, state->entered.load());
  }
#endif
}

void WakeCheck::goesOn() const {
#if TL_LOCK_CHECK
  if (inside_.empty()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& [t, entered] : inside_) {
    const ThreadState* state = stateOf(r, t);
    if (state == nullptr || !state->inApp() || state->entered.load() != entered) continue;
    const char* where = "(a wait that ends on a call into the app)";
    for (const Waiting::Record* w : r.waits) {
      if (w->waiter == std::this_thread::get_id() && w->kind == Kind::kEndsOnAppCall) where = w->where;
    }
    abortNaming("A wait that ends on a call into the app goes on while the thread is in one",
                std::this_thread::get_id(), where, t, state->call());
  }
#endif
}

Wake::Wake(Mutex& mutex, CondVar& cv) : mutex_(mutex), cv_(cv) {
  Wakes& w = Wakes::get();
  std::lock_guard lock(w.mutex);
  next_ = w.head;
  if (next_ != nullptr) next_->prev_ = this;
  w.head = this;
}

Wake::~Wake() {
  Wakes& w = Wakes::get();
  std::lock_guard lock(w.mutex);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    w.head = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
}

void setAppCallListener(void (*listener)()) { registry().listener.store(listener); }

}  // namespace tembrolexin::waitcheck
