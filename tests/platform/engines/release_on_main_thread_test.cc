// Releasing on the app's main thread while a thread of the library's waits
// for that thread to take a delegate call (TRIGGER's word on the bus thread,
// an EVENT engine's timed event, a core line the log delegate shows there).
// The main queue drops a call not taken within 2 s (the library's own waits
// 5 s): a release must return at once, the teardown end once it is pumped.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/messenger.h"
#include "core/runtime/wait_check.h"
#include "platform/api/tl_decoder.h"
#include "platform/engines/engine_seams_private.h"
#include "platform/engines/tl_event_engine.h"
#include "platform/engines/tl_trigger_engine.h"
#include "platform/messages/message_envelope.h"
#include "platform/runtime/platform_environment.h"
#include "platform/runtime/tl_logger.h"
#include "tests/platform/engines/line_hook.h"
#include "tests/platform/runtime/bus_probe.h"
#include "tests/support/fake_clock.h"
#include "tests/support/hang_guard.h"

namespace tembrolexinplatform {
namespace {

using namespace std::chrono_literals;

// What the app's TRIGGER and EVENT delegates heard on the main queue:
// "word:<n>", "track:<id>", "synced:<id>", "timed:<id>". Each holds a copy
// of the test's record, which shares it.
struct WordsHeard : TLCodewordReceivedDelegate {
  explicit WordsHeard(tltest::Record& r) : r(r) {}
  void codewordReceived(int64_t cw, TLDate) override {
    r.add("word:" + std::to_string(cw));
    if (inWord) inWord();
  }
  tltest::Record r;
  std::function<void()> inWord;
};
struct EventsHeard : TLEventEngineDelegate {
  explicit EventsHeard(tltest::Record& r) : r(r) {}
  void eventEngineDetectedTrack(const std::optional<std::string>& v, TLDate) override {
    r.add("track:" + v.value_or("nil"));
    if (inTrack) inTrack();
  }
  void eventEngineDetectedTimedEvent(const std::optional<std::string>& v, TLDate) override {
    r.add("timed:" + v.value_or("nil"));
    if (inTimed) inTimed();
  }
  void eventEngineSynchronised(const std::optional<std::string>& v, TLDate) override {
    r.add("synced:" + v.value_or("nil"));
  }
  tltest::Record r;
  std::function<void()> inTrack;
  std::function<void()> inTimed;
};

class ReleaseOnTheMainThreadTest;
using Texts = std::vector<std::string>;

struct MainThreadCase {
  std::string name;
  // Whether the teardown has ended as the step returns (none: either).
  std::optional<bool> tornDownAtReturn;
  std::vector<std::string> heard;
  // Gives the app its only reference and returns the app's step that lets
  // it go: the release, or a method under which the log delegate releases.
  std::function<std::function<void()>(ReleaseOnTheMainThreadTest&)> arrange;
};

class ReleaseOnTheMainThreadFixture : public testing::Test {
  struct Life {
    std::mutex mutex;  // held only to count, never across a line's call
    std::condition_variable left;
    bool alive = true;
    int inside = 0;  // calls of onLine under way
    std::vector<std::thread::id> threads;  // every thread that brought a line
  };
  const std::shared_ptr<Life> life_ = std::make_shared<Life>();

 public:
  ReleaseOnTheMainThreadFixture() {
    dispatcher_.mainQueue()->bindToCurrentThread();
    PlatformEnvironment::install(PlatformEnvironment{});  // no folders: nothing written
    EngineSeams::setDispatcher(*trigger_, &dispatcher_);
    // A teardown thread hands its held lines on after it has marked its end,
    // possibly once this fixture is gone: the hook reaches it only while it
    // lives.
    TLLogger::sharedLogger().setDelegate(
        std::make_shared<LineHook>([this, life = life_](const std::string& line) {
          {
            std::lock_guard hold(life->mutex);
            const std::thread::id self = std::this_thread::get_id();
            if (std::find(life->threads.begin(), life->threads.end(), self) == life->threads.end())
              life->threads.push_back(self);
            if (!life->alive) return;
            ++life->inside;
          }
          onLine(line);
          std::lock_guard hold(life->mutex);
          if (--life->inside == 0) life->left.notify_all();
        }));
  }
  ~ReleaseOnTheMainThreadFixture() override {
    appWaitArmed = false;
    runAppLoop();
    if (server_ >= 0) ::close(server_);
    TLLogger::sharedLogger().unsetDelegate();
    {
      std::unique_lock hold(life_->mutex);
      life_->alive = false;
      life_->left.wait(hold, [&] { return life_->inside == 0; });
    }
    // The messenger's end below waits for its deliveries: not begun while a
    // thread that brought a line is still leaving the call into the app.
    std::vector<std::thread::id> threads;
    {
      std::lock_guard hold(life_->mutex);
      threads = life_->threads;
    }
    for (std::thread::id t : threads) {
      while (tembrolexin::waitcheck::inApp(t)) std::this_thread::yield();
    }
    PlatformEnvironment::install(saved_);
    trigger_->setMessenger(nullptr);
    trigger_->setDelegate(nullptr);
    EngineSeams::setDispatcher(*trigger_, nullptr);
  }

  // The app's log delegate: shows "probe" on its main thread, waiting.
  // Armed, it waits on any other thread for the main thread, as an app's
  // does that hands lines to its own loop or takes its own lock.
  void onLine(const std::string& line) {
    if (appWaitArmed && std::this_thread::get_id() != main_) waitForTheMainThread(line);
    if (line == "Torn down") {
      tornDownOn = std::this_thread::get_id();
      tornDown_.open();
    }
    if (line.rfind("Timing thread waiting for event", 0) == 0) timingWaits.open();
    if (line == "probe")
      dispatcher_.mainQueue()->syncWithin([] {}, tembrolexinsdk::Clock::real(), 2s);
    if (std::this_thread::get_id() == main_ && line == dropOnLine && !dropped.exchange(true)) {
      decoder.reset();
    }
  }
  // A decoder on the test's bus; its end opens tornDown_.
  void makeDecoder() {
    TLDecoder::Options options;
    options.bus = &bus_;
    options.coreBridge = [this](tembrolexinsdk::IMessenger*) {
      return std::shared_ptr<void>(this, [this](void*) { tornDown_.open(); });
    };
    options.dispatcher = &dispatcher_;
    if (ntpPort_ != 0) options.ntpPort = ntpPort_;
    decoder = TLDecoder::create(std::move(options));
    ASSERT_EQ(decoder->connectEngineDelegate(words, TLEngineType::kTrigger), trigger_);
  }
  // The core's word for TRIGGER, which the bus thread hands to this thread.
  void wordForTriggerWaits(int64_t msg) {
    CodewordSignal c;
    c.__set_sender("Decoder-P");
    c.__set_msg(msg);
    c.__set_engineRef("TRIGGER");
    c.__set_syncState(1);
    coreSendsAndWaits(c);
  }
  // The core's line "probe", which the log delegate shows on this thread.
  void coreLineWaits() {
    LogSignal line;
    line.__set_logType(2);
    line.__set_message("probe");
    coreSendsAndWaits(line);
  }
  // Until a thread of the library's waits for what `message` has queued.
  template <typename T>
  void coreSendsAndWaits(const T& message) {
    const MessageEnvelope e = MessageEnvelope::wrap(message);
    bus_.send("TembrolexinSDK", std::make_unique<tembrolexinsdk::ThriftParams>(
                                    e.msgType(), e.data().size(), e.data().data()));
    callQueued();
  }
  // An EVENT engine on track 1001 that heard the sync word; "a" is due as it syncs.
  void makeEventEngine() {
    event = TLEventEngine::create(dispatcher_, clock_);
    ASSERT_TRUE(
        event->registerEventSequence(1001, R"({"events": [{"id": "a", "time": 20.16}]})", 30));
    event->setDelegate(events);
    eventHears(31744);
  }
  void eventHears(int64_t cw) {
    TLCodewordEventParams::Fields f;
    f.msg = cw;
    f.codewordDuration = 10080;
    event->processEventParams(std::make_shared<TLCodewordEventParams>(f, clock_.upTimeMillis(), 0),
                              "decoder");
  }
  // Until a thread of the library's waits for a call queued to this thread
  // (nothing else is queued here).
  void callQueued() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (dispatcher_.mainQueue()->pendingCount() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
  }
  // Pumps the main queue until `done`, at most 5 s.
  void pumpUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < end) {
      runAppLoop();
      dispatcher_.mainQueue()->drain();
      std::this_thread::sleep_for(1ms);
    }
  }
  bool tornDown() { return tornDown_.wait(0ms); }
  // Joins every teardown thread, pumping: a join leaves one whose last line
  // is still in the log delegate.
  void joinTeardowns() {
    pumpUntil([] { return TLEventEngine::joinTeardownThreads(); });
  }

  // The app's own loop and lock (not the library's main queue).
  enum class AppWait { kOwnLoop, kOwnMutex };
  void waitForTheMainThread(const std::string& line) {
    inTheDelegate.open();
    if (appWait == AppWait::kOwnMutex) {
      std::lock_guard hold(appMutex);
      return;
    }
    std::unique_lock lock(loopMutex_);
    const int mine = ++loopPosted_;
    waiting_.push_back(line);
    loopCv_.notify_all();
    loopCv_.wait(lock, [&] { return loopRan_ >= mine; });
  }
  // Runs the app's loop until the line `text` waits for it there, and
  // leaves it waiting.
  void runAppLoopUntilWaiting(const std::string& text) {
    std::unique_lock lock(loopMutex_);
    while (std::find(waiting_.begin() + loopRan_, waiting_.end(), text) == waiting_.end()) {
      loopRan_ = loopPosted_;
      loopCv_.notify_all();
      loopCv_.wait_for(lock, 10ms);
    }
  }
  void runAppLoop() {
    std::lock_guard lock(loopMutex_);
    loopRan_ = loopPosted_;
    loopCv_.notify_all();
  }
  // A decoder that has asked a server (which never answers) for the time.
  void makeDecoderAfterANetworkTimeRound() {
    server_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(at);
    ASSERT_EQ(::bind(server_, reinterpret_cast<sockaddr*>(&at), size), 0);
    ASSERT_EQ(::getsockname(server_, reinterpret_cast<sockaddr*>(&at), &size), 0);
    ntpPort_ = ntohs(at.sin_port);
    makeDecoder();
    decoder->setNTPServers({"127.0.0.1"});
    decoder->updateNTP();
  }

  std::shared_ptr<TLDecoder> decoder;
  std::shared_ptr<TLEventEngine> event;
  std::string dropOnLine;  // the log delegate drops the decoder on it
  std::atomic<bool> dropped{false};
  tltest::Record heard;
  const std::shared_ptr<WordsHeard> words = std::make_shared<WordsHeard>(heard);
  const std::shared_ptr<EventsHeard> events = std::make_shared<EventsHeard>(heard);
  const PlatformEnvironment saved_ = PlatformEnvironment::current();
  const std::thread::id main_ = std::this_thread::get_id();
  tltest::FakeClock clock_;  // the EVENT engine's timing only
  Dispatcher dispatcher_{
      {.timerMode = TimerMode::kManual, .globalThreads = 1, .mainQueueWaitLimit = 2000ms}};
  tembrolexinsdk::Messenger bus_;
  const std::shared_ptr<TLTriggerEngine> trigger_ = TLTriggerEngine::sharedEngine();
  tltest::Gate tornDown_;
  std::atomic<bool> appWaitArmed{false};
  AppWait appWait = AppWait::kOwnLoop;
  std::recursive_mutex appMutex;
  tltest::Gate inTheDelegate;  // a line of another thread's waits there
  tltest::Gate timingWaits;    // a timing thread sleeps until its next event
  std::atomic<std::thread::id> tornDownOn{};

 private:
  std::mutex loopMutex_;
  std::condition_variable loopCv_;
  int loopPosted_ = 0;
  int loopRan_ = 0;
  std::vector<std::string> waiting_;  // the lines posted to the loop, in order
  int server_ = -1;
  uint16_t ntpPort_ = 0;
};

class ReleaseOnTheMainThreadTest : public ReleaseOnTheMainThreadFixture,
                                   public testing::WithParamInterface<MainThreadCase> {};

TEST_P(ReleaseOnTheMainThreadTest, TheReleaseReturnsAtOnceAndTheTeardownEndsOncePumped) {
  tltest::HangGuard guard("Releasing on the main thread: " + GetParam().name, 30s);
  const auto step = GetParam().arrange(*this);
  const auto start = std::chrono::steady_clock::now();
  step();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s)
      << "the release waited for a call queued to its own thread";
  if (GetParam().tornDownAtReturn) {
    EXPECT_EQ(tornDown(), *GetParam().tornDownAtReturn);
  }
  pumpUntil([&] { return tornDown(); });
  EXPECT_TRUE(tornDown());
  dispatcher_.mainQueue()->drain();
  joinTeardowns();  // as the shutdown does, before the dispatcher goes
  EXPECT_EQ(heard.texts(), GetParam().heard);
}

// Off the main thread, a release returns while a report holds a TRIGGER
// call waiting for the main thread, which need not pump: the bus thread
// waits for the app's code. The teardown ends once the call is pumped; the
// report holds no reference that would leave it to the bus thread.
TEST_F(ReleaseOnTheMainThreadTest, AReleaseOnAnotherThreadReturnsWhileAReportWaitsForTheMainThread) {
  tltest::HangGuard guard("Releasing on another thread while a report waits");
  makeDecoder();
  wordForTriggerWaits(3333);
  std::thread([&] { decoder.reset(); }).join();
  pumpUntil([&] { return tornDown(); });
  EXPECT_TRUE(tornDown());
  EXPECT_EQ(heard.texts(), std::vector<std::string>{"word:3333"});
}

// An engine let go of on a thread of the app's other than the main one,
// with no timing thread yet, is torn down on that thread: its lines reach
// the log delegate there before the release returns.
TEST_F(ReleaseOnTheMainThreadFixture, AnIdleEventEngineReleasedOnAWorkerLogsItsEndThere) {
  tltest::HangGuard guard("Releasing an idle EVENT engine on a worker", 30s);
  event = TLEventEngine::create(dispatcher_, clock_);
  std::thread::id worker;
  bool tornDownAtReturn = false;
  std::thread other([&] {
    worker = std::this_thread::get_id();
    event.reset();
    tornDownAtReturn = tornDown();
  });
  other.join();
  EXPECT_TRUE(tornDownAtReturn);
  EXPECT_EQ(tornDownOn.load(), worker);
}

// A worker lets go of an engine whose timing thread sleeps until its next
// event; the stop wakes it, and its last line waits in the log delegate for
// the main thread's own loop, or for the app's lock that the worker holds.
// The release returns, and so does a join of the teardown threads on the
// thread that line waits for (as the exit's or main's before it returns);
// the teardown ends once the delegate has let the line go.
struct WorkerCase {
  std::string name;
  ReleaseOnTheMainThreadFixture::AppWait wait;
  bool joinOnWorker;  // else on the main thread, once the release returned
};
class ReleaseOnAWorkerTest : public ReleaseOnTheMainThreadFixture,
                             public testing::WithParamInterface<WorkerCase> {};

TEST_P(ReleaseOnAWorkerTest, TheReleaseAndTheJoinReturnWhileTheTimingThreadsLineWaits) {
  const WorkerCase& c = GetParam();
  tltest::HangGuard guard("Releasing on a worker: " + c.name, 30s);
  appWait = c.wait;
  event = TLEventEngine::create(dispatcher_, clock_);
  ASSERT_TRUE(event->registerEventSequence(1001, R"({"events": [{"id": "a", "time": 500}]})", 30));
  event->setDelegate(events);
  eventHears(31744);
  eventHears(1001);
  ASSERT_TRUE(timingWaits.wait());
  // No delegate call waits for the main thread: only the line will.
  pumpUntil([&] { return heard.texts().size() == 2; });
  appWaitArmed = true;
  std::chrono::steady_clock::duration joinTook{};
  const auto join = [&] {
    const auto start = std::chrono::steady_clock::now();
    TLEventEngine::joinTeardownThreads();
    joinTook = std::chrono::steady_clock::now() - start;
  };
  std::thread worker([&] {
    std::unique_lock hold(appMutex, std::defer_lock);
    if (c.joinOnWorker) hold.lock();
    event.reset();
    if (c.joinOnWorker) join();
  });
  worker.join();
  if (!c.joinOnWorker) join();
  EXPECT_LT(joinTook, 1s) << "the join waited for the line in the log delegate";
  EXPECT_TRUE(inTheDelegate.wait(0ms));
  appWaitArmed = false;
  runAppLoop();
  pumpUntil([&] { return tornDown(); });
  EXPECT_TRUE(tornDown());
  joinTeardowns();
  EXPECT_EQ(heard.texts(), (Texts{"track:1001", "synced:nil"}));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, ReleaseOnAWorkerTest,
    testing::Values(WorkerCase{"JoinOnMainWhileTheLineWaitsForItsLoop",
                               ReleaseOnTheMainThreadFixture::AppWait::kOwnLoop, false},
                    WorkerCase{"JoinOnTheWorkerHoldingTheLockTheLineWaitsFor",
                               ReleaseOnTheMainThreadFixture::AppWait::kOwnMutex, true}),
    [](const testing::TestParamInfo<WorkerCase>& info) { return info.param.name; });

using Fixture = ReleaseOnTheMainThreadTest;

// A thread of the library's that waits for a delegate call on the main
// thread counts as in the app: what the app does in that call may wait for
// whoever waits for that thread. Each case would hang without it.
TEST_F(ReleaseOnTheMainThreadFixture, AWorkerHoldingTheLockATimedEventWaitsForReleasesTheEngine) {
  tltest::HangGuard guard("Releasing a running engine while its timed event waits for the worker");
  makeEventEngine();
  tltest::Gate locked;
  events->inTimed = [&] {
    inTheDelegate.open();
    std::lock_guard hold(appMutex);
  };
  std::chrono::steady_clock::duration took{};
  std::thread worker([&] {
    std::lock_guard hold(appMutex);
    locked.open();
    ASSERT_TRUE(inTheDelegate.wait());
    const auto start = std::chrono::steady_clock::now();
    event.reset();
    took = std::chrono::steady_clock::now() - start;
  });
  ASSERT_TRUE(locked.wait());
  eventHears(1001);
  callQueued();
  dispatcher_.mainQueue()->drain();  // the timed event waits for the worker's lock
  worker.join();
  EXPECT_LT(took, 1s);
  pumpUntil([&] { return tornDown(); });
  EXPECT_TRUE(tornDown());
  joinTeardowns();
  EXPECT_EQ(heard.texts(), (Texts{"track:1001", "synced:nil", "timed:a"}));
}

TEST_F(ReleaseOnTheMainThreadFixture, AJoinInTheTimedEventThatDroppedTheEngineLeavesItsTeardown) {
  tltest::HangGuard guard("Joining the teardown threads in the call that dropped the engine");
  makeEventEngine();
  std::optional<bool> joinedAll;
  events->inTimed = [&] {
    event.reset();
    joinedAll = TLEventEngine::joinTeardownThreads();
  };
  eventHears(1001);
  callQueued();
  dispatcher_.mainQueue()->drain();
  EXPECT_EQ(joinedAll, false) << "the teardown joins the timing thread, which waits for the call";
  pumpUntil([&] { return tornDown(); });
  EXPECT_TRUE(tornDown());
  joinTeardowns();
}

// The teardown has ended, but its own line waits in the log delegate for
// the main thread's loop: a join there leaves that thread.
TEST_F(ReleaseOnTheMainThreadFixture, AJoinOnMainLeavesATeardownWhoseLastLineWaitsForIt) {
  tltest::HangGuard guard("Joining while the teardown's last line waits for main's loop");
  event = TLEventEngine::create(dispatcher_, clock_);
  ASSERT_TRUE(event->registerEventSequence(1001, R"({"events": [{"id": "a", "time": 500}]})", 30));
  eventHears(31744);
  eventHears(1001);
  ASSERT_TRUE(timingWaits.wait());
  appWaitArmed = true;
  std::thread([&] { event.reset(); }).join();
  runAppLoopUntilWaiting("Torn down");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(TLEventEngine::joinTeardownThreads());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  appWaitArmed = false;
  runAppLoop();
  bool joined = false;  // once the line has left the delegate
  pumpUntil([&] { return joined = TLEventEngine::joinTeardownThreads(); });
  EXPECT_TRUE(joined);
}

TEST_F(ReleaseOnTheMainThreadFixture, AWorkerReleasesTheDecoderThatATriggerCallWaitsFor) {
  tltest::HangGuard guard("Releasing a decoder while TRIGGER's call waits for the release");
  makeDecoder();
  tltest::Gate released;
  words->inWord = [&] { EXPECT_TRUE(released.wait()); };
  wordForTriggerWaits(4444);
  std::thread worker([&] {
    decoder.reset();
    released.open();
  });
  dispatcher_.mainQueue()->drain();
  worker.join();
  pumpUntil([&] { return tornDown(); });
  EXPECT_TRUE(tornDown());
  EXPECT_EQ(heard.texts(), Texts{"word:4444"});
}

// The app's log delegate waits for the main thread through the app's own
// loop or lock while the release runs there: the teardown thread's lines
// ("Torn down", "cancelDelayedBlock - ENTRY"), or a core line the bus
// thread is handing over. The release returns; the teardown ends once the
// main thread has let the delegate go.
struct AppWaitCase {
  std::string name;
  ReleaseOnTheMainThreadFixture::AppWait wait;
  std::function<void(ReleaseOnTheMainThreadFixture&)> arrange;  // ends armed
  std::function<void(ReleaseOnTheMainThreadFixture&)> release;
};
class ReleaseWhileTheLogDelegateWaitsTest : public ReleaseOnTheMainThreadFixture,
                                             public testing::WithParamInterface<AppWaitCase> {};

TEST_P(ReleaseWhileTheLogDelegateWaitsTest, TheReleaseReturnsAndTheTeardownEndsAfterwards) {
  const AppWaitCase& c = GetParam();
  tltest::HangGuard guard("Releasing while the log delegate waits: " + c.name, 30s);
  appWait = c.wait;
  c.arrange(*this);
  const auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard hold(appMutex);
    c.release(*this);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  pumpUntil([&] { return tornDown(); });
  EXPECT_TRUE(tornDown());
  appWaitArmed = false;
  runAppLoop();
  joinTeardowns();
}

const auto kArmed = [](ReleaseOnTheMainThreadFixture& t) { t.appWaitArmed = true; };
const auto kEventEngine = [](ReleaseOnTheMainThreadFixture& t) {
  t.makeEventEngine();
  kArmed(t);
};
const auto kDecoderAfterARound = [](ReleaseOnTheMainThreadFixture& t) {
  t.makeDecoderAfterANetworkTimeRound();
  kArmed(t);
};
const auto kReleaseEvent = [](ReleaseOnTheMainThreadFixture& t) { t.event.reset(); };
const auto kReleaseDecoder = [](ReleaseOnTheMainThreadFixture& t) { t.decoder.reset(); };
using Wait = ReleaseOnTheMainThreadFixture::AppWait;

INSTANTIATE_TEST_SUITE_P(
    AppWaits, ReleaseWhileTheLogDelegateWaitsTest,
    testing::Values(
        AppWaitCase{"EventEngineOwnLoop", Wait::kOwnLoop, kEventEngine, kReleaseEvent},
        AppWaitCase{"EventEngineOwnMutex", Wait::kOwnMutex, kEventEngine, kReleaseEvent},
        AppWaitCase{"DecoderOwnLoop", Wait::kOwnLoop, kDecoderAfterARound, kReleaseDecoder},
        AppWaitCase{"DecoderOwnMutex", Wait::kOwnMutex, kDecoderAfterARound, kReleaseDecoder},
        AppWaitCase{"DecoderWithACoreLineInTheDelegate", Wait::kOwnLoop,
                    [](ReleaseOnTheMainThreadFixture& t) {
                      t.makeDecoder();
                      kArmed(t);
                      LogSignal line;
                      line.__set_logType(2);
                      line.__set_message("held");
                      const MessageEnvelope e = MessageEnvelope::wrap(line);
                      t.bus_.send("TembrolexinSDK",
                                  std::make_unique<tembrolexinsdk::ThriftParams>(
                                      e.msgType(), e.data().size(), e.data().data()));
                      ASSERT_TRUE(t.inTheDelegate.wait());
                    },
                    kReleaseDecoder}),
    [](const testing::TestParamInfo<AppWaitCase>& info) { return info.param.name; });

// On the main thread, right after a release, the join does not wait for the
// released engine's timed event queued to this thread: it is dropped.
TEST_F(ReleaseOnTheMainThreadFixture, TheJoinDropsAReleasedEnginesTimedEventQueuedHere) {
  tltest::HangGuard guard("Joining after a release with a timed event waiting", 30s);
  makeEventEngine();
  eventHears(1001);
  callQueued();
  event.reset();
  const auto start = std::chrono::steady_clock::now();
  TLEventEngine::joinTeardownThreads();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The join leaves a teardown whose held lines are still in the log
  // delegate; it is joined once they have left.
  pumpUntil([&] { return tornDown(); });
  EXPECT_TRUE(tornDown());
  joinTeardowns();
  EXPECT_EQ(heard.texts(), (Texts{"track:1001", "synced:nil"}));
}

INSTANTIATE_TEST_SUITE_P(
    Releases, ReleaseOnTheMainThreadTest,
    testing::Values(
        // The engines are the process's: TRIGGER's queued call still comes.
        MainThreadCase{"DecoderWithATriggerCallWaiting", false, Texts{"word:1111"},
                       [](Fixture& t) {
                         t.makeDecoder();
                         t.wordForTriggerWaits(1111);
                         return [&t] { t.decoder.reset(); };
                       }},
        MainThreadCase{"DecoderFromTheLogUnderSetNTPServersWithATriggerCallWaiting", false,
                       Texts{"word:2222"},
                       [](Fixture& t) {
                         t.makeDecoder();
                         t.wordForTriggerWaits(2222);
                         t.dropOnLine = "Setting custom NTPServers";
                         return [&t] { t.decoder->setNTPServers({"ntp.invalid"}); };
                       }},
        MainThreadCase{"DecoderWithItsLogLineWaitingForTheMainThread", std::nullopt, Texts{},
                       [](Fixture& t) {
                         t.makeDecoder();
                         t.coreLineWaits();
                         return [&t] { t.decoder.reset(); };
                       }},
        MainThreadCase{"DecoderWithNothingWaiting", true, Texts{},
                       [](Fixture& t) {
                         t.makeDecoder();
                         return [&t] { t.decoder.reset(); };
                       }},
        // The released engine's queued timed event is dropped when pumped.
        MainThreadCase{"EventEngineInTrackDetectedUnderProcessEventParams", false,
                       Texts{"track:1001", "synced:nil"},
                       [](Fixture& t) {
                         t.makeEventEngine();
                         t.events->inTrack = [&t] {
                           t.callQueued();
                           t.event.reset();
                         };
                         return [&t] { t.eventHears(1001); };
                       }},
        MainThreadCase{"EventEngineWithATimedEventWaiting", false,
                       Texts{"track:1001", "synced:nil"},
                       [](Fixture& t) {
                         t.makeEventEngine();
                         t.eventHears(1001);
                         t.callQueued();
                         return [&t] { t.event.reset(); };
                       }}),
    [](const testing::TestParamInfo<MainThreadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tembrolexinplatform
