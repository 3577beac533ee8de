// A second process of the app that stops itself (SIGSTOP, as a debugger or a
// suspended job would) inside a step holding a lock, so that the test can
// wait that lock out; and the Warning and Error lines logged meanwhile.
#ifndef TL_TESTS_SUPPORT_HELD_LOCK_CHILD_H_
#define TL_TESTS_SUPPORT_HELD_LOCK_CHILD_H_

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/runtime/tl_logger.h"

namespace tltest {

class HeldLockChild {
 public:
  // Forks a child that runs `body`, whose seam calls raise(SIGSTOP) while
  // it holds the lock, and returns once the child has stopped.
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
    if (pid_ > 0 && ::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
  }
  bool stopped() const { return stopped_; }
  // Lets the child go on and waits for its end; true when it ended with 0.
  bool goOn() {
    int status = -1;
    ::kill(pid_, SIGCONT);
    const bool ended = ::waitpid(std::exchange(pid_, -1), &status, 0) > 0;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

// While it lives, the logger's delegate: text() gives "W: <text>" and
// "E: <text>" of the Warning and Error lines, one a line.
class LoggedLines {
 public:
  LoggedLines() { tembrolexinplatform::TLLogger::sharedLogger().setDelegate(lines_); }
  ~LoggedLines() { tembrolexinplatform::TLLogger::sharedLogger().unsetDelegate(); }
  std::string text() const {
    std::lock_guard lock(lines_->mutex);
    return lines_->text;
  }

 private:
  struct Lines : tembrolexinplatform::TLLoggerDelegate {
    void logfromSender(const std::string&, const tembrolexinplatform::TLLogParams& p) override {
      std::lock_guard lock(mutex);
      if (p.level == 3 || p.level == 4) text += (p.level == 3 ? "W: " : "E: ") + p.message + "\n";
    }
    std::mutex mutex;
    std::string text;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace tltest

#endif  // TL_TESTS_SUPPORT_HELD_LOCK_CHILD_H_
