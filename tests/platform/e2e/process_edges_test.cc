// The process's edges, each scenario in a process of its own (threadsafe
// death tests): exit() while another thread makes a decoder; after
// shutdown(), a decoder made then and the core's lines, whose bus has
// stopped; a child made by fork() once the library runs; exit() on another
// thread while the app's shutdown() runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/log_helpers.h"
#include "core/runtime/store_files.h"
#include "platform/api/tl_decoder_seams_private.h"
#include "platform/engines/analytics_engine.h"
#include "platform/engines/tl_audio_match_engine.h"
#include "platform/engines/tl_content_engine.h"
#include "platform/engines/tl_event_engine.h"
#include "platform/engines/tl_sync_engines.h"
#include "platform/runtime/event_params.h"
#include "platform/runtime/data_signer.h"
#include "platform/runtime/data_signer_seams_private.h"
#include "platform/runtime/tl_logger.h"
#include "tests/platform/e2e/e2e_app.h"
#include "tests/support/hang_guard.h"
#include "tests/support/held_lock_child.h"

namespace tltest {
namespace {

using namespace std::chrono_literals;
using namespace tembrolexinplatform;

// Ends a scenario's process: 0 when every expectation held.
[[noreturn]] void endScenario() {
  std::fflush(nullptr);
  std::_Exit(testing::Test::HasFailure() ? 1 : 0);
}

// The key pair's private key file in the key store `folder`.
std::string privateKeyFile(const std::string& folder) {
  return SecurityKeys(folder).keyPath(SecurityKeys::kPrivateTag);
}

// The key file of the decoder made during the exit, and whether it should be
// on the disk once the library's exit handler has run. Never freed: the last
// exit handler reads them after static objects are gone.
const std::string* gKeyFile = nullptr;
bool gKeysExpected = true;

// Registered before the library's handler, so it runs after it (and after
// OpenSSL's clean-up, registered before the library's too).
void lastExitHandler() {
  if (gKeyFile == nullptr) return;
  const bool made = std::filesystem::exists(*gKeyFile);
  if (made == gKeysExpected) return;
  std::fprintf(stderr, "%s\n",
               made ? "a decoder made during the exit made its key pair"
                    : "the exit ended while a decoder's start-up was still making its key pair");
  std::fflush(stderr);
  std::_Exit(99);
}

enum class Making { kFirstDecoderHeld, kLaterDecoderHeld, kDecoderMadeInTheExit };

struct ExitCase {
  const char* name;
  Making making;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

constexpr int kAppStatus = 7;

// Makes a decoder as the case says and calls exit(kAppStatus) on the main
// thread.
void exitWhileADecoderIsMade(Making making) {
  std::atexit(lastExitHandler);
  static TempDir* dir = new TempDir();  // the exit does not delete it
  PlatformEnvironment env = installEnvironment(*dir);
  // Kept for good: their threads go on while the process exits.
  static auto* kept = new std::vector<std::shared_ptr<TLDecoder>>(2);
  TLDecoder::Options options;
  options.coreBridge = {};
  auto makeOne = [options](std::size_t slot) { (*kept)[slot] = TLDecoder::create(options); };
  if (making != Making::kFirstDecoderHeld) makeOne(0);  // the one in question is not the first
  // The decoder in question keeps its keys in a folder of its own.
  env.keyStoreFolder = dir->file("keys-in-question");
  PlatformEnvironment::install(env);
  gKeyFile = new std::string(privateKeyFile(env.keyStoreFolder));
  gKeysExpected = making != Making::kDecoderMadeInTheExit;
  DecoderStartUpSeams seams;
  if (making == Making::kDecoderMadeInTheExit) {
    // Made on another thread once the exit has begun, and waited for there.
    seams.awaitingStartUps = [makeOne] { std::thread(makeOne, 1).join(); };
    setDecoderStartUpSeams(seams);
  } else {
    // Held before its key work until the exit waits for start-ups. Never
    // freed: the held thread may still wait on them as the process ends.
    auto* held = new Gate();
    auto* released = new Gate();
    seams.beforeKeyWork = [held, released] {
      held->open();
      released->wait(24h);
    };
    seams.awaitingStartUps = [released] { released->open(); };
    setDecoderStartUpSeams(seams);
    std::thread([makeOne] {
      makeOne(1);
      for (;;) ::pause();  // parks until the process ends
    }).detach();
    if (!held->wait(10s)) {
      ADD_FAILURE() << "the start-up never reached its key work";
      endScenario();
    }
  }
  std::fflush(nullptr);
  std::exit(kAppStatus);
}

class ExitWhileMakingTest : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitWhileMakingTest, TheProcessEndsWithTheAppsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWhileADecoderIsMade(GetParam().making), testing::ExitedWithCode(kAppStatus), "");
}

INSTANTIATE_TEST_SUITE_P(
    Makings, ExitWhileMakingTest,
    testing::Values(ExitCase{"FirstDecoderHeldBeforeItsKeys", Making::kFirstDecoderHeld},
                    ExitCase{"LaterDecoderHeldBeforeItsKeys", Making::kLaterDecoderHeld},
                    ExitCase{"DecoderMadeOnceTheExitBegan", Making::kDecoderMadeInTheExit}),
    [](const auto& info) { return std::string(info.param.name); });

// Another process of the app holds the key store's lock file while a
// create() waits for it, and lets it go once the exit waits for the
// start-ups: the wait has ended as the exit began, so the start-up makes and
// stores no pair (the last exit handler finds no key file), and the process
// ends with the app's status.
void exitWhileAStartUpWaitsForTheKeyStoresLock() {
  std::atexit(lastExitHandler);
  static TempDir* dir = new TempDir();  // the exit does not delete it
  PlatformEnvironment env = installEnvironment(*dir);
  env.keyStoreFolder = dir->file("keys-held");
  PlatformEnvironment::install(env);
  ::mkdir(env.keyStoreFolder.c_str(), 0700);
  const std::string lockBase = env.keyStoreFolder + "/com.tembrolexin.keys.signing";
  // Never freed: the exit lets it go and waits for its end.
  static auto* holder = new HeldLockChild([&lockBase] {
    using tembrolexinsdk::DB::storefiles::StoreLock;
    const StoreLock hold(lockBase, StoreLock::Mode::kExclusive);
    if (hold.state() == StoreLock::State::kHeld) ::raise(SIGSTOP);
  });
  if (!holder->stopped()) {
    ADD_FAILURE() << "the second process holds no lock";
    endScenario();
  }
  gKeyFile = new std::string(privateKeyFile(env.keyStoreFolder));
  gKeysExpected = false;
  auto* waiting = new Gate();  // never freed, as the thread below
  SecurityKeysSeams::setPairStepHook([waiting](SecurityKeysSeams::PairStep step) {
    if (step == SecurityKeysSeams::PairStep::kWaitingForLock) waiting->open();
  });
  DecoderStartUpSeams seams;
  seams.awaitingStartUps = [] { holder->goOn(); };
  setDecoderStartUpSeams(seams);
  std::thread([] {
    TLDecoder::Options options;
    options.coreBridge = {};
    static auto* kept = new std::shared_ptr<TLDecoder>(TLDecoder::create(options));
    (void)kept;
    for (;;) ::pause();  // parks until the process ends
  }).detach();
  // From here the start-up waits for the lock.
  if (!waiting->wait(10s)) {
    ADD_FAILURE() << "the start-up never waited for the key store's lock";
    endScenario();
  }
  std::fflush(nullptr);
  std::exit(kAppStatus);
}

TEST(ExitWhileWaitingForTheKeyStoreTest, TheStartUpMakesNoPairAndTheProcessEndsWithTheAppsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWhileAStartUpWaitsForTheKeyStoresLock(), testing::ExitedWithCode(kAppStatus), "");
}

// The app's log lines of a sender, as "<level> <sender>: <text>".
struct LogRecorder : TLLoggerDelegate {
  explicit LogRecorder(Record& r) : r(r) {}
  void logfromSender(const std::string& sender, const TLLogParams& params) override {
    r.add(std::to_string(params.level) + " " + sender + ": " + params.message);
  }
  Record r;  // a copy: shares the test's record and keeps it alive
};

// After shutdown(): a decoder made then makes no key pair, neither as it is
// made nor when asked to start, and says it will not decode; the core's
// lines, which no bus takes any more, reach the log's sink (here the app's
// log delegate) on the logging thread before the logging call returns.
void afterTheShutdown() {
  TempDir dir;
  const PlatformEnvironment env = installEnvironment(dir);
  Record log;
  TLLogger::sharedLogger().setDelegate(std::make_shared<LogRecorder>(log));
  TLDecoder::shutdown();
  TLDecoder::Options options;
  options.coreBridge = {};
  auto decoder = TLDecoder::create(options);
  decoder->startDecoding();
  EXPECT_FALSE(std::filesystem::exists(privateKeyFile(env.keyStoreFolder)));
  EXPECT_FALSE(std::filesystem::exists(env.documentsFolder + "/TL"));
  EXPECT_TRUE(
      log.contains("4 -[TLDecoder init]: The library has shut down: this decoder "
                   "will not decode"));
  EXPECT_TRUE(
      log.contains("4 -[TLDecoder startDecoding]: startDecoding refused: the library "
                   "has shut down"));
  tembrolexinsdk::logWithLogger<tembrolexinsdk::LogLevel::Warning>(nullptr, "cut off: ", 44,
                                                                   " bytes missing");
  EXPECT_TRUE(log.contains("3 <Unknown object>: cut off: 44 bytes missing"))
      << testing::PrintToString(log.texts());
  endScenario();
}

TEST(AfterTheShutdownTest, ANewDecoderMakesNoKeysAndCoreLinesReachTheLogAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(afterTheShutdown(), testing::ExitedWithCode(0), "");
}

// shutdown() on a thread that holds a lock of the app's, while a decoder's
// start-up on another thread is in the app's log delegate waiting for that
// lock: on "Starting Decoder...", before its key work, or on a line the
// set-up held until its key work had ended. The shutdown does not wait for
// it; a start-up that comes back afterwards does no key work.
enum class InTheApp { kOnStartingDecoder, kOnTheSetUpsLines };

void shutdownWhileAStartUpIsInTheApp(InTheApp where) {
  TempDir dir;
  const PlatformEnvironment env = installEnvironment(dir);
  const std::string keyFile = privateKeyFile(env.keyStoreFolder);
  static std::mutex* appLock = new std::mutex();  // the delegate may outlive the scope
  static Gate* inTheDelegate = new Gate();
  struct WaitingDelegate : TLLoggerDelegate {
    WaitingDelegate(Record& r, InTheApp where, std::string keyFile)
        : r(r), where(where), keyFile(std::move(keyFile)) {}
    void logfromSender(const std::string& sender, const TLLogParams& params) override {
      r.add(std::to_string(params.level) + " " + sender + ": " + params.message);
      if (std::this_thread::get_id() != startUp || waited.exchange(true)) return;
      const bool now = where == InTheApp::kOnStartingDecoder
                           ? params.message == "Starting Decoder..."
                           : std::filesystem::exists(keyFile);
      if (!now) {
        waited = false;
        return;
      }
      inTheDelegate->open();
      std::lock_guard wait(*appLock);
    }
    Record r;
    const InTheApp where;
    const std::string keyFile;
    std::atomic<std::thread::id> startUp{};
    std::atomic<bool> waited{false};
  };
  if (where == InTheApp::kOnTheSetUpsLines) {
    // A damaged defaults file: the identity's claim, after the key pair,
    // sets it aside with a Warning, which the set-up holds until its key
    // work has ended.
    std::ofstream(env.userDefaultsFile) << "{ not json";
  }
  Record log;
  auto delegate = std::make_shared<WaitingDelegate>(log, where, keyFile);
  TLLogger::sharedLogger().setDelegate(delegate);
  std::unique_lock hold(*appLock);
  std::shared_ptr<TLDecoder> decoder;
  std::thread startUp([&] {
    delegate->startUp = std::this_thread::get_id();
    TLDecoder::Options options;
    options.coreBridge = {};
    decoder = TLDecoder::create(options);
  });
  EXPECT_TRUE(inTheDelegate->wait(10s));
  const auto start = std::chrono::steady_clock::now();
  TLDecoder::shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  hold.unlock();
  startUp.join();
  SecurityKeys stored(env.keyStoreFolder);
  if (where == InTheApp::kOnStartingDecoder) {
    EXPECT_TRUE(log.contains(
        "4 -[TLDecoder init]: The library has shut down: this decoder will not decode"));
    EXPECT_FALSE(std::filesystem::exists(keyFile));
  } else {
    EXPECT_TRUE(stored.loadKeysFromKeychain());
  }
  endScenario();
}

// After shutdown(), every public method of the decoder, its recorder and
// the engines connected through it, some of which reach the core, whose
// lines come on the calling thread under the core's and the recorders'
// locks: the app's log delegate calls the same method again on the first
// line it gets. Each row in a process of its own (the shutdown is for good);
// in the builds with the lock check, a line handed to the delegate under a
// lock of the library's aborts.
struct Subjects {
  TLDecoder& decoder;
  std::shared_ptr<Recorder> recorder;  // made before the shutdown
  std::shared_ptr<TLEngine> engine;    // connected before the shutdown

  template <typename E>
  E& as() const {
    return static_cast<E&>(*engine);
  }
};

struct AfterShutdownCall {
  const char* name;
  std::function<void(Subjects&)> call;
  std::optional<TLEngineType> engine = std::nullopt;
  bool recorder = false;
  bool logs = false;  // whether the call logs a line then (the delegate calls again)
};

void PrintTo(const AfterShutdownCall& c, std::ostream* os) { *os << c.name; }

struct QuietListener : TLRecorderListener {
  void recorderInitialised(Recorder&) override {}
  void startedRecording(Recorder&) override {}
  void stoppedRecording(Recorder&) override {}
};

struct QuietDecoderDelegate : TLDecoderDelegate {
  void initialisationDidComplete() override {}
  void startedListening() override {}
  void stoppedListening() override {}
  void failedWithError(const std::string&) override {}
  void confidenceChangedTo(int64_t) override {}
};

struct QuietReceiver : NTPReceiver {
  void onNTPUpdate(const std::optional<NTPResult>&) override {}
};

struct CallingAgain : TLLoggerDelegate {
  explicit CallingAgain(Record& r) : r(r) {}
  void logfromSender(const std::string& sender, const TLLogParams& params) override {
    r.add(sender + ": " + params.message);
    if (auto call = std::exchange(again, nullptr)) call();
  }
  Record r;
  std::function<void()> again;  // on the first line only
};

void callAfterTheShutdown(const AfterShutdownCall& c) {
  TempDir dir;
  installEnvironment(dir);
  static Dispatcher* contentQueue = new Dispatcher(Dispatcher::Options{});  // outlives the engine
  static NotificationCenter* notes = new NotificationCenter();
  shareContentEngineOptions(*contentQueue, *notes, dir.path());
  TLDecoder::Options options;
  options.coreBridge = {};
  auto decoder = TLDecoder::create(options);
  Subjects subjects{*decoder, nullptr, nullptr};
  if (c.recorder)
    subjects.recorder =
        decoder->useCustomRecorderWithListener(std::make_shared<QuietListener>(), 44100);
  if (c.engine) subjects.engine = decoder->connectEngineDelegate(nullptr, *c.engine);
  if ((c.recorder && !subjects.recorder) || (c.engine && !subjects.engine)) {
    ADD_FAILURE() << "no recorder or engine to call";
    endScenario();
  }
  TLDecoder::shutdown();
  Record log;
  auto delegate = std::make_shared<CallingAgain>(log);
  delegate->again = [&c, &subjects] { c.call(subjects); };
  TLLogger::sharedLogger().setDelegate(delegate);
  {
    HangGuard guard(c.name);
    c.call(subjects);
  }
  if (c.logs) {
    // The core's lines reached the delegate, which called the method again.
    EXPECT_FALSE(log.texts().empty());
    EXPECT_EQ(delegate->again, nullptr);
  }
  endScenario();
}

// What a decoder's delegates hear answer its starts ("started", or the
// failure's text) and on which thread. With `retry`, each failedWithError
// starts that decoder again, a bounded number of times should it recurse.
struct Answers : QuietDecoderDelegate {
  void startedListening() override { add("started"); }
  void failedWithError(const std::string& text) override {
    if (add(text) < 3 && retry != nullptr) retry->startDecoding();
  }
  std::size_t add(std::string what) {
    std::lock_guard lock(mutex);
    heard.emplace_back(std::move(what), std::this_thread::get_id());
    return heard.size();
  }
  TLDecoder* retry = nullptr;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> heard;
};

// A start after shutdown(), of a decoder made before it or after it: the
// delegate hears the refusal on the calling thread before startDecoding
// returns (the global queue has ended with the library's threads), once:
// the start it makes again from inside that call gets only its Error line.
void startAfterTheShutdown(bool madeBefore) {
  TempDir dir;
  installEnvironment(dir);
  TLDecoder::Options options;
  options.coreBridge = {};
  std::shared_ptr<TLDecoder> decoder;
  if (madeBefore) decoder = TLDecoder::create(options);
  TLDecoder::shutdown();
  if (!madeBefore) decoder = TLDecoder::create(options);
  Record log;
  TLLogger::sharedLogger().setDelegate(std::make_shared<LogRecorder>(log));
  auto answers = std::make_shared<Answers>();
  answers->retry = decoder.get();
  decoder->addDelegate(answers);
  decoder->startDecoding();
  constexpr char kRefused[] = "startDecoding refused: the library has shut down";
  using Heard = std::vector<std::pair<std::string, std::thread::id>>;
  EXPECT_EQ(answers->heard, (Heard{{kRefused, std::this_thread::get_id()}}));
  const std::vector<std::string> lines = log.texts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       std::string("4 -[TLDecoder startDecoding]: ") + kRefused),
            2);
  endScenario();
}

// startDecoding() and then shutdown(), on one thread, or at once on two, the
// start going at its own pace on the core: it is answered once, by the core
// or by the shutdown's refusal, before both calls have returned, and not on
// the shutdown's thread.
void startThenShutDown(bool onTwoThreads) {
  TempDir dir;
  installEnvironment(dir);
  auto decoder = TLDecoder::create(TLDecoder::Options{});
  auto answers = std::make_shared<Answers>();
  decoder->addDelegate(answers);
  {
    HangGuard guard("a start and a shutdown");
    std::latch together(2);
    std::thread start;
    if (onTwoThreads) {
      start = std::thread([&] {
        together.arrive_and_wait();
        decoder->startDecoding();
      });
      together.arrive_and_wait();
    } else {
      decoder->startDecoding();
    }
    TLDecoder::shutdown();
    if (start.joinable()) start.join();
  }
  std::lock_guard lock(answers->mutex);
  EXPECT_EQ(answers->heard.size(), 1u) << testing::PrintToString(answers->heard);
  for (const auto& [what, thread] : answers->heard) {
    EXPECT_NE(thread, std::this_thread::get_id()) << what;
  }
  endScenario();
}

// Each start near the shutdown, in a process of its own.
struct StartCase {
  const char* name;
  void (*scenario)(bool);
  bool variant;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartNearTheShutdownTest : public testing::TestWithParam<StartCase> {};

TEST_P(StartNearTheShutdownTest, IsAnsweredOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(GetParam().scenario(GetParam().variant), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Starts, StartNearTheShutdownTest,
    testing::Values(StartCase{"AfterItByADecoderMadeBefore", startAfterTheShutdown, true},
                    StartCase{"AfterItByADecoderMadeAfter", startAfterTheShutdown, false},
                    StartCase{"JustBeforeItOnOneThread", startThenShutDown, false},
                    StartCase{"AtOnceWithItOnTwoThreads", startThenShutDown, true}),
    [](const auto& info) { return std::string(info.param.name); });

class ShutdownWhileAStartUpIsInTheAppTest : public testing::TestWithParam<InTheApp> {};

TEST_P(ShutdownWhileAStartUpIsInTheAppTest, TheShutdownReturnsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(shutdownWhileAStartUpIsInTheApp(GetParam()), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Places, ShutdownWhileAStartUpIsInTheAppTest,
                         testing::Values(InTheApp::kOnStartingDecoder,
                                         InTheApp::kOnTheSetUpsLines),
                         [](const auto& info) {
                           return std::string(info.param == InTheApp::kOnStartingDecoder
                                                  ? "OnStartingDecoder"
                                                  : "OnTheSetUpsLines");
                         });

class AfterShutdownCallTest : public testing::TestWithParam<AfterShutdownCall> {};

TEST_P(AfterShutdownCallTest, TheLogDelegateMayCallItAgainOnItsLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(callAfterTheShutdown(GetParam()), testing::ExitedWithCode(0), "");
}

constexpr auto kAnalytics = TLEngineType::kAnalytics;
constexpr auto kAudioMatch = TLEngineType::kAudioMatch;
constexpr auto kContent = TLEngineType::kContent;
constexpr auto kEvent = TLEngineType::kEvent;
constexpr auto kEvent2 = TLEngineType::kEvent2;
constexpr auto kHeartbeat = TLEngineType::kHeartbeat;
constexpr auto kTrigger = TLEngineType::kTrigger;

const int16_t kSamples[64] = {};

std::shared_ptr<const TLCodewordEventParams> word() {
  return std::make_shared<TLCodewordEventParams>(12, 77, 1600000000000, 2500);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, AfterShutdownCallTest,
    testing::Values(
        // The decoder.
        AfterShutdownCall{.name = "InitWithPlugins",
                          .call = [](Subjects& s) { s.decoder.initWithPlugins({}); }},
        AfterShutdownCall{.name = "AddDelegate",
                          .call =
                              [](Subjects& s) {
                                s.decoder.addDelegate(std::make_shared<QuietDecoderDelegate>());
                              }},
        AfterShutdownCall{.name = "RemoveDelegate",
                          .call = [](Subjects& s) { s.decoder.removeDelegate(nullptr); }},
        AfterShutdownCall{.name = "GetCurrentDelegates",
                          .call = [](Subjects& s) { s.decoder.getCurrentDelegates(); }},
        AfterShutdownCall{.name = "SetDeviceId",
                          .call = [](Subjects& s) { s.decoder.setDeviceId(5); }},
        AfterShutdownCall{
            .name = "ConnectEngineDelegate",
            .call = [](Subjects& s) { s.decoder.connectEngineDelegate(nullptr, kTrigger); },
            .logs = true},
        AfterShutdownCall{.name = "DisconnectEngineDelegate",
                          .call = [](Subjects& s) { s.decoder.disconnectEngineDelegate(s.engine); },
                          .engine = kTrigger,
                          .logs = true},
        AfterShutdownCall{.name = "StartDecoding",
                          .call = [](Subjects& s) { s.decoder.startDecoding(); },
                          .logs = true},
        AfterShutdownCall{.name = "StopDecoding",
                          .call = [](Subjects& s) { s.decoder.stopDecoding(); }},
        AfterShutdownCall{.name = "PrepareData",
                          .call = [](Subjects& s) { s.decoder.prepareData(); }},
        AfterShutdownCall{.name = "Configure",
                          .call = [](Subjects& s) { s.decoder.configure({}); }},
        AfterShutdownCall{.name = "UseCustomRecorder",
                          .call =
                              [](Subjects& s) {
                                s.decoder.useCustomRecorderWithListener(
                                    std::make_shared<QuietListener>(), 44100);
                              },
                          .logs = true},
        AfterShutdownCall{.name = "UseDefaultRecorder",
                          .call = [](Subjects& s) { s.decoder.useDefaultRecorder(); },
                          .logs = true},
        AfterShutdownCall{.name = "SetNTPServers",
                          .call = [](Subjects& s) { s.decoder.setNTPServers({"127.0.0.1"}); },
                          .logs = true},
        AfterShutdownCall{.name = "RegisterNTPReceiver",
                          .call =
                              [](Subjects& s) {
                                s.decoder.registerNTPReceiver(std::make_shared<QuietReceiver>());
                              }},
        AfterShutdownCall{.name = "UnRegisterNTPReceiver",
                          .call = [](Subjects& s) { s.decoder.unRegisterNTPReceiver(nullptr); }},
        AfterShutdownCall{.name = "GetCurrentNTPDelegates",
                          .call = [](Subjects& s) { s.decoder.getCurrentNTPDelegates(); }},
        AfterShutdownCall{.name = "UpdateNTP", .call = [](Subjects& s) { s.decoder.updateNTP(); }},
        AfterShutdownCall{.name = "UpdateGSMInfo",
                          .call = [](Subjects& s) { s.decoder.updateGSMInfo("234", "15", 1, 2); }},
        AfterShutdownCall{.name = "UpdateGPSInfo",
                          .call = [](Subjects& s) { s.decoder.updateGPSInfo(-0.1, 51.5); }},
        AfterShutdownCall{.name = "CurrentConfidence",
                          .call = [](Subjects& s) { s.decoder.currentConfidence(); }},
        // The recorder the app feeds.
        AfterShutdownCall{.name = "ProvideSamples",
                          .call = [](Subjects& s) { s.recorder->provideSamples(kSamples, 64); },
                          .recorder = true},
        AfterShutdownCall{.name = "GetMaximumBufferSize",
                          .call = [](Subjects& s) { s.recorder->getMaximumBufferSize(); },
                          .recorder = true},
        // The engines, connected through the decoder before the shutdown.
        AfterShutdownCall{.name = "EngineStart",
                          .call = [](Subjects& s) { s.engine->start(); },
                          .engine = kTrigger},
        AfterShutdownCall{.name = "EnginePause",
                          .call = [](Subjects& s) { s.engine->pause(); },
                          .engine = kTrigger},
        AfterShutdownCall{.name = "EngineStop",
                          .call = [](Subjects& s) { s.engine->stop(); },
                          .engine = kTrigger},
        AfterShutdownCall{.name = "EngineSetDelegate",
                          .call = [](Subjects& s) { s.engine->setDelegate(nullptr); },
                          .engine = kTrigger},
        AfterShutdownCall{.name = "EngineSetParameters",
                          .call =
                              [](Subjects& s) {
                                s.engine->setEngineParameters({{"a", "b"}});
                              },
                          .engine = kTrigger},
        AfterShutdownCall{.name = "EngineProcessEventParams",
                          .call = [](Subjects& s) { s.engine->processEventParams(word(), "p"); },
                          .engine = kTrigger},
        AfterShutdownCall{.name = "AnalyticsPrepareData",
                          .call = [](Subjects& s) { s.as<TLAnalyticsEngine>().prepareData(); },
                          .engine = kAnalytics},
        AfterShutdownCall{.name = "AnalyticsUpdateNTP",
                          .call = [](Subjects& s) { s.as<TLAnalyticsEngine>().updateNTP(); },
                          .engine = kAnalytics},
        AfterShutdownCall{.name = "AnalyticsSetDeviceId",
                          .call = [](Subjects& s) { s.as<TLAnalyticsEngine>().setDeviceId(5); },
                          .engine = kAnalytics},
        AfterShutdownCall{.name = "AnalyticsRegisterNTPReceiver",
                          .call =
                              [](Subjects& s) {
                                s.as<TLAnalyticsEngine>().registerNTPReceiver(
                                    std::make_shared<QuietReceiver>());
                              },
                          .engine = kAnalytics},
        AfterShutdownCall{
            .name = "AnalyticsUnRegisterNTPReceiver",
            .call = [](Subjects& s) { s.as<TLAnalyticsEngine>().unRegisterNTPReceiver(nullptr); },
            .engine = kAnalytics},
        AfterShutdownCall{
            .name = "AnalyticsSetNTPServers",
            .call = [](Subjects& s) { s.as<TLAnalyticsEngine>().setNTPServers({"127.0.0.1"}); },
            .engine = kAnalytics,
            .logs = true},
        AfterShutdownCall{
            .name = "AnalyticsFileManagerForPlugin",
            .call = [](Subjects& s) { s.as<TLAnalyticsEngine>().fileManagerForPlugin("p"); },
            .engine = kAnalytics},
        AfterShutdownCall{
            .name = "AudioMatchAddDatabase",
            .call = [](Subjects& s) { s.as<TLAudioMatchEngine>().addDatabase("a.db"); },
            .engine = kAudioMatch},
        AfterShutdownCall{.name = "AudioMatchRemoveDatabase",
                          .call =
                              [](Subjects& s) {
                                auto& e = s.as<TLAudioMatchEngine>();
                                e.removeDatabase(e.addDatabase("a.db"));
                              },
                          .engine = kAudioMatch},
        AfterShutdownCall{
            .name = "AudioMatchRequestDatabaseList",
            .call = [](Subjects& s) { s.as<TLAudioMatchEngine>().requestDatabaseList(); },
            .engine = kAudioMatch},
        AfterShutdownCall{
            .name = "ContentPrepareBundle",
            .call = [](Subjects& s) { s.as<TLContentEngine>().prepareBundle("b.zip"); },
            .engine = kContent},
        AfterShutdownCall{.name = "ContentDownloadBundles",
                          .call = [](Subjects& s) { s.as<TLContentEngine>().downloadBundles(); },
                          .engine = kContent},
        AfterShutdownCall{
            .name = "ContentRequestBundleInformation",
            .call = [](Subjects& s) { s.as<TLContentEngine>().requestBundleInformation(); },
            .engine = kContent},
        AfterShutdownCall{
            .name = "ContentOpenBundleAction",
            .call = [](Subjects& s) { s.as<TLContentEngine>().openBundleAction(nullptr); },
            .engine = kContent},
        AfterShutdownCall{
            .name = "ContentOpenBundleNotification",
            .call = [](Subjects& s) { s.as<TLContentEngine>().openBundleNotification(nullptr); },
            .engine = kContent},
        AfterShutdownCall{.name = "ContentWebViewEmit",
                          .call =
                              [](Subjects& s) {
                                s.as<TLContentEngine>().webViewEmit({{"a", "b"}});
                              },
                          .engine = kContent,
                          .logs = true},
        AfterShutdownCall{
            .name = "ContentSendMessage",
            .call = [](Subjects& s) { s.as<TLContentEngine>().sendMessage("{}", nullptr); },
            .engine = kContent,
            .logs = true},
        AfterShutdownCall{.name = "ContentCloseWebview",
                          .call = [](Subjects& s) { s.as<TLContentEngine>().closeWebview(); },
                          .engine = kContent},
        AfterShutdownCall{.name = "ContentGetBundleById",
                          .call = [](Subjects& s) { s.as<TLContentEngine>().getBundleById("1"); },
                          .engine = kContent},
        AfterShutdownCall{
            .name = "ContentNetworkStatus",
            .call = [](Subjects& s) { s.as<TLContentEngine>().getCurrentNetworkStatusString(); },
            .engine = kContent},
        AfterShutdownCall{.name = "EventRegisterEventSequence",
                          .call =
                              [](Subjects& s) {
                                s.as<TLEventEngine>().registerEventSequence(1, "not events", 0);
                              },
                          .engine = kEvent},
        AfterShutdownCall{.name = "EventForgetEventSequence",
                          .call = [](Subjects& s) { s.as<TLEventEngine>().forgetEventSequence(1); },
                          .engine = kEvent},
        AfterShutdownCall{
            .name = "EventCodewordHasEventSequence",
            .call = [](Subjects& s) { s.as<TLEventEngine>().codewordHasEventSequence(12); },
            .engine = kEvent},
        AfterShutdownCall{.name = "EventProcessEventParams",
                          .call = [](Subjects& s) { s.engine->processEventParams(word(), "p"); },
                          .engine = kEvent},
        AfterShutdownCall{
            .name = "EventStart", .call = [](Subjects& s) { s.engine->start(); }, .engine = kEvent},
        AfterShutdownCall{
            .name = "EventPause", .call = [](Subjects& s) { s.engine->pause(); }, .engine = kEvent},
        AfterShutdownCall{
            .name = "EventStop", .call = [](Subjects& s) { s.engine->stop(); }, .engine = kEvent},
        AfterShutdownCall{.name = "Event2RegisterWithAudioMatchID",
                          .call =
                              [](Subjects& s) {
                                s.as<TLEventEngine2>().registerEventSequenceWithAudioMatchID(
                                    "am", "x", 0);
                              },
                          .engine = kEvent2,
                          .logs = true},
        AfterShutdownCall{
            .name = "Event2RegisterFromBundleFile",
            .call =
                [](Subjects& s) {
                  s.as<TLEventEngine2>().registerEventSequenceWithAudioMatchIDFromBundleFile(
                      "am", "f", 0);
                },
            .engine = kEvent2,
            .logs = true},
        AfterShutdownCall{
            .name = "Event2SetPrioritySettings",
            .call = [](Subjects& s) { s.as<TLEventEngine2>().setPrioritySettings(nullptr); },
            .engine = kEvent2},
        AfterShutdownCall{.name = "Event2Start",
                          .call = [](Subjects& s) { s.engine->start(); },
                          .engine = kEvent2},
        AfterShutdownCall{
            .name = "Event2Stop", .call = [](Subjects& s) { s.engine->stop(); }, .engine = kEvent2},
        AfterShutdownCall{
            .name = "HeartbeatSetPrioritySettings",
            .call = [](Subjects& s) { s.as<TLHeartbeatEngine>().setPrioritySettings(nullptr); },
            .engine = kHeartbeat},
        AfterShutdownCall{.name = "HeartbeatStart",
                          .call = [](Subjects& s) { s.engine->start(); },
                          .engine = kHeartbeat}),
    [](const auto& info) { return std::string(info.param.name); });

struct ForkCase {
  const char* name;
  bool shutsDown;          // whether the child calls shutdown() before it exits
  int status;              // what the child exits with
  const char* stderrText;  // what the child writes to standard error
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kChildShutdownLine =
    "ERR: +[TLDecoder shutdown]: shutdown() ignored: this process is a child made by fork(), and "
    "the library belongs to its parent (its threads, the files it writes and its locks); a child "
    "uses the library only after exec\n";

// The status the child exits with; under AddressSanitizer it ends with it
// (_exit) once the library's exit handler and the bus's exit guard,
// registered after this one, have run: LeakSanitizer's check at the very end
// would wait for ever for allocator locks the parent's other threads held.
int gChildStatus = 0;
const pid_t kTestProcess = ::getpid();
void endTheChildBeforeTheLeakCheck() {
#if defined(__SANITIZE_ADDRESS__)
  if (::getpid() != kTestProcess) ::_exit(gChildStatus);
#endif
}

// The library started in this process (the shared decoder over the real
// core), then a child, its standard error going to a pipe, that ends by
// exit(); it is killed when it has not ended within 10 s.
void forkWithTheLibraryStarted(const ForkCase& c) {
  std::atexit(endTheChildBeforeTheLeakCheck);
  TempDir dir;
  installEnvironment(dir);
  auto decoder = TLDecoder::sharedDecoder();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    if (c.shutsDown) TLDecoder::shutdown();
    gChildStatus = c.status;
    std::exit(c.status);
  }
  ::close(fds[1]);
  int status = -1;
  std::string err;
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       ::waitpid(pid, &status, WNOHANG) == 0; std::this_thread::sleep_for(1ms)) {
    if (std::chrono::steady_clock::now() > end && ::kill(pid, SIGKILL) == 0) err = "(hung) ";
  }
  char buffer[1024];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) err.append(buffer, n);
  EXPECT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), c.status) << err;
  EXPECT_EQ(err, c.stderrText);
  endScenario();
}

class ForkedChildTest : public testing::TestWithParam<ForkCase> {};

TEST_P(ForkedChildTest, EndsWithItsStatusWithoutWaitingForTheParentsLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(forkWithTheLibraryStarted(GetParam()), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Children, ForkedChildTest,
                         testing::Values(ForkCase{"ExitInTheChild", false, 3, ""},
                                         ForkCase{"ShutdownInTheChild", true, 4,
                                                  kChildShutdownLine}),
                         [](const auto& info) { return std::string(info.param.name); });

// exit(kExitStatus) on an app thread while the app's shutdown() runs on the
// main thread: the exit waits for that shutdown, and is held there until the
// shutdown would return into the app. It does not: the process ends in the
// exit, with its status (were it to return, the app would end the process a
// second time: here with status 1).
constexpr int kExitStatus = 9;

void exitWhileTheAppShutsDown() {
  static TempDir* dir = new TempDir();  // the exit does not delete it
  installEnvironment(*dir);
  TLDecoder::Options options;
  options.coreBridge = {};
  static auto* kept = new std::shared_ptr<TLDecoder>(TLDecoder::create(options));  // kept for good
  (void)kept;
  static auto* exitWaits = new Gate();
  static auto* shutdownEnded = new Gate();
  DecoderStartUpSeams startUps;
  startUps.awaitingStartUps = [] {
    static std::atomic<bool> once{false};
    if (once.exchange(true)) return;  // the exit's own wait
    std::thread([] { std::exit(kExitStatus); }).detach();
    if (!exitWaits->wait(10s)) {
      ADD_FAILURE() << "the exit never waited for the app's shutdown";
      endScenario();
    }
  };
  setDecoderStartUpSeams(startUps);
  decoder_seams::Seams seams;
  seams.exitFoundAShutdown = [] { exitWaits->open(), shutdownEnded->wait(24h); };
  seams.shutdownEnded = [] { shutdownEnded->open(); };
  decoder_seams::setSeams(seams);
  TLDecoder::shutdown();
  std::_Exit(1);
}

TEST(ExitDuringTheShutdownTest, TheProcessEndsInTheExitWithItsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWhileTheAppShutsDown(), testing::ExitedWithCode(kExitStatus), "");
}

}  // namespace
}  // namespace tltest
