/*
 * Names two plug-ins and a candidate station, then connects one delegate for EVENT2 track events
 * and one for HEARTBEAT station events, and registers a JSON sequence with each engine. Both
 * delegates only print the fields of the event they get. Track 7's sequence is registered and then
 * removed again with an empty one.
 */
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/api/tl_decoder.h"
#include "platform/engines/tl_sync_engines.h"
using namespace tembrolexinplatform;

class Tracks : public TLEventEngine2Delegate {
 public:
  void onEventEngineEvent(const TLEventEngine2Event& e) override {
    // Every integer field is cast to long long so that it matches %lld whatever its declared
    // width.
    std::printf("track %s status %lld %s at %lld ms\n", e.eventId().c_str(),
                static_cast<long long>(e.eventStatus()), e.event().c_str(),
                static_cast<long long>(e.timeInTrack()));
  }
};

class Stations : public TLHeartbeatEngineDelegate {
 public:
  void onHeartbeatEngineEvent(const TLHeartbeatEngineEvent& e) override {
    std::printf("station %s type %lld %s at %lld\n", e.stationId().c_str(),
                static_cast<long long>(e.eventType()), e.event().c_str(),
                static_cast<long long>(e.millisecondsSinceEpoch()));
  }
};

int main() {
  auto decoder = TLDecoder::sharedDecoder();
  decoder->configure({
      {"AudioDecoder_plugins", std::string("libEchoModPlugin.so, libDBPlugin.so")},
      {"tembrolexin_DB_CandidateStations", std::string(R"([{"id": 5, "lag": 0}])")},
  });
  // Each connectEngineDelegate result is cast to its own engine type to reach
  // registerEventSequenceWithID.
  auto event2 = std::dynamic_pointer_cast<TLEventEngine2>(
      decoder->connectEngineDelegate(std::make_shared<Tracks>(), TLEngineType::kEvent2));
  auto heartbeat = std::dynamic_pointer_cast<TLHeartbeatEngine>(
      decoder->connectEngineDelegate(std::make_shared<Stations>(), TLEngineType::kHeartbeat));
  // Shared by both registrations; only the EVENT2 result is checked and printed.
  std::optional<TLError> error;
  // Track 7: "goal" 12.5 s in, a tick every 5 s; desynchronised 30 s after
  // its last word.
  if (!event2->registerEventSequenceWithID(
          7, R"({"events": [{"id": "goal", "time": 12.5}], "ticks": [{"id": "beat", "period": 5}]})",
          30, &error)) {
    std::fprintf(stderr, "%s\n", error->localizedDescription.c_str());
  }
  // Station 5: "news" at 2026-12-24 18:00:00 UTC.
  heartbeat->registerEventSequenceWithID(5, R"({"events": [{"id": "news", "time": 1798135200}]})",
                                         30, &error);
  // No error slot is passed, so the outcome of this removal is not seen.
  event2->registerEventSequenceWithID(7, "", 30);  // removes track 7's sequence
  return 0;
}
