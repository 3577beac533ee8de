/*
 * Exercises the audio processor controller against fake processors, a fake clock, a recording
 * listener and a temporary folder, asserting on the ordered call log the fakes write. The fixture
 * builds a controller around a chosen fake processor type, brings it to a known state through the
 * public setters, and then waits on log entries or polled state, because the controller handles
 * its signals asynchronously. Timers are driven by waiting until the controller arms a deadline on
 * the fake clock and then advancing the clock. Parameterised suites cover resampling, processor
 * failures, configuration merging, network-time refresh periods, buffer pacing and rate waiting,
 * and a free-standing test covers the file move helper.
 */
#include "core/control/audio_processor_controller.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/control/audio_processor_controller_private.h"
#include "tests/core/control/controller_fakes.h"
#include "tests/core/runtime/log_capture_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_messenger.h"
#include "tests/support/temp_dir.h"

namespace tltest {
namespace {

namespace fs = std::filesystem;
using State = AudioProcessorController::StateId;
using std::chrono::milliseconds;
using SystemTime = AudioProcessorController::SystemTime;

// Status line the listener logs once the fake processor reports Idle; several tests wait for its
// second occurrence to confirm a return to Idle.
const char kIdle[] = "status:fakeProc is Idle.\n";
const char kInactive[] = "status:Inactive\n";

// Creates or truncates the file and writes one byte, so the path exists with non-empty content.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// Shared fixture: the call log, listener, bus, clock and buffer list outlive each controller, so a
// test can reset the controller and still read what it did, including the "~" entry written on
// destruction.
class AudioControllerTest : public ::testing::Test {
 protected:
  // P picks the fake processor and Extra is forwarded to its constructor after the setup.
  // Assigning controller_ builds the new controller before the previous one is destroyed.
  template <typename P = RecordingAudioProcessor<>, typename... Extra>
  void make(ProcessorSetup setup = {}, Extra... extra) {
    // Every fake writes into the one shared log and records the buffer pointers it receives in
    // buffers_, which is how tests see calls and buffer reuse.
    setup.log = &log_;
    setup.buffers = &buffers_;
    controller_ = std::make_unique<AudioProcessorController>(
        std::make_unique<P>(setup, extra...), &listener_, &bus_, "id1", "id2", clock_);
  }
  // Both the file path and the device id are needed before the processor initialises; waiting for
  // SetFilePath ensures initialisation has completed before the test continues.
  void initialise() {
    controller_->SetFilePath(dir_.path());
    controller_->SetDeviceId(7);
    ASSERT_TRUE(log_.await("SetFilePath:" + dataFolder()));
  }
  // Initialised, configured with a=1, audio at `rate`: idle.
  void toIdle(SampleRate rate = SampleRate_8000, unsigned frames = 1024) {
    initialise();
    controller_->Configure(config({kv("a", 1)}));
    controller_->SetAudioParameters(rate, frames);
    ASSERT_TRUE(log_.await(kIdle));
    ASSERT_TRUE(awaitState(State::Idle));
  }
  // Polls roughly every millisecond for up to 10000 tries, about ten seconds, and returns the
  // final comparison so a timeout reports false rather than hanging.
  bool awaitState(State state) {
    for (int i = 0; i < 10000 && controller_->state() != state; ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    return controller_->state() == state;
  }
  // Waits until a timer countdown of `delay` from now runs, then lets it expire.
  void expire(milliseconds delay) {
    ASSERT_TRUE(clock_.awaitDeadline(clock_.steadyNow() + delay));
    clock_.advance(delay);
  }
  // The fake processor is named fakeProc, so its data folder and its ready-to-upload folder are
  // both derived from that name under the temporary directory.
  std::string dataFolder() const { return dir_.path() + "/fakeProc"; }
  std::string readyFolder() const { return dir_.path() + "/readyToUpload/fakeProc"; }
  // rfind with start position 0 only matches at the beginning, so this keeps the entries that
  // start with prefix, in log order.
  std::vector<std::string> calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& e : log_.entries()) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }

  TempDir dir_;
  FakeClock clock_;
  CallLog log_;
  RecordingListener listener_{log_};
  RecordingMessenger bus_;
  std::vector<const short*> buffers_;
  std::unique_ptr<AudioProcessorController> controller_;
};

// Initialise is expected to receive the processor's preferred rate (24000 here), not any capture
// rate, and to be followed by the device id and then the data folder path.
TEST_F(AudioControllerTest, InitialisesOnlyWithDeviceIdAndPath) {
  ProcessorSetup setup;
  setup.preferred = SampleRate_24000;
  make(setup);
  controller_->SetFilePath(dir_.path());
  controller_->SetDeviceId(7);
  ASSERT_TRUE(log_.await("SetFilePath:" + dataFolder()));
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"Initialise:24000", "SetDeviceId:7",
                                                      "SetFilePath:" + dataFolder()}));
  // Setting the file path is expected to create the ready-to-upload folder on disk.
  EXPECT_TRUE(fs::is_directory(readyFolder()));
  EXPECT_TRUE(awaitState(State::Configuring));
}

// Four blocks are fed while listening, and the buffer list should show only three distinct
// pointers, the fourth reusing the first, meaning the controller cycles through three internal
// buffers.
TEST_F(AudioControllerTest, ListensRotatesThreeBuffersAndStops) {
  make();
  toIdle();
  short samples[4][1024] = {{1}, {2}, {3}, {4}};
  const auto now = std::chrono::steady_clock::now();
  // Given before Start, so this block must never reach the processor; the expected tail below
  // begins at Start.
  controller_->ProcessBuffer(samples[0], 1024, now, {});  // not listening: dropped
  controller_->Start();
  for (auto& block : samples) controller_->ProcessBuffer(block, 1024, now, {});
  controller_->Stop();
  ASSERT_TRUE(log_.await("Stop"));
  ASSERT_TRUE(log_.await(kIdle, 2));
  // Destroying the controller appends "~", which closes the expected tail.
  controller_.reset();
  const std::vector<std::string> expected = {"Start",
                                             "event:Audio processing complete",
                                             "ProcessBuffer:1024:1",
                                             "ProcessBuffer:1024:2",
                                             "ProcessBuffer:1024:3",
                                             "ProcessBuffer:1024:4",
                                             "Stop",
                                             kIdle,
                                             "~"};
  auto entries = log_.entries();
  // Only the last entries are compared, because initialisation and configuration entries come
  // first.
  EXPECT_EQ(std::vector<std::string>(entries.end() - expected.size(), entries.end()), expected);
  ASSERT_EQ(buffers_.size(), 4u);
  EXPECT_EQ(buffers_[3], buffers_[0]);
  EXPECT_EQ(std::set<const short*>(buffers_.begin(), buffers_.end()).size(), 3u);
}

// One resampling scenario: the rates at capture and at the processor, the frame count declared
// with SetAudioParameters, the number of samples actually passed in, and the expected prefix of
// the logged call.
struct ResampleCase {
  std::string name;
  SampleRate capture;
  SampleRate preferred;
  unsigned frames;
  unsigned short count;
  std::string expected;
};

class AudioResampleTest : public AudioControllerTest,
                          public ::testing::WithParamInterface<ResampleCase> {};

TEST_P(AudioResampleTest, HandsTheProcessorTheConvertedBuffer) {
  const ResampleCase& c = GetParam();
  ProcessorSetup setup;
  setup.preferred = c.preferred;
  make(setup);
  toIdle(c.capture, c.frames);
  // Every sample is 100 so a pass-through call logs 100 as its value, while converted buffers are
  // checked by length only.
  std::vector<short> samples(c.count, 100);
  controller_->Start();
  controller_->ProcessBuffer(samples.data(), c.count, std::chrono::steady_clock::now(), {});
  const std::string call = log_.awaitPrefix("ProcessBuffer:");
  EXPECT_EQ(call.substr(0, c.expected.size()), c.expected) << call;
}

// Traced lengths: 1024 samples at 8000 to 24000 become 3072 (times 3), 6144 at 48000 to 8000
// become 1024 (divided by 6), and 1024 samples against 512 declared frames are cut to 512; 1000
// samples under 1024 frames pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Rates, AudioResampleTest,
    ::testing::Values(ResampleCase{"PassThrough", SampleRate_8000, SampleRate_8000, 1024, 1000,
                                   "ProcessBuffer:1000:100"},
                      ResampleCase{"Upsample8kTo24kTriples", SampleRate_8000, SampleRate_24000,
                                   1024, 1024, "ProcessBuffer:3072:"},
                      ResampleCase{"Decimate48kTo8k", SampleRate_48000, SampleRate_8000, 6144, 6144,
                                   "ProcessBuffer:1024:"},
                      ResampleCase{"LongerBufferIsCut", SampleRate_8000, SampleRate_8000, 512, 1024,
                                   "ProcessBuffer:512:100"}),
    [](const ::testing::TestParamInfo<ResampleCase>& info) { return info.param.name; });

// A buffered processor is expected to use its own initialise and configure entry points and to
// receive both the steady time and the system time, which is logged here in microseconds.
TEST_F(AudioControllerTest, BufferedProcessorGetsBothTimes) {
  make<BufferedProcessor>();
  toIdle();
  EXPECT_EQ(calls("InitialiseBuffered"), std::vector<std::string>{"InitialiseBuffered:8000"});
  EXPECT_EQ(calls("ConfigureBuffered"), std::vector<std::string>{"ConfigureBuffered:a=1"});
  short samples[8] = {};
  controller_->Start();
  controller_->ProcessBuffer(samples, 8, std::chrono::steady_clock::now(),
                             SystemTime(std::chrono::microseconds(123456)));
  EXPECT_TRUE(log_.await("ProcessBufferWithTimes:8@123456"));
}

// Start is given while still Configuring; it must be kept and applied after the first
// configuration, hence Configure before Start in the log.
TEST_F(AudioControllerTest, SignalsQueuedWhileConfiguringRunAfterFirstConfiguration) {
  make();
  initialise();
  controller_->SetAudioParameters(SampleRate_8000, 1024);
  controller_->Start();
  controller_->Configure(config({kv("a", 1)}));
  ASSERT_TRUE(log_.await("event:Audio processing complete"));
  // since(3) skips the three initialisation entries: Initialise, SetDeviceId and SetFilePath.
  EXPECT_EQ(log_.since(3), (std::vector<std::string>{"Configure:a=1", "Start",
                                                     "event:Audio processing complete"}));
}

// Each case brings a fresh controller to one state and destroys it there; exactly one more "~"
// entry proves destruction completed from that state.
TEST_F(AudioControllerTest, QuitEndsEveryState) {
  using Step = std::function<void()>;
  // NtpProcessor built with true must wait for network time. The time is given once to initialise
  // and again to configure, and PrepareData then leaves the controller waiting for the third
  // "ntp?" request, in a preparing state.
  const auto ntpReady = [&](bool start) {
    make<NtpProcessor>(ProcessorSetup{}, true);
    controller_->SetFilePath(dir_.path());
    controller_->SetDeviceId(7);
    const auto ntp = std::make_shared<const NTPInfo>(1, 2, 3, 4, 5);
    controller_->UpdateNTPInfo(ntp, nullptr);
    ASSERT_TRUE(log_.await("Initialise:8000:ntp"));
    controller_->Configure(config({kv("a", 1)}));
    controller_->SetAudioParameters(SampleRate_8000, 1024);
    controller_->UpdateNTPInfo(ntp, nullptr);
    ASSERT_TRUE(log_.await("Configure:a=1:ntp"));
    if (start) controller_->Start();
    controller_->PrepareData();
    ASSERT_TRUE(log_.await("ntp?", 3));
  };
  const std::vector<std::tuple<std::string, State, Step>> cases = {
      {"Initialising", State::Initialising, [&] { make(); }},
      {"Configuring", State::Configuring, [&] { make(), initialise(); }},
      {"WaitingForValidSampleRate", State::WaitingForValidSampleRate,
       [&] {
         ProcessorSetup setup;
         setup.preferred = SampleRate_16000;
         make(setup);
         initialise();
         // 24000 capture against a preferred 16000 is expected to leave no usable rate, so the
         // processor reports Inactive while waiting for another rate.
         controller_->SetAudioParameters(SampleRate_24000, 1024);
         controller_->Configure(config({kv("a", 1)}));
         ASSERT_TRUE(log_.await(kInactive));
       }},
      {"Idle", State::Idle, [&] { make(), toIdle(); }},
      {"Listening", State::Listening,
       [&] {
         make(), toIdle();
         controller_->Start();
         ASSERT_TRUE(log_.await("Start"));
       }},
      {"PreparingData", State::PreparingData, [&] { ntpReady(false); }},
      {"PreparingDataWhileListening", State::PreparingDataWhileListening, [&] { ntpReady(true); }},
      {"Inactive", State::Inactive,
       [&] {
         make(), initialise();
         // A wildcard meta key with false disables the processor, so Inactive is reached straight
         // from Configuring.
         controller_->Configure(config({kv(std::string("*_meta_enabled"), false)}));
         ASSERT_TRUE(log_.await(kInactive));
       }},
  };
  for (const auto& [name, state, reach] : cases) {
    SCOPED_TRACE(name);
    // Counting before reach() lets the table reuse one log across cases.
    const int deleted = log_.count("~");
    reach();
    EXPECT_TRUE(awaitState(state));
    controller_.reset();
    EXPECT_EQ(log_.count("~"), deleted + 1);
  }
}

// throwOn names the fake call that throws; failure is the text the listener is expected to log
// with the failed: prefix.
struct FailureCase {
  std::string name;
  std::string throwOn;
  std::string failure;
};

class AudioFailureTest : public AudioControllerTest,
                         public ::testing::WithParamInterface<FailureCase> {};

// All signals are queued at once, so whichever call throws is reached in order, and the controller
// must end in Done with exactly one failure report.
TEST_P(AudioFailureTest, ProcessorExceptionEndsControllerWithOnFailed) {
  ProcessorSetup setup;
  setup.throwOn = {GetParam().throwOn};
  make(setup);
  controller_->SetFilePath(dir_.path());
  controller_->SetDeviceId(7);
  controller_->Configure(config({kv("a", 1)}));
  controller_->SetAudioParameters(SampleRate_8000, 1024);
  controller_->PrepareData();
  controller_->Start();
  ASSERT_TRUE(log_.await("failed:" + GetParam().failure));
  EXPECT_TRUE(awaitState(State::Done));
  // Once Done, no worker consumes signals, so Stop must return without blocking.
  controller_->Stop();  // nobody listens any more: dropped at once
  controller_.reset();
  // The throwing call must run only once, so no signal retries it.
  EXPECT_EQ(log_.count("threw:" + GetParam().throwOn), 1);
}

// Only a PrepareData failure is reported with the state and controller name prefixed to the
// exception text.
INSTANTIATE_TEST_SUITE_P(
    Operations, AudioFailureTest,
    ::testing::Values(
        FailureCase{"Initialise", "Initialise", "Initialise failed"},
        FailureCase{"Configure", "Configure", "Configure failed"},
        FailureCase{"PrepareData", "PrepareData",
                    "statePreparingData (fakeProc Controller): exception: PrepareData failed"},
        FailureCase{"Start", "Start", "Start failed"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// maps are configurations given one after another; configures lists the Configure calls expected
// to reach the processor.
struct UnionCase {
  std::string name;
  std::vector<std::vector<Entry>> maps;
  std::vector<std::string> configures;
};

class AudioConfigTest : public AudioControllerTest,
                        public ::testing::WithParamInterface<UnionCase> {};

TEST_P(AudioConfigTest, ProcessorGetsUnionOfChangedMaps) {
  make();
  initialise();
  for (const auto& entries : GetParam().maps) controller_->Configure(config(entries));
  // PrepareData acts as a marker: once its entry appears, every earlier map has been handled.
  controller_->PrepareData();  // handled in Idle, after the maps
  ASSERT_TRUE(log_.await("PrepareData"));
  EXPECT_EQ(calls("Configure:"), GetParam().configures);
}

// Traced: a then a gives one call; a,b then a then nothing gives only a,b because dropping keys
// counts as no change; a then b gives a then a,b; a=1,b=2 then a=3 gives a=3,b=2; meta keys never
// reach the processor.
INSTANTIATE_TEST_SUITE_P(
    Maps, AudioConfigTest,
    ::testing::Values(UnionCase{"IdenticalTwice", {{kv("a", 1)}, {kv("a", 1)}}, {"Configure:a=1"}},
                      UnionCase{"RemovingKeysIsNoChange",
                                {{kv("a", 1), kv("b", 2)}, {kv("a", 1)}, {}},
                                {"Configure:a=1,b=2"}},
                      UnionCase{"AddedKeyGivesUnion",
                                {{kv("a", 1)}, {kv("b", 2)}},
                                {"Configure:a=1", "Configure:a=1,b=2"}},
                      UnionCase{"ChangedValueReplaces",
                                {{kv("a", 1), kv("b", 2)}, {kv("a", 3)}},
                                {"Configure:a=1,b=2", "Configure:a=3,b=2"}},
                      UnionCase{"MetaKeysWithheld",
                                {{kv("a", 1), kv(std::string("fakeProc_meta_NTPfrequency"), 5),
                                  kv(std::string("*_meta_x"), 1)}},
                                {"Configure:a=1"}}),
    [](const ::testing::TestParamInfo<UnionCase>& info) { return info.param.name; });

// Disabling while listening must stop the processor once, the repeated disable must be ignored,
// and re-enabling through the wildcard key must replay the configuration and the Start that was
// kept while inactive.
TEST_F(AudioControllerTest, DisableWhileListeningStopsOnceAndWildcardReenables) {
  LogCapture logs;
  make();
  toIdle();
  controller_->Start();
  ASSERT_TRUE(log_.await("event:Audio processing complete"));
  // mark cuts the log so only entries after the first start are compared.
  const size_t mark = log_.size();
  controller_->Configure(config({kv(std::string("fakeProc_meta_enabled"), false)}));
  controller_->Configure(config({kv(std::string("fakeProc_meta_enabled"), false)}));  // again
  controller_->Start();  // only remembered while inactive
  controller_->Configure(config({kv(std::string("*_meta_enabled"), true)}));
  ASSERT_TRUE(log_.await("event:Audio processing complete", 2));
  EXPECT_EQ(log_.since(mark), (std::vector<std::string>{"Stop", kInactive, "Configure:a=1", "Start",
                                                        "event:Audio processing complete"}));
  // The repeated identical disable map must produce exactly one "no changes" message.
  EXPECT_EQ(logs.matching("New Configuration ignored: no changes").size(), 1u);
  EXPECT_TRUE(awaitState(State::Listening));
}

// After NTPFailed, the controller is expected to arm a 30000 ms retry; expire confirms that
// deadline and moves past it, after which time is requested again.
TEST_F(AudioControllerTest, NetworkTimeFailureRetriesAfterThirtySeconds) {
  make<NtpProcessor>(ProcessorSetup{}, true);
  controller_->SetFilePath(dir_.path());
  controller_->SetDeviceId(7);
  ASSERT_TRUE(log_.await("ntp?"));
  controller_->NTPFailed();
  expire(milliseconds(30000));
  ASSERT_TRUE(log_.await("ntp?", 2));
  // since(1) skips the first request, leaving the status emitted on retry followed by the second
  // request.
  EXPECT_EQ(log_.since(1), (std::vector<std::string>{"status:fakeProc::onNTPRequired\n", "ntp?"}));
  controller_->UpdateNTPInfo(std::make_shared<const NTPInfo>(1, 2, 3, 4, 5), nullptr);
  EXPECT_TRUE(log_.await("Initialise:8000:ntp"));
}

// value is the meta entry under test, expectedMillis the refresh delay it should produce, and
// warns whether a type warning is expected.
struct PeriodCase {
  std::string name;
  Entry value;
  int64_t expectedMillis;
  bool warns;
};

class AudioNtpPeriodTest : public AudioControllerTest,
                           public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(AudioNtpPeriodTest, RefreshPeriodComesFromMetaKey) {
  LogCapture logs;
  // false means network time is consumed but not waited for, so configuration goes ahead without
  // it.
  make<NtpProcessor>(ProcessorSetup{}, false);  // consumes network time, never waits for it
  initialise();
  controller_->Configure(config({kv("a", 1), GetParam().value}));
  ASSERT_TRUE(log_.await("Configure:a=1"));
  // The network time refresh timer should be armed exactly expectedMillis after configuration.
  expire(milliseconds(GetParam().expectedMillis));
  EXPECT_TRUE(log_.await("status:fakeProc::onNTPRequired\n"));
  EXPECT_EQ(logs.matching("getNTPFrequency (fakeProc Controller) fakeProc_meta_NTPfrequency is "
                          "not of type ConfigurationParameter<int>")
                .size(),
            GetParam().warns ? 1u : 0u);
}

// Both int and long long values set the period, while a text value or zero keeps the default of
// 86400000 ms (24 hours) and logs the type warning once.
INSTANTIATE_TEST_SUITE_P(
    Values, AudioNtpPeriodTest,
    ::testing::Values(
        PeriodCase{"Int", kv(std::string("fakeProc_meta_NTPfrequency"), 5000), 5000, false},
        PeriodCase{"WildcardLongLong", kv(std::string("*_meta_NTPfrequency"), 7000LL), 7000, false},
        PeriodCase{"TextKeepsDefault",
                   kv(std::string("fakeProc_meta_NTPfrequency"), std::string("5")), 86400000, true},
        PeriodCase{"ZeroKeepsDefault", kv(std::string("fakeProc_meta_NTPfrequency"), 0), 86400000,
                   true}),
    [](const ::testing::TestParamInfo<PeriodCase>& info) { return info.param.name; });

// A processor that needs raw network time must receive it both to initialise and to configure; a
// configuration answered with no raw packet is dropped and only applied once the next map arrives
// with raw time.
TEST_F(AudioControllerTest, RawConsumerConfigurationWaitsForRawTimeAndIsDroppedWithout) {
  make<RawNtpProcessor>();
  controller_->SetFilePath(dir_.path());
  controller_->SetDeviceId(7);
  // Only the first byte is set; the 9 passed on is the size given to RawNTPInfo.
  const unsigned char packet[48] = {1};
  const auto raw = std::make_shared<const RawNTPInfo>(packet, 9);
  const auto ntp = std::make_shared<const NTPInfo>(1, 2, 3, 4, 5);
  controller_->UpdateNTPInfo(ntp, raw);
  ASSERT_TRUE(log_.await("InitialiseRaw:8000:raw"));
  controller_->Configure(config({kv("a", 1)}));
  ASSERT_TRUE(log_.await("ntp?", 2));        // asked again for the configuration
  controller_->UpdateNTPInfo(ntp, nullptr);  // no raw time: the map is dropped
  controller_->Configure(config({kv("a", 1)}));
  ASSERT_TRUE(log_.await("ntp?", 3));
  controller_->UpdateNTPInfo(ntp, raw);
  ASSERT_TRUE(log_.await("ConfigureRaw:a=1:raw"));
  // Exactly one ConfigureRaw entry proves the map received without raw time never reached the
  // processor.
  EXPECT_EQ(calls("ConfigureRaw"), std::vector<std::string>{"ConfigureRaw:a=1:raw"});
}

// Power status must be handed to the processor at once and again on each 300000 ms (five-minute)
// timer, giving three Power:2 entries after two expiries.
TEST_F(AudioControllerTest, PowerStatusIsRefreshedEveryPeriod) {
  make<PowerProcessor>();
  toIdle();
  controller_->updatePowerDetectorStatus(PowerDetectorMsgStatus::type(2));
  ASSERT_TRUE(log_.await("Power:2"));
  expire(milliseconds(300000));
  ASSERT_TRUE(log_.await("Power:2", 2));
  expire(milliseconds(300000));
  EXPECT_TRUE(log_.await("Power:2", 3));
}

// A prepared file is moved with its same-stem .md5 side file into the ready folder, while a path
// that cannot be moved is left out of the report.
TEST_F(AudioControllerTest, PreparedFilesMoveWithSideFilesAndUnmovableOnesAreLeftOut) {
  const std::string moved = dir_.file("data1.bin");
  touch(moved);
  touch(dir_.file("data1.md5"));
  ProcessorSetup setup;
  setup.prepared = [&] { return new FilePreparedEventParams({moved, dir_.file("missing.bin")}); };
  make(setup);
  toIdle();
  controller_->PrepareData();
  ASSERT_TRUE(log_.await("PrepareData"));
  ASSERT_TRUE(log_.await(kIdle, 2));
  const auto prepared = listener_.prepared();
  ASSERT_EQ(prepared.size(), 1u);
  ASSERT_EQ(prepared[0].size(), 1u);
  EXPECT_EQ(prepared[0][0].first, readyFolder() + "/data1.bin");
  // Plain file events carry no check data, so the second part of the reported pair is empty.
  EXPECT_TRUE(prepared[0][0].second.empty());
  EXPECT_TRUE(fs::exists(readyFolder() + "/data1.md5"));
  // The source is gone after the move, so this is a move rather than a copy.
  EXPECT_FALSE(fs::exists(moved));
}

// Files already waiting in the ready folder are reported once at start-up, except side files,
// hidden names and temporary files with a leading dot.
TEST_F(AudioControllerTest, StartUpReportsWaitingFilesButNoSideHiddenOrTemporaryOnes) {
  fs::create_directories(readyFolder());
  for (const char* name : {"a.dat", "b.dat", "a.md5", ".hidden", ".b.dat.tmpXYZ"}) {
    touch(readyFolder() + "/" + name);
  }
  make();
  initialise();
  const auto prepared = listener_.prepared();
  ASSERT_EQ(prepared.size(), 1u);
  std::set<std::string> paths;
  for (const auto& [path, check] : prepared[0]) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{readyFolder() + "/a.dat", readyFolder() + "/b.dat"}));
}

TEST_F(AudioControllerTest, EventsPassAsCopiesWithCheckDataKept) {
  make();
  initialise();
  // With no waiting files, start-up produces no prepared report at all.
  EXPECT_TRUE(listener_.prepared().empty());  // empty folder: no report
  const std::string file = dir_.file("c.bin");
  touch(file);
  // The event object is a temporary destroyed when the call returns, so the listener's later
  // report can only hold data the controller copied.
  controller_->onProcessorEvent(
      nullptr, std::make_unique<CheckedFilePreparedEventParams>(
                   std::vector<CheckedFilePreparedEventParams::CheckedPath>{{file, {0xab, 0x01}}})
                   .get());
  // An unrelated message event forwarded after the file event; waiting for it ensures the earlier
  // event was delivered.
  const ThriftParams message(5, 0, nullptr);
  controller_->onProcessorEvent(nullptr, &message);
  ASSERT_TRUE(log_.await("event:Msg type: 5"));
  const auto prepared = listener_.prepared();
  ASSERT_EQ(prepared.size(), 1u);
  // The check bytes must survive unchanged while the path is rewritten into the ready folder.
  EXPECT_EQ(prepared[0][0],
            (CheckedFilePreparedEventParams::CheckedPath{readyFolder() + "/c.bin", {0xab, 0x01}}));
}

// Stands in for rename and fails with EXDEV as when source and target are on different file
// systems.
int crossDeviceRename(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

// With rename failing across file systems, moveFile must fall back to copying the contents and
// deleting the source.
TEST(MoveFileTest, AcrossFileSystemsCopiesAndDeletes) {
  TempDir dir;
  std::ofstream(dir.file("from")) << "payload";
  int error = 0;
  ASSERT_TRUE(audioprocessorcontroller::moveFile(dir.file("from"), dir.file("to"), error,
                                                 &crossDeviceRename));
  EXPECT_FALSE(fs::exists(dir.file("from")));
  std::ifstream in(dir.file("to"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "payload");
  // A missing source makes the fallback fail, and it must not leave a target file behind.
  EXPECT_FALSE(audioprocessorcontroller::moveFile(dir.file("none"), dir.file("to2"), error,
                                                  &crossDeviceRename));
  EXPECT_FALSE(fs::exists(dir.file("to2")));
}

}  // namespace
}  // namespace tltest

namespace tltest {
namespace {

// Pacing of a processor that decodes on a thread of its own. The test plays
// the processor: it reports buffers finished ("finish": decoded, "drop":
// dropped undecoded) through the controller's listener faces, and moves the
// fake clock over the stall limit ("expire") once the controller waits for
// it ("waits"). "feed" gives the controller the next buffer (1, 2, ...);
// "got:N" waits until the processor has buffer N; "sync" waits until
// everything fed before it has been handed or dropped; "handed:N" checks how
// many buffers the processor has got so far.
struct PacingCase {
  std::string name;
  std::vector<std::string> steps;
  std::vector<int> handed;  // buffers the processor got, in order
  uint64_t dropped;         // buffers the controller dropped for it
  std::vector<std::string> warnings;
};

class AudioPacingTest : public AudioControllerTest,
                        public ::testing::WithParamInterface<PacingCase> {};

// Plays the processor's side of pacing by calling the controller's listener interfaces directly,
// then compares which buffers were handed over, how many were dropped and which warnings were
// logged.
TEST_P(AudioPacingTest, HoldsTheFeederOnlyForAProcessorThatDecodesAndIsBehind) {
  LogCapture logs;
  make();
  toIdle();
  controller_->Start();
  ASSERT_TRUE(log_.await("Start"));
  // Both interfaces are implemented by the controller itself, so these pointers let the test call
  // the listener methods the processor would call.
  IProcessorListener* asListener = controller_.get();
  IAudioFlowListener* asFlow = controller_.get();
  const ProcessingCompleteParams done;
  // Twenty separate arrays keep each fed buffer alive and distinct; filling with fed+1 makes the
  // logged value name the buffer.
  std::vector<std::array<short, 1024>> samples(20);
  int fed = 0;
  int syncs = 0;
  for (const std::string& step : GetParam().steps) {
    SCOPED_TRACE(step);
    if (step == "feed") {
      samples[fed].fill(static_cast<short>(fed + 1));
      controller_->ProcessBuffer(samples[fed++].data(), 1024, std::chrono::steady_clock::now(),
                                 {});
    } else if (step == "finish") {
      asListener->onProcessorEvent(nullptr, &done);
    } else if (step == "drop") {
      asFlow->onAudioDropped(nullptr);
    } else if (step == "waits") {
      // "waits" proves the feeder is held: the controller has armed the stall deadline one stall
      // limit ahead.
      ASSERT_TRUE(clock_.awaitDeadline(clock_.steadyNow() +
                                       AudioProcessorController::kDefaultStallLimit));
    } else if (step == "expire") {
      clock_.advance(AudioProcessorController::kDefaultStallLimit);
    } else if (step == "sync") {
      controller_->PrepareData();  // handled after the buffers fed before it
      // The count grows with each sync so each one waits for its own PrepareData entry.
      ASSERT_TRUE(log_.await("PrepareData", ++syncs));
    } else if (step.rfind("handed:", 0) == 0) {
      EXPECT_EQ(calls("ProcessBuffer:").size(), std::stoul(step.substr(7)));
    } else if (step.rfind("got:", 0) == 0) {
      ASSERT_TRUE(log_.await("ProcessBuffer:1024:" + step.substr(4)));
    }
  }
  std::vector<int> handed;
  for (const std::string& call : calls("ProcessBuffer:")) {
    // The number after the last colon is the buffer number written by the fill above.
    handed.push_back(std::stoi(call.substr(call.rfind(':') + 1)));
  }
  EXPECT_EQ(handed, GetParam().handed);
  EXPECT_EQ(controller_->droppedBuffers(), GetParam().dropped);
  for (const std::string& warning : GetParam().warnings) {
    EXPECT_EQ(logs.matching(warning).size(), 1u) << warning;
  }
}

// The stall limit in the text matches kDefaultStallLimit as it appears in the warning.
const char kStallWarning[] =
    "fakeProc has finished no buffer for 500 ms: its buffers are dropped until it does";

// Stall case traced: 1 to 4 are handed, 5 waits and expires, so 5, 6 and 7 are dropped (3); after
// a finish, 8 is handed and 9 waits, leaving five handed.
INSTANTIATE_TEST_SUITE_P(
    Processors, AudioPacingTest,
    ::testing::Values(
        PacingCase{"NeverReportingIsNeverWaitedFor",
                   {"feed", "feed", "feed", "feed", "feed", "feed", "sync"},
                   {1, 2, 3, 4, 5, 6},
                   0,
                   {}},
        // Once held, it goes on when two are finished, and then hands two.
        PacingCase{"DecodingAndBehindWaitsForTwoFinished",
                   {"feed", "got:1", "finish", "feed", "feed", "feed", "got:4", "feed", "waits",
                    "handed:4", "finish", "handed:4", "finish", "got:5", "feed", "got:6", "feed",
                    "waits", "handed:6", "finish", "finish", "got:7", "sync"},
                   {1, 2, 3, 4, 5, 6, 7},
                   0,
                   {}},
        // One finished within the stall limit is not a stall: its buffer is used.
        PacingCase{"OneFinishedWithinTheStallLimitIsUsed",
                   {"feed", "got:1", "finish", "feed", "feed", "feed", "got:4", "feed", "waits",
                    "finish", "expire", "got:5", "sync"},
                   {1, 2, 3, 4, 5},
                   0,
                   {}},
        PacingCase{"DroppedBuffersCountAsFinished",
                   {"feed", "got:1", "finish", "feed", "got:2", "drop", "feed", "got:3", "drop",
                    "feed", "got:4", "drop", "feed", "got:5", "drop", "feed", "got:6", "drop",
                    "feed", "sync"},
                   {1, 2, 3, 4, 5, 6, 7},
                   0,
                   {}},
        // Ends waiting for buffer 9: the controller still goes at once.
        PacingCase{"StalledIsDroppedUntilItFinishesAgain",
                   {"feed", "got:1", "finish", "feed", "feed", "feed", "got:4", "feed", "waits",
                    "expire", "feed", "feed", "sync", "finish", "feed", "got:8", "feed", "waits",
                    "handed:5"},
                   {1, 2, 3, 4, 8},
                   3,
                   {kStallWarning, "fakeProc finishes buffers again; 3 buffers were dropped "
                                   "meanwhile"}}),
    [](const ::testing::TestParamInfo<PacingCase>& info) { return info.param.name; });

// The processor's worker died: the controller ends and reports the failure
// once it has ended (so that its owner sees it ended).
TEST_F(AudioControllerTest, ProcessorWhoseWorkerEndedEndsTheController) {
  // Ending the processor's worker with a failure must end the controller and report that failure
  // exactly once.
  make();
  toIdle();
  controller_->Start();
  ASSERT_TRUE(log_.await("Start"));
  IAudioFlowListener* asFlow = controller_.get();
  asFlow->onProcessorEnded(nullptr, FailureParams(std::string("decoder exploded")));
  ASSERT_TRUE(log_.await("failed:decoder exploded"));
  EXPECT_EQ(controller_->state(), State::Done);
  // In Done no worker handles signals, so Start must return at once and cause no second report.
  controller_->Start();  // nobody listens any more: dropped at once
  controller_.reset();
  EXPECT_EQ(log_.count("failed:decoder exploded"), 1);
}

// Not listening while it waits for network time to prepare data: buffers
// stay queued (a start queued before them has them decoded), on copies, so
// that whoever lent them has them back at once.
TEST_F(AudioControllerTest, BuffersWaitOnCopiesWhilePreparingData) {
  // Reaches Idle with the network-time processor, then leaves it preparing data while waiting for
  // time, with a Start queued behind.
  make<NtpProcessor>(ProcessorSetup{}, true);
  controller_->SetFilePath(dir_.path());
  controller_->SetDeviceId(7);
  const auto ntp = std::make_shared<const NTPInfo>(1, 2, 3, 4, 5);
  controller_->UpdateNTPInfo(ntp, nullptr);
  ASSERT_TRUE(log_.await("Initialise:8000:ntp"));
  controller_->Configure(config({kv("a", 1)}));
  controller_->SetAudioParameters(SampleRate_8000, 1024);
  controller_->UpdateNTPInfo(ntp, nullptr);
  ASSERT_TRUE(log_.await("Configure:a=1:ntp"));
  ASSERT_TRUE(awaitState(State::Idle));
  controller_->PrepareData();
  ASSERT_TRUE(log_.await("ntp?", 3));  // preparing, waiting for network time
  controller_->Start();
  std::array<short, 1024> lent;
  lent.fill(5);
  std::atomic<int> released{0};
  // The last argument is called when the controller no longer needs the caller's buffer.
  controller_->ProcessBuffer(lent.data(), 1024, std::chrono::steady_clock::now(), {},
                             [&] { released.fetch_add(1); });
  // The release must happen within ProcessBuffer, before network time arrives, so the controller
  // has taken a copy.
  EXPECT_EQ(released.load(), 1);  // back before the network time came
  // Refilling proves the copy: the processor is still expected to log 5.
  lent.fill(9);                   // the lender reuses its buffer
  controller_->UpdateNTPInfo(ntp, nullptr);
  ASSERT_TRUE(log_.await("ProcessBuffer:1024:5"));
  EXPECT_EQ(calls("PrepareData"), std::vector<std::string>{"PrepareData:ntp"});
  // The release callback must run only once, even after the queued buffer is decoded.
  EXPECT_EQ(released.load(), 1);
}

// While no rate fits, a configuration and a start wait for one; without the
// wait, a start given then would be lost until the next changed map.
struct WaitingCase {
  // configure says whether a new map is given while waiting; calls lists the log entries expected
  // after the mark.
  std::string name;
  bool configure;
  std::vector<std::string> calls;
};

class AudioWaitingRateTest : public AudioControllerTest,
                             public ::testing::WithParamInterface<WaitingCase> {};

// Starts Idle at a fitting rate, switches to one that does not fit, and gives signals while
// waiting for a rate that does.
TEST_P(AudioWaitingRateTest, ConfigurationAndStartGivenMeanwhileAreNotLost) {
  ProcessorSetup setup;
  setup.preferred = SampleRate_16000;
  make(setup);
  toIdle(SampleRate_16000, 2048);
  // 24000 does not fit a processor preferring 16000 here, so the processor reports Inactive and
  // the controller waits.
  controller_->SetAudioParameters(SampleRate_24000, 3072);  // a new recorder: no fit
  ASSERT_TRUE(log_.await(kInactive));
  ASSERT_TRUE(awaitState(State::WaitingForValidSampleRate));
  const size_t mark = log_.size();
  if (GetParam().configure) controller_->Configure(config({kv("b", 2)}));
  controller_->Start();
  // This rate is expected to fit; the held configuration and Start must then run in that order.
  controller_->SetAudioParameters(SampleRate_32000, 4096);
  ASSERT_TRUE(log_.await("event:Audio processing complete"));
  EXPECT_EQ(log_.since(mark), GetParam().calls);
  EXPECT_TRUE(awaitState(State::Listening));
}

// With a new map, the processor gets the union a=1,b=2 before Start; without one, only Start is
// replayed.
INSTANTIATE_TEST_SUITE_P(
    Given, AudioWaitingRateTest,
    ::testing::Values(WaitingCase{"ConfigurationAndStart",
                                  true,
                                  {"Configure:a=1,b=2", "Start", "event:Audio processing complete"}},
                      WaitingCase{"StartAlone", false, {"Start", "event:Audio processing complete"}}),
    [](const ::testing::TestParamInfo<WaitingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tltest
