/*
 * Takes the exclusive lock on the path's lock file and logs, as the given method, what the lock
 * reports: a moved or mended lock file and, when asked, a lock that could not be had.
 */
#include "platform/runtime/exclusive_file_lock.h"

#include <string>

#include "platform/runtime/tl_logger.h"

namespace tembrolexinplatform {

ExclusiveFileLock::ExclusiveFileLock(const std::string& path, const char* method,
                                     const std::string& subject, const char* goingOn,
                                     bool warnUnavailable, const std::function<bool()>& stop)
    : lock_(path, Lock::Mode::kExclusive, stop) {
  if (lock_.moved()) {
    TLLogger::warnInMethod(method, __LINE__, "%s: %s", subject.c_str(),
                           lock_.moved()->text().c_str());
  }
  if (!lock_.mended().empty()) {
    TLLogger::warnInMethod(method, __LINE__, "%s: %s", subject.c_str(), lock_.mended().c_str());
  }
  // Busy and stopped waits are not logged here; the caller words a busy one with busyText.
  if (!warnUnavailable || !unavailable() || busy() || stopped()) return;
  TLLogger::warnInMethod(method, __LINE__, "%s: locking %s failed: %s; %s", subject.c_str(),
                         lock_.file().c_str(), lock_.failed().c_str(), goingOn);
}

std::string ExclusiveFileLock::busyText() const {
  if (stopped()) return lock_.file() + " was locked";
  // The count of lockWait is reported as milliseconds.
  return lock_.file() + " was still locked after " +
         std::to_string(tembrolexinsdk::DB::storefiles::lockWait().count()) + " ms";
}

}  // namespace tembrolexinplatform
