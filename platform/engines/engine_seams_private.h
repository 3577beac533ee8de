// Test seams of the engines; not installed.
#ifndef TL_PLATFORM_ENGINES_ENGINE_SEAMS_PRIVATE_H_
#define TL_PLATFORM_ENGINES_ENGINE_SEAMS_PRIVATE_H_

#include "platform/engines/tl_audio_match_engine.h"
#include "platform/engines/tl_plugin_engine.h"
#include "platform/engines/tl_sync_engines.h"
#include "platform/engines/tl_trigger_engine.h"
#include "platform/runtime/safe_dispatch.h"

namespace tembrolexinplatform {

struct EngineSeams {
  // The dispatcher whose main queue runs the engine's delegate calls and
  // whose clock dates them; null: Dispatcher::shared(). Any thread.
  static void setDispatcher(TLTriggerEngine& engine, Dispatcher* dispatcher) {
    engine.context_.setDispatcher(dispatcher);
  }
  static void setDispatcher(TLAudioMatchEngine& engine, Dispatcher* dispatcher) {
    engine.context_.setDispatcher(dispatcher);
  }
  static void setDispatcher(TLPluginEngine& engine, Dispatcher* dispatcher) {
    engine.context_.setDispatcher(dispatcher);
  }
  static void setDispatcher(TLSyncEngine& engine, Dispatcher* dispatcher) {
    engine.context_.setDispatcher(dispatcher);
  }
};

}  // namespace tembrolexinplatform

#endif  // TL_PLATFORM_ENGINES_ENGINE_SEAMS_PRIVATE_H_
