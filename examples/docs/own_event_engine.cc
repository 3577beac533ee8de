// An EVENT engine of the app's own, without a decoder: the app joins the
// teardown threads of such engines itself before main returns.
#include <cstdio>
#include <memory>

#include "core/runtime/clock.h"
#include "platform/engines/tl_event_engine.h"
#include "platform/runtime/safe_dispatch.h"
using namespace tembrolexinplatform;

int main() {
  auto engine = TLEventEngine::create(Dispatcher::shared(), tembrolexinsdk::Clock::real());
  engine->registerEventSequence(4242, R"({"events": [{"id": "intro", "time": 21.5}]})", 10.0);
  engine.reset();  // the release: the engine is torn down
  TLEventEngine::joinTeardownThreads();
  return 0;
}
