/*
 * Registers an XML sequence of timed events for word 4242, reporting a failure through a TLError,
 * and a JSON sequence for 4243 that it forgets straight away. The delegate prints the id of each
 * detected event.
 */
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/api/tl_decoder.h"
#include "platform/engines/tl_event_engine.h"
using namespace tembrolexinplatform;

class Track : public TLEventEngineDelegate {  // every method is optional
 public:
  void eventEngineDetectedTimedEvent(const std::optional<std::string>& id, TLDate) override {
    // An event without an id prints as an empty string.
    std::printf("event %s\n", id.value_or("").c_str());
  }
};

int main() {
  auto decoder = TLDecoder::sharedDecoder();
  auto event = std::dynamic_pointer_cast<TLEventEngine>(
      decoder->connectEngineDelegate(std::make_shared<Track>(), TLEngineType::kEvent));
  TLError error;
  // Track word 4242, events 21.5 s and 40 s into the track, 10 s time-out.
  if (!event->registerEventSequence(
          4242, R"(<track><event id="intro" time="21.5"/><event id="end" time="40"/></track>)",
          10.0, &error)) {
    // error is read only when the registration returned false.
    std::fprintf(stderr, "%lld %s\n", static_cast<long long>(error.code),
                 error.localizedDescription.c_str());
  }
  // Called without the error out-parameter and its result unused, so nothing is reported for this
  // sequence.
  event->registerEventSequence(4243, R"({"events": [{"id": "chorus", "time": 12}]})", 10.0);
  event->forgetEventSequence(4243);
  return 0;
}
