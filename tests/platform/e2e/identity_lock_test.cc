// A start on a fresh data folder while another process of the app, stopped
// (a debugger, a suspended job), holds the user defaults' lock past its wait:
// the start stores no identity of its own, which the holder's write would
// take away when it goes on, and fails with code 5; the next start, once
// the holder is done, runs on the identity it then stores.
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

TEST(IdentityLock, AStartThatWaitsOutTheDefaultsLockFailsWithCode5AndStoresNothing) {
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
  decoder->startDecoding();
  const std::string reason = "The decoder cannot start. ErrorCode: 5 (" + env.userDefaultsFile +
                             ": another process is changing the user defaults, and no device "
                             "identity is stored; " + env.userDefaultsFile +
                             ".lock was still locked after 50 ms)";
  ASSERT_TRUE(app.waitForText("failed:" + reason)) << testing::PrintToString(app.texts());
  EXPECT_EQ(decoder->udid(), "");

  ASSERT_TRUE(holder.goOn());
  auto recorder =
      decoder->useCustomRecorderWithListener(std::make_shared<NoRecorderEvents>(), 16000);
  ASSERT_NE(recorder, nullptr);
  decoder->startDecoding();
  EXPECT_TRUE(app.waitForText("started")) << testing::PrintToString(app.texts());
  const UserDefaults stored(env.userDefaultsFile);
  EXPECT_EQ(decoder->udid().size(), 16u);
  EXPECT_EQ(stored.stringForKey(UserDefaults::kIdentityKey), decoder->udid());
  EXPECT_EQ(stored.stringForKey("theirs"), "on");
  decoder->stopDecoding();
  EXPECT_TRUE(app.waitForText("stopped"));
}

}  // namespace
}  // namespace tltest
