// The ANALYTICS engine's delegate: what the decoder's processors report.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/api/tl_decoder.h"
#include "platform/engines/analytics_engine.h"
using namespace tembrolexinplatform;

// Every override only prints; the unnamed second argument of the two processor callbacks is never
// read.
class Watch : public TLAnalyticsEngineDelegate {
 public:
  void processorWithNameRaisedEvent(const std::string& processor,
                                    std::shared_ptr<const TLProcessorEventParams>) override {
    std::printf("event from %s\n", processor.c_str());
  }
  void processorWithNameChangedStatus(const std::string& processor,
                                      std::shared_ptr<const TLGenericStatusParams>) override {
    std::printf("status of %s\n", processor.c_str());
  }
  // The int16_t level is promoted to int, so %d prints it as a signed decimal.
  void levelMeasured(int16_t level) override { std::printf("level %d\n", level); }
  // sampleRates is printed as one decimal integer, as the engine hands it over.
  void audioSupport(int32_t sampleRates) override { std::printf("rates %d\n", sampleRates); }
  // Asked on the network manager's thread before an upload; 0 when unknown.
  int32_t currentNetworkConnectionType() override { return 0; }
};

int main() {
  // The delegate is handed over as a fresh shared_ptr and the call's result is discarded; main
  // returns right after without starting decoding.
  TLDecoder::sharedDecoder()->connectEngineDelegate(std::make_shared<Watch>(),
                                                    TLEngineType::kAnalytics);
  return 0;
}
