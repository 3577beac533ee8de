// Test seams of BaseAudioProcessor; not installed.
#ifndef TL_CORE_AUDIO_BASE_AUDIO_PROCESSOR_SEAMS_PRIVATE_H_
#define TL_CORE_AUDIO_BASE_AUDIO_PROCESSOR_SEAMS_PRIVATE_H_

#include <functional>

#include "core/audio/base_audio_processor.h"

namespace tembrolexinsdk {

struct BaseAudioProcessorSeams {
  // Runs on the worker each time a build, having noted that it waits for the
  // rate, is about to read it, so that a test can call Initialise exactly
  // then. Null for none. Any thread; takes effect at the next build.
  static void setRateReadHook(BaseAudioProcessor& processor, std::function<void()> hook);
};

}  // namespace tembrolexinsdk

#endif  // TL_CORE_AUDIO_BASE_AUDIO_PROCESSOR_SEAMS_PRIVATE_H_
