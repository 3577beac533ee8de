// Another process of the app, stopped (a debugger, a suspended job), holds
// the user defaults' lock past the wait of the decoder's set-up on a fresh
// data folder, and lets go before the app's first start: that start tries
// the lock once more, without waiting, and listens on the identity it
// stores then.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/runtime/database_seams_private.h"
#include "core/runtime/store_files.h"
#include "platform/runtime/user_defaults_seams_private.h"
#include "tests/platform/e2e/e2e_app.h"
#include "tests/support/held_lock_child.h"

namespace tltest {
namespace {

using namespace tembrolexinplatform;

TEST(IdentityLock, AStartAfterTheHolderLetGoListens) {
  TempDir data;
  const PlatformEnvironment env = installEnvironment(data);
  HeldLockChild holder([&] {
    UserDefaults theirs(env.userDefaultsFile);
    UserDefaultsSeams::setChangeHook(theirs, [] { ::raise(SIGSTOP); });
    theirs.setString("theirs", "on");
  });
  ASSERT_TRUE(holder.stopped());
  tembrolexinsdk::DB::storefiles::setLockWait(std::chrono::milliseconds(50));
  Record app;
  auto decoder = TLDecoder::sharedDecoder();
  decoder->addDelegate(std::make_shared<AppDelegate>(app));
  ASSERT_EQ(decoder->udid(), "");  // the set-up waited the lock out
  ASSERT_TRUE(holder.goOn());
  auto recorder =
      decoder->useCustomRecorderWithListener(std::make_shared<NoRecorderEvents>(), 16000);
  ASSERT_NE(recorder, nullptr);
  decoder->startDecoding();
  EXPECT_TRUE(app.waitForText("started")) << testing::PrintToString(app.texts());
  EXPECT_EQ(decoder->udid().size(), 16u);
  const UserDefaults stored(env.userDefaultsFile);
  EXPECT_EQ(stored.stringForKey(UserDefaults::kIdentityKey), decoder->udid());
  EXPECT_EQ(stored.stringForKey("theirs"), "on");
  for (const std::string& text : app.texts()) EXPECT_NE(text.rfind("failed:", 0), 0u) << text;
  decoder->stopDecoding();
  EXPECT_TRUE(app.waitForText("stopped"));
}

}  // namespace
}  // namespace tltest
