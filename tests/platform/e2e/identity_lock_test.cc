// A start on a fresh data folder while another process of the app, stopped
// (a debugger, a suspended job), holds the user defaults' lock past its wait:
// the start stores no identity of its own, which the holder's write would
// take away when it goes on, and fails with code 5; the next start, once
// the holder is done, runs on the identity it then stores. A first start
// after the holder let go tries the lock again and listens. Each case runs
// in a process of its own: the shared decoder is made once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/database_seams_private.h"
#include "core/runtime/store_files.h"
#include "platform/runtime/user_defaults_seams_private.h"
#include "tests/platform/e2e/e2e_app.h"
#include "tests/support/held_lock_child.h"

namespace tltest {
namespace {

using namespace tembrolexinplatform;

class IdentityLock : public testing::Test {
 protected:
  IdentityLock() {
    holder_.emplace([this] {
      UserDefaults theirs(env.userDefaultsFile);
      UserDefaultsSeams::setChangeHook(theirs, [] { ::raise(SIGSTOP); });
      theirs.setString("theirs", "on");
    });
    tembrolexinsdk::DB::storefiles::setLockWait(std::chrono::milliseconds(50));
  }
  // Once the holder is done: the decoder listens on the identity it stores,
  // beside the holder's own change.
  void startListensOnTheStoredIdentity() {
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
  HeldLockChild& holder() { return *holder_; }

  TempDir data;
  const PlatformEnvironment env = installEnvironment(data);
  Record app;
  std::shared_ptr<TLDecoder> decoder;

 private:
  std::optional<HeldLockChild> holder_;
};

TEST_F(IdentityLock, AStartThatWaitsOutTheDefaultsLockFailsWithCode5AndStoresNothing) {
  ASSERT_TRUE(holder().stopped());
  decoder = TLDecoder::sharedDecoder();
  decoder->addDelegate(std::make_shared<AppDelegate>(app));
  decoder->startDecoding();
  const std::string reason = "The decoder cannot start. ErrorCode: 5 (" + env.userDefaultsFile +
                             ": another process is changing the user defaults, and no device "
                             "identity is stored; " + env.userDefaultsFile +
                             ".lock was still locked after 50 ms)";
  ASSERT_TRUE(app.waitForText("failed:" + reason)) << testing::PrintToString(app.texts());
  EXPECT_EQ(decoder->udid(), "");
  ASSERT_TRUE(holder().goOn());
  startListensOnTheStoredIdentity();
}

TEST_F(IdentityLock, AStartAfterTheHolderLetGoListens) {
  ASSERT_TRUE(holder().stopped());
  decoder = TLDecoder::sharedDecoder();
  decoder->addDelegate(std::make_shared<AppDelegate>(app));
  ASSERT_EQ(decoder->udid(), "");  // the set-up waited the lock out
  ASSERT_TRUE(holder().goOn());
  startListensOnTheStoredIdentity();
  for (const std::string& text : app.texts()) EXPECT_NE(text.rfind("failed:", 0), 0u) << text;
}

}  // namespace
}  // namespace tltest
