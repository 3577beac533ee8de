// ExclusiveFileLock: one process at a time, across the app's processes, for
// a step that reads a file of the app's, changes it and writes it whole (the
// user defaults file, the key store's pair). It holds the advisory lock on
// "<path>.lock" exclusively, as the stores hold theirs, waiting at most
// storefiles::lockWait(); busy and unavailable locks are told apart, and the
// lines it logs are in docs/architecture.md#stored-state-across-processes.
// Open a TLLogger::HeldLines scope before the process's own lock when the
// lines are logged under it.
//
// Two holds in one process conflict as they would in two, so take it after
// the process's own lock for the step and never twice on one thread.
//
// Ownership: owns the lock file's descriptor; the hold ends when it is
// destroyed. Thread safety: none; one thread uses an object.
#ifndef TL_PLATFORM_RUNTIME_EXCLUSIVE_FILE_LOCK_H_
#define TL_PLATFORM_RUNTIME_EXCLUSIVE_FILE_LOCK_H_

#include <functional>
#include <string>

#include "core/runtime/store_files.h"

namespace tembrolexinplatform {

class ExclusiveFileLock {
 public:
  // Takes the lock on "<path>.lock"; `method` is the log lines' sender.
  // `warnUnavailable`: whether a lock that cannot be had is logged.
  // `stop`: asked during the wait; once true, the wait ends without the
  // lock (stopped()), and nothing is logged of it.
  ExclusiveFileLock(const std::string& path, const char* method, const std::string& subject,
                    const char* goingOn, bool warnUnavailable,
                    const std::function<bool()>& stop = {});
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  bool held() const { return lock_.state() == Lock::State::kHeld; }
  // Whether the lock could not be had where it could have been: not held,
  // and the folder is there.
  bool unavailable() const { return !held() && lock_.state() != Lock::State::kNoFolder; }
  // Whether another process held the lock for all of the wait.
  bool busy() const { return lock_.state() == Lock::State::kBusy; }
  // Whether `stop` ended the wait.
  bool stopped() const { return lock_.state() == Lock::State::kStopped; }
  // "<file> was still locked after 10000 ms", for the caller's line ("<file>
  // was locked" when `stop` ended the wait).
  std::string busyText() const;

 private:
  using Lock = tembrolexinsdk::DB::storefiles::StoreLock;
  Lock lock_;
};

}  // namespace tembrolexinplatform

#endif  // TL_PLATFORM_RUNTIME_EXCLUSIVE_FILE_LOCK_H_
