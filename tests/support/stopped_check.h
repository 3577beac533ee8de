// Another process of the app stopped (SIGSTOP, as a debugger or a suspended
// job would) inside its check of a store: it holds the check's sign
// (storefiles::CheckUnderWay) and a read of the whole file, as quick_check
// does, or, `exclusive`, SQLite's exclusive lock, which keeps the reads of
// other processes out too. It stays so until the object ends, which kills
// it. Not thread-safe; made and ended on one thread.
#ifndef TL_TESTS_SUPPORT_STOPPED_CHECK_H_
#define TL_TESTS_SUPPORT_STOPPED_CHECK_H_

#include <sys/types.h>

#include <chrono>
#include <string>

namespace tltest {

class StoppedCheck {
 public:
  // Returns once the child has stopped (stopped()), or has failed.
  StoppedCheck(const std::string& path, bool exclusive);
  ~StoppedCheck();
  StoppedCheck(const StoppedCheck&) = delete;
  StoppedCheck& operator=(const StoppedCheck&) = delete;

  // Whether the child holds the store and is stopped.
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

// Sets the stores' lock wait for its life, and the default 10 s after.
class ScopedLockWait {
 public:
  explicit ScopedLockWait(std::chrono::milliseconds wait);
  ~ScopedLockWait();
  ScopedLockWait(const ScopedLockWait&) = delete;
  ScopedLockWait& operator=(const ScopedLockWait&) = delete;
};

}  // namespace tltest

#endif  // TL_TESTS_SUPPORT_STOPPED_CHECK_H_
