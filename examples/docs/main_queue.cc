// An app with its own event loop: the engines' delegate calls run on its
// main thread, which binds the main queue and pumps it.
#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/api/tl_decoder.h"
#include "platform/engines/tl_trigger_engine.h"
#include "platform/runtime/safe_dispatch.h"
using namespace tembrolexinplatform;

class Words : public TLCodewordReceivedDelegate {
 public:
  void codewordReceived(int64_t word, TLDate) override {  // on this main thread
    std::printf("word %lld\n", static_cast<long long>(word));
  }
};

int main() {
  // From the main thread, before the decoder is made.
  Dispatcher::shared().mainQueue()->bindToCurrentThread();
  auto decoder = TLDecoder::sharedDecoder();
  decoder->connectEngineDelegate(std::make_shared<Words>(), TLEngineType::kTrigger);
  bool done = false;
  // In the event loop, or while waiting: runs what is queued until `done`
  // or the time-out.
  Dispatcher::shared().mainQueue()->runUntil([&] { return done; }, std::chrono::milliseconds(50));
  Dispatcher::shared().mainQueue()->drain();  // runs what is queued, returns
  return 0;
}
