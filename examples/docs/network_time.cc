// Network time from the app's servers, and each measurement heard.
#include <cstdio>
#include <memory>
#include <optional>

#include "platform/api/tl_decoder.h"
using namespace tembrolexinplatform;

class Times : public NTPReceiver {
 public:
  // On the library's global queue, once per exchange; nullopt when both
  // servers failed.
  void onNTPUpdate(const std::optional<NTPResult>& result) override {
    if (result) {
      std::printf("clock behind by %lld ms\n", static_cast<long long>(result->clockOffset()));
    }
  }
};

int main() {
  auto decoder = TLDecoder::sharedDecoder();
  decoder->registerNTPReceiver(std::make_shared<Times>());
  decoder->setNTPServers({"ntp.example.org", "time.example.net"});  // primary, fallback
  // The processors ask as decoding starts; updateNTP() asks at once.
  return 0;
}
