// Test seams of UserDefaults; not installed.
#ifndef TL_PLATFORM_RUNTIME_USER_DEFAULTS_SEAMS_PRIVATE_H_
#define TL_PLATFORM_RUNTIME_USER_DEFAULTS_SEAMS_PRIVATE_H_

#include <functional>

#include "platform/runtime/platform_environment.h"

namespace tembrolexinplatform {

struct UserDefaultsSeams {
  // Called in each change of `defaults` with the locks held (or their wait
  // run out), the file read again and the change decided, before it is
  // written. Null for none.
  static void setChangeHook(UserDefaults& defaults, std::function<void()> hook);
};

}  // namespace tembrolexinplatform

#endif  // TL_PLATFORM_RUNTIME_USER_DEFAULTS_SEAMS_PRIVATE_H_
