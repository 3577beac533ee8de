/*
 * Connects a PLUGIN-engine delegate that prints the string-valued entries of each data dictionary
 * it receives.
 */
#include <cstdio>
#include <memory>
#include <string>

#include "platform/api/tl_decoder.h"
#include "platform/engines/tl_plugin_engine.h"
using namespace tembrolexinplatform;

class Reports : public TLPluginEngineDelegate {
 public:
  void dataReceived(const ConfigDictionary& data, TLDate) override {
    for (const auto& [key, value] : data) {
      // get_if gives null for any other alternative of the value, so entries that are not strings
      // are skipped without output.
      if (const auto* text = std::get_if<std::string>(&value)) {
        std::printf("%s = %s\n", key.c_str(), text->c_str());
      }
    }
  }
};

int main() {
  TLDecoder::sharedDecoder()->connectEngineDelegate(std::make_shared<Reports>(),
                                                    TLEngineType::kPlugin);
  return 0;
}
