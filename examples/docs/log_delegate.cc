// The app takes the library's log lines, Warning and worse only.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/api/tl_decoder.h"
#include "platform/runtime/tl_logger.h"
using namespace tembrolexinplatform;

class WarningsAndWorse : public TLLoggerDelegate {
 public:
  // On the thread that logged the line, several threads at once.
  void logfromSender(const std::string& sender, const TLLogParams& params) override {
    if (params.level >= 3) {
      std::fprintf(stderr, "%d %s: %s\n", params.level, sender.c_str(), params.message.c_str());
    }
  }
};

int main() {
  TLLogger::sharedLogger().setDelegate(std::make_shared<WarningsAndWorse>());
  auto decoder = TLDecoder::sharedDecoder();  // its Info lines are dropped above
  TLLogger::sharedLogger().unsetDelegate();   // back to standard error
  return 0;
}
