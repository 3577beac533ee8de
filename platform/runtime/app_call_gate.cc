#include "platform/runtime/app_call_gate.h"

#include <algorithm>

#include "core/runtime/checked_mutex.h"

namespace tembrolexinplatform {

namespace {

// The innermost admitted call the calling thread is inside, of any gate;
// each call links to the one around it.
thread_local const AppCallGate::Call* tInnermost = nullptr;

}  // namespace

AppCallGate& AppCallGate::process() {
  static AppCallGate* gate = new AppCallGate();
  return *gate;
}

AppCallGate::Call::Call(AppCallGate& gate, Waiter* waiter)
    : gate_(gate), waiter_(waiter), admitted_(gate.admit()) {
  if (!admitted_) return;
  outer_ = tInnermost;
  tInnermost = this;
  if (gate_.kind_ == Kind::kApp) {
    if (outer_ != nullptr) markAway(*this, +1);
    inApp_.emplace("AppCallGate::Call");
  } else {
    gate_.noteWorking(+1);
  }
}

AppCallGate::Call::~Call() {
  if (!admitted_) return;
  if (gate_.kind_ == Kind::kApp) {
    inApp_.reset();
    if (outer_ != nullptr) markAway(*this, -1);
  } else {
    gate_.noteWorking(-1);
  }
  tInnermost = outer_;
  gate_.leave();
}

bool AppCallGate::admit() {
  // In the test builds: a thread that calls into the app holding a library
  // lock aborts here (also when the gate is closed).
  tembrolexin::lockcheck::expectNoneHeld("AppCallGate::Call");
  // Counted in before the close is looked at, while close() marks the gate
  // closed before it counts: one of the two sees the other, so no call
  // enters unseen by a close. The lock is taken only once closed.
  inside_.fetch_add(1);
  if (!closed_.load()) return true;
  std::lock_guard lock(mutex_);
  ++refused_;
  inside_.fetch_sub(1);
  cv_.notify_all();
  return false;
}

void AppCallGate::leave() {
  inside_.fetch_sub(1);
  if (!closed_.load()) return;
  std::lock_guard lock(mutex_);
  cv_.notify_all();
}

std::size_t AppCallGate::callerDepth() const {
  std::size_t depth = 0;
  for (const Call* call = tInnermost; call != nullptr; call = call->outer_) {
    if (&call->gate_ == this) ++depth;
  }
  return depth;
}

void AppCallGate::markAway(const Call& call, int step) {
  // Marked before the call is registered with the wait check, so that a
  // close never names this thread while it is in the app.
  for (const Call* outer = call.outer_; outer != nullptr; outer = outer->outer_) {
    AppCallGate& gate = outer->gate_;
    if (gate.kind_ == Kind::kApp) return;
    gate.noteWorking(-step);
  }
}

void AppCallGate::noteWorking(int step) {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard lock(mutex_);
  auto it = std::find_if(working_.begin(), working_.end(),
                         [&](const auto& entry) { return entry.first == self; });
  if (it == working_.end()) it = working_.insert(working_.end(), {self, 0});
  it->second += step;
  if (it->second == 0) working_.erase(it);
  if (!closed_) return;
  // A close waiting for these calls names the threads it waits for now.
  for (const auto& [closer, waiting] : closers_) waiting->setThreads(workingBut(closer));
  cv_.notify_all();
}

std::vector<std::thread::id> AppCallGate::workingBut(std::thread::id closer) const {
  std::vector<std::thread::id> threads;
  for (const auto& [thread, calls] : working_) {
    if (thread != closer && calls > 0) threads.push_back(thread);
  }
  return threads;
}

bool AppCallGate::close(std::chrono::nanoseconds limit, const tembrolexinsdk::Clock& clock) {
  const std::size_t own = callerDepth();
  const auto deadline = clock.steadyNow() + limit;
  {
    std::lock_guard lock(mutex_);
    closed_.store(true);
  }
  // Closed first, so that a released waiter finds no way back into the app.
  // This thread's calls return after the close if ever (the exit ends the
  // process inside them): whoever waits for one stops waiting.
  for (const Call* call = tInnermost; call != nullptr; call = call->outer_) {
    if (&call->gate_ == this && call->waiter_ != nullptr) call->waiter_->release();
  }
  std::unique_lock lock(mutex_);
  if (kind_ == Kind::kApp) {
    // A wait for calls into the app, not for threads: not named.
    while (inside_.load() > own) {
      if (clock.steadyNow() >= deadline) return false;
      clock.waitUntil(cv_, lock, deadline);
    }
    return true;
  }
  // Of a kWork gate, the other threads' calls, but those inside a call into
  // the app: that code may wait for this thread.
  const std::thread::id self = std::this_thread::get_id();
  tembrolexin::waitcheck::Waiting waiting(workingBut(self), "AppCallGate::close (kWork)");
  closers_.emplace_back(self, &waiting);
  bool ended = true;
  while (!workingBut(self).empty()) {
    if (clock.steadyNow() >= deadline) {
      ended = false;
      break;
    }
    clock.waitUntil(cv_, lock, deadline);
  }
  closers_.erase(std::find(closers_.begin(), closers_.end(), std::make_pair(self, &waiting)));
  return ended;
}

bool AppCallGate::isClosed() const { return closed_.load(); }

bool AppCallGate::callerInside() const { return callerDepth() > 0; }

bool AppCallGate::callerAwaited() const {
  for (const Call* call = tInnermost; call != nullptr; call = call->outer_) {
    if (&call->gate_ == this && call->waiter_ != nullptr) return true;
  }
  return false;
}

uint64_t AppCallGate::refusedCount() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

}  // namespace tembrolexinplatform
