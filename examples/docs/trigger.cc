// The set-up that sends a scheme's code words to the app's TRIGGER delegate.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/api/tl_decoder.h"
#include "platform/engines/tl_trigger_engine.h"  // TLCodewordReceivedDelegate
using namespace tembrolexinplatform;

class Words : public TLCodewordReceivedDelegate {
 public:
  void codewordReceived(int64_t word, TLDate) override {
    std::printf("word %lld\n", static_cast<long long>(word));
  }
};

int main() {
  auto decoder = TLDecoder::sharedDecoder();
  // Before the decoder initialises, so that the plug-in has both before it
  // takes any audio: words of the scheme go to TRIGGER, from station 4242
  // (the plug-in hands stations only to decoders with an ANALYTICS range).
  decoder->configure({
      {"tembrolexin_VorselTW_DecoderDescriptors", std::string(R"([{
          "config": "/opt/tembrolexin/share/tembrolexin/scheme_t2_vtw.cfg",
          "ranges": [{"low": 0, "high": 1099511627775, "engine": "TRIGGER"},
                     {"low": 0, "high": 1099511627775, "engine": "ANALYTICS"}]}])")},
      {"tembrolexin_VorselTW_CandidateStations", std::string(R"([{"id": 4242, "lag": 0}])")},
  });
  decoder->connectEngineDelegate(std::make_shared<Words>(), TLEngineType::kTrigger);
  // An app then adds its TLDecoderDelegate, installs its PlatformEnvironment
  // and calls startDecoding() (see the README's app).
  return 0;
}
