#include "platform/runtime/app_call_gate.h"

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
  }
}

AppCallGate::Call::~Call() {
  if (!admitted_) return;
  if (gate_.kind_ == Kind::kApp) {
    inApp_.reset();
    if (outer_ != nullptr) markAway(*this, -1);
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
  for (const Call* outer = call.outer_; outer != nullptr; outer = outer->outer_) {
    AppCallGate& gate = outer->gate_;
    if (gate.kind_ == Kind::kApp) return;
    std::lock_guard lock(gate.mutex_);
    gate.away_ = static_cast<std::size_t>(static_cast<long long>(gate.away_) + step);
    // A close waiting for this call goes on without it.
    if (gate.closed_) gate.cv_.notify_all();
  }
}

std::size_t AppCallGate::callerAway() const {
  std::size_t away = 0;
  if (kind_ == Kind::kApp) return away;
  bool beneathApp = false;
  for (const Call* call = tInnermost; call != nullptr; call = call->outer_) {
    if (&call->gate_ == this && beneathApp) ++away;
    if (call->gate_.kind_ == Kind::kApp) beneathApp = true;
  }
  return away;
}

bool AppCallGate::close(std::chrono::nanoseconds limit, const tembrolexinsdk::Clock& clock) {
  const std::size_t own = callerDepth();
  const std::size_t ownAway = callerAway();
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
  // Of a kWork gate, a call inside a call into the app is not waited for
  // while it is there: that code may wait for this thread.
  while (inside_.load() + ownAway > own + away_) {
    if (clock.steadyNow() >= deadline) return false;
    clock.waitUntil(cv_, lock, deadline);
  }
  return true;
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
