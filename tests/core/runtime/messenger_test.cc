/*
 * Tests Messenger, the bus that queues messages on a thread of its own and delivers each one to
 * the listeners registered for its type number, then to the platform's message callback. Small
 * helpers build messages from text, record what each receiver saw in a locked Journal, and flush
 * the bus by sending a marker and waiting for it. Later tests run in child processes through
 * EXPECT_EXIT, because they touch the process-wide bus and Logger or end the process.
 */
#include "core/runtime/messenger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/log_helpers.h"
#include "core/runtime/logger.h"
#include "core/runtime/thread_join.h"
#include "core/runtime/thrift_params.h"
#include "core/runtime/wait_check.h"

namespace tembrolexinsdk {
namespace {

// Builds a message of the given type number whose data is the payload's bytes; listeners are
// picked by this type, and an empty payload gives a message with no data.
std::unique_ptr<ThriftParams> message(int type, const std::string& payload) {
  return std::make_unique<ThriftParams>(type, payload.size(), payload.data());
}

// Reads the data back as text, so that journal lines can quote it and hooks can branch on it.
std::string payloadOf(const ThriftParams& params) {
  return std::string(params.getData().begin(), params.getData().end());
}

// Everything that receivers saw, in the order they saw it.
class Journal {
 public:
  // Listeners run on the bus thread while the test thread reads, so every access takes the lock.
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  // Returns a snapshot taken under the lock, which the test compares while the bus may still be
  // adding lines.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Writes "<name> <sender>:<type>:<payload>" for each message, then runs its
// hook (which may throw).
class JournalListener : public IMessengerListener {
 public:
  JournalListener(std::string name, Journal* journal) : name_(std::move(name)), journal_(journal) {}
  // The journal line is written before the hook runs, so a hook that throws still leaves its line
  // behind; the exception tests expect "A x:1:bad" for this reason.
  void onReceive(const std::string& sender, const ThriftParams& params) override {
    journal_->add(name_ + " " + sender + ":" + std::to_string(params.getMsgType()) + ":" +
                  payloadOf(params));
    if (hook) hook(sender, params);
  }
  // Empty unless a test sets it, and then it is skipped; tests assign it after construction and
  // may reset it to nullptr between phases.
  std::function<void(const std::string&, const ThriftParams&)> hook;

 private:
  std::string name_;
  Journal* journal_;
};

// Context of the platform callbacks.
struct Platform {
  explicit Platform(Journal* j) : journal(j) {}
  Journal* journal;
  // Set once with the id of the thread that ran onExit, so a test can check which thread the exit
  // callback came on.
  std::promise<std::thread::id> exited;
  // Counts every onExit call. Only the first one sets the promise, because setting it a second
  // time would throw.
  std::atomic<int> exitCalls{0};
};

// The "callback" prefix keeps the platform callback's lines apart from the listeners' named lines
// in the same journal.
void onMessage(const std::string& sender, const ThriftParams* params, void* context) {
  static_cast<Platform*>(context)->journal->add("callback " + sender + ":" +
                                                std::to_string(params->getMsgType()) + ":" +
                                                payloadOf(*params));
}

void onExit(void* context) {
  auto* platform = static_cast<Platform*>(context);
  if (platform->exitCalls.fetch_add(1) == 0) platform->exited.set_value(std::this_thread::get_id());
}

// Waits until the bus has delivered everything queued before this call.
void flush(Messenger& bus) {
  // A type number no test registers for. Since the bus delivers in send order, the marker arriving
  // means every message sent before it has been delivered.
  constexpr int kMarker = 9999;
  struct Marker : IMessengerListener {
    std::promise<void> seen;
    void onReceive(const std::string&, const ThriftParams&) override { seen.set_value(); }
  } marker;
  bus.registerListener(kMarker, &marker);
  bus.send("flush", message(kMarker, ""));
  marker.seen.get_future().wait();
  // The marker lives on this stack frame, so it leaves the bus before the function returns.
  bus.unregisterListener(kMarker, &marker);
}

// A payload that counts its destruction.
class CountedParams : public ThriftParams {
 public:
  // Carries no data; its destructor bumps the shared counter, which lets a test see exactly when
  // the bus freed a message.
  CountedParams(int type, std::atomic<int>* destroyed) : ThriftParams(type, 0, nullptr), destroyed_(destroyed) {}
  ~CountedParams() override { destroyed_->fetch_add(1); }

 private:
  std::atomic<int>* destroyed_;
};

TEST(MessengerTest, NameIsMessenger) {
  Messenger bus;
  EXPECT_EQ(bus.GetName(), "Messenger");
}

TEST(MessengerTest, DeliversInSendOrderToListenersInRegistrationOrderThenTheCallback) {
  Journal journal;
  Platform platform(&journal);
  JournalListener a("A", &journal), b("B", &journal), other("C", &journal);
  Messenger bus;
  bus.setCallbacks(&onMessage, &onExit, &platform);
  bus.registerListener(5, &a);
  bus.registerListener(5, &b);
  bus.registerListener(6, &other);
  bus.send("s1", message(5, "one"));
  bus.send("s2", message(6, "two"));
  bus.send("s3", message(5, "three"));
  // Type 7 has no listener, yet the platform callback still receives it.
  bus.send("s4", message(7, "nobody"));
  bus.stop();
  // Stop lets the queued messages through first; waiting for the exit callback guarantees that all
  // four were delivered before the journal is read.
  platform.exited.get_future().wait();
  EXPECT_EQ(journal.lines(), (std::vector<std::string>{
                                 "A s1:5:one", "B s1:5:one", "callback s1:5:one",
                                 "C s2:6:two", "callback s2:6:two",
                                 "A s3:5:three", "B s3:5:three", "callback s3:5:three",
                                 "callback s4:7:nobody"}));
}

TEST(MessengerTest, ReRegistrationMovesAListenerToTheEndAndNeverDoublesIt) {
  Journal journal;
  JournalListener a("A", &journal), b("B", &journal);
  Messenger bus;
  bus.registerListener(1, &a);
  bus.registerListener(1, &a);  // twice: still one delivery
  bus.send("x", message(1, "m1"));
  // Flushing after each send makes every message meet the listener set that was in effect when it
  // was sent.
  flush(bus);
  bus.registerListener(1, &b);
  bus.registerListener(1, &a);  // A moves behind B
  bus.send("x", message(1, "m2"));
  flush(bus);
  bus.unregisterListener(1, &b);
  bus.unregisterListener(2, &a);  // not registered for 2: changes nothing
  bus.send("x", message(1, "m3"));
  flush(bus);
  EXPECT_EQ(journal.lines(), (std::vector<std::string>{"A x:1:m1", "B x:1:m2", "A x:1:m2",
                                                       "A x:1:m3"}));
}

TEST(MessengerTest, MessageWithoutReceiversIsFreedInItsTurnAndNullMessagesAreIgnored) {
  Journal journal;
  JournalListener other("C", &journal);
  std::atomic<int> destroyed{0};
  Messenger bus;
  bus.registerListener(4, &other);
  // Type 3 has no listener (C listens on 4), so this message is only freed in its turn, giving one
  // destruction.
  bus.send("x", std::make_unique<CountedParams>(3, &destroyed));
  bus.send("x", nullptr);
  // Both null messages are ignored, by the queue and by the synchronous path alike.
  bus.sendSync("x", nullptr);
  flush(bus);  // the bus still delivers after the null messages
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_TRUE(journal.lines().empty());
  bus.unregisterListener(4, &other);
}

TEST(MessengerTest, StopDeliversWhatWasQueuedCallsExitOnTheBusThreadAndDropsTheRest) {
  Journal journal;
  Platform platform(&journal);
  JournalListener a("A", &journal);
  std::atomic<int> destroyed{0};
  Messenger bus;
  bus.setCallbacks(nullptr, &onExit, &platform);
  bus.registerListener(1, &a);
  std::thread::id busThread;
  // Records the thread that delivered "before", to compare with the thread the exit callback ran
  // on.
  a.hook = [&busThread](const std::string&, const ThriftParams&) {
    busThread = std::this_thread::get_id();
  };
  bus.send("x", message(1, "before"));
  bus.stop();
  bus.send("x", message(1, "after"));
  bus.send("x", std::make_unique<CountedParams>(1, &destroyed));
  EXPECT_EQ(platform.exited.get_future().get(), busThread);
  EXPECT_TRUE(bus.isStopped());
  EXPECT_EQ(destroyed, 1);  // dropped with the queue when the thread ended
  bus.send("x", std::make_unique<CountedParams>(1, &destroyed));
  EXPECT_EQ(destroyed, 2);  // destroyed at once, nothing piles up
  bus.stop();               // a second stop is harmless
  // Two stops, yet one exit callback.
  EXPECT_EQ(platform.exitCalls, 1);
  EXPECT_EQ(journal.lines(), std::vector<std::string>{"A x:1:before"});

  // sendSync still delivers on the caller's thread.
  a.hook = nullptr;
  bus.sendSync("y", message(1, "sync"));
  EXPECT_EQ(journal.lines().back(), "A y:1:sync");
}

TEST(MessengerTest, DestroyingARunningBusDropsUndeliveredMessages) {
  std::atomic<int> destroyed{0};
  std::promise<void> gate;
  std::shared_future<void> opened(gate.get_future());
  Journal journal;
  JournalListener blocker("B", &journal);
  // Holds the bus thread inside the first delivery, so that the bus is destroyed while still
  // running and something is still queued.
  blocker.hook = [opened](const std::string&, const ThriftParams&) { opened.wait(); };
  {
    Messenger bus;
    bus.registerListener(1, &blocker);
    bus.send("x", message(1, "held"));
    bus.stop();
    // Sent after stop while "held" is still in progress; whether it is dropped at once or with the
    // queue, it is destroyed once and never delivered.
    bus.send("x", std::make_unique<CountedParams>(2, &destroyed));
    // Opening the gate just before the scope ends lets the destructor finish the held delivery and
    // join.
    gate.set_value();
  }
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(journal.lines(), std::vector<std::string>{"B x:1:held"});
}

struct ThrowCase {
  std::string name;
  std::function<void()> raise;
  std::string text;
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class MessengerThrowTest : public ::testing::TestWithParam<ThrowCase> {};

// A throwing listener costs only its own delivery: the listeners after it and
// the callback still get the message, and the bus goes on.
TEST_P(MessengerThrowTest, ThrowingListenerIsReportedAndTheRestStillReceive) {
  Journal journal;
  Platform platform(&journal);
  JournalListener a("A", &journal), b("B", &journal);
  // Throws only for "bad", so the "good" message shows that the bus carries on after the
  // exception.
  a.hook = [raise = GetParam().raise](const std::string&, const ThriftParams& params) {
    if (payloadOf(params) == "bad") raise();
  };
  // Capture starts before the bus exists, and the scope ends the bus before the output is read, so
  // every report lands in the capture.
  testing::internal::CaptureStdout();
  {
    Messenger bus;
    bus.setCallbacks(&onMessage, &onExit, &platform);
    bus.registerListener(1, &a);
    bus.registerListener(1, &b);
    bus.send("x", message(1, "bad"));
    bus.send("x", message(1, "good"));
    bus.stop();
    platform.exited.get_future().wait();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().text);
  EXPECT_EQ(journal.lines(), (std::vector<std::string>{"A x:1:bad", "B x:1:bad", "callback x:1:bad",
                                                       "A x:1:good", "B x:1:good",
                                                       "callback x:1:good"}));
}

// The report has no line break; the description goes in as it stands (empty gives a trailing
// "reason: "), and a non-standard exception gets a fixed text.
INSTANTIATE_TEST_SUITE_P(
    Texts, MessengerThrowTest,
    ::testing::Values(
        ThrowCase{"StandardException", [] { throw std::runtime_error("disk full"); },
                  "thread died, reason: disk full"},
        ThrowCase{"EmptyDescription", [] { throw std::logic_error(""); }, "thread died, reason: "},
        ThrowCase{"NotAStandardException", [] { throw 42; }, "thread died for unknown reason."}),
    [](const ::testing::TestParamInfo<ThrowCase>& info) { return info.param.name; });

TEST(MessengerTest, ThrowingCallbackIsReportedAndTheBusGoesOn) {
  Journal journal;
  JournalListener a("A", &journal);
  testing::internal::CaptureStdout();
  {
    Messenger bus;
    bus.setCallbacks([](const std::string&, const ThriftParams*, void*) {
      throw std::runtime_error("callback");
    }, nullptr, nullptr);
    bus.registerListener(1, &a);
    bus.send("x", message(1, "m1"));
    bus.send("x", message(1, "m2"));
    flush(bus);
  }
  // Three reports for two messages: the callback also runs for flush's marker, which no journal
  // line shows.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "thread died, reason: callbackthread died, reason: callbackthread died, reason: callback");
  EXPECT_EQ(journal.lines(), (std::vector<std::string>{"A x:1:m1", "A x:1:m2"}));
}

TEST(MessengerTest, SendSyncDeliversOnTheCallerAndPropagatesTheFirstException) {
  Journal journal;
  Platform platform(&journal);
  JournalListener a("A", &journal), b("B", &journal);
  std::thread::id seenOn;
  // Both listeners throw, but only the first exception reaches the caller, and B and the callback
  // still run after it.
  a.hook = [](const std::string&, const ThriftParams&) { throw std::runtime_error("first"); };
  b.hook = [&seenOn](const std::string&, const ThriftParams&) {
    seenOn = std::this_thread::get_id();
    throw std::runtime_error("second");
  };
  Messenger bus;
  bus.setCallbacks(&onMessage, nullptr, &platform);
  bus.registerListener(4, &a);
  bus.registerListener(4, &b);
  testing::internal::CaptureStdout();
  try {
    bus.sendSync("me", message(4, "now"));
    ADD_FAILURE() << "sendSync swallowed the listener's exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "first");
  }
  // Nothing is printed, because the exception goes to the caller instead of being reported on the
  // bus thread.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(seenOn, std::this_thread::get_id());
  EXPECT_EQ(journal.lines(), (std::vector<std::string>{"A me:4:now", "B me:4:now",
                                                       "callback me:4:now"}));
}

TEST(MessengerTest, ListenersMaySendAndRegisterFromInsideADelivery) {
  Journal journal;
  JournalListener a("A", &journal), late("L", &journal), second("S", &journal);
  Messenger bus;
  std::promise<void> queuedSent;
  std::shared_future<void> bothQueued(queuedSent.get_future());
  a.hook = [&](const std::string&, const ThriftParams& params) {
    if (payloadOf(params) != "first") return;
    bothQueued.wait();  // "queued" is on the bus before anything is sent here
    bus.send("A", message(2, "from inside"));  // queues behind "queued"
    // Registered during the delivery of "first", so it misses "first" but receives "queued".
    bus.registerListener(1, &late);             // only for later messages
    // Delivered at once on the bus thread, which is why "S A:2:sync inside" comes straight after
    // "A x:1:first", ahead of "queued".
    bus.sendSync("A", message(2, "sync inside"));
  };
  std::promise<void> innerArrived;
  second.hook = [&innerArrived](const std::string&, const ThriftParams& params) {
    if (payloadOf(params) == "from inside") innerArrived.set_value();
  };
  bus.registerListener(1, &a);
  bus.registerListener(2, &second);
  bus.send("x", message(1, "first"));
  bus.send("x", message(1, "queued"));
  queuedSent.set_value();
  innerArrived.get_future().wait();
  // "from inside" comes last because it was queued behind "queued", which was already waiting.
  EXPECT_EQ(journal.lines(), (std::vector<std::string>{
                                 "A x:1:first", "S A:2:sync inside", "A x:1:queued",
                                 "L x:1:queued", "S A:2:from inside"}));
}

TEST(MessengerTest, UnregisterFromAnotherThreadWaitsForTheRunningCall) {
  Journal journal;
  JournalListener slow("S", &journal);
  std::promise<void> entered, gate;
  std::shared_future<void> opened(gate.get_future());
  std::atomic<bool> callFinished{false};
  slow.hook = [&](const std::string&, const ThriftParams&) {
    entered.set_value();
    opened.wait();
    callFinished = true;
  };
  Messenger bus;
  bus.registerListener(1, &slow);
  bus.send("x", message(1, "m"));
  entered.get_future().wait();
  std::atomic<bool> finishedWhenUnregistered{false};
  std::thread other([&] {
    bus.unregisterListener(1, &slow);
    // Captures whether the running call had ended by the time unregister returned; the test
    // expects it had.
    finishedWhenUnregistered = callFinished.load();
  });
  // Give the other thread the chance to reach its wait before the call ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate.set_value();
  other.join();
  EXPECT_TRUE(finishedWhenUnregistered);
  bus.send("x", message(1, "after"));
  flush(bus);
  // "after" never appears, because slow was unregistered before it was sent.
  EXPECT_EQ(journal.lines(), std::vector<std::string>{"S x:1:m"});
}

TEST(MessengerTest, UnregisterOnTheDeliveringThreadDoesNotWaitAndSkipsLaterListeners) {
  Journal journal;
  JournalListener self("Self", &journal), victim("Victim", &journal), next("Next", &journal);
  Messenger bus;
  self.hook = [&](const std::string&, const ThriftParams&) {
    bus.unregisterListener(1, &self);    // own call: must not wait for itself
    bus.unregisterListener(1, &victim);  // may be destroyed now: not called
  };
  bus.registerListener(1, &self);
  bus.registerListener(1, &victim);
  bus.registerListener(1, &next);
  bus.send("x", message(1, "m1"));
  bus.send("x", message(1, "m2"));
  flush(bus);
  // Victim is never called, not even for m1, which was in progress when it was removed; Self gets
  // m1 only; Next gets both.
  EXPECT_EQ(journal.lines(), (std::vector<std::string>{"Self x:1:m1", "Next x:1:m1",
                                                       "Next x:1:m2"}));
}

// setCallbacks while the bus thread reads them: clean under ThreadSanitizer.
TEST(MessengerTest, SetCallbacksWhileDeliveringIsSafe) {
  Journal journal;
  Platform platform(&journal);
  {
    Messenger bus;
    std::thread setter([&] {
      for (int i = 0; i < 200; ++i) {
        // Alternates between no message callback and onMessage while the bus thread reads the
        // callbacks for each delivery.
        bus.setCallbacks(i % 2 ? &onMessage : nullptr, nullptr, &platform);
      }
    });
    for (int i = 0; i < 200; ++i) bus.send("x", message(1, "m"));
    setter.join();
    bus.setCallbacks(&onMessage, nullptr, &platform);
    bus.send("x", message(1, "last"));
  }  // delivers everything queued, then joins
  // Only the last line is checked, since which of the earlier messages met a callback depends on
  // timing.
  EXPECT_EQ(journal.lines().back(), "callback x:1:last");
}

TEST(MessengerTest, ManySendersKeepTheirOwnOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  std::mutex mutex;
  std::vector<int> last(kSenders, -1);
  std::atomic<int> outOfOrder{0}, received{0};
  struct Counter : IMessengerListener {
    std::function<void(const ThriftParams&)> fn;
    void onReceive(const std::string&, const ThriftParams& p) override { fn(p); }
  } counter;
  counter.fn = [&](const ThriftParams& p) {
    const std::string text = payloadOf(p);
    // Payloads are "<sender digit>:<index>", so with four senders a single character names the
    // sender; "3:17" gives sender 3 and index 17.
    const int sender = text[0] - '0';
    const int index = std::stoi(text.substr(2));
    std::lock_guard<std::mutex> lock(mutex);
    // Each sender's indices must arrive as 0, 1, 2, …; any gap or repeat counts as out of order.
    if (index != last[sender] + 1) ++outOfOrder;
    last[sender] = index;
    ++received;
  };
  Messenger bus;
  bus.registerListener(1, &counter);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&bus, s] {
      for (int i = 0; i < kEach; ++i) {
        bus.send("s", message(1, std::to_string(s) + ":" + std::to_string(i)));
      }
    });
  }
  for (auto& t : senders) t.join();
  flush(bus);
  EXPECT_EQ(received, kSenders * kEach);
  EXPECT_EQ(outOfOrder, 0);
}

// Fresh processes: the process-wide bus is created by these very calls, and
// the process must end cleanly at exit while threads still log and send.
class MessengerProcessTest : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each child, so threads and singletons left by
  // earlier tests are not inherited.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MessengerProcessTest, FirstCallsFromTwoThreadsGetOneInstance) {
  // Both threads wait on one shared future, so their first calls to the two accessors race to
  // create the bus.
  EXPECT_EXIT(
      {
        std::promise<void> go;
        std::shared_future<void> start(go.get_future());
        Messenger* fromGet = nullptr;
        Messenger* fromInstance = nullptr;
        std::thread t1([&] { start.wait(); fromGet = getMessenger(); });
        std::thread t2([&] { start.wait(); fromInstance = Messenger::getInstance(); });
        go.set_value();
        t1.join();
        t2.join();
        std::exit(fromGet != nullptr && fromGet == fromInstance && fromGet == getMessenger() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(MessengerProcessTest, DestroyedBusDetachesFromTheProcessWideLogger) {
  // The await lets the first line be delivered instead of handed back, so the one line kept after
  // reset must be the second.
  EXPECT_EXIT(
      {
        Logger* logger = Logger::getInstance();
        auto bus = std::make_unique<Messenger>();
        logger->registerMessenger(bus.get());
        const LogParams line(LogLevel::Info, "line");
        logger->Log("t", &line);
        logger->getWatcher()->await(std::chrono::seconds(10));  // delivered, not handed back
        bus.reset();            // must leave the Logger without a dangling bus
        logger->Log("t", &line);  // kept, not sent to a dead bus
        bool ok = logger->backlogSize() == 1;
        logger->registerMessenger(getMessenger());  // free for another bus
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(MessengerProcessTest, ExitWithThreadsStillLoggingAndSendingIsClean) {
  EXPECT_EXIT(
      {
        Logger::getInstance()->registerMessenger(getMessenger());
        std::atomic<int> rounds{0};
        for (int t = 0; t < 4; ++t) {
          // Detached threads log and send forever; the process must still leave through std::exit
          // with status 0 while they run.
          std::thread([&rounds, t] {
            for (;;) {
              logWithLogger<LogLevel::Info>(nullptr, "thread ", t);
              IMessenger::sendMessage("spam", message(1, "x"));
              rounds.fetch_add(1);
            }
          }).detach();
        }
        while (rounds.load() < 200) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(MessengerProcessTest, ExitCalledOnTheBusThreadDoesNotDeadlock) {
  EXPECT_EXIT(
      {
        struct Quitter : IMessengerListener {
          // std::exit runs on the bus thread itself, during a delivery; the test ends with status
          // 0 only if that exit finishes.
          void onReceive(const std::string&, const ThriftParams&) override { std::exit(0); }
        };
        static Quitter quitter;
        getMessenger()->registerListener(1, &quitter);
        IMessenger::sendMessage("x", message(1, "bye"));
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      ::testing::ExitedWithCode(0), "");
}

// The exit lets go of a bus thread that is inside a call into the app: the
// log lines queued behind that call reach the Logger's sink all the same.
void exitLetsGoOfTheBusThreadInACall() {
  // Static, because the local listener type cannot capture, and the process ends with _Exit, so
  // these are never destroyed.
  static std::promise<void> entered;
  static std::promise<void> never;
  struct InTheApp : IMessengerListener {
    void onReceive(const std::string&, const ThriftParams&) override {
      const tembrolexin::waitcheck::AppCall call("the app's log delegate");
      entered.set_value();
      // Never fulfilled: the bus thread stays inside this call for the rest of the process.
      never.get_future().wait();
    }
  };
  static InTheApp inTheApp;
  // Allocated and never freed, so that the capture-less sink lambda can reach it through a static
  // pointer.
  static auto* sunk = new std::vector<std::string>();
  Logger* logger = Logger::getInstance();
  logger->registerMessenger(getMessenger());
  getMessenger()->registerListener(1, &inTheApp);
  IMessenger::sendMessage("x", message(1, "held"));
  entered.get_future().wait();
  // Both lines are logged while the bus thread is stuck, so they wait in the queue behind "held".
  logWithLogger<LogLevel::Info>(nullptr, "queued 1");
  logWithLogger<LogLevel::Warning>(nullptr, "queued 2");
  ProcessExit::begin();
  Messenger::shutdownInstance();  // lets the bus thread go
  // The sink is set only after the bus has been let go, and it still receives both queued lines in
  // order.
  logger->setLineSink([](const std::string&, const LogParams& params) {
    sunk->push_back(std::to_string(static_cast<int>(params.getLevel())) + " " +
                    params.getMessage());
  });
  // Level numbers 2 and 3 are Info and Warning, as the casts in the sink produce them.
  const std::vector<std::string> expected{"2 queued 1", "3 queued 2"};
  // _Exit skips exit handlers and destructors, so the exit status alone carries the result.
  std::_Exit(*sunk == expected ? 0 : 1);
}

TEST_F(MessengerProcessTest, LinesQueuedBehindACallTheExitLetGoReachTheLoggersSink) {
  EXPECT_EXIT(exitLetsGoOfTheBusThreadInACall(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tembrolexinsdk
