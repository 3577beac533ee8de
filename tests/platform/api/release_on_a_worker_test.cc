// A decoder released on a worker of the app's while its bus thread hands a
// core line to the app's log delegate, and that delegate waits for the
// worker: it takes the app's recursive lock, which the worker holds across
// the release. The release must not wait for the bus thread then; the
// decoder's threads end once the delegate's call has returned.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/runtime/messenger.h"
#include "platform/api/tl_decoder.h"
#include "platform/messages/message_envelope.h"
#include "platform/runtime/dispatch.h"
#include "platform/runtime/platform_environment.h"
#include "platform/runtime/tl_logger.h"
#include "tests/platform/runtime/bus_probe.h"
#include "tests/support/hang_guard.h"
#include "tests/support/temp_dir.h"

namespace tembrolexinplatform {
namespace {

using namespace std::chrono_literals;

// The app's log delegate: on the line "probe" it says so, then takes the
// app's lock, as a log view does that shares the app's state.
class LockingLogView : public TLLoggerDelegate {
 public:
  void logfromSender(const std::string&, const TLLogParams& params) override {
    if (params.message != "probe") return;
    inside.open();
    std::lock_guard hold(appLock);
  }
  std::recursive_mutex appLock;
  tltest::Gate inside;
};

// The core's Info line "probe" on the process-wide bus.
void coreSaysProbe() {
  LogSignal line;
  line.__set_logType(2);
  line.__set_message("probe");
  line.__set_sender("Core");
  const MessageEnvelope e = MessageEnvelope::wrap(line);
  tembrolexinsdk::getMessenger()->send(
      "TembrolexinSDK",
      std::make_unique<tembrolexinsdk::ThriftParams>(e.msgType(), e.data().size(), e.data().data()));
}

// Ends the process: 0 when all held.
void releaseOnAWorkerHoldingTheLockTheBusLineWaitsFor() {
  const tltest::HangGuard guard("the release on a worker, or the threads it leaves");
  tltest::TempDir dir;
  PlatformEnvironment env;
  env.documentsFolder = dir.file("Documents");
  env.bundleIdentifier = "com.example.app";
  env.keyStoreFolder = dir.file("keys");
  env.userDefaultsFile = dir.file("defaults.json");
  PlatformEnvironment::install(env);
  auto view = std::make_shared<LockingLogView>();
  TLLogger::sharedLogger().setDelegate(view);
  Dispatcher dispatcher(Dispatcher::Options{});
  TLDecoder::Options options;
  options.coreBridge = {};
  options.dispatcher = &dispatcher;
  auto decoder = TLDecoder::create(options);
  decoder->startDecoding();

  tltest::Gate locked;
  std::chrono::steady_clock::duration took{};
  std::thread worker([&, decoder = std::move(decoder)]() mutable {
    std::lock_guard hold(view->appLock);
    locked.open();
    // The bus thread is in the delegate, and stays there until the lock
    // is let go below.
    ASSERT_TRUE(view->inside.wait());
    const auto start = std::chrono::steady_clock::now();
    decoder.reset();
    took = std::chrono::steady_clock::now() - start;
  });
  ASSERT_TRUE(locked.wait());
  coreSaysProbe();
  worker.join();
  EXPECT_LT(took, 1s);

  // The delegate's call has its lock now and returns: the bus thread takes
  // the release's stop behind it, and the teardown, which waited for that
  // call, ends (the shutdown joins it).
  tembrolexinsdk::Messenger* bus = tembrolexinsdk::getMessenger();
  while (!bus->isStopped()) std::this_thread::sleep_for(1ms);
  TLDecoder::shutdown();
  TLLogger::sharedLogger().unsetDelegate();
  std::fflush(nullptr);
  std::_Exit(testing::Test::HasFailure() ? 1 : 0);
}

// The release stops the process-wide bus for good, so the case runs in a
// process of its own.
TEST(ReleaseOnAWorkerTest, ReturnsWhileTheBusThreadsLineWaitsForTheWorker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(releaseOnAWorkerHoldingTheLockTheBusLineWaitsFor(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tembrolexinplatform
