// Test seams of SecurityKeys's set-up of the key pair; not installed.
#ifndef TL_PLATFORM_RUNTIME_DATA_SIGNER_SEAMS_PRIVATE_H_
#define TL_PLATFORM_RUNTIME_DATA_SIGNER_SEAMS_PRIVATE_H_

#include <functional>

namespace tembrolexinplatform {

struct SecurityKeysSeams {
  enum class PairStep {
    kFoundNone,  // loadOrMakePair found no whole pair; it takes the locks next
    kWaitingForLock,  // the key store's lock file was held at the first try;
                      // from here the set-up waits for it (under the
                      // process's own lock)
    kMaking,     // a pair is about to be made, under the locks
  };
  // Called on the set-up's thread at each step named. Null for none. Any
  // thread; the hook must not set another.
  static void setPairStepHook(std::function<void(PairStep)> hook);
};

}  // namespace tembrolexinplatform

#endif  // TL_PLATFORM_RUNTIME_DATA_SIGNER_SEAMS_PRIVATE_H_
