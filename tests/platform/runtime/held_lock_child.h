// A second process of the app that stops itself (SIGSTOP, as a debugger or
// a suspended job would stop it) inside a step that holds a lock, so that
// the test process can wait that lock out; and the Warning and Error lines
// that the test process logs meanwhile.
#ifndef TL_TESTS_PLATFORM_RUNTIME_HELD_LOCK_CHILD_H_
#define TL_TESTS_PLATFORM_RUNTIME_HELD_LOCK_CHILD_H_

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/tl_logger.h"

namespace tltest {

class HeldLockChild {
 public:
  // Forks a child that runs `body` and ends; the body's seam stops the
  // child with raise(SIGSTOP) while it holds the lock. Returns once the
  // child has stopped (stopped() then says so).
  explicit HeldLockChild(const std::function<void()>& body) : pid_(::fork()) {
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      body();
      ::_exit(0);
    }
    int status = 0;
    stopped_ = pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  ~HeldLockChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HeldLockChild(const HeldLockChild&) = delete;
  HeldLockChild& operator=(const HeldLockChild&) = delete;

  bool stopped() const { return stopped_; }
  // Lets the child go on with what it held and waits for its end; true
  // when it ended with 0.
  bool goOn() {
    int status = -1;
    ::kill(pid_, SIGCONT);
    const bool ended = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

// "W: <text>" and "E: <text>" of the Warning and Error lines logged while it
// is the logger's delegate, one a line.
struct WarningsAndErrors : tembrolexinplatform::TLLoggerDelegate {
  void logfromSender(const std::string&, const tembrolexinplatform::TLLogParams& params) override {
    if (params.level != 3 && params.level != 4) return;
    std::lock_guard lock(mutex);
    text += (params.level == 3 ? "W: " : "E: ") + params.message + "\n";
  }
  std::string lines() {
    std::lock_guard lock(mutex);
    return text;
  }
  std::mutex mutex;
  std::string text;
};

// Logs to a WarningsAndErrors while it lives.
class LoggedLines {
 public:
  LoggedLines() { tembrolexinplatform::TLLogger::sharedLogger().setDelegate(lines_); }
  ~LoggedLines() { tembrolexinplatform::TLLogger::sharedLogger().unsetDelegate(); }
  std::string text() const { return lines_->lines(); }

 private:
  std::shared_ptr<WarningsAndErrors> lines_ = std::make_shared<WarningsAndErrors>();
};

}  // namespace tltest

#endif  // TL_TESTS_PLATFORM_RUNTIME_HELD_LOCK_CHILD_H_
