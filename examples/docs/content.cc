/*
 * Names two plug-ins, connects a content-engine delegate, points the engine at an asset-list URL
 * and opens the default action of each bundle the engine already holds. The delegate prints
 * failures to standard error and the title of each ready bundle, and ignores messages.
 */
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <json/value.h>

#include "platform/api/tl_decoder.h"
#include "platform/engines/tl_content_engine.h"
using namespace tembrolexinplatform;

class Bundles : public TLContentEngineDelegate {
 public:
  void messageReceived(const std::optional<Json::Value>&, std::shared_ptr<TLBundle>) override {}
  void contentEngineDidFail(int64_t code, std::shared_ptr<TLBundle>,
                            std::shared_ptr<TLBundleAction>) override {
    std::fprintf(stderr, "content failed: %lld\n", static_cast<long long>(code));
  }
  void bundleDownloadFailed(const std::string& bundleId, const std::string& file) override {
    std::fprintf(stderr, "bundle %s: %s not installed\n", bundleId.c_str(), file.c_str());
  }
  void bundlesDidUpdate(const TLBundleList& bundles) override {
    for (const auto& b : bundles) std::printf("ready: %s\n", b->title().c_str());
  }
};

int main() {
  auto decoder = TLDecoder::sharedDecoder();
  // Several plug-ins are named in one comma-separated string.
  decoder->configure({{"AudioDecoder_plugins",
                       std::string("libVorselTWPlugin.so, libCacheEngine.so")}});
  auto content = std::dynamic_pointer_cast<TLContentEngine>(
      decoder->connectEngineDelegate(std::make_shared<Bundles>(), TLEngineType::kContent));
  content->setUrl(std::string("https://content.example.com/assetlist"), 1);  // on Wi-Fi
  // bundles() is read straight after setUrl, so it holds only what the engine has at that moment;
  // a bundle whose getDefaultAction gives nothing is skipped.
  for (const auto& bundle : content->bundles()) {
    if (auto action = bundle->getDefaultAction()) content->openBundleAction(action);
  }
  return 0;
}
