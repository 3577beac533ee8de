/*
 * Forks a child that opens the store, begins a read or exclusive transaction and stops itself; the
 * parent waits for that stop, and the destructor kills and reaps it. ScopedLockWait restores the
 * 10 s wait when it ends.
 */
#include "tests/support/stopped_check.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/runtime/database_seams_private.h"
#include "core/runtime/store_files.h"

namespace tltest {

StoppedCheck::StoppedCheck(const std::string& path, bool exclusive) : pid_(::fork()) {
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const tembrolexinsdk::DB::storefiles::CheckUnderWay underWay(path);
    sqlite3* check = nullptr;
    // A deferred BEGIN takes no lock by itself; the SELECT makes it hold SQLite's shared lock.
    const char* hold = exclusive ? "BEGIN EXCLUSIVE;" : "BEGIN; SELECT count(*) FROM sqlite_schema;";
    if (sqlite3_open_v2(path.c_str(), &check, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(check, hold, nullptr, nullptr, nullptr) != SQLITE_OK) {
      ::_exit(1);
    }
    // Stopping again after any SIGCONT keeps the lock held until SIGKILL.
    for (;;) ::raise(SIGSTOP);
  }
  int status = 0;
  // A child that failed to open or begin exits with 1, so stopped_ stays false.
  stopped_ = pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
}

StoppedCheck::~StoppedCheck() {
  if (pid_ > 0 && ::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
}

ScopedLockWait::ScopedLockWait(std::chrono::milliseconds wait) {
  tembrolexinsdk::DB::storefiles::setLockWait(wait);
}

ScopedLockWait::~ScopedLockWait() {
  tembrolexinsdk::DB::storefiles::setLockWait(std::chrono::seconds(10));
}

}  // namespace tltest
