// The audio-match plug-in's databases: add one, ask for the list.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/api/tl_decoder.h"
#include "platform/engines/tl_audio_match_engine.h"
using namespace tembrolexinplatform;

// Delegate of the audio-match engine: one callback per finished action, one per failed action, and
// one for the database list.
class Databases : public TLAudioMatchEngineDelegate {
 public:
  void onSuccessfulAction(int action, const TLAudioMatchDatabase& database) override {
    // Any action other than kActionAdd is printed as "removed", so an unexpected action code also
    // reads as removed.
    std::printf("%s %s\n", action == kActionAdd ? "added" : "removed",
                database.getFilename().c_str());
  }
  void onFailedAction(int action, const TLAudioMatchDatabase& database, int error,
                      const std::string& description) override {
    // Failures go to standard error with the raw action number, the error code and the engine's
    // description.
    std::fprintf(stderr, "action %d on %s failed (%d): %s\n", action,
                 database.getFilename().c_str(), error, description.c_str());
  }
  void onDatabaseListReceived(const std::vector<TLAudioMatchDatabase>& databases) override {
    for (const auto& d : databases) std::printf("database %s\n", d.getFilename().c_str());
  }
};

int main() {
  auto decoder = TLDecoder::sharedDecoder();
  // The engine returned by connectEngineDelegate is cast down to TLAudioMatchEngine to reach the
  // database calls.
  auto match = std::dynamic_pointer_cast<TLAudioMatchEngine>(
      decoder->connectEngineDelegate(std::make_shared<Databases>(), TLEngineType::kAudioMatch));
  // Held, and sent again, until the plug-in confirms it.
  match->addDatabase("/opt/app/fingerprints/news.db");
  // Nothing comes back here; a list reaches the app only through the delegate's
  // onDatabaseListReceived.
  match->requestDatabaseList();
  return 0;
}
