// Test seams of the store's opener (database_recovery.h) and of the store's
// lock across processes (store_files.h): points where a test holds, or
// forks from, a start, and a lock that a test makes unavailable. Not
// installed; the library keeps the hooks, which do nothing until set.
#ifndef TL_CORE_RUNTIME_DATABASE_SEAMS_PRIVATE_H_
#define TL_CORE_RUNTIME_DATABASE_SEAMS_PRIVATE_H_

#include <chrono>

#include "core/runtime/store_files.h"

namespace tembrolexinsdk {
namespace DB {

// Where an opening by openSettingDamageAside stands.
enum class OpeningStep {
  // The store is about to be checked: at the first look (the store's lock
  // held shared) once its carry record, its mark and whether it is a link
  // to nothing have been looked at, and at the second, which follows when
  // something is to be mended (the lock held exclusively), before anything
  // is looked at.
  kCheck,
  // The store is about to be set aside, or its carry resumed, under the
  // store's lock held exclusively.
  kMend,
  // The store is set aside (or its carry is being resumed) and its rows are
  // about to be carried into a copy that then takes the store's name.
  kCarry,
};
// Called on the opening's thread at each step, with the mode the store's
// lock is taken in there (held, or not to be had); null for none.
using OpeningSeam = void (*)(OpeningStep step, storefiles::StoreLock::Mode mode);
// Sets the function called at each step (null: none, the default). Any
// thread; the function must be set before the openings that are to call it
// begin.
void setOpeningSeam(OpeningSeam seam);

namespace storefiles {
// Sets storefiles::lockWait() (10 s by default). Any thread.
void setLockWait(std::chrono::milliseconds wait);
// While set, every StoreLock of this process is kUnavailable with the
// reason "made unavailable by a test", as where another user's lock file
// cannot be opened. Any thread.
void setStoreLockUnavailable(bool unavailable);
}  // namespace storefiles

}  // namespace DB
}  // namespace tembrolexinsdk

#endif  // TL_CORE_RUNTIME_DATABASE_SEAMS_PRIVATE_H_
