// The TRIGGER and PLUGIN engines: values and call order for codewords and
// audio-match events, the Warning for a delegate without triggerReceived,
// registration with the messenger (once, moved on reconnection),
// configuration maps as dictionaries, and the factory's engines. The
// hand-off from the bus thread to the main queue is in the end-to-end test.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/engines/engine_seams_private.h"
#include "platform/engines/tl_audio_match_engine.h"
#include "platform/engines/tl_plugin_engine.h"
#include "platform/engines/tl_sync_engines.h"
#include "platform/engines/tl_trigger_engine.h"
#include "platform/runtime/tl_logger.h"
#include "tests/platform/engines/engine_world.h"

namespace tembrolexinplatform {
namespace {

// Converts a TLDate to whole milliseconds since the epoch, truncating any finer part, so the
// expected strings can hold fixed numbers such as 1600000000000.
int64_t unixMillis(TLDate date) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

// The calls, in order (the test thread is the main thread: calls run inline).
struct CallLog {
  std::vector<std::string> calls;
  void add(std::string call) { calls.push_back(std::move(call)); }
  // Returns a copy, so each EXPECT_EQ compares the calls made up to that point.
  std::vector<std::string> snapshot() const { return calls; }
};

// Formats "trigger <type> <id> <name> <offset> @<millis>". An empty id and name leave three spaces
// in a row, as the expected string for an unset AMSignal shows.
std::string describe(const TLTrigger& t) {
  return "trigger " + std::to_string(t.type()) + " " + t.triggerId() + " " + t.name() + " " +
         std::to_string(t.offset()) + " @" + std::to_string(unixMillis(t.date()));
}
std::string describe(int64_t codeword, TLDate at) {
  return "codeword " + std::to_string(codeword) + " @" + std::to_string(unixMillis(at));
}

// Delegates taking one call or both; each writes to the log it is given.
struct TriggerOnly : TLTriggerReceivedDelegate {
  explicit TriggerOnly(CallLog& l) : log(l) {}
  void triggerReceived(const TLTrigger& t) override { log.add(describe(t)); }
  CallLog& log;
};
struct CodewordOnly : TLCodewordReceivedDelegate {
  explicit CodewordOnly(CallLog& l) : log(l) {}
  void codewordReceived(int64_t c, TLDate at) override { log.add(describe(c, at)); }
  CallLog& log;
};
// Both bases get the same log, so the order of triggerReceived and codewordReceived shows up in
// one sequence.
struct BothCalls : TriggerOnly, CodewordOnly {
  explicit BothCalls(CallLog& l) : TriggerOnly(l), CodewordOnly(l) {}
};

// Each line is "<level> <sender>: <message>". The Warning test compares these lines exactly.
struct LogSink : TLLoggerDelegate {
  void logfromSender(const std::string& sender, const TLLogParams& p) override {
    lines.push_back(std::to_string(p.level) + " " + sender + ": " + p.message);
  }
  std::vector<std::string> lines;
};

class TriggerEngineTest : public testing::Test {
 protected:
  // The engine is a process-wide shared instance. Its dispatcher is pointed at the world's
  // dispatcher so calls run inline on the test thread, and the destructor undoes this for later
  // tests.
  TriggerEngineTest() {
    EngineSeams::setDispatcher(*engine_, &world_.dispatcher());
    TLLogger::sharedLogger().setDelegate(sink_);
  }
  // The destructor body runs before the members are destroyed. Clearing the delegate here drops
  // delegates that hold a reference to log_ before log_ goes away.
  ~TriggerEngineTest() override {
    TLLogger::sharedLogger().unsetDelegate();
    engine_->setDelegate(nullptr);
    EngineSeams::setDispatcher(*engine_, nullptr);
  }
  // The app connects a delegate through the decoder.
  void decoderConnects() {
    // Connecting through the decoder registers the engine with this world's messenger. That is the
    // path by which messenger messages reach the engine.
    world_.decoder()->connectEngineDelegate(std::make_shared<TriggerOnly>(log_),
                                            TLEngineType::kTrigger);
  }
  // Members are built in this order, and all of them exist before the constructor body uses
  // engine_ and world_.
  std::shared_ptr<TLTriggerEngine> engine_ = TLTriggerEngine::sharedEngine();
  tltest::EngineWorld world_;
  CallLog log_;
  std::shared_ptr<LogSink> sink_ = std::make_shared<LogSink>();
};

// Overrides neither callback. The CallLog& constructor exists only so that make<Neither> fits the
// same factory pointer as the other delegates.
struct Neither : TLTriggerEngineDelegate {
  explicit Neither(CallLog&) {}
};
// Turns a delegate type into a plain function pointer, so it can be stored in a CodewordCase.
template <class D>
std::shared_ptr<TLEngineDelegate> make(CallLog& log) {
  return std::make_shared<D>(log);
}

// The name becomes the test's suffix through the lambda at the end of INSTANTIATE_TEST_SUITE_P,
// and calls is the exact log expected.
struct CodewordCase {
  std::string name;
  std::shared_ptr<TLEngineDelegate> (*make)(CallLog&);
  int64_t codeword;
  std::vector<std::string> calls;
};

class CodewordTriggerTest : public TriggerEngineTest,
                            public testing::WithParamInterface<CodewordCase> {};

TEST_P(CodewordTriggerTest, CallsInOrder) {
  engine_->setDelegate(GetParam().make(log_));
  // 2500 ms long, decoded at 1600000000000 ms since the epoch.
  auto event = std::make_shared<TLCodewordEventParams>(GetParam().codeword, 77, 1600000000000, 2500);
  engine_->processEventParams(event, "Decoder-P");
  EXPECT_EQ(log_.snapshot(), GetParam().calls);
}

// The cases cover the following: with both callbacks, the trigger comes first; zero still counts
// as a codeword; -5 produces no call at all; and a delegate with neither callback produces no
// call.
INSTANTIATE_TEST_SUITE_P(
    Delegates, CodewordTriggerTest,
    testing::Values(
        CodewordCase{"BothTriggerFirst",
                     make<BothCalls>,
                     1234,
                     {"trigger 0 1234 codeword 2500 @1600000000000", "codeword 1234 @1600000000000"}},
        CodewordCase{"TriggerOnly", make<TriggerOnly>, 1234,
                     {"trigger 0 1234 codeword 2500 @1600000000000"}},
        CodewordCase{"CodewordOnly", make<CodewordOnly>, 1234, {"codeword 1234 @1600000000000"}},
        CodewordCase{"ZeroIsACodeword", make<CodewordOnly>, 0, {"codeword 0 @1600000000000"}},
        CodewordCase{"NegativeCallsNothing", make<BothCalls>, -5, {}},
        CodewordCase{"DelegateWithNeitherCall", make<Neither>, 1234, {}}),
    [](const testing::TestParamInfo<CodewordCase>& info) { return info.param.name; });

// These values feed the expected trigger. amId becomes the id and dbEntryName the name, offset
// 30000 plus duration 5000 gives 35000, and timeStamp gives the date.
AMSignal amSignal() {
  AMSignal s;
  s.__set_amId("am-17");
  s.__set_dbEntryName("Evening News");
  s.__set_timeStamp(1700000000250);
  s.__set_offset(30000);
  s.__set_duration(5000);
  return s;
}

TEST_F(TriggerEngineTest, AudioMatchEventArrivesThroughTheMessengerAsTypeTwoTrigger) {
  decoderConnects();
  engine_->setDelegate(std::make_shared<BothCalls>(log_));
  // The signal is wrapped in an envelope and delivered to the messenger under sender "AM". It
  // reaches the engine only because decoderConnects registered it.
  world_.messenger().receiveThriftMessage(TLThriftParams(MessageEnvelope::wrap(amSignal())), "AM");
  EXPECT_EQ(log_.snapshot(),
            std::vector<std::string>{"trigger 2 am-17 Evening News 35000 @1700000000250"});
}

TEST_F(TriggerEngineTest, AudioMatchEventForCodewordOnlyDelegateIsDroppedWithAWarning) {
  engine_->setDelegate(std::make_shared<CodewordOnly>(log_));
  const AMSignal signal = amSignal();
  // A real signal and a null one are both sent, yet exactly one warning line is expected, so the
  // null call adds no log line.
  engine_->notifyAMEvent(&signal);
  engine_->notifyAMEvent(nullptr);
  EXPECT_TRUE(log_.snapshot().empty());
  EXPECT_EQ(sink_->lines, std::vector<std::string>{
                              "3 -[TLTriggerEngine notifyAMEvent:]: AM event received but delegate "
                              "does not implement selector triggerReceived:"});
}

// INT64_MAX - 1 plus 5000 would overflow. The expected offset 9223372036854775807 shows the sum is
// held at INT64_MAX. The unset timeStamp gives @0, and the unset id and name come out empty.
TEST_F(TriggerEngineTest, HostileOffsetIsHeldAtTheRangeAndUnsetFieldsAreEmpty) {
  AMSignal s;
  s.__set_offset(INT64_MAX - 1);
  s.__set_duration(5000);
  EXPECT_EQ(describe(TLTrigger::fromAMSignal(s)), "trigger 2   9223372036854775807 @0");
}

// Two connections through the same decoder must leave a single registration under key 11, not two.
TEST_F(TriggerEngineTest, ReconnectingRegistersOnceAndMovesToANewDecoder) {
  decoderConnects();
  decoderConnects();
  EXPECT_EQ(world_.messenger().receiverCount(11), 1u);

  auto second = std::make_unique<tltest::EngineWorld>();
  second->decoder()->connectEngineDelegate(std::make_shared<TriggerOnly>(log_),
                                           TLEngineType::kTrigger);
  // Connecting through the second world's decoder removes the engine from the first messenger
  // rather than adding a second registration.
  EXPECT_EQ(world_.messenger().receiverCount(11), 0u);
  EXPECT_EQ(second->messenger().receiverCount(11), 1u);

  // The engine outlives the second decoder; connecting again moves it back.
  std::weak_ptr<Messenger> secondMessenger = second->sharedMessenger();
  // After the disconnect, reconnecting through the first world moves the registration back. The
  // weak_ptr then shows the second messenger is freed once its world is reset.
  second->decoder()->disconnectEngineDelegate(engine_);
  decoderConnects();
  EXPECT_EQ(secondMessenger.lock()->receiverCount(11), 0u);
  EXPECT_EQ(world_.messenger().receiverCount(11), 1u);
  second.reset();
  EXPECT_TRUE(secondMessenger.expired());
}

// For both engines, isRunning is still true after stop, and isPaused is true after start.
TEST_F(TriggerEngineTest, BothFlagsAlwaysRead) {
  for (TLEngine* e : {static_cast<TLEngine*>(engine_.get()),
                      static_cast<TLEngine*>(TLPluginEngine::sharedEngine().get())}) {
    e->stop();
    EXPECT_TRUE(e->isRunning());
    e->start();
    EXPECT_TRUE(e->isPaused());
  }
}

// --- PLUGIN ---------------------------------------------------------------

struct PluginDelegate : TLPluginEngineDelegate {
  // The two vectors are filled together, so data[i] and dates[i] belong to the same call.
  void dataReceived(const ConfigDictionary& d, TLDate at) override {
    data.push_back(d);
    dates.push_back(at);
  }
  std::vector<ConfigDictionary> data;
  std::vector<TLDate> dates;
};

// Only the type is set and every value field is left unset. The tests then set at most one value
// field by hand.
ConfigParam param(int32_t type) {
  ConfigParam p;
  p.__set_type(type);
  return p;
}

TEST(PluginEngineTest, EachMapBecomesOneDatedDictionaryOfTheTypedEntries) {
  tltest::EngineWorld world;
  auto engine = TLPluginEngine::sharedEngine();
  EngineSeams::setDispatcher(*engine, &world.dispatcher());
  auto delegate = std::make_shared<PluginDelegate>();
  engine->setDelegate(delegate);

  ConfigurationMapSignal map;
  ConfigParam text = param(4), odd = param(7), number = param(3);
  text.__set_stringValue("on");
  odd.__set_stringValue("x");
  number.__set_longlongValue(INT64_C(5000000000));
  // Types 4 and 3 are kept, while the type 7 entry "odd" is absent from the expected dictionary.
  map.__set_config({{"s", text}, {"odd", odd}, {"l", number}});
  engine->processEventParams(std::make_shared<TLThriftParams>(MessageEnvelope::wrap(map)), "P");
  // Another message type is not for this engine.
  engine->processEventParams(std::make_shared<TLThriftParams>(MessageEnvelope::wrap(amSignal())), "P");

  // Exactly one dictionary means the AM message sent to this engine produced no call.
  ASSERT_EQ(delegate->data.size(), 1u);
  const ConfigDictionary expected{{"l", INT64_C(5000000000)}, {"s", std::string("on")}};
  EXPECT_EQ(delegate->data[0], expected);
  // The date equals the fake clock's start time, so it comes from the world's clock and not from
  // the message.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(
                delegate->dates[0].time_since_epoch())
                .count(),
            tltest::FakeClock::kStartWallMicros);
  engine->setDelegate(nullptr);
  EngineSeams::setDispatcher(*engine, nullptr);
}

TEST(PluginEngineTest, ATypeWithoutItsValueGivesTheTypesEmptyValue) {
  tltest::EngineWorld world;
  auto engine = TLPluginEngine::sharedEngine();
  EngineSeams::setDispatcher(*engine, &world.dispatcher());
  auto delegate = std::make_shared<PluginDelegate>();
  engine->setDelegate(delegate);

  // Each type set, no value field set; another type's field set beside it
  // is not read.
  ConfigParam wrongField = param(1);
  wrongField.__set_stringValue("12");
  ConfigurationMapSignal map;
  // Type 5 ("x") is absent from the expected dictionary. "w" is type 1 with only a string set, and
  // it reads as int32 0, so the string field is ignored.
  map.__set_config({{"b", param(0)}, {"i", param(1)}, {"d", param(2)}, {"l", param(3)},
                    {"s", param(4)}, {"x", param(5)}, {"w", wrongField}});
  engine->processEventParams(std::make_shared<TLThriftParams>(MessageEnvelope::wrap(map)), "P");

  ASSERT_EQ(delegate->data.size(), 1u);
  const ConfigDictionary expected{{"b", false},          {"i", int32_t{0}},     {"d", 0.0},
                                  {"l", int64_t{0}},     {"s", std::string()}, {"w", int32_t{0}}};
  EXPECT_EQ(delegate->data[0], expected);
  engine->setDelegate(nullptr);
  EngineSeams::setDispatcher(*engine, nullptr);
}

// --- Factory ----------------------------------------------------------------

struct FactoryCase {
  std::string name;
  TLEngineType type;
  std::function<std::shared_ptr<TLEngine>()> shared;
};

class FactoryTest : public testing::TestWithParam<FactoryCase> {};

// Two lookups must give the same pointer, equal to the class's own sharedEngine(), under the
// expected name.
TEST_P(FactoryTest, HandsOutTheSharedEngineUnderItsName) {
  auto a = TLEngine::getEngineOfType(GetParam().type);
  auto b = TLEngine::getEngineOfType(GetParam().type);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, GetParam().shared());
  EXPECT_EQ(a->engineName(), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    BuiltIns, FactoryTest,
    testing::Values(
        FactoryCase{"EVENT2", TLEngineType::kEvent2, [] { return TLEventEngine2::sharedEngine(); }},
        FactoryCase{"HEARTBEAT", TLEngineType::kHeartbeat,
                    [] { return TLHeartbeatEngine::sharedEngine(); }},
        FactoryCase{"TRIGGER", TLEngineType::kTrigger, [] { return TLTriggerEngine::sharedEngine(); }},
        FactoryCase{"PLUGIN", TLEngineType::kPlugin, [] { return TLPluginEngine::sharedEngine(); }},
        FactoryCase{"AUDIOMATCH", TLEngineType::kAudioMatch,
                    [] { return TLAudioMatchEngine::sharedEngine(); }}),
    [](const testing::TestParamInfo<FactoryCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tembrolexinplatform
