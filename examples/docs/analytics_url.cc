// Analytics uploaded to the app's own service: the engine list, with the
// "url" of its SDKANALYTICS entry, before the decoder initialises.
#include <string>

#include "platform/api/tl_decoder.h"
using namespace tembrolexinplatform;

int main() {
  auto decoder = TLDecoder::sharedDecoder();
  decoder->configure({{"AudioDecoder_engines", std::string(R"([
      {"type": "CONTENT"}, {"type": "EVENT2"}, {"type": "HEARTBEAT"},
      {"type": "SDKANALYTICS", "url": "https://analytics.example.com/analytics/upload"}])")}});
  // Without the SDKANALYTICS entry nothing is recorded or uploaded.
  return 0;
}
