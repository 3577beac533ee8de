#include "core/runtime/wait_check.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// Trivially destructible: the exit destroys the exiting thread's
// thread-local objects before its handlers run, and those wait.
thread_local bool tLibraryThread = false;
thread_local int tExempt = 0;

struct InApp {
  int depth = 0;
  const char* where = nullptr;
};

struct Registry {
  Mutex mutex;
  std::vector<Waiting::Record*> waits;                   // guarded by mutex
  std::unordered_map<std::thread::id, InApp> calls;      // guarded by mutex
  std::atomic<int> endingOnAppCall{0};
  std::atomic<void (*)()> listener{nullptr};
};

Registry& registry() {
  // Never destroyed: threads wait and call in while the process exits.
  static auto* r = new Registry();
  return *r;
}

// The first thread reached from `from` through the registered waits that is
// inside a call into the app, or none. Under the registry's lock.
std::thread::id findInApp(const Registry& r, const std::vector<std::thread::id>& from) {
  std::vector<std::thread::id> seen;
  std::vector<std::thread::id> todo(from.begin(), from.end());
  while (!todo.empty()) {
    const std::thread::id t = todo.back();
    todo.pop_back();
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
    auto call = r.calls.find(t);
    if (call != r.calls.end() && call->second.depth > 0) return t;
    for (const Waiting::Record* w : r.waits) {
      if (w->waiter == t) todo.insert(todo.end(), w->threads.begin(), w->threads.end());
    }
  }
  return {};
}

// A new call into the app, or a new wait, may end a wait of
// Kind::kEndsOnAppCall. Called with no registry lock held.
void wakeWaitsEndingOnAppCall(const Registry& r) {
  if (r.endingOnAppCall.load() == 0) return;
  if (auto* listener = r.listener.load()) listener();
}

#if TL_LOCK_CHECK
// Aborts when a checked wait waits for a thread inside a call into the app.
void check(const Registry& r, const Waiting::Record& w) {
  if (!w.checked || w.kind != Kind::kChecked) return;
  const std::thread::id inside = findInApp(r, w.threads);
  if (inside == std::thread::id()) return;
  std::ostringstream waiter;
  waiter << w.waiter;
  std::ostringstream callee;
  callee << inside;
  std::fprintf(stderr,
               "A thread of the app's waits for a thread inside a call into the app:\n"
               "  thread %s waits in %s\n  for thread %s, inside the call %s\n",
               waiter.str().c_str(), w.where, callee.str().c_str(), r.calls.at(inside).where);
  if (__sanitizer_print_stack_trace != nullptr) __sanitizer_print_stack_trace();
  std::fflush(stderr);
  std::abort();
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

void noteLibraryThread() noexcept { tLibraryThread = true; }

Waiting::Waiting(std::vector<std::thread::id> threads, const char* where, Kind kind)
    : record_(new Record{std::this_thread::get_id(), std::move(threads), where, kind,
                         !tLibraryThread && tExempt == 0}) {
  Registry& r = registry();
  if (kind == Kind::kEndsOnAppCall) r.endingOnAppCall.fetch_add(1);
  {
    std::lock_guard lock(r.mutex);
    r.waits.push_back(record_);
    // A new edge may lead a checked wait (of this thread or another) to a
    // thread in the app.
    checkAll(r);
  }
  wakeWaitsEndingOnAppCall(r);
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
  wakeWaitsEndingOnAppCall(r);
}

AppCall::AppCall(const char* where) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    InApp& entry = r.calls[std::this_thread::get_id()];
    if (entry.depth++ == 0) entry.where = where;
    checkAll(r);
  }
  wakeWaitsEndingOnAppCall(r);
}

AppCall::~AppCall() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.calls.find(std::this_thread::get_id());
  if (it != r.calls.end() && --it->second.depth == 0) r.calls.erase(it);
}

Exempt::Exempt() { ++tExempt; }
Exempt::~Exempt() { --tExempt; }

bool inApp(std::thread::id thread) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return findInApp(r, {thread}) != std::thread::id();
}

void setAppCallListener(void (*listener)()) { registry().listener.store(listener); }

}  // namespace tembrolexin::waitcheck
