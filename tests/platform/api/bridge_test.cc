// The bridge's commands as the core receives them, and the status listener's
// dispatch.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/messenger.h"
#include "core/runtime/wait_check.h"
#include "platform/api/sdk_private_objcpp.h"
#include "platform/runtime/messenger.h"
#include "platform/runtime/tl_logger.h"
#include "tests/platform/runtime/bus_probe.h"
#include "tests/schema/wire.h"

namespace tembrolexinplatform {
namespace {

using tl_test::Bytes;
using tl_test::Hex;

// --- The bridge's commands as the core receives them --------------------

class NullDecoder : public TLDecoderCallbacks {
 public:
  // Every callback is empty: the command tests check only what the bridge puts on the bus, not
  // what the facade is told.
  void notifyInitialisationComplete() override {}
  void notifyStartListening() override {}
  void notifyStopListening() override {}
  void notifyFailed(const FailureParams&) override {}
  void updateNTP() override {}
  void handleAudioSupport(int32_t) override {}
  void audioDecoderAudioSignal(const AudioSignal&) override {}
  void audioProcessorWithNameRaisedEvent(const std::string&,
                                         std::shared_ptr<const TLProcessorEventParams>) override {}
  void audioProcessorWithNameRaisedStatus(const std::string&,
                                          std::shared_ptr<const TLGenericStatusParams>) override {}
};

// Core log lines as the app's sink sees them: "<sender>/<level>/<text>".
class LineSink : public TLLoggerDelegate {
 public:
  // The thread id is stored before the line is added. So once `heard` sees the line, `thread`
  // already names the bus thread it then waits on.
  void logfromSender(const std::string& sender, const TLLogParams& p) override {
    thread = std::this_thread::get_id();
    record.add(sender + "/" + std::to_string(p.level) + "/" + p.message);
  }
  // Its texts are read by the test thread while the bus thread adds to them, through add, texts
  // and waitFor.
  tltest::Record record;
  // It is atomic because the bus thread writes it and the test thread reads it in `heard`.
  std::atomic<std::thread::id> thread;
};

// The core's lines reach the shared logger from their bus whatever bridge
// is over it: an older bridge's bus, a bus whose newest Messenger is
// closed, and a bus whose bridge went.
TEST(BridgeLoggerTest, TheSharedLoggerHearsCoreLinesWhateverBridgeIsOverTheirBus) {
  // A LineSink becomes the shared logger's delegate and is removed again at the end, so lines from
  // later tests do not land in this record.
  auto sink = std::make_shared<LineSink>();
  TLLogger::sharedLogger().setDelegate(sink);
  NullDecoder decoder;
  tembrolexinsdk::Messenger busA, busB;
  // The first bridge is held in a unique_ptr so it can be dropped partway through the test,
  // leaving bus A with no bridge over it.
  auto first = std::make_unique<SDKPrivateObjcpp>(decoder, &busA, CoreBridgeFactory{});
  SDKPrivateObjcpp second(decoder, &busB, {});
  // Sends the line and waits until the bus thread has left the sink: the
  // buses' ends join their threads.
  const auto heard = [&](tembrolexinsdk::Messenger& bus, const std::string& text) {
    // The line goes out at level 4. The expected "AudioDecoder/4/..." texts show that logType
    // comes back as the level in the sink's line.
    LogSignal line;
    line.__set_logType(4);
    line.__set_message(text);
    line.__set_sender("AudioDecoder");
    const std::string bytes = serializeMessage(line);
    // The count taken before sending makes waitFor(before + 1) wait for this line alone, not for
    // one heard earlier.
    const std::size_t before = sink->record.texts().size();
    bus.send("AudioDecoder", std::make_unique<tembrolexinsdk::ThriftParams>(
                                 8, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data())));
    const std::vector<std::string> texts = sink->record.waitFor(before + 1);
    while (tembrolexin::waitcheck::inApp(sink->thread)) std::this_thread::yield();
    // If waitFor returns without a new line, "(none)" makes the failure show which step went
    // unheard.
    return texts.size() > before ? texts.back() : std::string("(none)");
  };
  // There are three steps in order. First, bus A with both bridges alive. Then bus B after its
  // bridge's Messenger is closed. Last, bus A after the first bridge is destroyed. Each line must
  // still reach the sink.
  EXPECT_EQ(heard(busA, "older bridge"), "AudioDecoder/4/older bridge");
  second.getMessenger().close();
  EXPECT_EQ(heard(busB, "closed Messenger"), "AudioDecoder/4/closed Messenger");
  first.reset();
  EXPECT_EQ(heard(busA, "no bridge"), "AudioDecoder/4/no bridge");
  TLLogger::sharedLogger().unsetDelegate();
}

// `command` runs on a fresh bridge, `type` is the message type expected on the bus, and `golden`
// is the expected payload in the hex form that Bytes reads.
struct CommandCase {
  std::string name;
  std::function<void(SDKPrivateObjcpp&)> command;
  int type;
  std::string golden;
};

class BridgeCommandTest : public testing::TestWithParam<CommandCase> {};

TEST_P(BridgeCommandTest, SendsOneMessageUnderTheBridgeName) {
  tembrolexinsdk::Messenger bus;
  // The probe collects only messages of the listed types, which cover every case's `type`. A
  // command sent under any other type is never seen, and the size check fails.
  tltest::BusProbe probe(bus, {30, 32, 33, 34, 35, 36});
  NullDecoder decoder;
  // The bridge sits directly on `bus` with no decoder behaviour, so the probe's messages are the
  // only effect checked.
  SDKPrivateObjcpp bridge(decoder, &bus, {});
  GetParam().command(bridge);
  const auto got = probe.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sender, "SDKPrivateObjcpp");
  EXPECT_EQ(got[0].type, GetParam().type);
  // Comparing both sides as Hex makes a mismatch print as readable bytes rather than raw data.
  EXPECT_EQ(Hex(got[0].bytes), Hex(Bytes(GetParam().golden)));
}

// This value is shared by the NetworkTimeResult case. Its fields all differ, so a field sent in
// the wrong slot shows up as changed bytes against the golden.
const NTPResult kNtp("ab", 1, 2, 3, 4, 5, 6.0, "host");

// Each instance is named by its case's `name` through the lambda at the end.
INSTANTIATE_TEST_SUITE_P(
    Commands, BridgeCommandTest,
    testing::Values(
        CommandCase{"InitDataWithOnlyDeviceId",
                    [](SDKPrivateObjcpp& b) { b.initialise(InitDataBuilder().setDeviceId(-1).build()); },
                    35, "08 0004 ffffffff 00"},
        CommandCase{"InitDataPluginSetsCollapseDuplicates",
                    [](SDKPrivateObjcpp& b) {
                      // The processor plugin list holds 3 twice. Any change in how the builder
                      // treats repeats shows up as a hex mismatch against the golden.
                      b.initialise(InitDataBuilder()
                                       .setProcessorPlugins({3, 3, 1})
                                       .setAudioProcessorPlugins({})
                                       .build());
                    },
                    35,
                    "0e 000a 0a 00000002 0000000000000001 0000000000000003"
                    "0e 000b 0a 00000000 00"},
        CommandCase{"StartWithoutRecording", [](SDKPrivateObjcpp& b) { b.startAndRecordToFile(false); },
                    36, "08 0001 00000000 02 0002 00 00"},
        CommandCase{"StartRecording", [](SDKPrivateObjcpp& b) { b.startAndRecordToFile(true); }, 36,
                    "08 0001 00000000 02 0002 01 00"},
        CommandCase{"StopLeavesRecordingUnset", [](SDKPrivateObjcpp& b) { b.stop(); }, 36,
                    "08 0001 00000001 00"},
        CommandCase{"PrepareDataLeavesRecordingUnset", [](SDKPrivateObjcpp& b) { b.prepareData(); },
                    36, "08 0001 00000002 00"},
        CommandCase{"EmptyConfiguration", [](SDKPrivateObjcpp& b) { b.configureWithMap({}); }, 30,
                    "0d 0001 0b 0c 00000000 08 0002 00000000 00"},
        CommandCase{"GpsPosition", [](SDKPrivateObjcpp& b) { b.updateGPSInfo(1.5, -2.0); }, 32,
                    "04 0001 3ff8000000000000 04 0002 c000000000000000 00"},
        CommandCase{"GsmCell", [](SDKPrivateObjcpp& b) { b.updateGSMInfo("262", "01", 5, 7); }, 33,
                    "0b 0001 00000003 '262' 0b 0002 00000002 '01'"
                    "0a 0003 0000000000000005 0a 0004 0000000000000007 00"},
        CommandCase{"NetworkTimeResult", [](SDKPrivateObjcpp& b) { b.updateNTP(&kNtp); }, 34,
                    "0a 0001 0000000000000001 0a 0002 0000000000000003 0a 0003 0000000000000002"
                    "0a 0004 0000000000000004 0a 0005 0000000000000005 0b 0007 00000002 'ab' 00"},
        CommandCase{"NoNetworkTimeIsAnEmptySignal", [](SDKPrivateObjcpp& b) { b.updateNTP(nullptr); },
                    34, "00"}),
    [](const testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

// --- The status listener ---------------------------------------------------

class RecordingDecoder : public TLDecoderCallbacks {
 public:
  // Each callback appends one string, so a case can state the exact calls, and their order, that
  // one message produced.
  void notifyInitialisationComplete() override { calls.push_back("initialised"); }
  void notifyStartListening() override { calls.push_back("started"); }
  void notifyStopListening() override { calls.push_back("stopped"); }
  void notifyFailed(const FailureParams& f) override { calls.push_back("failed:" + f.description()); }
  void updateNTP() override { calls.push_back("ntp"); }
  void handleAudioSupport(int32_t rate) override {
    calls.push_back("support:" + std::to_string(rate));
  }
  void audioDecoderAudioSignal(const AudioSignal& s) override {
    calls.push_back("audio:" + std::to_string(s.audioLevel));
  }
  void audioProcessorWithNameRaisedEvent(const std::string& name,
                                         std::shared_ptr<const TLProcessorEventParams> e) override {
    // Codeword events are tried before the general TLThriftParams cast. An event matching neither
    // cast records nothing. An absent engineRef prints as "-".
    if (auto cw = std::dynamic_pointer_cast<const TLCodewordEventParams>(e)) {
      calls.push_back("codeword:" + name + ":" + std::to_string(cw->msg()) + ":" +
                      cw->engineRef().value_or("-") + ":" + std::to_string(cw->syncState()));
    } else if (auto env = std::dynamic_pointer_cast<const TLThriftParams>(e)) {
      calls.push_back("envelope:" + name + ":" + std::to_string(env->msgType()));
    }
  }
  void audioProcessorWithNameRaisedStatus(const std::string& name,
                                          std::shared_ptr<const TLGenericStatusParams> s) override {
    // Idle status is told apart by its dynamic type alone; the description text comes from
    // statusDescription either way.
    const bool idle = std::dynamic_pointer_cast<const TLAudioProcessorIdleStatusParams>(s) != nullptr;
    calls.push_back(std::string(idle ? "idle:" : "status:") + name + ":" + s->statusDescription());
  }
  std::vector<std::string> calls;
};

// `message` builds a fresh envelope each time it is called. `calls` is the full list the decoder
// must record, and is empty when the message should be dropped.
struct ListenerCase {
  std::string name;
  std::function<MessageEnvelope()> message;
  std::vector<std::string> calls;
};

// The envelope of a T filled by `fill`.
template <typename T>
std::function<MessageEnvelope()> msg(std::function<void(T&)> fill = {}) {
  // `fill` is captured by value, so the returned function can be used after msg returns. With no
  // `fill`, the message is sent default-constructed.
  return [fill] {
    T m;
    if (fill) fill(m);
    return MessageEnvelope::wrap(m);
  };
}
// This is a shortcut for an SDKStatusSignal carrying only a status code, as most status cases
// need.
auto status(int32_t s) {
  return msg<SDKStatusSignal>([s](SDKStatusSignal& m) { m.__set_status(s); });
}

class StatusListenerTest : public testing::TestWithParam<ListenerCase> {};

// The listener is wired to the messenger and the recording decoder. No bus thread is involved in
// the delivery checked here.
TEST_P(StatusListenerTest, TellsTheFacade) {
  tembrolexinsdk::Messenger bus;
  Messenger messenger(&bus);
  RecordingDecoder decoder;
  SDKListenerPrivate listener(messenger, decoder);
  // The message arrives under the name "Q". The calls are checked straight after with no wait, so
  // dispatch must reach the decoder within this call.
  messenger.receiveThriftMessage(TLThriftParams(GetParam().message()), "Q");
  EXPECT_EQ(decoder.calls, GetParam().calls);
}

// In AudioSupportWithoutRate, status 4 without a sample rate gives no call. UnknownStatus and a
// corrupt payload likewise reach the decoder not at all.
INSTANTIATE_TEST_SUITE_P(
    Messages, StatusListenerTest,
    testing::Values(
        ListenerCase{"Initialised", status(0), {"initialised"}},
        ListenerCase{"NetworkTime", status(3), {"ntp"}},
        ListenerCase{"AudioSupport",
                     msg<SDKStatusSignal>([](auto& m) { m.__set_status(4), m.__set_sampleRate(16382); }),
                     {"support:16382"}},
        ListenerCase{"AudioSupportWithoutRate", status(4), {}},
        ListenerCase{"UnknownStatus", status(5), {}},
        ListenerCase{"Failure", msg<FailureSignal>([](auto& m) { m.__set_descriptionString("boom"); }),
                     {"failed:boom"}},
        ListenerCase{"CodewordNamesItsDecodingProcessor",
                     msg<CodewordSignal>([](auto& m) {
                       // The comma operator chains the setters. The codeword case expects its name
                       // "P" from the message's sender, while the status cases expect the delivery
                       // name "Q".
                       m.__set_sender("P"), m.__set_msg(4242), m.__set_engineRef("TRIGGER");
                       m.__set_syncState(3);
                     }),
                     {"codeword:P:4242:TRIGGER:3"}},
        ListenerCase{"AudioReport", msg<AudioSignal>([](auto& m) { m.__set_audioLevel(-12); }),
                     {"audio:-12"}},
        ListenerCase{"ListeningProcessorStatus",
                     msg<ProcessorStatusSignal>([](auto& m) {
                       // Status 1 with description "Listening" is expected to arrive as a plain
                       // status, giving "status:Q:Listening".
                       m.__set_status(1), m.__set_statusDescription("Listening");
                     }),
                     {"status:Q:Listening"}},
        ListenerCase{"IdleProcessorStatus",
                     msg<ProcessorStatusSignal>([](auto& m) {
                       // Status 0 is expected to arrive as an idle-status object, which
                       // RecordingDecoder records under the "idle:" prefix.
                       m.__set_status(0), m.__set_statusDescription("Idle");
                     }),
                     {"idle:Q:Idle"}},
        ListenerCase{"ConfigurationMapPassesAsEnvelope", msg<ConfigurationMapSignal>(),
                     {"envelope:Q:30"}},
        ListenerCase{"UnregisteredTypeIsDropped", msg<NotificationData>(), {}},
        ListenerCase{"CorruptStatusIsIgnored",
                     [] { return MessageEnvelope(37, Bytes("08 0001 00")); }, {}}),
    [](const testing::TestParamInfo<ListenerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tembrolexinplatform
