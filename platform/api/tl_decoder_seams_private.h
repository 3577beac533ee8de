// Test seams of the library's shutdown; not installed.
#ifndef TL_PLATFORM_API_TL_DECODER_SEAMS_PRIVATE_H_
#define TL_PLATFORM_API_TL_DECODER_SEAMS_PRIVATE_H_

#include <functional>

namespace tembrolexinplatform::decoder_seams {

struct ExitSeams {
  // Runs on the exiting thread, in the exit's shutdown, when it has found
  // the app's shutdown running on another thread, just before it waits for
  // that shutdown to end.
  std::function<void()> exitFoundAShutdown;
  // Runs on the thread of the app's shutdown once it has ended, where it
  // would return into the app.
  std::function<void()> shutdownEnded;
};

// Process-wide; set while no shutdown runs.
void setExitSeams(ExitSeams seams);

}  // namespace tembrolexinplatform::decoder_seams

#endif  // TL_PLATFORM_API_TL_DECODER_SEAMS_PRIVATE_H_
