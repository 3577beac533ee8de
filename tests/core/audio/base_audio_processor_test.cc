/*
 * Tests BaseAudioProcessor against a fake decoding core (FakeCore, a process-wide object with
 * decoder templates keyed by configuration name), a fake clock and a recording listener. Every
 * ProcessorTest follows the same order: Make builds the processor, AddTemplate registers decoder
 * templates, Initialise hands over the listener and the rate, and setDecoderDescriptors asks for a
 * build. Feed then pushes 1024 samples and waits for their ProcessingComplete event. FakeCore is
 * shared with the processor's worker thread, so tests lock its mutex before reading what a decoder
 * received. Parameterised suites cover answers to descriptor configuration, codeword reports per
 * engine, option keys, buffer flow and scheme files the core refuses.
 */
#include "core/audio/base_audio_processor.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/audio/base_audio_processor_seams_private.h"
#include "core/runtime/configuration_parameter.h"
#include "core/runtime/message_factory.h"
#include "core/runtime/network_time.h"
#include "core/runtime/processor_params.h"
#include "schema/tembrolexin_types.h"
#include "tests/core/audio/fake_decoder_core.h"
#include "tests/core/audio/recording_listener.h"
#include "tests/core/runtime/log_capture_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace tembrolexinsdk {
namespace {

// A station word of the VorselT layout: id << 21 | counter.
constexpr int64_t Word(int64_t id, int64_t counter) { return (id << 21) | counter; }

using Descriptors = BaseAudioProcessor::Descriptors;

// Wraps the arguments in an EchoDecoderDescriptor held as shared const. Under ProcessorTest the
// config names a template added with AddTemplate, and a config with no template (such as "bad") is
// refused. RefusedConfigurationTest passes a file path instead.
std::shared_ptr<const EchoDecoderDescriptor> Descriptor(const std::string& config,
                                                        std::vector<CodewordRange> ranges,
                                                        bool transform = false) {
  return std::make_shared<EchoDecoderDescriptor>(config, std::move(ranges), transform);
}

// Owns a clock, a listener and a processor that share one FakeCore. Tests wait on listener events
// and never sleep for fixed times, except in FlowTest and RefusedConfigurationTest.
class ProcessorTest : public testing::Test {
 protected:
  // Clears templates, decoders and counters left by an earlier test before this one adds its own.
  ProcessorTest() { FakeCore::get().reset(); }
  ~ProcessorTest() override {
    // The processor goes first, so its worker has stopped using FakeCore before FakeCore is
    // cleared.
    processor_.reset();
    FakeCore::get().reset();
  }

  // The processor runs at 8 kHz on clock_ and reaches FakeCore through FakeFunctions. The 250 ms
  // argument is the period that PingsFlushTheDecodersWhilePinging steps the clock by between
  // flushes.
  void Make(const std::string& name, bool useNTP = false) {
    processor_ = std::make_unique<BaseAudioProcessor>(
        name, SampleRate_8000, useNTP, std::chrono::milliseconds(250), clock_, FakeFunctions());
  }
  void AddTemplate(const std::string& config, FakeDecoder d = FakeDecoder()) {
    // The worker may be building decoders from the templates at this moment, so the map is changed
    // under FakeCore's lock.
    std::lock_guard<std::mutex> lock(FakeCore::get().mutex);
    FakeCore::get().templates[config] = d;
  }
  // Finds the decoder by scheme number and appends the records to its script, after any records
  // already queued. If no decoder has that scheme, the ASSERT ends only this helper, and the test
  // goes on with the failure recorded.
  void Script(int32_t scheme, std::vector<PerformanceData> records) {
    std::lock_guard<std::mutex> lock(FakeCore::get().mutex);
    FakeDecoder* d = FakeCore::get().byInfo(scheme);
    ASSERT_NE(d, nullptr);
    for (const auto& r : records) d->script.push_back(r);
  }
  // Feeds one buffer of 1024 samples and waits until it was processed.
  void Feed() {
    // The count before the call makes the wait relative: if three buffers are already complete, it
    // waits for a fourth, whatever came earlier.
    const size_t before = Completed();
    processor_->ProcessBuffer(buffer_.data(), 1024, clock_.steadyNow());
    // Fails the helper if the wait gives up, so a buffer that is dropped rather than decoded shows
    // here.
    ASSERT_TRUE(listener_.waitFor([&] { return Completed() > before; }));
  }
  size_t Completed() const {
    // Counts only ProcessingComplete events among everything the listener recorded, statuses and
    // codewords included.
    size_t n = 0;
    listener_.withEvents([&](const auto& events) {
      for (const auto& e : events) n += ProcessingCompleteParams::Cast(e.get()) != nullptr;
    });
    return n;
  }
  std::vector<CodewordEventParams> Codewords() const {
    // Copies the codeword events so they can be read after the listener's lock is released.
    std::vector<CodewordEventParams> out;
    listener_.withEvents([&](const auto& events) {
      for (const auto& e : events) {
        if (const auto* c = CodewordEventParams::Cast(e.get())) out.push_back(*c);
      }
    });
    return out;
  }
  // Makes a processor whose one decoder (scheme 13) runs at once.
  void MakeRunning(const std::string& name, std::vector<CodewordRange> ranges,
                   bool transform = false) {
    Make(name);
    AddTemplate("cfg");
    processor_->Initialise(&listener_, 8000, nullptr);
    processor_->setDecoderDescriptors({Descriptor("cfg", std::move(ranges), transform)});
    // The first status is reported once the build has run, so the buffers fed after this are
    // decoded rather than dropped.
    ASSERT_TRUE(listener_.waitFor([&] { return !listener_.statuses().empty(); }));
  }

  // clock_ and listener_ are declared before processor_, so they are destroyed after it. The
  // processor keeps using both until it ends.
  tltest::FakeClock clock_;
  tltest::RecordingListener listener_;
  std::unique_ptr<BaseAudioProcessor> processor_;
  // Every buffer is 1024 samples valued 7 unless a test overwrites it; Feed always passes all
  // 1024.
  std::vector<short> buffer_ = std::vector<short>(1024, 7);
};

// The parameters point at values the caller owns, which must live until Configure has returned.
ConfigurationParameters Config(
    std::initializer_list<std::pair<const std::string, const IConfigurationParameter*>> items) {
  return ConfigurationParameters(items);
}

TEST_F(ProcessorTest, WaitingStatesDropAudioAndKeepConfigurationQueued) {
  Make("tembrolexin_VorselT");
  AddTemplate("cfg");
  processor_->Initialise(&listener_, 8000, nullptr);
  // Dropped: no decoder exists yet. The persistence configured next must still reach the decoder
  // built later.
  processor_->ProcessBuffer(buffer_.data(), 1024, clock_.steadyNow());  // no decoders yet
  ConfigurationParameter<long long> persistence(5);
  const auto options = Config({{"tembrolexin_VorselT_Persistence", &persistence}});
  processor_->Configure(&options, nullptr);
  processor_->setDecoderDescriptors({Descriptor("cfg", {{0, Word(9999, 0), "ANALYTICS"}})});
  // The descriptor has an ANALYTICS range, so the VorselT decoder waits for candidate stations and
  // this buffer is dropped too.
  processor_->ProcessBuffer(buffer_.data(), 1024, clock_.steadyNow());  // awaiting stations
  ConfigurationParameter<std::string> stations(R"([{"id": 5, "lag": 1}])");
  const auto candidates = Config({{"tembrolexin_VorselT_CandidateStations", &stations}});
  processor_->Configure(&candidates, nullptr);
  // Only now can the decoder run, so it gets exactly this buffer: counts holds a single 1024.
  Feed();
  EXPECT_EQ(Completed(), 1u);
  EXPECT_EQ(listener_.statuses(), (std::vector<std::string>{
                                     AudioProcessorIdleStatusParams("tembrolexin_VorselT").GetDescription()}));
  std::lock_guard<std::mutex> lock(FakeCore::get().mutex);
  const FakeDecoder& d = *FakeCore::get().byInfo(13);
  EXPECT_FALSE(d.fastReaction);
  EXPECT_EQ(d.counts, (std::vector<int32_t>{1024}));
  ASSERT_EQ(d.stations.size(), 1u);
  // Station 5 with lag 1 reaches the decoder as the pair {5, 1000}.
  EXPECT_EQ(d.stations[0], (std::vector<std::pair<int32_t, int64_t>>{{5, 1000}}));
  ASSERT_EQ(d.options.size(), 1u);
  // Only persistence was set: index 0 holds 5, and the other eleven options are -1.
  EXPECT_EQ(d.options[0], (std::array<int32_t, 12>{5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}));
}

// Initialise between a build's note that it waits for the rate and its
// reading of the rate asks for a second build of the same descriptors at the
// same rate: it is not run, so a refused configuration is logged and
// answered once.
TEST_F(ProcessorTest, InitialiseWhileABuildReadsTheRateBuildsOnce) {
  // Captures the log lines written during the test, so the refusal can be counted.
  tltest::LogCapture log;
  Make("tembrolexin_Test");
  AddTemplate("cfg");
  std::atomic<int> builds{0};
  // Runs when a build reads the rate. The first call re-initialises at the same 8000 Hz, which
  // asks for a build identical to the one under way; that build is skipped, so the hook runs twice
  // in all: once for "bad" and once for "cfg".
  BaseAudioProcessorSeams::setRateReadHook(*processor_, [this, &builds] {
    if (builds++ == 0) processor_->Initialise(&listener_, 8000, nullptr);
  });
  // "bad" has no template, so this build refuses its one descriptor and reports 0 built.
  processor_->setDecoderDescriptors({Descriptor("bad", {})});
  ASSERT_TRUE(listener_.waitFor([&] { return !listener_.builds().empty(); }));
  // Built after whatever the Initialise asked for.
  processor_->setDecoderDescriptors({Descriptor("cfg", {})});
  ASSERT_TRUE(listener_.waitFor([&] { return !listener_.statuses().empty(); }));
  const std::vector<DecoderBuildReport> reports = listener_.builds();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].built, 0);
  EXPECT_EQ(reports[0].refusals.rfind("bad: ", 0), 0u) << reports[0].refusals;
  EXPECT_EQ(reports[1].built, 1);
  EXPECT_EQ(builds.load(), 2);
  // The skipped second build would have logged the refusal again. Exactly one line proves it did
  // not run.
  EXPECT_EQ(log.matching("it does not run (bad: ").size(), 1u);
}

TEST_F(ProcessorTest, DescriptorsBeforeInitialiseAreBuiltWithTheRate) {
  Make("tembrolexin_Other");
  AddTemplate("cfg");
  // A template whose decoder takes 16 kHz input, registered under scheme 18.
  FakeDecoder wide;
  wide.fsIn = 16000;
  wide.info = EncodingSchemeInfo{18, "VorselTW", "VTW", 2560, 40};
  AddTemplate("cfg16", wide);
  // Given before Initialise, so the build waits until the rate is known.
  processor_->setDecoderDescriptors({Descriptor("cfg", {}), Descriptor("cfg16", {})});
  processor_->Initialise(&listener_, 8000, nullptr);
  ASSERT_TRUE(listener_.waitFor([&] { return !listener_.statuses().empty(); }));
  // Initialise may race the first build and ask for a second one; a buffer
  // queued behind it is decoded only once every rebuild before it is done.
  Feed();
  const auto schemes = processor_->getSchemeInfo();
  ASSERT_EQ(schemes.size(), 1u);  // the 16 kHz decoder is skipped at 8 kHz
  EXPECT_STREQ(schemes[0]->shortName, "VT");
  processor_.reset();  // the destructor closes every context
  std::lock_guard<std::mutex> lock(FakeCore::get().mutex);
  // After destruction every opened context is closed, and the number of closes equals the number
  // of inits.
  EXPECT_TRUE(FakeCore::get().open.empty());
  EXPECT_EQ(static_cast<int>(FakeCore::get().closed.size()), FakeCore::get().inits);
}

// Each "<name>_DecoderDescriptors" value is answered by a report of what
// then runs: the build it causes, or, when it changes nothing, the decoders
// as they are; never by a report of decoders that a build under way replaces.
struct AnswerCase {
  // Names the test instance.
  const char* name;
  std::vector<std::string> values;  // configured one after the other
  // Decoders the answering report says are built.
  int built;
  const char* refusals;  // the report's refusals start with this
  // Whether the decoders that answer came from a configured value (true) or from the defaults
  // given by setDecoderDescriptors (false).
  bool fromConfiguration;
  const char* unreadable = "";  // why the last value is no descriptor list
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public ProcessorTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, TheLastValueIsAnsweredByWhatRuns) {
  Make("tembrolexin_Test");
  AddTemplate("cfg");
  // One decoder built from "cfg". It is what runs until a configured value replaces it.
  processor_->setDecoderDescriptors({Descriptor("cfg", {})});  // the defaults
  processor_->Initialise(&listener_, 8000, nullptr);
  // Waits for the defaults' build, so the configured values do not race it.
  ASSERT_TRUE(listener_.waitFor([&] { return !listener_.builds().empty(); }));
  const std::string key = "tembrolexin_Test_DecoderDescriptors";
  // Each value is configured separately, in order. Only the last one's answer is checked.
  for (const std::string& value : GetParam().values) {
    const ConfigurationParameter<std::string> text(value);
    const ConfigurationParameters configuration = Config({{key, &text}});
    processor_->Configure(&configuration, nullptr);
  }
  const std::string last = GetParam().values.back();
  // A report answers a value when its answers field equals that value's text.
  const auto answered = [&] {
    for (const DecoderBuildReport& b : listener_.builds()) {
      if (b.answers == last) return true;
    }
    return false;
  };
  ASSERT_TRUE(listener_.waitFor(answered));
  for (const DecoderBuildReport& b : listener_.builds()) {
    if (b.answers != last) continue;
    EXPECT_EQ(b.built, GetParam().built);
    EXPECT_EQ(b.refusals.rfind(GetParam().refusals, 0), 0u) << b.refusals;
    EXPECT_EQ(b.refusals.empty(), std::string(GetParam().refusals).empty());
    EXPECT_EQ(b.fromConfiguration, GetParam().fromConfiguration);
    EXPECT_EQ(b.unreadable, GetParam().unreadable);
    break;  // the first answer must already be right
  }
}

// A one-descriptor list whose config has a template, so it builds one decoder.
const std::string kTaken = R"([{"config": "cfg"}])";
// A one-descriptor list whose config has no template, so it is refused.
const std::string kRefused = R"([{"config": "bad"}])";
// The unreadable reason reported for the value "[{".
const char* const kNotJson = "not JSON: Missing '}' or object member name (byte 2)";

// Example, NotAListAfterARefusal: kRefused leaves nothing running, with refusal "bad: ". The
// following "[{" is unreadable, so the refused set stays, and its answer repeats 0 built and "bad:
// " from configuration, now with kNotJson as the reason. In NotAListKeepsTheDefaults the same text
// leaves the default "cfg" running: 1 built, fromConfiguration false.
INSTANTIATE_TEST_SUITE_P(
    Values, AnswerTest,
    testing::Values(AnswerCase{"Taken", {kTaken}, 1, "", true},
                    AnswerCase{"Refused", {kRefused}, 0, "bad: ", true},
                    AnswerCase{"RefusedGivenTwice", {kRefused, kRefused}, 0, "bad: ", true},
                    AnswerCase{"EmptyListRunsNothing", {"[]"}, 0, "", true},
                    AnswerCase{"NotAListKeepsTheDefaults", {"[{"}, 1, "", false, kNotJson},
                    AnswerCase{"NotAListAfterARefusal", {kRefused, "[{"}, 0, "bad: ", true,
                               kNotJson},
                    AnswerCase{"NoConfigAfterATakenValue", {kTaken, R"([{"ranges": []}])"}, 1, "",
                               true, R"(descriptor 1 has no "config")"},
                    AnswerCase{"TakenAfterNotAList", {"[{", kTaken}, 1, "", true},
                    AnswerCase{"RefusedThenTaken", {kRefused, kTaken}, 1, "", true}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// Values of another kind than text: a descriptor value is refused as text
// that is no descriptor list is (the running decoders stay, the answer says
// why), candidate stations are absent; both are logged with key and kind.
TEST_F(ProcessorTest, ValuesOfAnotherKindThanTextAreHeard) {
  // Collects the Warning lines checked below.
  tltest::LogCapture log;
  Make("tembrolexin_VorselTW");
  AddTemplate("cfg");
  // The ANALYTICS range makes the decoder wait for candidate stations. That is how the test shows
  // the number and the boolean never reached it as stations.
  processor_->setDecoderDescriptors({Descriptor("cfg", {{0, Word(9999, 0), "ANALYTICS"}})});
  processor_->Initialise(&listener_, 8000, nullptr);
  ASSERT_TRUE(listener_.waitFor([&] { return !listener_.builds().empty(); }));
  const ConfigurationParameter<int> five(5);
  const ConfigurationParameter<double> half(0.5);
  const ConfigurationParameter<bool> yes(true);
  // Three keys, three kinds of value. The last key is the VorselT one, which a VorselTW processor
  // also reads.
  const auto config = Config({{"tembrolexin_VorselTW_DecoderDescriptors", &five},
                              {"tembrolexin_VorselTW_CandidateStations", &half},
                              {"tembrolexin_VorselT_CandidateStations", &yes}});
  processor_->Configure(&config, nullptr);
  // The answer to a value that is not text is a NUL byte followed by its kind and value, as the
  // warning words them.
  const std::string answer = std::string(1, '\0') + "an integer: 5";
  ASSERT_EQ(BaseAudioProcessor::descriptorAnswer(&five), answer);
  // Waits for the report whose answers field is that answer.
  ASSERT_TRUE(listener_.waitFor([&] { return listener_.builds().back().answers == answer; }));
  const DecoderBuildReport report = listener_.builds().back();
  EXPECT_EQ(report.unreadable, "not a text but an integer: 5");
  // The refused value changes nothing: the default decoder still runs, and not from configuration.
  EXPECT_EQ(report.built, 1);
  EXPECT_FALSE(report.fromConfiguration);
  std::vector<std::string> warnings;
  // Level 3 is Warning. Only lines sent under this processor's name are kept, the VorselT key's
  // line included.
  for (const auto& line : log.lines()) {
    if (line.level == 3 && line.sender == "tembrolexin_VorselTW") warnings.push_back(line.message);
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "\"tembrolexin_VorselTW_DecoderDescriptors\" is not a text but an integer: 5; the "
                "value is refused",
                "\"tembrolexin_VorselTW_CandidateStations\" is not a text but a decimal number: "
                "0.5; it is ignored",
                "\"tembrolexin_VorselT_CandidateStations\" is not a text but a boolean: true; it "
                "is ignored"}));
  // The decoder waited: the first list it gets is the one given now.
  const ConfigurationParameter<std::string> good(R"([{"id": 4, "lag": 0}])");
  const auto stations = Config({{"tembrolexin_VorselTW_CandidateStations", &good}});
  processor_->Configure(&stations, nullptr);
  Feed();
  std::lock_guard<std::mutex> lock(FakeCore::get().mutex);
  // The decoder got exactly one station list, with one entry: the id 4 list given after the
  // ignored values.
  ASSERT_EQ(FakeCore::get().byInfo(13)->stations.size(), 1u);
  EXPECT_EQ(FakeCore::get().byInfo(13)->stations[0].size(), 1u);
}

// Every field gets a different value, so CodewordFieldsAndTimeStamps can tell which field reached
// which event field. msg -1 marks a record with no word: currentStrength 0 gives a CONFIDENCE
// report and -1 gives none, as ReportTest shows.
PerformanceData Record(int64_t msg, int16_t currentStrength = 40, int32_t sinceCodeword = 0) {
  PerformanceData p{};
  p.syncState = 1;
  p.meanSignalStrength = 30;
  p.meanVolume = 60;
  p.currentSignalStrength = currentStrength;
  p.currentVolume = 61;
  p.bitSlicePosSig = 3;
  p.sigConfidence = 2;
  p.sigScheme = 13;
  p.msg = msg;
  p.nFecErrors = 1;
  p.msgSignalStrength95pc = 33;
  p.msgVolume = 62;
  p.bitSlicePosMsg = 4;
  p.cwSampleNo = sinceCodeword;
  p.msgConfidence = 4;
  p.msgScheme = 13;
  return p;
}

// One codeword report: the decoder's record, whether the descriptor sets transform, the expected
// engineRefs in order, and the msg each event must carry.
struct ReportCase {
  const char* name;
  PerformanceData record;
  bool transform;
  std::vector<std::string> refs;
  int64_t msg;
};

class ReportTest : public ProcessorTest, public testing::WithParamInterface<ReportCase> {};

TEST_P(ReportTest, EventsPerEngine) {
  const ReportCase& c = GetParam();
  // Two overlapping ranges: EVENT2 from Word(5, 0) to Word(5, 99) and CONTENT from Word(5, 50) to
  // Word(6, 0).
  MakeRunning("tembrolexin_DB",
              {{Word(5, 0), Word(5, 99), "EVENT2"}, {Word(5, 50), Word(6, 0), "CONTENT"}},
              c.transform);
  Script(13, {c.record});
  Feed();
  const auto events = Codewords();
  std::vector<std::string> refs;
  // Every event of the buffer must carry the case's msg, whatever its engine.
  for (const auto& e : events) {
    refs.push_back(e.engineRef);
    EXPECT_EQ(e.msg, c.msg);
  }
  EXPECT_EQ(refs, c.refs);
}

// Worked with Word(id, c) = id * 2097152 + c: Word(5, 10) = 10485770 lies only in EVENT2's range.
// Word(5, 60) = 10485820 lies in both ranges, and both events are expected, CONTENT first. Word(7,
// 0) = 14680064 lies in neither, so no event. Withheld has the same word with transform set: the
// same two events, with msg 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportTest,
    testing::Values(
        ReportCase{"QualityReport", Record(-1, 0), false, {"CONFIDENCE"}, -1},
        ReportCase{"NoSignal", Record(-1, -1), false, {}, 0},
        ReportCase{"OutsideEveryRange", Record(Word(7, 0)), false, {}, 0},
        ReportCase{"OneRange", Record(Word(5, 10)), false, {"EVENT2"}, Word(5, 10)},
        ReportCase{"TwoRangesInOrder", Record(Word(5, 60)), false, {"CONTENT", "EVENT2"},
                   Word(5, 60)},
        ReportCase{"Withheld", Record(Word(5, 60)), true, {"CONTENT", "EVENT2"}, 0}),
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

TEST_F(ProcessorTest, CodewordFieldsAndTimeStamps) {
  MakeRunning("tembrolexin_DB", {{0, Word(9, 0), "EVENT2"}});
  // After this buffer and the next, 2048 samples have been given.
  Feed();  // a first buffer: 1024 samples before the word's buffer
  // cwSampleNo 8000: the word began 8000 samples before the end of the next buffer.
  Script(13, {Record(Word(5, 1), 40, 8000)});
  Feed();
  const auto events = Codewords();
  ASSERT_EQ(events.size(), 1u);
  const CodewordEventParams& e = events[0];
  // 1024 samples at 8 kHz end 128 ms after the capture time; the word began
  // 8000 samples (1000 ms) before the end of the buffer. The steady stamp is
  // on the core's up-time, which the fake clock keeps far from its steady
  // clock.
  const int64_t steadyEnd = clock_.upTimeMillis() + 128;
  const int64_t wallEnd = clock_.wallMicros() / 1000 + 128;
  EXPECT_EQ(e.steadyTimeStamp, steadyEnd - 1000);
  EXPECT_EQ(e.systemTimeStamp, wallEnd - 1000);
  // Sample positions count from the first sample fed: 2048 - 8000 = -5952, before the stream
  // began.
  EXPECT_EQ(e.samplePosition, 2048 - 8000);
  EXPECT_EQ(e.syncState, 3);       // sync state 1
  EXPECT_EQ(e.sigConfidence, 2);   // confidence 2
  // Confidence 4 maps to -1, as ConfidenceTest's table states.
  EXPECT_EQ(e.msgConfidence, -1);  // confidence 4
  EXPECT_EQ(e.offset, 120);        // the scheme's lead duration
  EXPECT_EQ(e.codewordDuration, 6000);
  EXPECT_EQ(e.meanVolume, 60);
  EXPECT_EQ(e.meanSignalStrength, 30);
  EXPECT_EQ(e.currentVolume, 61);
  EXPECT_EQ(e.currentSignalStrength, 40);
  EXPECT_EQ(e.bitSlicePosSig, 3);
  EXPECT_EQ(e.bitSlicePosMsg, 4);
  EXPECT_EQ(e.nFecErrors, 1);
  EXPECT_EQ(e.msgSignalStrength95pc, 33);
  EXPECT_EQ(e.msgVolume, 62);
  EXPECT_EQ(e.GetParamsDescription(), "Codeword: " + std::to_string(Word(5, 1)));
}

TEST(ConfidenceTest, Mappings) {
  // Message confidences 1 to 4 map to 3, 2, 1, -1. Any other input, 0, 5 and -1 included, maps to
  // 0.
  const std::pair<int32_t, int32_t> confidence[] = {{1, 3}, {2, 2}, {3, 1}, {4, -1}, {0, 0},
                                                     {5, 0}, {-1, 0}};
  for (const auto& [in, out] : confidence) {
    EXPECT_EQ(BaseAudioProcessor::convertToConfidence(in), out) << in;
  }
  // Sync states 0, 1, 2 map to 1, 3, 2; any other input maps to 0.
  const std::pair<int32_t, int32_t> sync[] = {{0, 1}, {1, 3}, {2, 2}, {-1, 0}, {3, 0}};
  for (const auto& [in, out] : sync) {
    EXPECT_EQ(BaseAudioProcessor::convertSyncStateToConfidence(in), out) << in;
  }
}

// The caller's buffer may change as soon as ProcessBuffer returns (a
// controller cycles through three while an app feeds faster than real time).
TEST_F(ProcessorTest, QueuedBuffersKeepTheSamplesTheyWereGiven) {
  // No ranges: the decoder runs, but no codeword event is expected.
  MakeRunning("tembrolexin_EchoMod", {});
  {
    // The worker cannot reach the decoder until both buffers are queued and
    // the caller's memory holds a third value.
    std::lock_guard<std::mutex> lock(FakeCore::get().mutex);
    // While the test holds FakeCore's lock, the worker cannot hand a buffer to the decoder. Both
    // queued buffers therefore wait while the caller's memory is changed again, ending at 3.
    for (short value : {1, 2, 3}) {
      std::fill(buffer_.begin(), buffer_.end(), value);
      if (value < 3) processor_->ProcessBuffer(buffer_.data(), 1024, clock_.steadyNow());
    }
  }
  ASSERT_TRUE(listener_.waitFor([&] { return Completed() == 2; }));
  std::lock_guard<std::mutex> lock(FakeCore::get().mutex);
  // The first samples the decoder saw are 1 and 2, never 3: each buffer was copied when
  // ProcessBuffer was called.
  EXPECT_EQ(FakeCore::get().byInfo(13)->firsts, (std::vector<int16_t>{1, 2}));
}

TEST_F(ProcessorTest, EmptyBufferReportsNothing) {
  MakeRunning("tembrolexin_DB", {{0, Word(9, 0), "EVENT2"}});
  // A buffer with zero frames never reaches the decoder and reports no ProcessingComplete.
  processor_->ProcessBuffer(buffer_.data(), 0, clock_.steadyNow());
  Feed();
  EXPECT_EQ(Completed(), 1u);
  std::lock_guard<std::mutex> lock(FakeCore::get().mutex);
  // The decoder was called once, with the 1024 frames of Feed.
  EXPECT_EQ(FakeCore::get().byInfo(13)->counts, (std::vector<int32_t>{1024}));
}

TEST_F(ProcessorTest, NetworkTimeRequestsAreThrottled) {
  Make("tembrolexin_DB", true);
  AddTemplate("cfg");
  processor_->Initialise(&listener_, 8000, nullptr);
  processor_->setDecoderDescriptors({Descriptor("cfg", {})});
  ASSERT_TRUE(listener_.waitFor([&] { return !listener_.statuses().empty(); }));
  // A request follows its buffer's ProcessingComplete: wait for the count,
  // and check that it did not grow once the next buffer is done.
  auto expectRequests = [&](int n) {
    // The wait may give up; the exact EXPECT after it then reports the count found.
    listener_.waitFor([&] { return listener_.ntpRequests() >= n; });
    EXPECT_EQ(listener_.ntpRequests(), n);
  };
  // Nothing has set a reference yet, so the first buffer asks for one.
  Feed();  // never updated: asks at once
  expectRequests(1);
  clock_.advance(std::chrono::seconds(299));
  // 299 s after the first request: too soon, no request.
  Feed();
  clock_.advance(std::chrono::seconds(1));
  // 300 s after the first request, a second one is made.
  Feed();
  expectRequests(2);
  // A reference taken at this moment, on both the wall clock and the core's up-time.
  const NTPInfo info(0, clock_.wallMicros() / 1000, 0, 0, clock_.upTimeMillis());
  processor_->updateNTPInfo(&info);
  Feed();  // the reference is fresh
  clock_.advance(std::chrono::seconds(86399));
  // 86399 s after the update: still no request.
  Feed();
  expectRequests(2);
  clock_.advance(std::chrono::seconds(1));
  // 86400 s after the update, a third request is made.
  Feed();  // the update lifted the minimum delay
  expectRequests(3);
  // The update is logged once, to the listener, under the processor's name.
  EXPECT_EQ(listener_.matching("tembrolexin_DB::UpdateNTPInfo: 0, ").size(), 1u);
}

TEST_F(ProcessorTest, NoNetworkTimeNeverAsks) {
  MakeRunning("tembrolexin_DB", {});
  ConfigurationParameter<long long> interval(0);
  // An interval of 0 turns network time off for this processor.
  const auto config = Config({{"tembrolexin_DB_NTPinterval", &interval}});
  processor_->Configure(&config, nullptr);
  Feed();
  // Even 48 h later, no request is made.
  clock_.advance(std::chrono::hours(48));
  Feed();
  EXPECT_EQ(listener_.ntpRequests(), 0);
}

TEST_F(ProcessorTest, PingsFlushTheDecodersWhilePinging) {
  MakeRunning("tembrolexin_DB", {});
  Feed();
  // Each flush reports a quality record, so the test can follow the pings.
  Script(13, std::vector<PerformanceData>(4, Record(-1, 0)));
  // Turning the id on while buffers flow starts the ping timer.
  processor_->SetDeviceId(42);  // switched on while processing: pings start
  auto flushed = [&](size_t n) {
    return listener_.waitFor([&] { return Codewords().size() >= n; });
  };
  ASSERT_TRUE(flushed(1));
  for (size_t i = 2; i <= 4; ++i) {
    // The timer was re-armed before the flush that the test saw.
    ASSERT_TRUE(clock_.awaitDeadline(clock_.steadyNow() + std::chrono::milliseconds(250)));
    clock_.advance(std::chrono::milliseconds(250));
    ASSERT_TRUE(flushed(i));
  }
  // An id of 0 stops the pings.
  processor_->SetDeviceId(0);
  EXPECT_EQ(Completed(), 1u);  // a flush reports no ProcessingComplete
  std::lock_guard<std::mutex> lock(FakeCore::get().mutex);
  // One real buffer, then four flushes, each seen by the decoder as a call with count -1.
  EXPECT_EQ(FakeCore::get().byInfo(13)->counts, (std::vector<int32_t>{1024, -1, -1, -1, -1}));
}

TEST_F(ProcessorTest, RawRecordingBytesAndTexts) {
  tltest::TempDir dir;
  MakeRunning("tembrolexin_DB", {});
  processor_->SetFilePath("<none>");
  processor_->SetFilePath(dir.path());
  ConfigurationParameter<bool> on(true), off(false);
  const auto start = Config({{"tembrolexin_DB_RecordAudio", &on}});
  processor_->Configure(&start, nullptr);
  // Samples -512 to 511, so the first sample's bytes can be checked.
  for (int i = 0; i < 1024; ++i) buffer_[i] = static_cast<short>(i - 512);
  Feed();
  Feed();
  const auto stop = Config({{"tembrolexin_DB_RecordAudio", &off}});
  processor_->Configure(&stop, nullptr);
  const std::string path = dir.file("tembrolexin_DB_AudioSamplesFile.raw");
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Two buffers of 1024 samples at 2 bytes each: 4096 bytes.
  ASSERT_EQ(bytes.size(), 4096u);
  // The samples are written low byte first.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x00);  // -512 = 0xfe00
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xfe);
  std::vector<std::string> texts;
  for (const auto& line : listener_.lines()) texts.push_back(line.text);
  // The refused path, the ready and recording lines, and the stop, in the order they happened.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "BaseAudioProcessor::SetFilePath: ERROR (no path available) path => <none>",
                       "ready to record to: " + path, "recording to " + path,
                       "Stopped Recording"}));
  EXPECT_EQ(listener_.failures(),
            (std::vector<std::string>{
                "BaseAudioProcessor::SetFilePath: ERROR (no path available) path => <none>"}));
}

struct OptionCase {
  // Names the test instance.
  const char* name;
  // Appended to the processor name to form the key.
  const char* suffix;
  // The slot of the key's value in the decoder's 12-option array.
  int index;
};

class OptionKeyTest : public ProcessorTest, public testing::WithParamInterface<OptionCase> {};

TEST_P(OptionKeyTest, SixtyFourBitOnly) {
  MakeRunning("tembrolexin_DB", {});
  const std::string key = std::string("tembrolexin_DB") + GetParam().suffix;
  // A plain int value is not applied.
  ConfigurationParameter<int> narrow(3);
  const auto ignored = Config({{key, &narrow}});
  processor_->Configure(&ignored, nullptr);
  ConfigurationParameter<long long> wide(0x100000007LL);  // cut to 32 bits: 7
  const auto applied = Config({{key, &wide}});
  processor_->Configure(&applied, nullptr);
  Feed();
  std::lock_guard<std::mutex> lock(FakeCore::get().mutex);
  const auto& options = FakeCore::get().byInfo(13)->options;
  // The decoder got one option array, with 7 in the key's slot and -1 in the other eleven.
  ASSERT_EQ(options.size(), 1u);
  std::array<int32_t, 12> expected;
  expected.fill(-1);
  expected[GetParam().index] = 7;
  EXPECT_EQ(options[0], expected);
}

INSTANTIATE_TEST_SUITE_P(
    TwelveKeys, OptionKeyTest,
    testing::Values(OptionCase{"Persistence", "_Persistence", 0},
                    OptionCase{"GapFill", "_GapFill", 1},
                    OptionCase{"MaxOffsetPast", "_MaxOffsetPast", 2},
                    OptionCase{"MaxOffsetFuture", "_MaxOffsetFuture", 3},
                    OptionCase{"RiseThreshold", "_RiseThreshold", 4},
                    OptionCase{"MaxOffsetPastCW", "_MaxOffsetPastCW", 5},
                    OptionCase{"MaxOffsetFutureCW", "_MaxOffsetFutureCW", 6},
                    OptionCase{"RiseThresholdCW", "_RiseThresholdCW", 7},
                    OptionCase{"TimeShiftThreshold", "_TimeShiftThreshold", 8},
                    OptionCase{"PublishDelay", "_PublishDelay", 9},
                    OptionCase{"MaxListeningDuration", "_MaxListeningDuration", 10},
                    OptionCase{"FastReaction", "_FastReaction", 11}),
    [](const testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

TEST_F(ProcessorTest, VorselTWAppliesItsOwnStationsThenTheVorselTList) {
  Make("tembrolexin_VorselTW");
  FakeDecoder d;
  // 8000 Hz input, so the decoder is built at the processor's 8 kHz rate.
  d.fsIn = 8000;
  AddTemplate("cfg", d);
  processor_->Initialise(&listener_, 8000, nullptr);
  processor_->setDecoderDescriptors({Descriptor("cfg", {{0, Word(9999, 0), "ANALYTICS"}})});
  ConfigurationParameter<std::string> own(R"([{"id": 1, "lag": 0}])");
  ConfigurationParameter<std::string> shared(R"([{"id": 2, "lag": 0}, {"id": 3, "lag": 0}])");
  const auto config = Config({{"tembrolexin_VorselTW_CandidateStations", &own},
                              {"tembrolexin_VorselT_CandidateStations", &shared}});
  processor_->Configure(&config, nullptr);
  Feed();
  std::lock_guard<std::mutex> lock(FakeCore::get().mutex);
  const auto& stations = FakeCore::get().byInfo(13)->stations;
  // Two lists in order: first the processor's own list of one station, then the two-station
  // VorselT list.
  ASSERT_EQ(stations.size(), 2u);
  EXPECT_EQ(stations[0].size(), 1u);
  EXPECT_EQ(stations[1].size(), 2u);
}

TEST_F(ProcessorTest, InvalidCandidateStationsKeepThePreviousList) {
  Make("tembrolexin_VorselT");
  AddTemplate("cfg");
  processor_->Initialise(&listener_, 8000, nullptr);
  processor_->setDecoderDescriptors({Descriptor("cfg", {{0, Word(9999, 0), "ANALYTICS"}})});
  ConfigurationParameter<std::string> good(R"([{"id": 4, "lag": 0}])"), bad("[{");
  const auto first = Config({{"tembrolexin_VorselT_CandidateStations", &good}});
  const auto second = Config({{"tembrolexin_VorselT_CandidateStations", &bad}});
  processor_->Configure(&first, nullptr);
  // "[{" is no list. It is dropped without a failure, and the id 4 list stays.
  processor_->Configure(&second, nullptr);
  Feed();  // the worker lives on
  EXPECT_TRUE(listener_.failures().empty());
  std::lock_guard<std::mutex> lock(FakeCore::get().mutex);
  // Only the first list ever reached the decoder.
  EXPECT_EQ(FakeCore::get().byInfo(13)->stations.size(), 1u);
}

TEST_F(ProcessorTest, WorkerFailureIsReportedAndLaterSignalsDropped) {
  Make("tembrolexin_DB");
  FakeDecoder broken;
  // The decoder throws when processing. The worker reports "core broke" as a failure and ends.
  broken.throwOnProcess = true;
  AddTemplate("cfg", broken);
  processor_->Initialise(&listener_, 8000, nullptr);
  processor_->setDecoderDescriptors({Descriptor("cfg", {})});
  processor_->ProcessBuffer(buffer_.data(), 1024, clock_.steadyNow());
  ASSERT_TRUE(listener_.waitForFailures(1));
  EXPECT_EQ(listener_.failures(), (std::vector<std::string>{"core broke"}));
  // Buffers given after the worker ended are never decoded.
  for (int i = 0; i < 3; ++i) {
    processor_->ProcessBuffer(buffer_.data(), 1024, clock_.steadyNow());
  }
  processor_.reset();  // joins at once: nothing waits in the queue
  EXPECT_EQ(Completed(), 0u);
}

TEST_F(ProcessorTest, NoListenerIsNeverCalled) {
  Make("tembrolexin_DB");
  FakeDecoder scripted;
  scripted.script = {Record(Word(5, 1)), Record(-1, 0)};
  AddTemplate("cfg", scripted);
  // No listener: everything the processor would report must be dropped without a call.
  processor_->Initialise(nullptr, 8000, nullptr);
  processor_->SetFilePath("");
  // Like Initialise, called with no listener, before any decoder exists.
  processor_->Start();
  // The scripted codeword lies in this range, so a listener would have received an event.
  processor_->setDecoderDescriptors({Descriptor("cfg", {{0, Word(9, 0), "EVENT2"}})});
  for (int i = 0; i < 3; ++i) {
    processor_->ProcessBuffer(buffer_.data(), 1024, clock_.steadyNow());
  }
  processor_.reset();
  // listener_ was never given to the processor, so it must have recorded nothing.
  EXPECT_EQ(listener_.eventCount(), 0u);
}


// A listener that also follows the buffers (IAudioFlowListener).
class FlowListener : public tltest::RecordingListener, public IAudioFlowListener {
 public:
  // Called from the processor's threads, so the counters are guarded by mutex_. The sender is kept
  // so the test can check it.
  void onAudioDropped(const INamedObject* sender) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++dropped_;
    senders_.push_back(sender);
  }
  // Keeps the failure's description, in the order the ends were reported.
  void onProcessorEnded(const INamedObject* sender, const FailureParams& failure) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_.push_back(failure.GetDescription());
    senders_.push_back(sender);
  }
  int dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }
  std::vector<std::string> ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  std::vector<const INamedObject*> senders() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return senders_;
  }

 private:
  mutable std::mutex mutex_;
  int dropped_ = 0;
  std::vector<std::string> ended_;
  std::vector<const INamedObject*> senders_;
};

// Every buffer given ends decoded (ProcessingCompleteParams) or dropped
// (onAudioDropped), whatever the processor's state, so that a controller
// pacing a feeder never waits for a buffer that nobody will finish.
struct FlowCase {
  const char* name;
  // "stations" uses the VorselT name and an ANALYTICS range, so the decoder waits. "running" waits
  // for the first status. "broken" uses a decoder that throws.
  const char* setup;       // "none", "stations", "running", "broken"
  std::vector<int> sizes;  // frames of each buffer given
  // Buffers that must end with ProcessingComplete.
  size_t decoded;
  // Buffers that must end with onAudioDropped.
  int dropped;
  // The failures the processor must report through onProcessorEnded.
  std::vector<std::string> ended;
};

class FlowTest : public ProcessorTest, public testing::WithParamInterface<FlowCase> {};

TEST_P(FlowTest, EveryBufferEndsDecodedOrDropped) {
  const FlowCase& c = GetParam();
  FlowListener flow;
  // The VorselT plug-in's analytics decoders wait for candidate stations.
  Make(std::string(c.setup) == "stations" ? "tembrolexin_VorselT" : "tembrolexin_DB");
  FakeDecoder decoder;
  decoder.throwOnProcess = std::string(c.setup) == "broken";
  AddTemplate("cfg", decoder);
  processor_->Initialise(&flow, 8000, nullptr);
  if (std::string(c.setup) == "stations") {
    processor_->setDecoderDescriptors({Descriptor("cfg", {{0, Word(9999, 0), "ANALYTICS"}})});
  } else if (std::string(c.setup) != "none") {
    processor_->setDecoderDescriptors({Descriptor("cfg", {})});
    if (std::string(c.setup) == "running") {
      ASSERT_TRUE(flow.waitFor([&] { return !flow.statuses().empty(); }));
    }
  }
  const auto completed = [&] {
    size_t n = 0;
    flow.withEvents([&](const auto& events) {
      for (const auto& e : events) n += ProcessingCompleteParams::Cast(e.get()) != nullptr;
    });
    return n;
  };
  for (int frames : c.sizes) {
    processor_->ProcessBuffer(buffer_.data(), frames, clock_.steadyNow());
    // When the case expects an end, each buffer waits up to about 10 s for it to be reported, so
    // the later buffers are given to an ended worker.
    for (int i = 0; i < 10000 && !c.ended.empty() && flow.ended().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Waits up to about 10 s until every buffer given has been decoded or dropped.
  for (int i = 0; i < 10000 && completed() + flow.dropped() < c.sizes.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(completed(), c.decoded);
  EXPECT_EQ(flow.dropped(), c.dropped);
  EXPECT_EQ(flow.ended(), c.ended);
  // The end is reported through onProcessorEnded only, never as a listener failure.
  EXPECT_TRUE(flow.failures().empty());
  // Every drop and end names this processor as its sender.
  for (const INamedObject* sender : flow.senders()) EXPECT_EQ(sender, processor_.get());
}

// EmptyBufferDecodesNothing: the zero-frame buffer counts as dropped and the 1024-frame one as
// decoded, so all buffers are accounted for.
INSTANTIATE_TEST_SUITE_P(
    States, FlowTest,
    testing::Values(FlowCase{"NoDecodersYet", "none", {1024, 1024, 1024}, 0, 3, {}},
                    FlowCase{"AwaitingCandidateStations", "stations", {1024, 1024}, 0, 2, {}},
                    FlowCase{"Decoding", "running", {1024, 1024, 1024}, 3, 0, {}},
                    FlowCase{"EmptyBufferDecodesNothing", "running", {0, 1024}, 1, 1, {}},
                    // The buffer that broke the worker, then three into a queue
                    // that nobody reads any more.
                    FlowCase{"AfterTheWorkerEnded", "broken", {1024, 1024, 1024, 1024}, 0, 4,
                             {"core broke"}}),
    [](const testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });
// A scheme configuration the decoding core refuses: the Error line names
// the file and gives the core's reason.
struct RefusedCase {
  // Names the test instance.
  const char* name;
  // Text written to the file before the processor starts.
  const char* content;  // null: no file at all
  // The expected reason; the %s is filled with the shown path.
  const char* reason;   // with %s for the path
  // The name of the file that is created and configured.
  const char* file = "scheme.cfg";
  // The same name as the log line spells it.
  const char* shown = "scheme.cfg";  // the file name as the line shows it
};

class RefusedConfigurationTest : public testing::TestWithParam<RefusedCase> {};

// No ProcessorTest: a real processor at 16 kHz with no fake core, so the configuration is the file
// at path, read by the decoding core itself.
TEST_P(RefusedConfigurationTest, LogLineNamesTheFileAndTheReason) {
  tltest::LogCapture log;
  tltest::TempDir dir;
  const std::string path = dir.file(GetParam().file);
  const std::string shown = dir.file(GetParam().shown);
  if (GetParam().content != nullptr) tltest::writeFile(path, GetParam().content);
  tltest::RecordingListener listener;
  BaseAudioProcessor processor("tembrolexin_Test", SampleRate_16000, false,
                               std::chrono::milliseconds(250));
  processor.Initialise(&listener, 16000, nullptr);
  processor.setDecoderDescriptors({Descriptor(path, {})});
  const std::string prefix = "the decoding core refused the configuration of a decoder";
  // Polls for up to 10 s, since the build runs on the processor's own thread.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log.matching(prefix).empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto lines = log.matching(prefix);
  ASSERT_EQ(lines.size(), 1u);
  char reason[512];
  std::snprintf(reason, sizeof reason, GetParam().reason, shown.c_str());
  // Level 4 is Error. The line goes out under the processor's name.
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].sender, "tembrolexin_Test");
  // The path as shown, then the core's reason, inside the "it does not run" clause.
  EXPECT_EQ(lines[0].message, prefix + "; it does not run (" + shown + ": " + reason + ")");
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedConfigurationTest,
    testing::Values(RefusedCase{"Missing", nullptr, "Scheme configuration: cannot open file %s"},
                    RefusedCase{"Empty", "", "Scheme configuration: text: empty"},
                    RefusedCase{"NotAScheme", "hello world\n",
                                "Scheme configuration: text: unexpected text between sections"},
                    // A Latin-1 name: opened as it is, its byte escaped in the line.
                    RefusedCase{"NotUtf8Name", "hello world\n",
                                "Scheme configuration: text: unexpected text between sections",
                                "lat\xE9in.cfg", "lat\\xE9in.cfg"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tembrolexinsdk
