/*
 * Runs blocks on the main queue or another queue, at once or after a delay, wrapping each delayed
 * block in a CancelHandle. The handle's shared State decides, under its own mutex, whether the
 * block runs or is dropped, the first time any copy of the handle is called. A delayed dispatch
 * schedules a timer that calls the handle with cancel false, and stores that timer in the State so
 * a cancel can release it. Under a test host, main-queue handles go to the process-wide
 * TLBlockQueue and run only when a test pops them. Dispatcher owns the queues and the timer
 * service and stops the timers before the queues.
 */
#include "platform/runtime/safe_dispatch.h"

#include <algorithm>
#include <cmath>

#include "core/runtime/checked_mutex.h"
#include "platform/runtime/tl_logger.h"

namespace tembrolexinplatform {

// Shared by every copy of a handle and by its timer's callback; `used` flips once under the mutex,
// so whichever of firing or cancelling comes first wins.
struct CancelHandle::State {
  tembrolexin::Mutex mutex;
  bool used = false;
  Block block;
  std::weak_ptr<DispatchQueue> queue;
  std::shared_ptr<MainQueue> mainQueue;  // to tell whether we are on the main thread
  AppCallGate* appCalls = nullptr;       // what a block run at once passes
  bool runInline = false;                // run at once on any thread (test host)
  TimerHandle timer;                     // released on cancel
};

// The block is swapped out under the lock and run after the lock is released, so a block that
// calls this handle again finds `used` set rather than the mutex held.
void CancelHandle::operator()(bool cancel) const {
  if (!state_) return;
  Block block;
  TimerHandle timer;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->used) return;
    state_->used = true;
    block.swap(state_->block);
    timer = state_->timer;
  }
  // Cancelling releases the timer only; the swapped-out block is destroyed unrun when this call
  // returns.
  if (cancel) {
    timer.cancel();
    return;
  }
  if (!block) return;
  // On the main thread, or inline under a test host, the block runs through the app-call gate at
  // once; elsewhere it is queued, and it is dropped if its queue no longer exists.
  if (state_->runInline || state_->mainQueue->isMainThread()) {
    state_->appCalls->run(block);
  } else if (auto queue = state_->queue.lock()) {
    queue->async(std::move(block));
  }
}

bool CancelHandle::used() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->used;
}

TLBlockQueue& TLBlockQueue::sharedBlockQueue() {
  static TLBlockQueue* shared = new TLBlockQueue();
  return *shared;
}

void TLBlockQueue::push(CancelHandle handle) {
  std::lock_guard lock(mutex_);
  blocks_.push_back(std::move(handle));
}

bool TLBlockQueue::popAndDoBlock() { return popAndDoBlockAtIndex(0); }

// The handle is copied out and erased under the lock, then called after the lock is released, so a
// block that pushes or pops handles does not take this mutex twice.
bool TLBlockQueue::popAndDoBlockAtIndex(std::size_t index) {
  CancelHandle handle;
  {
    std::lock_guard lock(mutex_);
    if (index >= blocks_.size()) return false;
    handle = blocks_[index];
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  handle(false);
  return true;
}

void TLBlockQueue::remove(const CancelHandle& handle) {
  std::lock_guard lock(mutex_);
  // Handles compare by their shared State, so every copy of the same handle is removed.
  blocks_.erase(std::remove(blocks_.begin(), blocks_.end(), handle), blocks_.end());
}

void TLBlockQueue::removeAll() {
  std::lock_guard lock(mutex_);
  blocks_.clear();
}

std::size_t TLBlockQueue::count() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

Dispatcher::Dispatcher(Options options)
    : options_(options),
      // The main queue's clock only bounds how long runUntil pumps, which is
      // real waiting even when the timers run on a fake clock.
      main_(std::make_shared<MainQueue>(Clock::real(), options.mainQueueMode, *options.appCalls)),
      global_(std::make_shared<ConcurrentQueue>("global", options.globalThreads)),
      timers_(std::make_unique<TimerService>(*options.clock, options.timerMode)) {}

Dispatcher::~Dispatcher() {
  // Timers first: they post to the queues.
  timers_.reset();
}

Dispatcher& Dispatcher::shared() {
  // Built once and never destroyed, so its queues and timers stay usable while the process exits.
  static Dispatcher* shared = [] {
    Options options;
    options.mainQueueMode = MainQueueMode::kOwnThreadUnlessBound;
    return new Dispatcher(options);
  }();
  return *shared;
}

void Dispatcher::shutDown(bool runQueued) {
  // Timers first: they post to the queues.
  timers_->shutDown();
  main_->shutDown();
  global_->shutDown(runQueued);
}

void SafeDispatch::safeDispatchSyncOnMainQueue(Block block, std::string_view caller) {
  if (d_.testHost() || d_.mainQueue()->isMainThread()) {
    d_.appCalls().run(block);
    return;
  }
  // syncWithin waits at most `limit` on the dispatcher's clock; any outcome other than kTimedOut
  // returns without logging.
  const std::chrono::milliseconds limit = d_.mainQueueWaitLimit();
  if (d_.mainQueue()->syncWithin(block, d_.clock(), limit, released_) !=
      MainQueue::SyncOutcome::kTimedOut) {
    return;
  }
  // An empty caller is named "a delegate call" in the Warning.
  const std::string who = caller.empty() ? std::string("a delegate call") : std::string(caller);
  TLLogger::warnInMethod(
      "-[NSObject(SafeDispatch) safeDispatchSyncOnMainQueue:]", __LINE__,
      "%s: the main queue did not take the call within %lld ms; the call is dropped (the thread "
      "bound to the main queue does not pump it)",
      who.c_str(), static_cast<long long>(limit.count()));
}

void SafeDispatch::safeDispatchAsyncOnMainQueue(Block block) {
  if (d_.testHost() || d_.mainQueue()->isMainThread()) {
    d_.appCalls().run(block);
    return;
  }
  d_.mainQueue()->async(std::move(block));
}

CancelHandle SafeDispatch::makeHandle(const std::shared_ptr<DispatchQueue>& queue, Block block,
                                      bool runInline) {
  auto state = std::make_shared<CancelHandle::State>();
  state->block = std::move(block);
  state->queue = queue;
  state->mainQueue = d_.mainQueue();
  state->appCalls = &d_.appCalls();
  state->runInline = runInline;
  return CancelHandle(std::move(state));
}

namespace {

// For example, 1.5 s gives 1500000000 ns, and 1e10 s gives 1e19 ns, which is capped at 9e18 ns,
// below the int64 maximum, so the cast stays defined; NaN fails `seconds > 0` and gives 0.
std::chrono::nanoseconds secondsToNanos(double seconds) {
  // NaN and negative delays count as 0; huge ones are clamped by the timers.
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  const double ns = seconds * 1e9;
  if (ns >= 9.0e18) return std::chrono::nanoseconds(INT64_C(9000000000000000000));
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace

CancelHandle SafeDispatch::dispatchOnQueue(const std::shared_ptr<DispatchQueue>& queue, Block block,
                                           double delaySeconds) {
  CancelHandle handle = makeHandle(queue, std::move(block), false);
  // The timer's callback holds a copy of the handle, keeping its State alive until the timer fires
  // or is dropped.
  TimerHandle timer = d_.timers().schedule(secondsToNanos(delaySeconds), queue, [handle] { handle(false); });
  std::lock_guard lock(handle.state_->mutex);
  handle.state_->timer = timer;
  return handle;
}

CancelHandle SafeDispatch::dispatchOnMainQueue(Block block, double delaySeconds) {
  // Under a test host the delay is ignored: the handle is queued for a test to pop, and runInline
  // makes it run on the popping thread.
  if (d_.testHost()) {
    CancelHandle handle = makeHandle(d_.mainQueue(), std::move(block), true);
    TLBlockQueue::sharedBlockQueue().push(handle);
    return handle;
  }
  return dispatchOnQueue(d_.mainQueue(), std::move(block), delaySeconds);
}

void SafeDispatch::cancelDelayedBlock(const CancelHandle& handle) {
  // A test-host handle is only taken off the block queue, so it is never marked used.
  if (d_.testHost()) {
    TLBlockQueue::sharedBlockQueue().remove(handle);
    return;
  }
  handle(true);
}

void SafeDispatch::cancelTimerBlock(const CancelHandle& handle) {
  TLLogger::debugInMethod("-[NSObject(SafeDispatch) cancelTimerBlock:]", __LINE__,
                          "cancelDelayedBlock - ENTRY");
  handle(true);
}

}  // namespace tembrolexinplatform
